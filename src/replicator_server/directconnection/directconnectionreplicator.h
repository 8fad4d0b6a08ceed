// One replication run of one base: its client bases, their scenarios and the table copies between the two sides.
#pragma once

#include "Ambrisk/clock.h"
#include "Ambrisk/log.h"
#include "Ambrisk/s_res.h"
#include "Ambrisk/sdatabase.h"
#include "Ambrisk/ssettings.h"
#include "Replication/ReplSql/sqlclient.h"
#include "Replication/ReplSql/sqlserver.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariant>

#include <functional>

class DirectConnectionReplicator : public QObject
{
    Q_OBJECT
public:
    DirectConnectionReplicator(sSettings const& settings, Log const& log, QObject* parent = nullptr);

    // Run driver. Both entry points answer the number of client bases that worked (0: nothing worked).
    int doRepl(sDataBase const& db, int resume);
    int doCleanDBRepl(sDataBase const& db, QString const& kasaFile);
    int basicScenario();
    // type: the server base's type, or -1 for a local kasa database (no identity check, no client-list copy).
    int kasaDoSync(sDataBase const& description, int const& isActive, QString const& uuid, int const& type);
    int kasaTestConnect(int const& id, sDataBase const& description, Log& clientLog);
    bool getStatistics();

    // Scenario interpreter.
    s_res scenarioSync();
    void executeControl();

    // Generic table copy. The server base is the LOCAL side, the client base the REMOTE side.
    s_res fromServerToClient(QString const& localTable, QString const& remoteTable, QString const& selectQuery,
                             int const& byTs, QString const& tsField, QString const& matchingKeys,
                             QString const& notTransferable, QString const& objectIdField,
                             QString const& objectIdQuery);
    s_res fromClientToServer(QString const& localTable, QString const& remoteTable, QString const& selectQuery,
                             int const& byTs, QString const& tsField, QString const& matchingKeys,
                             QString const& notTransferable, QString const& objectIdField,
                             QString const& objectIdQuery);
    // direction non-zero: server to client.
    s_res baseFromTo(sqlBase& source, sqlBase& destination, int const& direction, QString const& localTable,
                     QString const& remoteTable, QString const& selectQuery, int const& byTs, QString const& tsField,
                     QString const& matchingKeys, QString const& notTransferable, QString const& objectIdField,
                     QString const& objectIdQuery);
    // The common columns of the two tables less the not-transferable ones; their number.
    int genSelectLine(QString const& localTable, QString const& remoteTable, QString const& notTransferable,
                      int const& direction, QString& selectList, QString& insertList);

    // Step operations, one per step kind.
    s_res configsToClient();
    s_res prepareDocSync();
    s_res documentsFromClientToServer();
    s_res userLastDocClientAndServer();
    s_res kardFlyersFromServerToClient();
    s_res kardFlyersFromClientToServer();
    s_res kardMovsFromServerToClient();
    s_res kardMovsFromClientToServer();
    // Rows of one side through a procedure of the other; the by-TS flag has no effect here.
    s_res procedureClientToServer(QString const& localName, QString const& remoteName, QString const& selectQuery,
                                  int const& byTs, QString const& matchingKey);
    s_res procedureServerToClient(QString const& localName, QString const& remoteName, QString const& selectQuery,
                                  int const& byTs, QString const& matchingKey);
    s_res executeProcedureServer(QString const& procedure);
    s_res executeProcedureClient(QString const& procedure);
    s_res addAllUsers();
    s_res setSyncIsOk();

    // Shared by the step operations.
    s_res baseProcedureFromTo(sqlBase& source, sqlBase& destination, QString const& procedure,
                              QString const& sourceTable, QString const& selectQuery, int const& byTs,
                              QString const& matchingKey);
    s_res baseExecuteProcedure(sqlBase& side, QString const& procedure);
    // Each user's last document number of `users` (one side's rows) becomes on `destination` the greater of the
    // two; `held`, the destination's rows as read (null: not known), spares the update where it would change
    // nothing. Whether it ran.
    bool userLastDoc(QJsonObject const& users, sqlBase& destination, QJsonObject const* held, QString const& place,
                     s_res& result);

