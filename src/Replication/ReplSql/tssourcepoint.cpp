#include "Replication/ReplSql/tssourcepoint.h"

#include "Replication/ReplSql/sqltransaction.h"

#include <QMetaObject>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <algorithm>

TsSourcePoint TsSourcePoint::of(QSqlDatabase& db, bool ownTransaction)
{
    TsSourcePoint point;
    const QString clock = QStringLiteral("select current_timestamp from rdb$database");
    QVariantMap now;
    // In the connection's kept transaction the clock costs one call; where that cannot be, or the base refuses it
    // so, a statement prepared tells.
    if (!ownTransaction && db.driver() != nullptr
        && QMetaObject::invokeMethod(db.driver(), "valueAtOnce", Qt::DirectConnection, Q_RETURN_ARG(QVariantMap, now),
                                     Q_ARG(QString, clock), Q_ARG(QStringList, QStringList()), Q_ARG(bool, true))
        && now.contains(QStringLiteral("error")) && !now.value(QStringLiteral("refused")).toBool()) {
        point.error = now.value(QStringLiteral("error")).toString() + QLatin1String(" | ") + clock;
        return point;
    }
    point.now = now.value(QStringLiteral("value")).toDateTime();
    if (!point.now.isValid()) {
        sqlTransaction transaction(db, ownTransaction);
        QSqlQuery query(db);
        query.setForwardOnly(true);
        if (!query.exec(clock) || !query.next()) {
            point.error = query.lastError().text() + QLatin1String(" | ") + query.lastQuery();
            return point;
        }
        point.now = query.value(0).toDateTime();
        query.finish();
        if (!transaction.commit()) {
            point.error = transaction.error().text();
            return point;
        }
    }
    QVariantMap inventory;
    if (db.driver() == nullptr
        || !QMetaObject::invokeMethod(db.driver(), "activeTransactions", Qt::DirectConnection,
                                      Q_RETURN_ARG(QVariantMap, inventory))) {
        point.error = QStringLiteral("the driver %1 lists no active transactions").arg(db.driverName());
        return point;
    }
    if (inventory.contains(QStringLiteral("error"))) {
        point.error = inventory.value(QStringLiteral("error")).toString();
        return point;
    }
    point.created = inventory.value(QStringLiteral("created")).toDateTime();
    point.next = inventory.value(QStringLiteral("next")).toLongLong();
    point.oldest = inventory.value(QStringLiteral("oldest")).toLongLong();
    point.oldestInteresting = inventory.value(QStringLiteral("oldestInteresting")).toLongLong();
    point.listed = inventory.contains(QStringLiteral("active"));
    for (const QVariant& number : inventory.value(QStringLiteral("active")).toList())
        point.active << number.toLongLong();
    std::sort(point.active.begin(), point.active.end());
    if (point.listed)
        point.oldest = point.active.isEmpty() ? point.next : point.active.first();
    point.limboKnown = inventory.contains(QStringLiteral("limbo"));
    for (const QVariant& number : inventory.value(QStringLiteral("limbo")).toList())
        point.limbo << number.toLongLong();
    std::sort(point.limbo.begin(), point.limbo.end());
    point.known = point.created.isValid() && point.next > 0;
    if (!point.known)
        point.error = QStringLiteral("the base told neither its creation nor its transaction numbers");
    return point;
}

QList<qint64> TsSourcePoint::uncommitted() const
{
    if (!listed || !limboKnown)
        return QList<qint64>();
    QList<qint64> numbers = active + limbo;
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

qint64 TsSourcePoint::uncommittedSince() const
{
    return listed && limboKnown ? next : oldestUncommitted();
}

qint64 TsSourcePoint::oldestUncommitted() const
{
    qint64 number = limbo.isEmpty() ? oldest : std::min(oldest, limbo.first());
    return limboKnown ? number : std::min(number, oldestInteresting);
}
