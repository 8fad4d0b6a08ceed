#include "Replication/Controller/toolscontroller.h"

#include "Ambrisk/Network/convertation.h"
#include "Ambrisk/exceptiontext.h"
#include "Ambrisk/recordjson.h"
#include "Pentrove/service.h"

#include <QJsonDocument>
#include <QJsonObject>

ToolsController::ToolsController(QObject* parent) : SqlControllerBase(parent) {}

void ToolsController::init()
{
    AMB_FN("Replication/Controller/ToolsController");
    // The caller learns why: the base refused the login, is missing, or its server is down.
    if (!sql.Init(dataBase, log, countToCommit, QString()))
        ExceptionText::raise(fn, __LINE__, QStringLiteral("TOOLS_CONTROLLER_INIT_ERROR: ") + sql.errorSummary());
    sql.wholeReads = true;
    sql.holdRead = [this](qint64 characters) { return holdAnswer(characters); };
}

void ToolsController::controll()
{
    init();
    // Parsed quietly: a user change carries a password, and a parser message would show the text.
    const QJsonObject object = QJsonDocument::fromJson(request.toUtf8()).object();
    if (object.isEmpty())
        return fail(400, QJsonObject(), QStringLiteral("the request is not a JSON object with the command's arguments"));
    const QJsonValue text = object.value(QStringLiteral("query"));
    if (text.isString())
        query = text.toString();
    const QJsonValue second = object.value(QStringLiteral("query1"));
    const QString query1 = second.isString() ? second.toString() : QString();

    QJsonObject reply;
    if (command == QLatin1String("upd_query")) {
        result = sql.execUpdQuery(query) ? 1 : 0;
    } else if (command == QLatin1String("select_query")) {
        // A statement that failed still counts as run there: only rows that came back tell success.
        result = sql.jsonFromSql(query, reply) && reply.contains(RecordJson::records()) ? 1 : 0;
    } else if (command == QLatin1String("select_users")) {
        sql.jsonFromSql(query, reply);
        result = sql.setUserIsInDB(reply);
        // Users without their flags read as absent: a caller applying them would remove every account.
        if (result != 1)
            reply = QJsonObject();
    } else if (command == QLatin1String("select_documents")) {
        result = sql.selectDocuments(query, query1, reply);
    } else if (command == QLatin1String("mod_user")) {
        result = modifyUser(query1);
    } else {
        return fail(404, QJsonObject(), QStringLiteral("no command '%1' in the group tools").arg(command));
    }
    // An error collected fails the command; a result below 1 does not by itself: no document found is 0,
    // and a user change always answers -1.
    if (failedStatus != 0 || !sql.lastError.isEmpty())
        return fail(422, reply, sql.lastError);
    reply.insert(QStringLiteral("result"), result);
    if (result < 1)
        reply.insert(QStringLiteral("lastError"), sql.lastError);
    answer = Convertation::jsonObjectToString(reply);
}

void ToolsController::fail(int status, QJsonObject reply, QString const& reason)
{
    // A read stopped by the memory budget keeps its status and reason.
    if (failedStatus != 503) {
        failedStatus = status;
        failure = reason;
    }
    reply.insert(QStringLiteral("result"), result);
    reply.insert(QStringLiteral("lastError"), failure);
    answer = Convertation::jsonObjectToString(reply);
}

int ToolsController::modifyUser(QString const& password)
{
    // Callers of this service are not authenticated: the accounts the server itself depends on stay
    // out of their reach.
    if (Service::isReservedLogin(query)) {
        sql.addErrorMessage(QStringLiteral("Login %1 is reserved: not changed").arg(query));
        return -1;
    }
    return sql.modifyUser(query, password);
}