    // Seams for tests; production keeps the defaults.
    void setOutFile(QString const& path);
    void setClock(std::function<QDateTime()> const& clock);
    // The steady clock in milliseconds that the time a step may take is measured on.
    void setSteadyClock(std::function<qint64()> const& clock);
    void setMaxRecords(int const& rows);

protected:
    Log log;
    sSettings settings;
    sqlServer server;
    sqlClient client;
    int lastKasaId = 0;
    int lastScenarioId = 0;
    int lastStepId = 0;
    int runLogLevel = 0;
    QString runPlace;

    // The till's export of its documents due, past those `passedOver`; tests make it fail as only an exception
    // inside it can.
    virtual int exportDocuments(QJsonObject& documents, QSet<qint64> const& passedOver);

private:
    // Records one error against `failed` when `ok` is false; answers `ok`.
    bool checked(bool ok, sqlBase& failed, QString const& place, s_res& result);
    // The rows of `sql` on `side` as record JSON; a failed read is recorded against that side.
    bool readRows(sqlBase& side, QString const& sql, QJsonObject& rows, QString const& place, s_res& result);
    // readRows of a step that reads the same rows again at every run: a read cut at the row cap is an error,
    // since the rows after the cap would never travel.
    bool readAllRows(sqlBase& side, QString const& table, QString const& sql, QJsonObject& rows,
                     QString const& place, s_res& result);
    void checkRowCap(sqlBase& side, QString const& table, QString const& query, QString const& place,
                     s_res& result);
    void checkRowCap(bool cut, sqlBase& side, QString const& table, QString const& query, QString const& place,
                     s_res& result);
    // Records a failure that the step itself found, under its own message.
    void recordError(sqlBase& failed, QString const& query, QString const& place, QString const& message,
                     s_res& result);

    // Opens the central base with the bounds a till's connections have.
    bool openCentral(sDataBase const& db, QString const& role);
    // Opens the central base's lost connections again, with the errors that could not be booked meanwhile; false
    // once it cannot be reached (tried once a run): the tills are still tried, and their steps fail at once.
    bool centralReachable();
    // Reads the run log level; false (and one recorded error) when it is NULL or cannot be read.
    bool readLogLevel();
    // jsonFromSql on the server base of a read whose rows are the same for every client base of a run: read once
    // a run. A read that failed is read again (and reported again) at the next use, as it was. `cut`, when given,
    // tells whether the read stopped at the row cap.
    bool readOncePerRun(QString const& sql, QJsonObject& json, bool* cut = nullptr);
    // The columns of a table, read once a run on the server base and once a client base on the client.
    QStringList columnsOf(sqlBase& side, QString const& table);
    // A copy's rows less those the destination holds already, column for column (its statement would write them
    // as they are); they count as written. `rows` stay whole when the destination cannot tell.
    void leaveOutUnchanged(sqlBase& destination, QString const& destinationTable, QString const& insertList,
                           QString const& where, QJsonObject& rows, int& count);
    // The hosts of the client bases that the loop over `rows` will try, probed side by side: those that take no
    // connection within the connect time-out, so that each costs a run one time-out in all rather than one each.
    QSet<QString> unreachableClients(QList<StringMap> const& rows);
    // The thread is asked to stop (QThread::requestInterruption): the run ends at once, leaving the
    // step and scenario in progress open in the run log, as an ended process would. Logged once.
    bool stopRequested();

    // The process output file that every fresh run empties.
    QString outFile = QStringLiteral("/var/log/ferrolt.log");
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };
    std::function<qint64()> steadyMs = Clock::system().steadyMs;
    bool stopLogged = false;
    bool centralLost = false;
    // What the copies by time stamp of this run have named in the log.
    QSet<QString> lateCommitsNamed;
    // The current client base's is_active as the client list gave it (null: NULL; invalid: not known).
    QVariant clientActive;
    QHash<QString, QJsonObject> runReads;
    QSet<QString> runReadsCut;
    QHash<QString, QStringList> serverColumns;
    QHash<QString, QStringList> clientColumns;
    // By scenario, the till tables whose columns a till of this run gave: the next tills are asked for those they do
    // not know yet with the one a step asks for, in one call, until a till refuses that statement.
    QHash<int, QStringList> clientTablesListed;
    QSet<int> clientTablesRefused;
    // The till's rows of its client table as the identity check read them (`columns` as that read named them),
    // for the copy of its own row that follows at once: the rows with `id` in the column ID are what that copy
    // would read again to leave out an unchanged row.
    struct HeldRows
    {
        QString table;
        QString id;
        QStringList columns;
        QList<QStringList> rows;
    };
    HeldRows heldClientRows;
    QSet<QString> unreachable;
};
