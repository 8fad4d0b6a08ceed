// How far a read by time stamp may go on one base without passing a row that is still uncommitted. A row gets its
// time stamp when it is written but shows only when its transaction commits, so a read that moves its mark past
// the stamp of an open transaction's row never sees that row. The rule: read only the rows stamped before the start
// of the oldest transaction still open, but never more than the late-commit window behind the base's clock, so an
// application that keeps a transaction open all day cannot stall a copy.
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
    // False when an older transaction may be open that this login cannot see (only the administrator, the base's
    // owner and the admin role see other logins' attachments), and no transaction of this base that the process saw
    // before it started lies within the window: `until` is then the clock less the window.
    bool seesOpen = false;
    int windowSeconds = 0;
    // The base's clock when it was asked.
    QDateTime now;
    // Every row stamped before it is committed, save those of a transaction open longer than the window.
    QDateTime until;
    // The open transactions older than the window, one text each: "<id> (<user>, <process>, <address>, open <n> s)".
    QStringList overdue;
    QString error;

    // `until` as an SQL time-stamp text, to the millisecond.
    QString untilText() const;
};
