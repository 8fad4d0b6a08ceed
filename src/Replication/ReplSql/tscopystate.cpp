#include "Replication/ReplSql/tscopystate.h"

#include "Replication/ReplSql/sqlbase.h"
#include "Replication/ReplSql/sqltransaction.h"

#include <QDateTime>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

#include <algorithm>

namespace {
const char keyCondition[] = "client_id = ? and scenario_id = ? and step_id = ? and copy_name = ?";

QVariantList keyValues(TsCopyState::Key const& key)
{
    return {key.client, key.scenario, key.step, key.copy};
}

void bindAll(QSqlQuery& query, QVariantList const& values)
{
    for (int i = 0; i < values.size(); ++i)
        query.bindValue(i, values.at(i));
}

// `sql` prepared on `db`: kept by `owner` for later calls when one is given, else in `once`.
bool prepared(QSqlDatabase& db, sqlBase* owner, QSqlQuery& once, QString const& sql, QSqlQuery** query)
{
    if (owner == nullptr) {
        once.setForwardOnly(true);
        *query = &once;
        return once.prepare(sql);
    }
    bool done = false;
    *query = &owner->keptStatement(db, sql, &done);
    return done;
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

// A value as the text the server converts to the parameter's type: a null one is NULL.
QString atOnceText(QVariant const& value)
{
    if (value.isNull())
        return QString();
    if (value.type() == QVariant::DateTime)
        return value.toDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
    return value.toString();
}
}

QString TsCopyState::tableOf(int familyType)
{
    return familyType == 0 ? QStringLiteral("t_rep_ts_reads") : QStringLiteral("t_slv_ts_reads");
}

QString TsCopyState::createSql(QString const& table)
{
    return QStringLiteral("create table %1 (client_id integer not null, scenario_id integer not null, step_id integer "
                          "not null, copy_name varchar(500) not null, bases varchar(4000), source_created timestamp, "
                          "read_at timestamp, next_transaction bigint, active varchar(16000), oldest_active bigint, "
                          "late_from timestamp, oldest_since timestamp, read_from varchar(30), constraint %1_pk "
                          "primary key (client_id, scenario_id, step_id, copy_name))")
        .arg(table);
}

QString TsCopyState::addReadFromSql(QString const& table)
{
    return QStringLiteral("alter table %1 add read_from varchar(30)").arg(table);
}

QString TsCopyState::grantSql(QString const& table, QString const& login)
{
    // A login is the account's name as the server keeps it: trimmed, in upper case.
    QString name = login.trimmed().toUpper();
    name.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QStringLiteral("grant select, insert, update on %1 to user \"%2\"").arg(table, name);
}

bool TsCopyState::load(QSqlDatabase& db, QString const& table, Key const& key, TsCopyState* state, QString* error,
                       bool ownTransaction, sqlBase* owner)
{
    *state = TsCopyState();
    sqlTransaction transaction(db, ownTransaction);
    QSqlQuery once(db);
    QSqlQuery* kept = nullptr;
    const QString sql = QStringLiteral("select bases, source_created, read_at, next_transaction, active, "
                                       "oldest_active, late_from, oldest_since%1 from %2 where %3");
    state->readFromKept =
        prepared(db, owner, once, sql.arg(QStringLiteral(", read_from"), table, QLatin1String(keyCondition)), &kept);
    // A table made before it kept where the last read went on from.
    if (!state->readFromKept
        && !prepared(db, owner, once, sql.arg(QString(), table, QLatin1String(keyCondition)), &kept)) {
        *error = failure(*kept, transaction);
        return false;
    }
    QSqlQuery& query = *kept;
    bindAll(query, keyValues(key));
    if (!query.exec()) {
        *error = failure(query, transaction);
        return false;
    }
    if (query.next()) {
        state->present = true;
        state->bases = query.value(0).toString();
        TsSourcePoint& point = state->point;
        point.known = true;
        point.created = query.value(1).toDateTime();
        point.now = query.value(2).toDateTime();
        point.next = query.value(3).toLongLong();
        point.listed = !query.isNull(4);
        for (const QString& number : query.value(4).toString().split(QLatin1Char(' '), Qt::SkipEmptyParts))
            point.active << number.toLongLong();
        point.oldest = query.value(5).toLongLong();
        point.limboKnown = true;
        state->lateFrom = query.value(6).toDateTime();
        state->oldestSince = query.value(7).toDateTime();
        if (state->readFromKept)
            state->readFrom = query.value(8).toString();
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

bool TsCopyState::save(QSqlDatabase& db, QString const& table, Key const& key, QString* error, sqlBase* owner,
                       bool onItsOwn) const
{
    QStringList numbers;
    for (const qint64 number : point.active)
        numbers << QString::number(number);
    QStringList columns{QStringLiteral("client_id"),      QStringLiteral("scenario_id"), QStringLiteral("step_id"),
                        QStringLiteral("copy_name"),      QStringLiteral("bases"),       QStringLiteral("source_created"),
                        QStringLiteral("read_at"),        QStringLiteral("next_transaction"),
                        QStringLiteral("active"),         QStringLiteral("oldest_active"),
                        QStringLiteral("late_from"),      QStringLiteral("oldest_since")};
    if (readFromKept)
        columns << QStringLiteral("read_from");
    QString sql = QStringLiteral("update or insert into %1 (%2) values (%3) matching (client_id, scenario_id, step_id, "
                                 "copy_name)")
                      .arg(table, columns.join(QStringLiteral(", ")));
    QStringList places;
    if (onItsOwn) {
        // Committed by the statement itself, in whatever transaction the connection has open. Quoted names: a bare
        // :name would be taken for a placeholder.
        QStringList parameters;
        for (int i = 0; i < columns.size(); ++i) {
            parameters << QStringLiteral("\"P%1\" type of column %2.%3 = ?").arg(i).arg(table, columns.at(i));
            places << QStringLiteral(":\"P%1\"").arg(i);
        }
        sql = QStringLiteral("execute block (%1) as begin in autonomous transaction do %2; end")
                  .arg(parameters.join(QStringLiteral(", ")), sql.arg(places.join(QStringLiteral(", "))));
    } else {
        for (int i = 0; i < columns.size(); ++i)
            places << QStringLiteral("?");
        sql = sql.arg(places.join(QStringLiteral(", ")));
    }
    QVariantList values = keyValues(key);
    values << bases << nullable(point.created) << nullable(point.now) << point.next
           << (point.listed ? QVariant(numbers.join(QLatin1Char(' '))) : QVariant(QVariant::String)) << point.oldest
           << nullable(lateFrom) << nullable(oldestSince);
    if (readFromKept)
        values << (readFrom.isEmpty() ? QVariant(QVariant::String) : QVariant(readFrom));
    if (onItsOwn) {
        // Sent with its values in one call, nothing prepared before; prepared as ever where the driver cannot.
        QStringList texts;
        for (const QVariant& value : values)
            texts << atOnceText(value);
        QVariantMap answer;
        if (QMetaObject::invokeMethod(db.driver(), "executeAtOnce", Qt::DirectConnection,
                                      Q_RETURN_ARG(QVariantMap, answer), Q_ARG(QString, sql), Q_ARG(QStringList, texts))
            && !answer.value(QStringLiteral("unsupported")).toBool()) {
            if (answer.isEmpty())
                return true;
            *error = answer.value(QStringLiteral("error")).toString();
            return false;
        }
    }
    sqlTransaction transaction(db, !onItsOwn);
    QSqlQuery once(db);
    QSqlQuery* kept = nullptr;
    if (!prepared(db, owner, once, sql, &kept)) {
        *error = failure(*kept, transaction);
        return false;
    }
    QSqlQuery& query = *kept;
    bindAll(query, values);
    if (!query.exec() || !transaction.commit()) {
        *error = failure(query, transaction);
        return false;
    }
    return true;
}

bool TsCopyState::fits(TsSourcePoint const& point, QString const& bases) const
{
    return present && this->bases == bases && this->point.created == point.created && this->point.next <= point.next
        && this->point.now.isValid() && lateFrom.isValid();
}

QDateTime TsCopyState::readAgainFrom(int windowSeconds) const
{
    return std::max(lateFrom, point.now.addSecs(-windowSeconds));
}

TsCopyState TsCopyState::after(TsSourcePoint const& point, QString const& bases, bool complete,
                               int windowSeconds) const
{
    TsCopyState state;
    state.readFromKept = readFromKept;
    if (!complete)
        return state;
    state.present = true;
    state.bases = bases;
    TsSourcePoint& kept = state.point;
    kept = point;
    kept.active = point.uncommitted();
    kept.listed = point.listed && point.limboKnown && kept.active.size() <= mostListed;
    if (!kept.listed) {
        kept.active.clear();
        kept.oldest = point.oldestUncommitted();
    }
    kept.limbo.clear();
    kept.limboKnown = true;
    if (!fits(point, bases)) {
        // Nothing is known of when the transactions open now began.
        state.lateFrom = point.now.addSecs(-windowSeconds);
        state.oldestSince = point.now;
        return state;
    }
    // A transaction open now that was not at the last read began after it, so after its clock: the rows of this
    // list start at that clock unless the oldest one was open then too.
    state.lateFrom = point.oldestUncommitted() < this->point.next ? lateFrom : this->point.now;
    state.oldestSince = oldestActiveSince(point);
    return state;
}

QDateTime TsCopyState::oldestActiveSince(TsSourcePoint const& point) const
{
    if (point.oldest == this->point.oldest && oldestSince.isValid())
        return oldestSince;
    // Active at the last read already.
    return point.oldest < this->point.next ? this->point.now : point.now;
}
