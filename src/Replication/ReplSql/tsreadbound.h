// The stamp up to which the shop export may take the goods of a base as sent: before it, no transaction still open
// can commit a change. A change gets its stamp when it is written but shows only when its transaction commits, so an
// export that stamps past an open transaction's change never sends that change. The rule: the start of the oldest
// read-write transaction still open, never more than the late-commit window behind the base's clock, so an
// application that keeps a transaction open all day cannot hold the export back; a login that cannot see an older
// open transaction of another login takes the window behind the clock, since it cannot tell when that one began.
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
    int windowSeconds = 0;
    // The base's clock when it was asked.
    QDateTime now;
    // No transaction open now commits a change stamped before it, save one open longer than the window.
    QDateTime until;
    // The open transactions older than the window, one text each: "<id> (<user>, <process>, <address>, open <n> s)".
    QStringList overdue;
    QString error;

    // `until` as an SQL time-stamp text, to the millisecond.
    QString untilText() const;
    static QString stampText(QDateTime const& stamp);
};
