// The SQL object of a server base: books of runs and client bases, and the import of documents.
#pragma once

#include "Replication/ReplSql/sqlrsbase.h"
#include "Replication/ReplSql/sqltransaction.h"

#include <QJsonObject>
#include <QScopedPointer>
#include <QStringList>
#include <QPair>
#include <QVariant>
#include <QVector>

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
    // From now on the run-log writes go over a connection of their own, where a close (updLogs) waits to be
    // committed with the next run-log write or commitLogs(): a row opened for a step or a scenario is committed
    // before it runs, and the close of one step and the opening of the next go as one statement that commits them
    // together on its own, so that the transaction it runs in stays open for the next one until commitLogs().
    // False, and the writes go as before, when that connection does not open.
    bool pairLogWrites();
    // Sends and commits the run-log closes that wait.
    void commitLogs();
    // With the run-log connection: closes that waited in a transaction the lost link took are written again.
    bool lost() const override;
    bool reopen() override;
    void setStallTimeout(int seconds) override;
    // A client base's work is done: the closes that wait are committed, and nothing stays prepared on the base.
    void finishClient();
    // The run-log connection while its transaction for the client base is open.
    QSqlDatabase* ownCommitConnection() override;
    // Deletes log rows started more than 12 hours and closed error rows stamped more than 14 days before
    // the database server's clock; -1 when that clock cannot be read.
    int delOldData();
    // The last client base, scenario and step of the runs; unchanged when they cannot be read.
    void getLastStep(int& kasaId, int& scenarioId, int& stepId);

    // Client bookkeeping; every one answers 0 after a failure, which it reports.
    int kasaSetActive(int const& kasaId, int const& isActive);
    // The same, `stored` being the row's is_active as the caller read it (a null value for NULL; invalid: not
    // known): a row that holds the value already, or NULL, is left alone without a statement.
    int kasaSetActive(int const& kasaId, int const& isActive, QVariant const& stored);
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
    // The connection of the run-log writes, and in it the transaction that waits (begun now if none): with
    // pairLogWrites. Otherwise writeDB and `own`, begun now.
    QSqlDatabase& logConnection();
    sqlTransaction& logTransaction(QScopedPointer<sqlTransaction>& own);
    // The transaction that waits is over, committed or not.
    void forgetWaiting();
    // The commit of a run-log row just opened by `query`, with the closes that waited; false when it failed.
    bool opened(sqlTransaction& transaction, QSqlQuery const& query, QString const& place);
    QString closeSql() const;
    // The last two closes not yet sent; those before them are sent now, each on its own.
    QVector<QPair<int, int>> lastCloses();
    // Up to two closes and the opening of the step's row (none: `stepId` -1) as one statement on `db`, run and
    // fetched: the statement, with the row's id in `id`; null when it failed, which it then undid whole.
    QSqlQuery* logStatement(QSqlDatabase& db, QVector<QPair<int, int>> const& closes, int stepId, int* id);
    // The closes that wait, sent on `db` in the transaction that waits, with the opening of the step's row (none:
    // `stepId` -1) where one statement takes them: that statement, run, with the row's id in `id`; null when the
    // closes went one by one and the opening is still to make.
    QSqlQuery* sendCloses(QSqlDatabase& db, int stepId, int* id);
    // A close sent in the transaction that waits; false (reported) when it failed.
    bool runClose(QSqlDatabase& db, QPair<int, int> const& close);
    // Every close not yet sent, each on its own.
    void runCloses();
    // The transaction that waits, begun again where it only carried statements that committed on their own, so
    // that it sees the rows they opened; false (reported) when it did not begin again.
    bool freshWaiting();

    QSqlDatabase logDB;
    // pairLogWrites opened logDB.
    bool logPaired = false;
    QScopedPointer<sqlTransaction> waitingLogs;
    // waitingLogs holds no write of its own: every statement in it committed on its own.
    bool waitingEmpty = false;
    // The latest statement run in the transaction that waits, for the report of a commit that fails.
    QString waitingQuery;
    // The closes in the transaction that waits: log id and error count.
    QVector<QPair<int, int>> waitingCloses;
    // The closes not yet sent: with the next opening or commitLogs().
    QVector<QPair<int, int>> pendingCloses;
};
