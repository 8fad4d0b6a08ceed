// Runs one administration command of the group "tools" against the served base and answers its result.
#pragma once

#include "Ambrisk/Network/Server/router/sqlcontrollerbase.h"
#include "Replication/ReplSql/sqlbase.h"

#include <QString>

class ToolsController : public SqlControllerBase
{
    Q_OBJECT
public:
    explicit ToolsController(QObject* parent = nullptr);

    // Opens the connections of `sql`; throws when they cannot be opened.
    void init() override;
    // Runs `command`; the answer holds what it read, "result" and, below 1, "lastError".
    void controll() override;

    sqlBase sql;
    QString query;
    int result = 0;

private:
    // mod_user for the login in `query`; the server's administrator and the system's own
    // accounts are refused.
    int modifyUser(QString const& password);
};
