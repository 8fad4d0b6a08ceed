// Runs one administration command of the group "tools" against the served base and answers its result.
#pragma once

#include "Ambrisk/Network/Server/router/sqlcontrollerbase.h"
#include "Replication/ReplSql/sqlbase.h"

#include <QJsonObject>
#include <QString>

class ToolsController : public SqlControllerBase
{
    Q_OBJECT
public:
    explicit ToolsController(QObject* parent = nullptr);

    // Opens the connections of `sql`; throws when they cannot be opened. Reads are whole or fail,
    // and what they read counts against the request's share of the memory budget.
    void init() override;
    // Runs `command`; the answer holds what it read, "result" and, below 1, "lastError". A command
    // that collected an error failed: it sets `failedStatus` (422; 503 when the memory budget could
    // not hold the answer; 404 for an unknown command, 400 for a request that is not a JSON object),
    // and "lastError" says why.
    void controll() override;

    sqlBase sql;
    QString query;
    int result = 0;

private:
    // mod_user for the login in `query`; the server's administrator and the system's own
    // accounts are refused.
    int modifyUser(QString const& password);
    // The command failed: answers `reply` with "result" and "lastError" = `reason`, and
    // `status`, unless the memory budget already refused the answer.
    void fail(int status, QJsonObject reply, QString const& reason);
};
