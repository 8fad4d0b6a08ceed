// Where one copy by time stamp stands on its source base, kept in the server base so that no stop, failed or cut
// run, restart or downtime loses a row whose transaction committed late: the point of the source the copy's last
// complete read saw (TsSourcePoint: its identity, its clock, the transactions active or in limbo there and the next
// number), and from which stamp their rows may lie below the mark. A row committed late is a row written by one of
// those transactions or by one that began after that read: the next read takes again, below its mark, the rows
// whose RDB$RECORD_VERSION says so, and nothing else. So a state older than the last read only reads more again.
#pragma once

#include "Replication/ReplSql/tssourcepoint.h"

#include <QDateTime>
#include <QSqlDatabase>
#include <QString>

class sqlBase;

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
    // The statement that makes `table` (the reference schema's), and what the login of a base needs on it.
    static QString createSql(QString const& table);
    static QString grantSql(QString const& table, QString const& login);
    // What adds read_from to a table made before it was kept.
    static QString addReadFromSql(QString const& table);
    // False with `error` when the table cannot be read; a copy without a row gives a state not `present`. With
    // `ownTransaction` false it reads in the transaction the connection keeps for its reads (read-committed: it
    // sees the latest state saved). With `owner` (whose connection `db` is) the statements stay prepared for the
    // next copy (sqlBase::keptStatement).
    static bool load(QSqlDatabase& db, QString const& table, Key const& key, TsCopyState* state, QString* error,
                     bool ownTransaction = true, sqlBase* owner = nullptr);
    // With `onItsOwn` the statement commits what it writes itself (an autonomous transaction), in the transaction
    // `db` has open, which it leaves open, and goes with its values in one call, nothing prepared before: one round
    // trip where the connection keeps a transaction open anyway.
    bool save(QSqlDatabase& db, QString const& table, Key const& key, QString* error, sqlBase* owner = nullptr,
              bool onItsOwn = false) const;

    // Whether this state was taken between the same bases (`bases`: "<source> -> <destination>") on the base
    // `point` reads: the same creation, its transaction numbers not gone back.
    bool fits(TsSourcePoint const& point, QString const& bases) const;
    // For a state that fits, what the next read takes again below its mark: the rows stamped from this time on
    // (never more than the window before the last read, which is the limit the log names), written by a
    // transaction that point.uncommitted() lists or numbered point.uncommittedSince() or more.
    QDateTime readAgainFrom(int windowSeconds) const;
    // The state to keep after a read at `point` that wrote every row it took (`complete`). After one that did
    // not, none (not `present`): the state kept, older, reads again all that this read had to and more, and
    // without one the next read takes the whole window again.
    TsCopyState after(TsSourcePoint const& point, QString const& bases, bool complete, int windowSeconds) const;
    // For a state that fits: since when the oldest transaction active at `point` is known to be active.
    QDateTime oldestActiveSince(TsSourcePoint const& point) const;

    bool present = false;
    QString bases;
    // The source at the last read, as kept: the transactions in limbo are among the active ones, and a list too
    // long to keep, or one that may miss a transaction in limbo, counts every number from `oldest` on.
    TsSourcePoint point;
    // Their rows carry stamps from this time on.
    QDateTime lateFrom;
    // Since when `point.oldest` is known to be active.
    QDateTime oldestSince;
    // The destination's mark the last read went on from (as the base gives it), when that read was whole: every
    // row it took reached the destination and no row cap cut it; empty otherwise.
    QString readFrom;
    // Whether the table keeps readFrom (one made before does not: loaded and saved without it).
    bool readFromKept = false;

    // More than these many are kept as "every number from the oldest on".
    static constexpr int mostListed = 1000;
};
