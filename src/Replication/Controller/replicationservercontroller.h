// Runs one command of the group "r_s" against the served base for a remote replication client.
#pragma once

#include "Ambrisk/Network/Server/router/sqlcontrollerbase.h"
#include "Replication/ReplSql/sqlserver.h"

#include <QString>

class ReplicationServerController : public SqlControllerBase
{
    Q_OBJECT
public:
    explicit ReplicationServerController(QObject* parent = nullptr);

    // Opens the connections of `sql` and has its SQL errors recorded in the base; throws when
    // they cannot be opened.
    void init() override;
    // Reads the request object and runs `command` with "query" as its argument.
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
};
