// What the source base of a copy by time stamp tells as the copy reads: its clock, and then the transactions still
// active in the whole base, whoever started them. A row of such a transaction shows only once it commits, maybe
// with a stamp below the copy's mark by then; the next copy reads again the rows those very transactions wrote
// (TsCopyState). The clock comes first: a transaction missing from the list started after it, so it stamps no row
// before it.
#pragma once

#include <QDateTime>
#include <QList>
#include <QSqlDatabase>
#include <QString>

class TsSourcePoint
{
public:
    // Reads the clock in a transaction of its own on `db`, then the base's transaction inventory.
    static TsSourcePoint of(QSqlDatabase& db);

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
};
