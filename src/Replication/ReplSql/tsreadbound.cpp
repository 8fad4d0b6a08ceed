#include "Replication/ReplSql/tsreadbound.h"

#include "Replication/ReplSql/sqltransaction.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>

namespace {
// The base's clock, this transaction, the oldest transaction still open in the whole base, and whether the login
// sees every attachment; other logins see their own attachments only.
const char* const clockSql = "select current_timestamp, current_transaction, d.mon$oldest_active, "
                             "iif(current_user = 'SYSDBA' or current_role = 'RDB$ADMIN' or current_user = "
                             "d.mon$owner, 1, 0) from mon$database d";
// The read-write transactions this login sees, this one included, with who holds them.
const char* const openSql =
    "select t.mon$transaction_id, t.mon$timestamp, trim(a.mon$user) || ', ' || coalesce(a.mon$remote_process, '') "
    "|| ', ' || coalesce(a.mon$remote_address, '') from mon$transactions t left join mon$attachments a on "
    "a.mon$attachment_id = t.mon$attachment_id where t.mon$read_only = 0 or t.mon$transaction_id = "
    "current_transaction";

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
    if (!query.exec(QLatin1String(clockSql)) || !query.next()) {
        bound.error = failure(query);
        return bound;
    }
    bound.now = query.value(0).toDateTime();
    const qint64 own = query.value(1).toLongLong();
    const qint64 oldestActive = query.value(2).toLongLong();
    const bool seesAll = query.value(3).toInt() == 1;
    const QDateTime floor = bound.now.addSecs(-windowSeconds);
    bound.until = floor;
    // Another login's transaction older than this one may be open, and its start is not known here.
    if (!seesAll && oldestActive < own)
        return ended(bound, transaction);
    if (!query.exec(QLatin1String(openSql))) {
        bound.error = failure(query);
        return bound;
    }
    // Transactions that start after this one write later stamps: the read stops at this one's start at the latest.
    QDateTime until = bound.now;
    while (query.next()) {
        const QDateTime started = query.value(1).toDateTime();
        until = std::min(until, started);
        if (query.value(0).toLongLong() != own && started < floor)
            bound.overdue << QStringLiteral("%1 (%2, open %3 s)")
                                 .arg(query.value(0).toString(), query.value(2).toString(),
                                      QString::number(started.secsTo(bound.now)));
    }
    if (query.lastError().isValid()) {
        bound.error = failure(query);
        return bound;
    }
    bound.seesOpen = true;
    bound.until = std::max(until, floor);
    return ended(bound, transaction);
}

QString TsReadBound::untilText() const
{
    return until.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
}
