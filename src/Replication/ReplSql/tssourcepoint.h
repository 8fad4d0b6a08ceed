// What the source base of a copy by time stamp tells as the copy reads: its clock, and then the transactions still
// active in the whole base, whoever started them, and those in limbo. A row of such a transaction shows only once it
// commits, maybe with a stamp below the copy's mark by then; so may a row of a transaction that starts after the
// list; the next copy reads again the rows those transactions wrote (TsCopyState). The clock comes first: a
// transaction missing from the list started after it, so it stamps no row before it.
#pragma once

#include <QDateTime>
#include <QList>
#include <QSqlDatabase>
#include <QString>

class TsSourcePoint
{
public:
    // Reads the clock in a transaction of its own on `db` (with `ownTransaction` false: in the one the connection
    // keeps for its reads, read-committed as well), then the base's transaction inventory.
    static TsSourcePoint of(QSqlDatabase& db, bool ownTransaction = true);

    // False when the base could not be asked; `error` tells why.
    bool known = false;
    QString error;
    // The base's clock.
    QDateTime now;
    // When the base was created: a restored or replaced base has another time, and numbers its transactions anew.
    QDateTime created;
    // Every transaction numbered below it had started when the active ones were listed.
    qint64 next = 0;
    // The transactions active then, in number order; `listed` false when there were too many to list: every number
    // from `oldest` on counts as active.
    QList<qint64> active;
    bool listed = false;
    qint64 oldest = 0;
    // The transactions in limbo then (prepared for a two-phase commit, never committed nor rolled back), in number
    // order; `limboKnown` false when the base did not tell them: any number from `oldestInteresting` on may be one.
    QList<qint64> limbo;
    bool limboKnown = false;
    qint64 oldestInteresting = 0;

    // Whose rows may still come after this point, as one condition on a row's transaction number: the numbers
    // listed, and every number from `uncommittedSince()` on.
    QList<qint64> uncommitted() const;
    qint64 uncommittedSince() const;
    // The oldest transaction that may be active or in limbo.
    qint64 oldestUncommitted() const;
};
