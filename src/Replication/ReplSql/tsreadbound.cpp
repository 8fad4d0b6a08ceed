#include "Replication/ReplSql/tsreadbound.h"

#include "Replication/ReplSql/sqltransaction.h"

#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>

namespace {
// In one statement, so one exchange with a base behind a slow link: the read-write transactions this login sees,
// this one included, with who holds them; and on every row the base's clock, this transaction, the oldest
// transaction still open in the whole base, and whether the login sees every attachment (other logins see their
// own attachments only).
const char* const boundSql =
    "select t.mon$transaction_id, t.mon$timestamp, trim(a.mon$user) || ', ' || coalesce(a.mon$remote_process, '') "
    "|| ', ' || coalesce(a.mon$remote_address, ''), c.now_, c.own, c.oldest, c.sees_all from (select "
    "current_timestamp now_, current_transaction own, d.mon$oldest_active oldest, iif(current_user = 'SYSDBA' or "
    "current_role = 'RDB$ADMIN' or current_user = d.mon$owner, 1, 0) sees_all from mon$database d) c left join "
    "mon$transactions t on t.mon$read_only = 0 or t.mon$transaction_id = c.own left join mon$attachments a on "
    "a.mon$attachment_id = t.mon$attachment_id";

QString failure(QSqlQuery const& query)
{
    return query.lastError().text() + QLatin1String(" | ") + query.lastQuery();
}

TsReadBound ended(TsReadBound& bound, sqlTransaction& transaction)
{
    bound.known = transaction.commit();
    if (!bound.known)
        bound.error = transaction.error().text();
    return bound;
}
}

TsReadBound TsReadBound::of(QSqlDatabase& db, int windowSeconds)
{
    TsReadBound bound;
    bound.windowSeconds = windowSeconds;
    sqlTransaction transaction(db);
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.exec(QLatin1String(boundSql)) || !query.next()) {
        bound.error = failure(query);
        return bound;
    }
    bound.now = query.value(3).toDateTime();
    const qint64 own = query.value(4).toLongLong();
    const qint64 oldestActive = query.value(5).toLongLong();
    const bool seesAll = query.value(6).toInt() == 1;
    const QDateTime floor = bound.now.addSecs(-windowSeconds);
    QSet<qint64> open;
    // Transactions that start after this one write later stamps: it holds the bound at its start at the latest.
    QDateTime until = bound.now;
    do {
        const QDateTime started = query.value(1).toDateTime();
        if (!started.isValid())
            continue;
        open.insert(query.value(0).toLongLong());
        until = std::min(until, started);
        if (query.value(0).toLongLong() != own && started < floor)
            bound.overdue << QStringLiteral("%1 (%2, open %3 s)")
                                 .arg(query.value(0).toString(), query.value(2).toString(),
                                      QString::number(started.secsTo(bound.now)));
    } while (query.next());
    if (query.lastError().isValid()) {
        bound.error = failure(query);
        return bound;
    }
    // A login that does not see every attachment cannot tell when an older transaction of another login began; it
    // is only known that none is open when the oldest one open is among those it sees.
    if (!seesAll && oldestActive < own && !open.contains(oldestActive))
        until = floor;
    bound.until = std::max(until, floor);
    return ended(bound, transaction);
}

QString TsReadBound::untilText() const
{
    return stampText(until);
}

QString TsReadBound::stampText(QDateTime const& stamp)
{
    return stamp.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
}
