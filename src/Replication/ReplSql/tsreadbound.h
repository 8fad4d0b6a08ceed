// How far a read by time stamp may go on one base without passing a row that is still uncommitted. A row gets its
// time stamp when it is written but shows only when its transaction commits, so a read that moves its mark past
// the stamp of an open transaction's row never sees that row. The rule: read only the rows stamped before the start
// of the oldest transaction still open, but never more than the late-commit window behind the base's clock, so an
// application that keeps a transaction open all day cannot stall a copy. A login that cannot see an older open
// transaction does not hold its read back; it reads again below its mark instead (`lookBack`, `TsLookBack`).
#pragma once

#include <QDateTime>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

class TsReadBound
{
public:
    // Reads the base's clock and its open transactions on `db`, in a transaction of its own.
    static TsReadBound of(QSqlDatabase& db, int windowSeconds);

    // False when the base could not be asked; `error` tells why.
    bool known = false;
    // Whether the login sees every attachment (the administrator, the base's owner, the admin role); other logins
    // see only their own user's.
    bool seesAll = false;
    int windowSeconds = 0;
    // The base's clock when it was asked.
    QDateTime now;
    // Every row stamped before it is committed, save those of a transaction open longer than the window and of one
    // this login cannot see (see `lookBack`).
    QDateTime until;
    // Valid when an older transaction is open that this login cannot see: rows it commits later may carry stamps
    // from this time on (the start of a transaction seen before on this base that started no later than it, or the
    // clock less the window).
    QDateTime lookBack;
    // The open transactions older than the window, one text each: "<id> (<user>, <process>, <address>, open <n> s)".
    QStringList overdue;
    QString error;

    // `until` as an SQL time-stamp text, to the millisecond.
    QString untilText() const;
    static QString stampText(QDateTime const& stamp);
};

// Per step of a copy by time stamp, in this process: from which stamp the next read must read again below the
// destination's mark, because rows of a transaction the login could not see may have committed there since.
class TsLookBack
{
public:
    // `step` names one copy (source, destination, table); invalid: the mark is enough. A login that cannot see every
    // transaction reads back once on its first copy in a process, since an earlier process may have left rows behind.
    static QDateTime from(QString const& step, TsReadBound const& bound);
    // After a copy that wrote what it read, with the bound it read with.
    static void done(QString const& step, TsReadBound const& bound);
};
