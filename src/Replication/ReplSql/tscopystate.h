// Where one copy by time stamp stands on its source base, kept in the server base so that no stop, failed or cut
// run, restart or downtime loses a row whose transaction committed late: the source's identity, the transactions
// active there at the copy's last read (TsSourcePoint), and from which stamp their rows may lie below the mark. A
// row committed late is exactly a row written by one of those transactions: the next read takes again, below its
// mark, the rows whose RDB$RECORD_VERSION names one of them, and nothing else.
#pragma once

#include "Replication/ReplSql/tssourcepoint.h"

#include <QDateTime>
#include <QList>
#include <QSqlDatabase>
#include <QString>

class TsCopyState
{
public:
    // One copy: a client base, the scenario step, and "<source table> -> <destination table>[ <object value>]".
    struct Key
    {
        int client = 0;
        int scenario = 0;
        int step = 0;
        QString copy;
    };

    // The table of a server base family (type 0: rep, otherwise slv).
    static QString tableOf(int familyType);
    // False with `error` when the table cannot be read; a copy without a row gives a state not `present`.
    static bool load(QSqlDatabase& db, QString const& table, Key const& key, TsCopyState* state, QString* error);
    bool save(QSqlDatabase& db, QString const& table, Key const& key, QString* error) const;

    // Whether this state was taken between the same bases (`bases`: "<source> -> <destination>") on the base
    // `point` reads: the same creation, its transaction numbers not gone back.
    bool fits(TsSourcePoint const& point, QString const& bases) const;
    // For a state that fits, what the next read takes again below its mark: the rows stamped from this time on
    // (never more than the window before the last read, which is the limit the log names)...
    QDateTime readAgainFrom(int windowSeconds) const;
    // ...written by these transactions: a condition on a row's transaction number, "in (...)" or ">= n".
    QString versions() const;
    // The state after a read at `point`; `complete` when every row that read took was written. Not `present`
    // (nothing to keep) after a run that failed on a state that did not fit: the next run reads the whole window
    // again, as this one tried to.
    TsCopyState after(TsSourcePoint const& point, QString const& bases, bool complete, int windowSeconds) const;
    // For a state that fits: since when the oldest transaction active at `point` is known to be active.
    QDateTime oldestActiveSince(TsSourcePoint const& point) const;

    bool present = false;
    QString bases;
    QDateTime created;
    // The source's clock at the read, and the numbers that had started by then.
    QDateTime readAt;
    qint64 next = 0;
    // The transactions active at the read; `listed` false: every number from `oldest` on.
    QList<qint64> active;
    bool listed = false;
    qint64 oldest = 0;
    // Their rows carry stamps from this time on.
    QDateTime lateFrom;
    // Since when `oldest` is known to be active.
    QDateTime oldestSince;

    // More than these many are kept as "every number from the oldest on".
    static constexpr int mostListed = 1000;
};
