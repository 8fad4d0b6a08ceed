// The SQL object of a server base: books of runs and client bases, and the import of documents.
#pragma once

#include "Replication/ReplSql/sqlrsbase.h"

#include <QJsonObject>
#include <QStringList>

class sqlServer : public sqlRSBase
{
    Q_OBJECT
public:
    sqlServer();
    ~sqlServer() override;

    // Opens a log row for kasa_id, scenario_id and the step (0: the scenario as a whole); its id, 0 when none.
    int insLogs(int stepId);
    // Closes the log row with the error count; false only after an exception.
    bool updLogs(int logId, int errorCount);
    // Deletes log rows started more than 12 hours and closed error rows stamped more than 14 days before
    // the database server's clock; -1 when that clock cannot be read.
    int delOldData();
    // The last client base, scenario and step of the runs; unchanged when they cannot be read.
    void getLastStep(int& kasaId, int& scenarioId, int& stepId);

    // Client bookkeeping; every one answers 0 after a failure, which it reports.
    int kasaSetActive(int const& kasaId, int const& isActive);
    int kasaUpdTs(int const& kasaId);
    // The client whose stored MAC list holds any of `macs`; its list becomes `macs`. 0 when none.
    int kasaInsUpdByMac(QStringList const& macs);

    // Imports document JSON one document per transaction; `answer` receives the server ids of the documents
    // committed, `count` grows by one for each. 0 when the JSON is not document JSON or the import's
    // statements do not prepare.
    int insDocuments(QJsonObject const& json, QJsonObject& answer, int& count);
    // When the latest insDocuments ended before it had tried every document (lastWriteCut): what it met, which
    // the documents after would meet again (another transaction's lock, a cancel, a lost connection), and the
    // document at which it ended (its id on the client; 0 when none was under way).
    QSqlError importStop;
    qint64 importStoppedAt = 0;

private:
    // The client table of the base's family.
    QString clientTable() const;
};
