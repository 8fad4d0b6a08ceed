#include "Replication/Controller/replicationservercontroller.h"

#include "Ambrisk/Network/convertation.h"
#include "Ambrisk/exceptiontext.h"
#include "Ambrisk/recordjson.h"
#include "Ambrisk/s_res.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

namespace {
// The object a JSON text holds; empty for anything else. Quiet: the text may hold anything.
QJsonObject objectOf(QString const& text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

// An id is taken from a JSON number only; a number that is not whole gives 0.
void readId(QJsonObject const& request, QString const& key, int& id)
{
    const QJsonValue value = request.value(key);
    if (value.isDouble())
        id = value.toInt();
}
}

ReplicationServerController::ReplicationServerController(QObject* parent) : SqlControllerBase(parent) {}

void ReplicationServerController::init()
{
    AMB_FN("Replication/Controller/ReplicationServerController");
    // The caller learns why: the base refused the login, is missing, or its server is down.
    if (!sql.Init(dataBase, log, countToCommit, QString()))
        ExceptionText::raise(fn, __LINE__, QStringLiteral("RS_CONTROLLER_INIT_ERROR: ") + sql.errorSummary());
    connect(&sql, &sqlBase::lastErrorChanged, &sql, &sqlRSBase::insOrUpdErrorSlot);
    sql.wholeReads = true;
    sql.holdRead = [this](qint64 characters) { return holdAnswer(characters); };
}

void ReplicationServerController::controll()
{
    init();
    const QJsonObject object = objectOf(request);
    if (object.isEmpty())
        return fail(400, QJsonObject(), QStringLiteral("the request is not a JSON object with the command's arguments"));
    const QJsonValue text = object.value(QStringLiteral("query"));
    if (text.isString())
        query = text.toString();
    readId(object, QStringLiteral("kasa_id"), sql.kasa_id);
    readId(object, QStringLiteral("scenario_id"), sql.scenario_id);
    readId(object, QStringLiteral("step_id"), sql.step_id);

    const int booked = sql.signalErrorCount;
    if (command == QLatin1String("kasa_data"))
        getKasaData();
    else if (command == QLatin1String("del_old_data"))
        sql.delOldData();
    else if (command == QLatin1String("from_sql"))
        fromSql(query);
    else if (command == QLatin1String("exec_sql"))
        execSql(query);
    else if (command == QLatin1String("query_line"))
        queryLine(query);
    else if (command == QLatin1String("fields_list"))
        fieldsList();
    else if (command == QLatin1String("ins_docs"))
        insDocs();
    else if (command == QLatin1String("upd_from_json"))
        updFromJson();
    else if (command == QLatin1String("select_upd_from_json"))
        selectUpdFromJson();
    else if (command == QLatin1String("table_ts"))
        tableTs();
    else
        fail(404, QJsonObject(), QStringLiteral("no command '%1' in the group r_s").arg(command));
    // An error booked while the command ran fails it, also where the operation went on past it.
    if (failedStatus == 0 && sql.signalErrorCount != booked)
        fail(422, objectOf(answer), sql.lastError);
}

void ReplicationServerController::fail(int status, QJsonObject reply, QString const& reason)
{
    // A read stopped by the memory budget keeps its status and reason, whatever the command makes of it.
    if (failedStatus != 503) {
        failedStatus = status;
        failure = reason;
    }
    reply.insert(QStringLiteral("lastError"), failure);
    answer = Convertation::jsonObjectToString(reply);
}

void ReplicationServerController::recordFailure(QString const& place)
{
    s_res res;
    sql.insOrUpdError(sql, place, res);
}

void ReplicationServerController::fromSql(QString const& statement)
{
    QJsonObject json;
    // A statement that failed still counts as run there: only rows that came back tell success.
    if (!sql.jsonFromSql(statement, json) || !json.contains(RecordJson::records())) {
        recordFailure(QStringLiteral("fromSql"));
        return fail(422, QJsonObject(), sql.lastError);
    }
    answer = Convertation::jsonObjectToString(json);
}

void ReplicationServerController::fromSql(QString const& statement, QString const& value)
{
    const QJsonObject parameters = RecordJson::oneRecord({QStringLiteral("P")}, {value});
    QJsonObject json;
    int count = 0;
    // One parameter record: the statement ran only when it was counted.
    if (!sql.selectUpdQueryFromJson(parameters, statement, json, count, 0, -1, 0) || count == 0) {
        recordFailure(QStringLiteral("fromSql"));
        return fail(422, QJsonObject(), sql.lastError);
    }
    answer = Convertation::jsonObjectToString(json);
}

void ReplicationServerController::execSql(QString const& statement)
{
    if (!sql.execUpdQuery(statement)) {
        recordFailure(QStringLiteral("execSql"));
        fail(422, QJsonObject(), sql.lastError);
    }
}

void ReplicationServerController::queryLine(QString const& statement)
{
    QString line;
    const bool read = sql.queryLine(statement, line) >= 0;
    const QJsonObject reply{{QStringLiteral("line"), line}};
    if (!read)
        return fail(422, reply, sql.lastError);
    answer = Convertation::jsonObjectToString(reply);
}

void ReplicationServerController::getKasaData()
{
    const QStringList parts = query.split(QLatin1Char(','));
    QString condition;
    QString value;
    if (parts.size() >= 2 && parts.first() == QLatin1String("UUID")) {
        condition = QStringLiteral(" rk.uuid = CHAR_TO_UUID(?)");
        value = parts.at(1);
    } else {
        // An empty entry would match every stored MAC list; with no address left no client matches.
        QStringList macs = query.split(QLatin1Char(','), Qt::SkipEmptyParts);
        macs.sort(Qt::CaseSensitive);
        condition = QStringLiteral(" rk.id = ?");
        value = QString::number(macs.isEmpty() ? 0 : sql.kasaInsUpdByMac(macs));
    }
    const QString table = dataBase.type == 0 ? QStringLiteral("t_rep_kasses") : QStringLiteral("t_slv_dbs");
    fromSql(QStringLiteral("select rk.id, rk.ts, rk.is_active, coalesce(rk.stop_running, 0) stop_running, "
                           "coalesce(rk.is_turned_off, 0) is_turned_off from %1 rk where %2")
                .arg(table, condition),
            value);
}

void ReplicationServerController::fieldsList()
{
    const QStringList names = sql.fieldsList(query);
    const QJsonObject reply{{QStringLiteral("line"), names.join(QLatin1Char('+'))}};
    // Every table has a column: none means the table could not be read.
    if (names.isEmpty())
        return fail(422, reply, sql.lastError);
    answer = Convertation::jsonObjectToString(reply);
}

void ReplicationServerController::insDocs()
{
    QJsonObject reply;
    int count = 0;
    const bool imported = sql.insDocuments(objectOf(query), reply, count) != 0;
    reply.insert(QStringLiteral("sync_record_count"), count);
    if (!imported) {
        recordFailure(QStringLiteral("ins_docs"));
        // The import's own reason (another caller imports the till) says more than the last report.
        return fail(422, reply, reply.value(QStringLiteral("lastError")).toString(sql.lastError));
    }
    answer = Convertation::jsonObjectToString(reply);
}

void ReplicationServerController::updFromJson()
{
    const QJsonObject json = objectOf(query);
    const QJsonValue statement = json.value(QStringLiteral("update_query"));
    int count = 0;
    const bool failed = statement.isString() && !sql.execUpdQueryFromJson(json, statement.toString(), count, 0, -1);
    const QJsonObject reply{{QStringLiteral("sync_record_count"), count}};
    if (failed) {
        recordFailure(QStringLiteral("upd_from_json"));
        return fail(422, reply, sql.lastError);
    }
    answer = Convertation::jsonObjectToString(reply);
}

void ReplicationServerController::selectUpdFromJson()
{
    const QJsonObject json = objectOf(query);
    const QJsonValue statement = json.value(QStringLiteral("update_query"));
    QJsonObject result;
    int count = 0;
    // The answer holds every row or none: a shortened one would pass for whole.
    sql.maxResultRows = sql.maxRecords;
    const bool failed = statement.isString()
        && !sql.selectUpdQueryFromJson(json, statement.toString(), result, count,
                                       json.value(QStringLiteral("from_field_num")).toInt(),
                                       json.value(QStringLiteral("to_field_num")).toInt(),
                                       json.value(QStringLiteral("is_add_first_param_to_result")).toInt());
    result.insert(QStringLiteral("sync_record_count"), count);
    if (failed) {
        recordFailure(QStringLiteral("select_upd_from_json"));
        return fail(422, result, sql.lastError);
    }
    answer = Convertation::jsonObjectToString(result);
}

void ReplicationServerController::tableTs()
{
    QString ts;
    const int isInserting = sql.tableTS(query, ts, QString(), QString());
    const QJsonObject reply{{QStringLiteral("ts"), ts}, {QStringLiteral("is_inserting"), isInserting}};
    if (isInserting < 0)
        return fail(422, reply, sql.lastError);
    answer = Convertation::jsonObjectToString(reply);
}
