// Runs one command of the group "r_s" against the served base for a remote replication client.
#pragma once

#include "Ambrisk/Network/Server/router/sqlcontrollerbase.h"
#include "Replication/ReplSql/sqlserver.h"

#include <QJsonObject>
#include <QString>

class ReplicationServerController : public SqlControllerBase
{
    Q_OBJECT
public:
    explicit ReplicationServerController(QObject* parent = nullptr);

    // Opens the connections of `sql` and has its SQL errors recorded in the base; throws when
    // they cannot be opened. Reads are whole or fail, and what they read counts against the
    // request's share of the memory budget.
    void init() override;
    // Reads the request object and runs `command` with "query" as its argument. A command that
    // failed, or booked an error while it ran, sets `failedStatus` (422; 503 when the memory budget
    // could not hold the answer; 404 for an unknown command, 400 for a request that is not a JSON
    // object) and answers its usual object, or an empty one, with "lastError" saying why.
    void controll() override;

    // The answer becomes the record JSON of the statement.
    void fromSql(QString const& statement);
    void execSql(QString const& statement);
    // The answer becomes {"line": the first column of the last row}.
    void queryLine(QString const& statement);
    // The answer becomes the client row that "query" names by UUID or by MAC addresses.
    void getKasaData();

    sqlServer sql;
    QString query;

private:
    // fromSql for a statement with one parameter, bound to `value`.
    void fromSql(QString const& statement, QString const& value);
    void fieldsList();
    void insDocs();
    void updFromJson();
    void selectUpdFromJson();
    void tableTs();
    // Books the latest error of `sql` under `place`.
    void recordFailure(QString const& place);
    // The command failed: answers `reply` with "lastError" = `reason`, and `status`, unless the memory
    // budget already refused the answer.
    void fail(int status, QJsonObject reply, QString const& reason);
};
