#include "Replication/ReplSql/tscopystate.h"

#include "Replication/ReplSql/sqltransaction.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

#include <algorithm>

namespace {
const char keyCondition[] = "client_id = ? and scenario_id = ? and step_id = ? and copy_name = ?";

void bindKey(QSqlQuery& query, TsCopyState::Key const& key)
{
    query.addBindValue(key.client);
    query.addBindValue(key.scenario);
    query.addBindValue(key.step);
    query.addBindValue(key.copy);
}

QString failure(QSqlQuery const& query, sqlTransaction const& transaction)
{
    const QSqlError error = query.lastError().isValid() ? query.lastError() : transaction.error();
    return error.text();
}

QVariant nullable(QDateTime const& stamp)
{
    return stamp.isValid() ? QVariant(stamp) : QVariant(QVariant::DateTime);
}
}

QString TsCopyState::tableOf(int familyType)
{
    return familyType == 0 ? QStringLiteral("t_rep_ts_reads") : QStringLiteral("t_slv_ts_reads");
}

bool TsCopyState::load(QSqlDatabase& db, QString const& table, Key const& key, TsCopyState* state, QString* error)
{
    *state = TsCopyState();
    sqlTransaction transaction(db);
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.prepare(QStringLiteral("select bases, source_created, read_at, next_transaction, active, "
                                      "oldest_active, late_from, oldest_since from %1 where %2")
                           .arg(table, QLatin1String(keyCondition)))) {
        *error = failure(query, transaction);
        return false;
    }
    bindKey(query, key);
    if (!query.exec()) {
        *error = failure(query, transaction);
        return false;
    }
    if (query.next()) {
        state->present = true;
        state->bases = query.value(0).toString();
        state->created = query.value(1).toDateTime();
        state->readAt = query.value(2).toDateTime();
        state->next = query.value(3).toLongLong();
        state->listed = !query.isNull(4);
        for (const QString& number : query.value(4).toString().split(QLatin1Char(' '), Qt::SkipEmptyParts))
            state->active << number.toLongLong();
        state->oldest = query.value(5).toLongLong();
        state->lateFrom = query.value(6).toDateTime();
        state->oldestSince = query.value(7).toDateTime();
    }
    if (query.lastError().isValid()) {
        *error = query.lastError().text();
        return false;
    }
    query.finish();
    if (!transaction.commit()) {
        *error = transaction.error().text();
        return false;
    }
    return true;
}

bool TsCopyState::save(QSqlDatabase& db, QString const& table, Key const& key, QString* error) const
{
    QStringList numbers;
    for (const qint64 number : active)
        numbers << QString::number(number);
    sqlTransaction transaction(db);
    QSqlQuery query(db);
    if (!query.prepare(QStringLiteral("update or insert into %1 (client_id, scenario_id, step_id, copy_name, bases, "
                                      "source_created, read_at, next_transaction, active, oldest_active, late_from, "
                                      "oldest_since) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) matching (client_id, "
                                      "scenario_id, step_id, copy_name)")
                           .arg(table))) {
        *error = failure(query, transaction);
        return false;
    }
    bindKey(query, key);
    query.addBindValue(bases);
    query.addBindValue(nullable(created));
    query.addBindValue(nullable(readAt));
    query.addBindValue(next);
    query.addBindValue(listed ? QVariant(numbers.join(QLatin1Char(' '))) : QVariant(QVariant::String));
    query.addBindValue(oldest);
    query.addBindValue(nullable(lateFrom));
    query.addBindValue(nullable(oldestSince));
    if (!query.exec() || !transaction.commit()) {
        *error = failure(query, transaction);
        return false;
    }
    return true;
}

bool TsCopyState::fits(TsSourcePoint const& point, QString const& bases) const
{
    return present && this->bases == bases && created == point.created && next <= point.next && readAt.isValid()
        && lateFrom.isValid();
}

QDateTime TsCopyState::readAgainFrom(int windowSeconds) const
{
    return std::max(lateFrom, readAt.addSecs(-windowSeconds));
}

QString TsCopyState::versions() const
{
    if (!listed)
        return QStringLiteral(">= %1").arg(oldest);
    if (active.isEmpty())
        return QStringLiteral(">= %1").arg(next);
    QStringList numbers;
    for (const qint64 number : active)
        numbers << QString::number(number);
    return QStringLiteral("in (") + numbers.join(QLatin1String(", ")) + QLatin1Char(')');
}

TsCopyState TsCopyState::after(TsSourcePoint const& point, QString const& bases, bool complete,
                               int windowSeconds) const
{
    TsCopyState state;
    const bool fitting = fits(point, bases);
    if (!fitting && !complete)
        return state;
    state.present = true;
    state.bases = bases;
    state.created = point.created;
    state.next = point.next;
    if (!fitting) {
        // Nothing is known of when the transactions active now began.
        state.readAt = point.now;
        state.active = point.active;
        state.listed = point.listed;
        state.oldest = point.oldest;
        state.lateFrom = point.now.addSecs(-windowSeconds);
        state.oldestSince = point.now;
        return state;
    }
    if (complete) {
        state.readAt = point.now;
        state.active = point.active;
        state.listed = point.listed;
        state.oldest = point.oldest;
        // A transaction active now that was not at the last read began after it, so after its clock: the rows
        // of this list start at that clock unless the oldest one was active then too.
        state.lateFrom = point.oldest < next ? lateFrom : readAt;
    } else {
        // What the last read left to read again is still to read, besides what this one leaves.
        state.readAt = readAt;
        state.lateFrom = lateFrom;
        state.listed = listed && point.listed;
        state.oldest = std::min(oldest, point.oldest);
        if (state.listed) {
            state.active = active + point.active;
            std::sort(state.active.begin(), state.active.end());
            state.active.erase(std::unique(state.active.begin(), state.active.end()), state.active.end());
        }
    }
    if (state.listed && state.active.size() > mostListed) {
        state.listed = false;
        state.active.clear();
    }
    state.oldestSince = state.oldest == point.oldest ? oldestActiveSince(point) : oldestSince;
    return state;
}

QDateTime TsCopyState::oldestActiveSince(TsSourcePoint const& point) const
{
    if (point.oldest == oldest && oldestSince.isValid())
        return oldestSince;
    // Active at the last read already.
    return point.oldest < next ? readAt : point.now;
}
