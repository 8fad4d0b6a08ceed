#include "Replication/ReplSql/tsreadbound.h"

#include "Replication/ReplSql/sqltransaction.h"

#include <QHash>
#include <QMap>
#include <QMutex>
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

// The transactions of one base that this process has seen, by number, with their starts.
QMutex seenMutex;
QHash<QString, QMap<qint64, QDateTime>> seenStarts;
const int seenKept = 1000;

// Keeps `open` among the transactions seen on `base`; answers the start of the newest one seen numbered
// `oldestActive` or lower (invalid: none).
QDateTime earliestStart(QString const& base, QMap<qint64, QDateTime> const& open, qint64 oldestActive)
{
    QMutexLocker locker(&seenMutex);
    QMap<qint64, QDateTime>& seen = seenStarts[base];
    for (auto it = open.cbegin(); it != open.cend(); ++it)
        seen.insert(it.key(), it.value());
    while (seen.size() > seenKept)
        seen.erase(seen.begin());
    auto it = seen.upperBound(oldestActive);
    if (it == seen.begin())
        return QDateTime();
    return (--it).value();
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
    QMap<qint64, QDateTime> open;
    do {
        const QDateTime started = query.value(1).toDateTime();
        if (!started.isValid())
            continue;
        open.insert(query.value(0).toLongLong(), started);
        if (query.value(0).toLongLong() != own && started < floor)
            bound.overdue << QStringLiteral("%1 (%2, open %3 s)")
                                 .arg(query.value(0).toString(), query.value(2).toString(),
                                      QString::number(started.secsTo(bound.now)));
    } while (query.next());
    if (query.lastError().isValid()) {
        bound.error = failure(query);
        return bound;
    }
    // Transactions that start after this one write later stamps: the read stops at this one's start at the latest.
    QDateTime until = bound.now;
    for (const QDateTime& started : qAsConst(open))
        until = std::min(until, started);
    bound.seesAll = seesAll;
    bound.until = std::max(until, floor);
    // A login that does not see every attachment may miss an older transaction of another login; it is only known
    // when the oldest one open is among those it sees. Transactions are numbered in the order they start, so one seen
    // before with a number not above the oldest still open started no later than it.
    const QDateTime seenBefore = earliestStart(db.hostName() + QLatin1Char(':') + db.databaseName(), open,
                                              oldestActive);
    if (!seesAll && oldestActive < own && !open.contains(oldestActive))
        bound.lookBack = seenBefore.isValid() ? std::max(seenBefore, floor) : floor;
    return ended(bound, transaction);
}

namespace {
QMutex lookBackMutex;
// Per step: the stamp its next read must read back to (invalid: none), once it has copied in this process.
QHash<QString, QDateTime> lookBacks;
}

QDateTime TsLookBack::from(QString const& step, TsReadBound const& bound)
{
    if (bound.lookBack.isValid())
        return bound.lookBack;
    QMutexLocker locker(&lookBackMutex);
    const auto it = lookBacks.constFind(step);
    if (it != lookBacks.cend())
        return it.value();
    return bound.seesAll ? QDateTime() : bound.now.addSecs(-bound.windowSeconds);
}

void TsLookBack::done(QString const& step, TsReadBound const& bound)
{
    QMutexLocker locker(&lookBackMutex);
    lookBacks.insert(step, bound.lookBack);
}

QString TsReadBound::untilText() const
{
    return stampText(until);
}

QString TsReadBound::stampText(QDateTime const& stamp)
{
    return stamp.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
}
