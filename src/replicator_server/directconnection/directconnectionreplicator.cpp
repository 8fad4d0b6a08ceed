/*
 * Runs one replication pass between the central base (server) and the client bases, the tills
 * (client). doRepl reads the client list; for each till in turn, kasaDoSync connects, aligns the
 * till's own t_rep_kasses row and runs each scenario. doCleanDBRepl does the same for a single
 * local kasa file. scenarioSync reads a scenario's steps from a procedure and dispatches each
 * through stepKinds to a member such as baseFromTo, documentsFromClientToServer or addAllUsers.
 * Failures are booked on the central base through insOrUpdError. Caches of reads and column lists
 * last one replicator, that is one run. Refused documents are remembered across runs in a
 * process-wide table.
 */
#include "replicator_server/directconnection/directconnectionreplicator.h"

#include "Ambrisk/credentials.h"
#include "Ambrisk/recordjson.h"
#include "Ambrisk/stringmap.h"
#include "Replication/CopySql/copysql.h"
#include "Replication/ReplSql/sqltransaction.h"
#include "Replication/ReplSql/tscopy.h"

#include <QDate>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QSettings>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <exception>

namespace {
// Field name of a user's login in the user records that addAllUsers sends.
const QString keyLogin = QStringLiteral("USER_LOGIN");
// A line of 40 '=' around the statistics in the log.
const QString rule = QString(40, QLatin1Char('='));

// An inactive client base is tried again once its last attempt lies this far back.
constexpr qint64 retrySeconds = 7200;

// A value read from one base goes to the other as an SQL text literal.
using CopySql::textLiteral;
using CopySql::trimmedEntries;

// A client base as the client list describes it: "host:path", or the whole text as both.
sDataBase clientDescription(StringMap const& row)
{
    sDataBase db;
    db.type = 0;
    db.driverName = QStringLiteral("QFIREBIRD");
    const QString connection = row.value(QStringLiteral("CONNECTION_STRING"), QString());
    const int colon = connection.indexOf(QLatin1Char(':'));
    db.hostName = colon < 0 ? connection : connection.left(colon);
    db.databaseName = colon < 0 ? connection : connection.mid(colon + 1);
    db.userName = row.value(QStringLiteral("USER_NAME"), QString());
    db.userPassword = row.value(QStringLiteral("USER_PASSWORD"), QString());
    return db;
}

// One row of the scenario data procedure.
struct Step
{
    // A missing column reads as an empty text, and toInt of that gives 0. So a row without
    // OSTEP_ID gets id 0, which scenarioSync skips.
    explicit Step(StringMap const& row)
        : id(row.value(QStringLiteral("OSTEP_ID"), QString()).toInt()),
          message(row.value(QStringLiteral("OMESSAGE"), QString())),
          runObject(row.value(QStringLiteral("ORUN_OBJECT"), QString())),
          selectQuery(row.value(QStringLiteral("OSELECT_QUERY"), QString())),
          localTable(row.value(QStringLiteral("OLOCAL_TABLE_NAME"), QString())),
          remoteTable(row.value(QStringLiteral("OREMOTE_TABLE_NAME"), QString())),
          byTs(row.value(QStringLiteral("OBY_TS"), QString()).toInt()),
          tsField(row.value(QStringLiteral("OTS_FIELD_NAME"), QString())),
          objectIdField(row.value(QStringLiteral("OOBJECT_ID_FIELD_NAME"), QString())),
          objectIdQuery(row.value(QStringLiteral("OOBJECT_ID_VALUE_SELECT_QUERY"), QString())),
          runPlace(row.value(QStringLiteral("ORUN_PLACE"), QString())),
          additional(row.value(QStringLiteral("OADDITIONALL"), QString())),
          notTransferable(row.value(QStringLiteral("ONOT_TRANSFERABLE"), QString())),
          whiteList(row.value(QStringLiteral("OWHITE_DB_LIST"), QString()).trimmed()),
          blackList(row.value(QStringLiteral("OBLACK_DB_LIST"), QString()).trimmed())
    { }

    int id;
    QString message;
    QString runObject;
    QString selectQuery;
    QString localTable;
    QString remoteTable;
    int byTs;
    QString tsField;
    QString objectIdField;
    QString objectIdQuery;
    QString runPlace;
    QString additional;
    QString notTransferable;
    QString whiteList;
    QString blackList;
};

// Links a keyword of ORUN_OBJECT to the member that runs that kind of step.
struct StepKind
{
    const char* word;
    s_res (*run)(DirectConnectionReplicator& replicator, Step const& step);
};

// In matching order: the first word that ORUN_OBJECT holds decides. Every step kind has its place here.
const StepKind stepKinds[] = {
    {"REP_CONFIGS_TO_REMOTE", [](DirectConnectionReplicator& r, Step const&) { return r.configsToClient(); }},
    {"REP_PREPARE_DOC_SYNC", [](DirectConnectionReplicator& r, Step const&) { return r.prepareDocSync(); }},
    {"REP_DOCUMENTS_FROM_REM_TO_LOC",
     [](DirectConnectionReplicator& r, Step const&) { return r.documentsFromClientToServer(); }},
    {"REP_USER_LAST_DOC", [](DirectConnectionReplicator& r, Step const&) { return r.userLastDocClientAndServer(); }},
    {"REP_FROM_LOCAL_TO_REMOTE",
     [](DirectConnectionReplicator& r, Step const& s) {
         return r.fromServerToClient(s.localTable, s.remoteTable, s.selectQuery, s.byTs, s.tsField, s.additional,
                                     s.notTransferable, s.objectIdField, s.objectIdQuery);
     }},
    {"REP_FROM_REMOTE_TO_LOCAL",
     [](DirectConnectionReplicator& r, Step const& s) {
         return r.fromClientToServer(s.localTable, s.remoteTable, s.selectQuery, s.byTs, s.tsField, s.additional,
                                     s.notTransferable, s.objectIdField, s.objectIdQuery);
     }},
    {"REP_KARD_FLYERS_FROM_LOC_TO_REM",
     [](DirectConnectionReplicator& r, Step const&) { return r.kardFlyersFromServerToClient(); }},
    {"REP_KARD_FLYERS_FROM_REM_TO_LOC",
     [](DirectConnectionReplicator& r, Step const&) { return r.kardFlyersFromClientToServer(); }},
    {"REP_KARD_MOVS_FROM_LOC_TO_REM",
     [](DirectConnectionReplicator& r, Step const&) { return r.kardMovsFromServerToClient(); }},
    {"REP_KARD_MOVS_FROM_REM_TO_LOC",
     [](DirectConnectionReplicator& r, Step const&) { return r.kardMovsFromClientToServer(); }},
    {"REP_PROC_REMOTE_TO_LOCAL",
     [](DirectConnectionReplicator& r, Step const& s) {
         return r.procedureClientToServer(s.localTable, s.remoteTable, s.selectQuery, s.byTs, s.additional);
     }},
    {"REP_PROC_LOCAL_TO_REMOTE",
     [](DirectConnectionReplicator& r, Step const& s) {
         return r.procedureServerToClient(s.localTable, s.remoteTable, s.selectQuery, s.byTs, s.additional);
     }},
    {"REP_EXEC_PROC_LOCAL",
     [](DirectConnectionReplicator& r, Step const& s) { return r.executeProcedureServer(s.localTable); }},
    {"REP_EXEC_PROC_REMOTE",
     [](DirectConnectionReplicator& r, Step const& s) { return r.executeProcedureClient(s.remoteTable); }},
    {"REP_ADD_ALL_USERS", [](DirectConnectionReplicator& r, Step const&) { return r.addAllUsers(); }},
    {"REP_SET_SYNC_IS_OK", [](DirectConnectionReplicator& r, Step const&) { return r.setSyncIsOk(); }},
};

// A keyword matches anywhere in the text, in any case: "x_rep_add_all_users" finds
// REP_ADD_ALL_USERS. Null means no keyword matched, and scenarioSync counts the step as one error.
StepKind const* stepKindOf(QString const& runObject)
{
    for (StepKind const& kind : stepKinds) {
        if (runObject.contains(QLatin1String(kind.word), Qt::CaseInsensitive))
            return &kind;
    }
    return nullptr;
}

// The white list, when it holds anything, decides alone; otherwise the black list.
bool stepRunsFor(Step const& step, int kasaId, Log& log)
{
    // The till id is compared as text with each list entry. With a white list "3, 7", till 7 runs
    // and till 5 is skipped; with only a black list "5", till 5 is skipped and the others run.
    const QString id = QString::number(kasaId);
    if (!step.whiteList.isEmpty()) {
        const QStringList entries = trimmedEntries(step.whiteList);
        if (entries.contains(id))
            return true;
        log.add(QStringLiteral("       Step is skipped! DB (%1) is not in WHITE_LIST (%2)")
                    .arg(id, entries.join(QLatin1String(", "))));
        return false;
    }
    if (!step.blackList.isEmpty()) {
        const QStringList entries = trimmedEntries(step.blackList);
        if (!entries.contains(id))
            return true;
        log.add(QStringLiteral("       Step is skipped! DB (%1) is in BLACK_LIST (%2)")
                    .arg(id, entries.join(QLatin1String(", "))));
        return false;
    }
    return true;
}

// The select-list expression behind an alias that is the TS field: "<expression> <tsField>" gives the expression.
// The integer ids of the first column as IN lists of at most idsPerList items, each starting with -1000 (so
// that none is empty); Firebird refuses IN lists of more than 1,500 items.
constexpr int idsPerList = 1000;
// Ids are read from the column named first in the field names. Values that are not integers, such
// as NULL, are passed over. With 2,500 ids the lists hold 999, 999 and 502 ids, each after the
// leading -1000; an empty input still gives the one list "-1000".
QStringList idLists(QJsonObject const& json)
{
    const QString column = json.value(RecordJson::fieldsNames()).toArray().at(0).toString();
    QStringList lists;
    QStringList ids{QStringLiteral("-1000")};
    for (const QJsonValue& record : json.value(RecordJson::records()).toArray()) {
        bool isId = false;
        const qint64 id = record.toObject().value(column).toString().toLongLong(&isId);
        if (!isId)
            continue;
        // The check comes before the append, so a full list is closed before the next id arrives
        // and no list exceeds idsPerList items.
        if (ids.size() == idsPerList) {
            lists << ids.join(QLatin1String(", "));
            ids = QStringList{QStringLiteral("-1000")};
        }
        ids << QString::number(id);
    }
    lists << ids.join(QLatin1String(", "));
    return lists;
}

}

// The client's SQL errors go to the server's slot as well, so a failure on either side is booked
// on the central base.
DirectConnectionReplicator::DirectConnectionReplicator(sSettings const& settings, Log const& log, QObject* parent)
    : QObject(parent), settings(settings)
{
    this->log.copy(log);
    connect(&server, &sqlBase::lastErrorChanged, &server, &sqlRSBase::insOrUpdErrorSlot);
    connect(&client, &sqlBase::lastErrorChanged, &server, &sqlRSBase::insOrUpdErrorSlot);
}

void DirectConnectionReplicator::setOutFile(QString const& path)
{
    outFile = path;
}

void DirectConnectionReplicator::setClock(std::function<QDateTime()> const& clock)
{
    now = clock;
}

void DirectConnectionReplicator::setSteadyClock(std::function<qint64()> const& clock)
{
    steadyMs = clock;
}

// Caps the rows of each read on both sides; a read that hits the cap sets lastReadCut, which
// checkRowCap reports.
void DirectConnectionReplicator::setMaxRecords(int const& rows)
{
    server.maxRecords = rows;
    client.maxRecords = rows;
}

bool DirectConnectionReplicator::readLogLevel()
{
    // The first value of log_level becomes runLogLevel. At 1 or above, each scenario gets a row in
    // the central log; at 2 or above, each step does too.
    const QString sql = QStringLiteral("select log_level from t_rep_configs");
    QString value;
    if (server.queryLine(sql, value) != 0) {
        server.insOrUpdErrorSlot(server.readDB, QStringLiteral("log_level is NULL"), sql);
        return false;
    }
    runLogLevel = value.toInt();
    return true;
}

// A resume other than 0 restarts from the till, scenario and step recorded last, since each list
// is filtered with ">=" on those ids. 0 empties outFile instead.
int DirectConnectionReplicator::doRepl(sDataBase const& db, int resume)
{
    log.add(QStringLiteral("Start: doRepl %1:%2").arg(db.hostName, db.databaseName));
    // One attachment a run for the server base's reads, writes, books and run logs.
    server.sharesAttachment = true;
    if (!openCentral(db, QStringLiteral("SRV")))
        return 0;
    server.setReadsInOneTransaction(true);
    server.pairLogWrites();
    log.add(QStringLiteral("Start: srvDB is inited"));
    if (!readLogLevel())
        return 0;
    log.add(QStringLiteral("<Begin work>"));
    if (resume != 0) {
        server.getLastStep(lastKasaId, lastScenarioId, lastStepId);
    } else {
        // Opening with Truncate and closing at once leaves the file empty; a failed open is passed
        // over.
        QFile file(outFile);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.close();
    }
    log.add(QStringLiteral("   Start: basic_scenario"));
    // The result is the number of tills that connected in this run.
    const int result = basicScenario();
    log.add(QStringLiteral("   Finish: basic_scenario"));
    log.add(QStringLiteral("<End work>"));
    getStatistics();
    return result;
}

// Ids are set to 0, so every scenario and step of the local file is read, and its errors are
// booked under till 0.
int DirectConnectionReplicator::doCleanDBRepl(sDataBase const& db, QString const& kasaFile)
{
    log.add(QStringLiteral("Start: doCleanDBRepl %1:%2").arg(db.hostName, db.databaseName));
    // One attachment a run for the server base's reads, writes, books and run logs.
    server.sharesAttachment = true;
    if (!openCentral(db, QStringLiteral("KAS")))
        return 0;
    server.setReadsInOneTransaction(true);
    server.pairLogWrites();
    log.add(QStringLiteral("Start: srvDB is inited"));
    if (!readLogLevel())
        return 0;
    log.add(QStringLiteral("<Begin work>"));
    lastKasaId = 0;
    lastScenarioId = 0;
    lastStepId = 0;
    server.kasa_id = 0;

    sDataBase kasa;
    kasa.type = 0;
    kasa.driverName = QStringLiteral("QFIREBIRD");
    // The local file is attached through the loopback address, with a fixed user and a password
    // taken from Credentials.
    kasa.hostName = QStringLiteral("127.0.0.1");
    kasa.databaseName = kasaFile;
    kasa.userName = QStringLiteral("RSKASA");
    kasa.userPassword = Credentials::value(QString::fromLatin1(Credentials::RskasaPassword));

    log.add(QStringLiteral("   Start: kasaDoSync"));
    // No client-list value applies to the local file, so kasaSetActive gets an invalid variant.
    clientActive = QVariant();
    // isActive 1 forces the connect; type -1 skips the t_rep_kasses alignment and reads the rep
    // scenario steps.
    const int result = kasaDoSync(kasa, 1, QString(), -1);
    server.finishClient();
    log.add(QStringLiteral("   Finish: kasaDoSync"));
    log.add(QStringLiteral("<End work>"));
    getStatistics();
    return result;
}

// The timeout is set before Init because Init opens the connection; the stall timeout is set only
// after a successful open.
bool DirectConnectionReplicator::openCentral(sDataBase const& db, QString const& role)
{
    // The central base's calls are bounded as a till's are: a dead link or a deleted attachment is given up.
    server.connectTimeout = settings.connectTimeout;
    if (!server.Init(db, log, settings.recordCountToCommit, role))
        return false;
    server.setStallTimeout(settings.stallTimeout);
    return true;
}

// Once reopening has failed, centralLost stays set, so every later call in this run answers false
// without trying again.
bool DirectConnectionReplicator::centralReachable()
{
    if (centralLost)
        return false;
    if (!server.lost())
        return true;
    log.add(QStringLiteral("   The connection to the central base was lost: it is opened again"));
    if (server.reopen()) {
        log.add(QStringLiteral("   OK"));
        return true;
    }
    log.add(QStringLiteral("   ERROR! The central base cannot be reached: its steps fail until the next run"));
    centralLost = true;
    return false;
}

// The flag is the thread's interruption request, raised by the peer's askToStop; the message is
// logged only the first time.
bool DirectConnectionReplicator::stopRequested()
{
    if (!QThread::currentThread()->isInterruptionRequested())
        return false;
    if (!stopLogged)
        log.add(QStringLiteral("Stop requested: the run ends here; the next run carries on"));
    stopLogged = true;
    return true;
}

// Type 0 asks rep_get_statistics and any other type slv_get_statistics. A failed query logs only
// the two rules and returns false.
bool DirectConnectionReplicator::getStatistics()
{
    log.add(rule);
    log.add(QStringLiteral("= Statistics"));
    QString text;
    const int answer = server.queryLine(QStringLiteral("select omessage from %1")
                                            .arg(server.dataBase.type == 0 ? QStringLiteral("rep_get_statistics")
                                                                           : QStringLiteral("slv_get_statistics")),
                                        text);
    if (answer == 0)
        log.add(text);
    log.add(rule);
    return answer == 0;
}

// Stopped or turned-off clients are left out in the query, and with resume only ids at or above
// the last recorded till are listed.
int DirectConnectionReplicator::basicScenario()
{
    int count = 0;
    try {
        server.delOldData();
        server.readOpenErrors();
        const QString sql =
            QStringLiteral("select rk.id, rk.connection_string, rk.user_name, rk.user_password, rk.ts, rk.is_active, "
                           "UUID_TO_CHAR(rk.uuid) UUID from %1 rk where coalesce(rk.stop_running, 0) != 1 and "
                           "coalesce(rk.is_turned_off, 0) != 1 and rk.id >= %2")
                .arg(server.dataBase.type == 0 ? QStringLiteral("t_rep_kasses") : QStringLiteral("t_slv_dbs"),
                     QString::number(lastKasaId));
        QJsonObject json;
        // A failed list read ends the run with 0 tills worked.
        if (!server.jsonFromSql(sql, json)) {
            log.add(QStringLiteral("Error! basic_scenario: ") + server.lastError);
            return 0;
        }
        const QList<StringMap> rows = sqlBase::genListOfStringMap(json);
        // One probe covers all the hosts of the run before the first connect, so a dead host costs
        // its timeout once rather than at every till.
        unreachable = unreachableClients(rows);
        for (const StringMap& row : rows) {
            if (stopRequested())
                break;
            // The answer is not used here: the call reopens a lost central connection. A failure
            // sets centralLost, which ends each till's scenarios after its first one.
            centralReachable();
            server.kasa_id = row.value(QStringLiteral("ID"), QString()).toInt();
            const bool noTs = row.isNull(QStringLiteral("TS"));
            const QDateTime ts = row.valueDT(QStringLiteral("TS"));
            int isActive = row.value(QStringLiteral("IS_ACTIVE"), QString()).toInt();
            // A NULL IS_ACTIVE becomes a null Int variant and differs from the invalid variant
            // used for the local file. It is passed on to kasaSetActive.
            clientActive = row.isNull(QStringLiteral("IS_ACTIVE")) ? QVariant(QVariant::Int) : QVariant(isActive);
            const QString uuid = row.value(QStringLiteral("UUID"), QString());
            const sDataBase description = clientDescription(row);
            if (isActive == 0) {
                // A NULL TS starts the wait whatever the clock says.
                const qint64 seconds = noTs ? 0 : ts.secsTo(now());
                log.add(QStringLiteral("   Seconds from the last attempt: %1").arg(seconds));
                if (seconds > retrySeconds) {
                    log.add(
                        QStringLiteral("   ATTEMPT TO INCLUDE DB/KASSA: %1 (%2)")
                            .arg(QString::number(seconds), row.value(QStringLiteral("CONNECTION_STRING"), QString())));
                    isActive = 1;
                    server.kasaUpdTs(server.kasa_id);
                } else if (seconds == 0) {
                    server.kasaUpdTs(server.kasa_id);
                }
            }
            // Each till adds 1 once its connect worked, even if its scenarios then failed;
            // finishClient follows every till.
            count += kasaDoSync(description, isActive, uuid, server.dataBase.type);
            server.finishClient();
        }
    } catch (std::exception const& e) {
        server.finishClient();
        log.add(QStringLiteral("Error! basic_scenario"));
        log.add(QString::fromUtf8(e.what()));
    }
    return count;
}

int DirectConnectionReplicator::kasaTestConnect(int const& id, sDataBase const& description, Log& clientLog)
{
    log.add(QStringLiteral("CONNECT TO DB: %1 (%2:%3)")
                .arg(QString::number(id), description.hostName, description.databaseName));
    // The connect is a step of its own: a failure is not booked under the last step of the till before.
    server.scenario_id = 0;
    server.step_id = 0;
    client.connectTimeout = settings.connectTimeout;
    // The client is told whether the probe found its host unreachable.
    client.unreachable = unreachable.contains(description.hostName);
    const bool opened =
        client.Init(description, clientLog, settings.recordCountToCommit, QStringLiteral("db%1").arg(id));
    client.kasa_id = id;
    // Column lists are per till, since two tills may have different schemas.
    clientColumns.clear();
    // The client list's value holds until the row is written.
    const QVariant listed = clientActive;
    clientActive = QVariant();
    if (opened) {
        client.setReadsInOneTransaction(true);
        client.setStallTimeout(settings.stallTimeout);
        // A working connect marks the till active, and a failed one marks it inactive, each time
        // with the value the client list held.
        server.kasaSetActive(id, 1, listed);
        // A connect failure booked before is over.
        server.closeErrors(0);
        log.add(QStringLiteral("OK"));
    } else {
        log.add(QStringLiteral("ERROR! NOT WORKING!"));
        server.kasaSetActive(id, 0, listed);
    }
    return opened ? 1 : 0;
}

// An inactive till is not connected and counts 0. After a connect, the result is 1 unless the
// till's identity differs.
int DirectConnectionReplicator::kasaDoSync(sDataBase const& description, int const& isActive, QString const& uuid,
                                           int const& type)
{
    if (isActive == 0)
        return 0;
    if (!kasaTestConnect(server.kasa_id, description, log))
        return 0;

    // Only tills from the client list have a type of 0 or more; the local kasa file, with -1,
    // skips this alignment.
    if (type >= 0) {
        if (server.dataBase.type == 0) {
            const QString id = QString::number(server.kasa_id);
            // One read of the till's client table tells its identity (its first row's), whether it lists other
            // tills, and its columns. Where it fails, each is asked on its own as before: a till whose client
            // table cannot be read (an older schema) passes, only a differing identity stops it.
            QList<QStringList> rows;
            QStringList columns;
            // The uuid comes first and then k.*, so each row and the column list start with the
            // uuid column. The column list's uuid entry is removed below.
            const bool read = client.rowsOf(QStringLiteral("select uuid_to_char(k.UUID), k.* from t_rep_kasses k"), rows,
                                            client.maxRecords, &columns);
            QString clientUuid = read && !rows.isEmpty() ? rows.first().first() : QString();
            // The single-value query runs only when the combined read failed and the central base
            // knows a uuid.
            if (!uuid.isEmpty() && !read
                && client.queryLine(QStringLiteral("select first(1) uuid_to_char(UUID) as UUID from t_rep_kasses"),
                                    clientUuid)
                    != 0)
                clientUuid.clear();
            // Only a value longer than 20 characters that is not the null marker counts as the
            // till's identity; an empty or short one lets the till pass.
            if (!uuid.isEmpty() && clientUuid != RecordJson::isNull() && clientUuid.size() > 20 && clientUuid != uuid) {
                log.add(QStringLiteral("Exit! srvUUID(%1) != clntUUID(%2)").arg(uuid, clientUuid));
                return 0;
            }
            // An unreadable table is assumed to list other tills, so the delete runs.
            bool others = !read;
            if (read) {
                columns.removeFirst();
                clientColumns.insert(QStringLiteral("t_rep_kasses"), columns);
                // The rows still hold the uuid first, hence the +1. A missing ID column gives -1 +
                // 1 = 0, which makes others true.
                const int idColumn = columns.indexOf(QStringLiteral("ID")) + 1;
                for (QStringList const& row : rows)
                    others = others || idColumn == 0
                        || (row.at(idColumn) != RecordJson::isNull() && row.at(idColumn) != id);
                // The delete below leaves the till's own row as it was read.
                if (idColumn != 0) {
                    // The rows just read are kept, so leaveOutUnchanged can compare the central
                    // row with them without reading the till again.
                    heldClientRows = HeldRows{QStringLiteral("t_rep_kasses"), id, columns, {}};
                    for (QStringList row : rows) {
                        row.removeFirst();
                        heldClientRows.rows << row;
                    }
                }
            }
            if (others)
                client.execUpdQuery(QStringLiteral("delete from t_rep_kasses where id != ") + id);
            // Copies this till's central row into the till, whole, without time stamps.
            fromServerToClient(QStringLiteral("t_rep_kasses"), QStringLiteral("t_rep_kasses"),
                               QStringLiteral(" where id = ") + id, 0, QStringLiteral("TS"), QString(), QString(),
                               QString(), QString());
            // Cleared, so that later steps writing t_rep_kasses read the till again.
            heldClientRows = HeldRows();
        } else if (server.dataBase.type == 1) {
            log.add(QStringLiteral(" Start TOOLS_SLV_PREPEARE_TS"));
            client.execUpdQuery(QStringLiteral("execute procedure tools_slv_prepeare_ts"));
            log.add(QStringLiteral(" Finish TOOLS_SLV_PREPEARE_TS"));
        }
    }

    // Type 1 reads the slv steps; 0 and -1 read the rep steps.
    const QString sql =
        QStringLiteral("select distinct ss.scenario_id from %1 ss where ss.scenario_id >= %2")
            .arg(type == 1 ? QStringLiteral("t_slv_scenario_steps") : QStringLiteral("t_rep_scenario_steps"),
                 QString::number(lastScenarioId));
    QJsonObject json;
    // The query text is the same for every till of a run, so the central base is read only once
    // per run.
    if (!readOncePerRun(sql, json)) {
        log.add(QStringLiteral("Error! basic_scenario: ") + server.lastError);
        // A failed read still returns 1: the till had connected.
        return 1;
    }
    for (const StringMap& row : sqlBase::genListOfStringMap(json)) {
        if (stopRequested())
            break;
        const QString scenario = row.value(QStringLiteral("SCENARIO_ID"), QString());
        server.scenario_id = scenario.toInt();
        log.add(QStringLiteral("   BEGIN SCENARIO ") + scenario);
        // With runLogLevel 0 there is no scenario log row, and logId 0 also skips updLogs.
        const int logId = runLogLevel >= 1 ? server.insLogs(0) : 0;
        const s_res res = scenarioSync();
        // A stop after the scenario leaves its log row without an error count.
        if (stopRequested())
            break;
        log.add(QStringLiteral("   SCENARIO ERROR COUNT: %1").arg(res.errorCount));
        log.add(QStringLiteral("   END SCENARIO ") + scenario);
        if (logId != 0)
            server.updLogs(logId, res.errorCount);
        // A till is set aside for its own lost connection, not for the central base's.
        if (centralLost)
            break;
        // A lost till connection marks the till inactive, and the loop still goes on to the
        // remaining scenarios.
        if (res.connectionLost != 0)
            server.kasaSetActive(server.kasa_id, 0);
    }
    return 1;
}

// Reads t_kas_control once per run and writes its TS, MUST_WORKING and WORKING into
// kas_control.log in INI form. With several rows, the last one's values remain.
void DirectConnectionReplicator::executeControl()
{
    log.add(QStringLiteral("executeControl()"));
    QJsonObject json;
    // A failed read leaves the status file as it was.
    if (!readOncePerRun(QStringLiteral("select must_working, working, ts from t_kas_control where id = 1"), json)) {
        log.add(QStringLiteral("       Error! executeControl()"));
        log.add(server.lastError);
        return;
    }
    QSettings status(log.logPath() + QStringLiteral("/kas_control.log"), QSettings::IniFormat);
    status.beginGroup(QStringLiteral("KAS_CONTROL"));
    for (const StringMap& row : sqlBase::genListOfStringMap(json)) {
        const QDateTime ts = row.valueDT(QStringLiteral("TS"));
        status.setValue(QStringLiteral("DATE"), ts.toString(QStringLiteral("yyyy.MM.dd")));
        status.setValue(QStringLiteral("TIME"), ts.toString(QStringLiteral("hh:mm:ss")));
        status.setValue(QStringLiteral("MUST_WORKING"), row.value(QStringLiteral("MUST_WORKING"), QString()));
        status.setValue(QStringLiteral("REAL_WORKING"), row.value(QStringLiteral("WORKING"), QString()));
    }
    status.endGroup();
    log.add(QStringLiteral("OK - executeControl()"));
}

s_res DirectConnectionReplicator::scenarioSync()
{
    executeControl();
    // The procedure gets the till, the scenario, the step to start from, and the mode
    // 'SCENARIO_SYNC'. Its answer depends on the till, so it is not cached.
    const QString sql =
        QStringLiteral("select * from %1(%2, %3, %4, 'SCENARIO_SYNC')")
            .arg(server.dataBase.type == 0 ? QStringLiteral("rep_get_scenario_data_v3")
                                           : QStringLiteral("slv_get_scenario_data_v3"),
                 QString::number(server.kasa_id), QString::number(server.scenario_id), QString::number(lastStepId));
    QJsonObject json;
    if (!server.jsonFromSql(sql, json)) {
        log.add(QStringLiteral("       Error! scenarioSync()"));
        log.add(server.lastError);
        // A failed read gives a default result for the scenario, with no steps run.
        return s_res();
    }

    s_res scenario;
    for (const StringMap& row : sqlBase::genListOfStringMap(json)) {
        if (stopRequested())
            break;
        const Step step(row);
        // runPlace is set even for the id-0 rows that are skipped, and it prefixes the place of
        // every error booked in the step.
        runPlace = step.runPlace;
        if (step.id == 0)
            continue;
        // The counter is zeroed per step, so the comparison with the operation's own count covers
        // this step only.
        server.signalErrorCount = 0;
        server.step_id = step.id;
        const int logId = runLogLevel >= 2 ? server.insLogs(step.id) : 0;
        log.add(QStringLiteral("       ----------------------------------------------"));
        log.add(QStringLiteral("       KAS/DB=%1 SC=%2 %3")
                    .arg(QString::number(server.kasa_id), QString::number(server.scenario_id), step.message));

        s_res res;
        // A step filtered out by its lists keeps a default result and is still logged and closed
        // in the log row.
        if (stepRunsFor(step, server.kasa_id, log)) {
            log.add(QStringLiteral("       Start CASE"));
            if (StepKind const* kind = stepKindOf(step.runObject)) {
                res = kind->run(*this, step);
            } else {
                log.add(QStringLiteral("      ERROR! ") + step.runObject + QStringLiteral(" - command not found"));
                res.errorCount = 1;
            }
            log.add(QStringLiteral("       Finish CASE"));
            // A step that a stop may have cut short is neither closed nor cleared of its errors.
            if (stopRequested())
                break;
            // The step failed on the central side: once that is back, the till's own connection decides.
            if (server.lost())
                res.connectionLost = centralReachable() && client.writeDB.isOpen() ? 0 : 1;
            // An SQL error counted both by the operation and by the slot counts once.
            res.errorCount = qMax(res.errorCount, server.signalErrorCount);
            // Only a step without errors closes the errors booked for it before.
            if (res.errorCount == 0)
                server.closeErrors(step.id);
        }

        log.add(QStringLiteral("       STEP SYNC RECORD COUNT: %1").arg(res.recordCount));
        log.add(QStringLiteral("       STEP ERROR COUNT: %1").arg(res.errorCount));
        log.add(QStringLiteral("       END STEP %1").arg(step.id));
        if (logId != 0)
            server.updLogs(logId, res.errorCount);
        scenario.errorCount += res.errorCount;
        // A lost connection ends the scenario's remaining steps; the errors so far are kept.
        if (res.connectionLost != 0) {
            scenario.connectionLost = 1;
            break;
        }
    }
    return scenario;
}

// Direction 1: the central (local) table is the source and the till's (remote) table the
// destination.
s_res DirectConnectionReplicator::fromServerToClient(QString const& localTable, QString const& remoteTable,
                                                     QString const& selectQuery, int const& byTs,
                                                     QString const& tsField, QString const& matchingKeys,
                                                     QString const& notTransferable, QString const& objectIdField,
                                                     QString const& objectIdQuery)
{
    return baseFromTo(server, client, 1, localTable, remoteTable, selectQuery, byTs, tsField, matchingKeys,
                      notTransferable, objectIdField, objectIdQuery);
}

// Direction 0: the till's table is read and the central table written.
s_res DirectConnectionReplicator::fromClientToServer(QString const& localTable, QString const& remoteTable,
                                                     QString const& selectQuery, int const& byTs,
                                                     QString const& tsField, QString const& matchingKeys,
                                                     QString const& notTransferable, QString const& objectIdField,
                                                     QString const& objectIdQuery)
{
    return baseFromTo(client, server, 0, localTable, remoteTable, selectQuery, byTs, tsField, matchingKeys,
                      notTransferable, objectIdField, objectIdQuery);
}

int DirectConnectionReplicator::genSelectLine(QString const& localTable, QString const& remoteTable,
                                              QString const& notTransferable, int const& direction, QString& selectList,
                                              QString& insertList)
{
    log.add(QStringLiteral("       Begin: genSelectLine"));
    // The source table, whose name the generated select list is qualified with.
    const QString prefix = direction != 0 ? localTable : remoteTable;
    const QStringList localColumns = columnsOf(server, localTable);
    const QStringList remoteColumns = columnsOf(client, remoteTable);
    const int count =
        CopySql::columnLists(localColumns, remoteColumns, notTransferable, prefix, selectList, insertList);
    log.add(QStringLiteral("       End: genSelectLine"));
    return count;
}

// Copies rows from source to destination through TsCopy. The select list is either generated from
// the columns both tables share or used as written. With time stamps, only new rows are read;
// otherwise rows equal to those already in the destination are left out.
s_res DirectConnectionReplicator::baseFromTo(sqlBase& source, sqlBase& destination, int const& direction,
                                             QString const& localTable, QString const& remoteTable,
                                             QString const& selectQuery, int const& byTs, QString const& tsField,
                                             QString const& matchingKeys, QString const& notTransferable,
                                             QString const& objectIdField, QString const& objectIdQuery)
{
    const QString place = runPlace + QStringLiteral("->baseFromTo()");
    s_res result;
    const QString sourceTable = direction != 0 ? localTable : remoteTable;
    const QString destinationTable = direction != 0 ? remoteTable : localTable;
    log.add(QStringLiteral("        %1 -> %2").arg(sourceTable, destinationTable));

    TsCopy::Copy copy;
    copy.destinationTable = destinationTable;
    CopySql::Read& read = copy.read;
    read.selectQuery = selectQuery;
    read.parts = CopySql::parseQuery(selectQuery);
    read.sourceTable = sourceTable;
    read.byTs = byTs != 0;
    read.tsField = tsField;

    QString insertList;
    int count = 0;
    // A select part no longer than "select " (7 characters) names no columns, so the list is built
    // from both tables' columns. A longer one is kept, and its items are counted to build the
    // insert list.
    if (read.parts.select.size() <= 7) {
        QString selectList;
        count = genSelectLine(localTable, remoteTable, notTransferable, direction, selectList, insertList);
        // Zero shared columns usually means one side lacks the table; the step is booked as
        // failed.
        if (count == 0) {
            log.add(QStringLiteral("       ERROR! It was not succeeded to form a query. Table is lost?"));
            server.insOrUpdError(server, place, result);
            return result;
        }
        read.parts.select = QStringLiteral("select ") + selectList;
    } else {
        count = CopySql::countParam(read.parts.select, insertList);
    }

    if (byTs != 0) {
        // The object value is always read from the till, whatever the direction. A failed query
        // leaves it unset.
        if (!objectIdField.isEmpty() && !objectIdQuery.isEmpty()) {
            QString id;
            if (client.queryLine(objectIdQuery, id) == 0)
                copy.objectValue = textLiteral(id);
        }
        copy.objectIdField = objectIdField;
    }

    copy.statement = CopySql::writeStatement(destinationTable, insertList, count, matchingKeys);
    copy.windowSeconds = settings.lateCommitWindow;
    // A copy of whole rows writes only those that differ; one by TS reads only new ones anyway.
    if (byTs == 0 && matchingKeys.isEmpty())
        copy.beforeWrite = [&, where = read.parts.where](QJsonObject& rows, int& count) {
            leaveOutUnchanged(destination, destinationTable, insertList, where, rows, count);
        };
    // The query TsCopy actually ran is returned, so a read cut by maxRecords can be reported
    // against it.
    const QString query = TsCopy(source, destination, server, log, lateCommitsNamed).run(copy, place, result);
    // Without time stamps the next run reads the same rows again.
    if (byTs == 0)
        checkRowCap(source, sourceTable, query, place, result);
    return result;
}

// Results are keyed by their SQL text and read only from the central base. Only an answer whose
// records form an array is kept, and whether it was cut is kept with it.
bool DirectConnectionReplicator::readOncePerRun(QString const& sql, QJsonObject& json, bool* cut)
{
    const auto known = runReads.constFind(sql);
    if (known != runReads.constEnd()) {
        json = *known;
        if (cut != nullptr)
            *cut = runReadsCut.contains(sql);
        return true;
    }
    if (!server.jsonFromSql(sql, json))
        return false;
    if (cut != nullptr)
        *cut = server.lastReadCut;
    if (json.value(RecordJson::records()).isArray()) {
        runReads.insert(sql, json);
        if (server.lastReadCut)
            runReadsCut.insert(sql);
    }
    return true;
}

QStringList DirectConnectionReplicator::columnsOf(sqlBase& side, QString const& table)
{
    // The central base's column lists last the whole run; the till's are cleared at each connect.
    QHash<QString, QStringList>& known = &side == &server ? serverColumns : clientColumns;
    const auto found = known.constFind(table);
    if (found != known.constEnd())
        return *found;
    // Tables are grouped by the scenario that used them: tables a scenario asked for one by one at
    // an earlier till are asked together at the next. For example, after A, B and C at till 1,
    // asking A at till 2 fetches all three.
    const int scenario = server.scenario_id;
    if (&side == &client && !clientTablesRefused.contains(scenario)) {
        // A statement over a few tables at a time: the server plans a join of many slowly.
        constexpr int tablesAtOnce = 8;
        QStringList tables{table};
        for (const QString& listed : clientTablesListed.value(scenario)) {
            if (tables.size() < tablesAtOnce && !tables.contains(listed) && !known.contains(listed))
                tables << listed;
        }
        if (tables.size() > 1) {
            // A negative answer is a failure and gives an empty list; 0 means the till refused the
            // combined query, so this scenario falls back to one table at a time for the rest of
            // the run.
            const int asked = side.fieldsLists(tables, known);
            if (asked < 0)
                return QStringList();
            if (asked > 0)
                return known.value(table);
            clientTablesRefused.insert(scenario);
        }
    }
    const QStringList columns = side.fieldsList(table);
    // A table that cannot be read is asked again, and reported again, at its next use.
    if (!columns.isEmpty()) {
        known.insert(table, columns);
        if (&side == &client && !clientTablesListed.value(scenario).contains(table))
            clientTablesListed[scenario] << table;
    }
    return columns;
}

namespace {
// One row as the texts of its columns in order, for comparing rows of two bases.
QString rowText(QStringList const& values)
{
    // The 0x1F separator keeps rows such as "a","bc" and "ab","c" apart, which a plain join would
    // make equal.
    return values.join(QChar(0x1F));
}
}

// Drops from rows each record equal, column for column, to a row already in the destination, and
// adds 1 to count for each, so it counts as synced. When the destination cannot be read or the
// columns do not pair, every record stays.
void DirectConnectionReplicator::leaveOutUnchanged(sqlBase& destination, QString const& destinationTable,
                                                   QString const& insertList, QString const& where,
                                                   QJsonObject& rows, int& count)
{
    const QJsonArray records = rows.value(RecordJson::records()).toArray();
    if (records.isEmpty())
        return;
    QList<QStringList> held;
    // For the till's own t_rep_kasses row, the rows kept in kasaDoSync stand in for a read. A
    // column of the insert list they lack leaves every record in place.
    if (&destination == &client && heldClientRows.table == destinationTable) {
        // The till's own row, read a moment ago, in the columns of the write.
        QList<int> picked;
        for (QString const& name : CopySql::trimmedEntries(insertList)) {
            const int at = heldClientRows.columns.indexOf(QString(name).remove(QLatin1Char('"')));
            if (at < 0)
                return;
            picked << at;
        }
        const int idColumn = heldClientRows.columns.indexOf(QStringLiteral("ID"));
        for (QStringList const& row : heldClientRows.rows) {
            // Only the row of this till's id is compared, so the rows of other tills, which are
            // about to be deleted, change nothing.
            if (row.value(idColumn) != heldClientRows.id)
                continue;
            QStringList values;
            for (int at : picked)
                values << row.value(at);
            held << values;
        }
    } else if (!destination.rowsOf(QStringLiteral("select %1 from %2 %3")
                                       .arg(insertList, destinationTable, where.size() <= 8 ? QString() : where),
                                   held, destination.maxRecords)) {
        return;
    }
    const QJsonArray names = rows.value(RecordJson::fieldsNames()).toArray();
    // Columns that do not pair one for one (a select list whose names the insert list leaves out) tell nothing.
    if (!held.isEmpty() && held.first().size() != names.size())
        return;
    QSet<QString> heldRows;
    for (QStringList const& row : held)
        heldRows.insert(rowText(row));
    QJsonArray changed;
    for (QJsonValue const& record : records) {
        QStringList values;
        for (QJsonValue const& name : names)
            values << record.toObject().value(name.toString()).toString();
        // Values are compared as texts, so a value the two bases format differently counts as
        // changed and is written.
        if (heldRows.contains(rowText(values)))
            ++count;
        else
            changed.append(record);
    }
    rows.insert(RecordJson::records(), changed);
}

// Collects the distinct hosts the loop will actually try: active ones, and inactive ones whose
// wait is over. It asks the central driver, by method name, which of them cannot be reached within
// connectTimeout. Fewer than two hosts, no timeout, or a driver without that method give an empty
// set.
QSet<QString> DirectConnectionReplicator::unreachableClients(QList<StringMap> const& rows)
{
    if (settings.connectTimeout <= 0)
        return QSet<QString>();
    QStringList hosts;
    for (const StringMap& row : rows) {
        // As the loop decides, without its bookkeeping: an inactive one is tried once its wait is over.
        const bool noTs = row.isNull(QStringLiteral("TS"));
        const bool tried = row.value(QStringLiteral("IS_ACTIVE"), QString()).toInt() != 0
            || (!noTs && row.valueDT(QStringLiteral("TS")).secsTo(now()) > retrySeconds);
        const QString host = clientDescription(row).hostName;
        if (tried && !host.isEmpty() && !hosts.contains(host))
            hosts << host;
    }
    QStringList found;
    if (hosts.size() < 2 || server.readDB.driver() == nullptr
        || !QMetaObject::invokeMethod(server.readDB.driver(), "unreachableHosts", Qt::DirectConnection,
                                      Q_RETURN_ARG(QStringList, found), Q_ARG(QStringList, hosts),
                                      Q_ARG(int, settings.connectTimeout)))
        return QSet<QString>();
    return QSet<QString>(found.begin(), found.end());
}

// A false result is booked against the side that failed, at place, and added to result.
bool DirectConnectionReplicator::checked(bool ok, sqlBase& failed, QString const& place, s_res& result)
{
    if (!ok)
        server.insOrUpdError(failed, place, result);
    return ok;
}

// The message also goes to the run log, indented like the step lines.
void DirectConnectionReplicator::recordError(sqlBase& failed, QString const& query, QString const& place,
                                             QString const& message, s_res& result)
{
    log.add(QStringLiteral("       ") + message);
    server.insOrUpdError(failed, query, place, message, result);
}

bool DirectConnectionReplicator::readRows(sqlBase& side, QString const& sql, QJsonObject& rows, QString const& place,
                                          s_res& result)
{
    return checked(side.jsonFromSql(sql, rows), side, place, result);
}

// For reads meant to take the whole table, a read cut by maxRecords is booked as an error but its
// rows are still used.
bool DirectConnectionReplicator::readAllRows(sqlBase& side, QString const& table, QString const& sql,
                                             QJsonObject& rows, QString const& place, s_res& result)
{
    if (!readRows(side, sql, rows, place, result))
        return false;
    checkRowCap(side, table, sql, place, result);
    return true;
}

void DirectConnectionReplicator::checkRowCap(sqlBase& side, QString const& table, QString const& query,
                                             QString const& place, s_res& result)
{
    checkRowCap(side.lastReadCut, side, table, query, place, result);
}

void DirectConnectionReplicator::checkRowCap(bool cut, sqlBase& side, QString const& table, QString const& query,
                                             QString const& place, s_res& result)
{
    // For example, with maxRecords 5000, the message reads "ERROR! 5000 rows of t_users read ...".
    if (!cut)
        return;
    recordError(side, query, place,
                QStringLiteral("ERROR! %1 rows of %2 read, the most one read takes (%3): the rows after them are "
                               "never copied")
                    .arg(QString::number(side.maxRecords), table, QString::number(side.maxRecords)),
                result);
}

// Ids in passedOver are skipped. The answer is the number exported, 0 when none are due and
// negative on failure.
int DirectConnectionReplicator::exportDocuments(QJsonObject& documents, QSet<qint64> const& passedOver)
{
    return client.jsonDocuments(documents, passedOver);
}

// Sends the central t_configs rows to the till's import procedure, leaving out those the till
// already holds unchanged.
s_res DirectConnectionReplicator::configsToClient()
{
    const QString place = runPlace + QStringLiteral("->CONFIGS_TO_REMOTE");
    s_res result;
    QJsonObject configs;
    const QString sql = QStringLiteral("select c.config_id, c.module, c.marker, c.DESCRIPT from t_configs c");
    // The same rows for every till of the run.
    bool cut = false;
    // The cut flag comes with the cached read, so every till reports a capped configs read.
    if (!checked(readOncePerRun(sql, configs, &cut), server, place, result))
        return result;
    checkRowCap(cut, server, QStringLiteral("t_configs"), sql, place, result);
    // The till's procedure keeps the rows in its own t_configs: a row it holds as it is needs no call.
    leaveOutUnchanged(client, QStringLiteral("t_configs c"),
                      QStringLiteral("c.config_id, c.module, c.marker, c.DESCRIPT"), QString(), configs,
                      result.recordCount);
    // recordCount already holds the rows left out as unchanged; the procedure's rows are added to
    // it.
    checked(client.execProcedureFromJson(configs, QStringLiteral("KASS_SYNC_IMP_CONFIGS"), result.recordCount, 0, -1),
            client, place, result);
    return result;
}

// Finds the central documents the till holds unlocked whose central copy is now locked (doc_lock >
// 0), and deletes them and their lines on the till. Each such document adds 1 to recordCount.
s_res DirectConnectionReplicator::prepareDocSync()
{
    const QString place = runPlace + QStringLiteral("->PREPARE_DOC_SYNC");
    s_res result;
    QJsonObject fromServer;
    if (!readAllRows(client, QStringLiteral("t_documents"),
                     QStringLiteral("select d.store_doc_id from t_documents d where d.is_from_store = 1 and "
                                    "d.doc_lock < 1"),
                     fromServer, place, result))
        return result;
    // With 2,500 till documents there are three central reads of at most 999 ids each.
    for (const QString& ids : idLists(fromServer)) {
        QJsonObject documents;
        if (!readAllRows(server, QStringLiteral("documents"),
                         QStringLiteral("select d.document_id, d.doc_lock from documents d where d.document_id in (")
                             + ids + QLatin1Char(')'),
                         documents, place, result))
            return result;
        QStringList locked;
        for (const StringMap& row : sqlBase::genListOfStringMap(documents)) {
            bool isId = false;
            const qint64 id = row.value(QStringLiteral("DOCUMENT_ID"), QString()).toLongLong(&isId);
            if (isId && row.value(QStringLiteral("DOC_LOCK"), QString()).toInt() > 0) {
                locked << QString::number(id);
                ++result.recordCount;
            }
        }
        if (locked.isEmpty())
            continue;
        const QString list = locked.join(QLatin1String(", "));
        // The lines are deleted first, since they are found through the t_documents rows deleted
        // next.
        if (!client.execUpdQuery(QStringLiteral("delete from t_doc_rec where document_id in (select document_id from "
                                                "t_documents where store_doc_id in (")
                                 + list + QStringLiteral("))"))
            || !client.execUpdQuery(QStringLiteral("delete from t_documents where store_doc_id in (") + list
                                    + QLatin1Char(')'))) {
            server.insOrUpdError(client, place, result);
            return result;
        }
    }
    return result;
}

namespace {
// The ids at `key` of the entries of "Records": documents of a document JSON or of an import answer.
QSet<qint64> idsOf(QJsonObject const& json, QString const& key)
{
    // Entries whose value at key is not an id are passed over.
    QSet<qint64> ids;
    for (const QJsonValue& item : json.value(RecordJson::records()).toArray()) {
        qint64 id = 0;
        if (RecordJson::idOf(item.toObject().value(key), &id))
            ids.insert(id);
    }
    return ids;
}

// A run sends documents past those the central base refused up to this many; the rest wait for the next run, so a
// central base that refuses everything costs a bounded number of imports per run.
constexpr int mostRefusedPerRun = 2000;

// The documents the central base refused, by base and till, with the runs in a row in which it refused each. A
// replicator lives for one run, so they are kept for the process; a till's documents not refused at its last run
// are forgotten.
class RefusedDocuments
{
public:
    static QSet<qint64> atLastRun(QString const& till)
    {
        QMutexLocker lock(&mutex());
        const QHash<qint64, int> last = runs().value(till);
        return QSet<qint64>(last.keyBegin(), last.keyEnd());
    }

    // Notes the documents refused in a run: the runs in a row in which each was refused, this one included.
    static QHash<qint64, int> note(QString const& till, QSet<qint64> const& refused)
    {
        QMutexLocker lock(&mutex());
        const QHash<qint64, int> before = runs().take(till);
        QHash<qint64, int> now;
        for (qint64 id : refused)
            now.insert(id, before.value(id) + 1);
        if (!now.isEmpty())
            runs().insert(till, now);
        return now;
    }

private:
    static QMutex& mutex()
    {
        // Function-local statics are made once, even when several peer threads reach them
        // together; the mutex guards every use of the table.
        static QMutex m;
        return m;
    }
    static QHash<QString, QHash<qint64, int>>& runs()
    {
        static QHash<QString, QHash<qint64, int>> refused;
        return refused;
    }
};
}

// Sends the till's due documents to the central base in batches until none are left, its time is
// spent, or a batch ends early. It works out which documents the central base refused and notes
// them per till for the next run.
s_res DirectConnectionReplicator::documentsFromClientToServer()
{
    const QString place = runPlace + QStringLiteral("->DOCUMENTS_FROM_REM_TO_LOC");
    s_res result;
    // The till's key joins the central base and the till id, for example
    // "central:/data/base.fdb#12", so the same till id under two central bases counts separately.
    const QString till =
        QStringLiteral("%1:%2#%3").arg(server.dataBase.hostName, server.dataBase.databaseName).arg(server.kasa_id);
    if (!checked(client.lateLinesDueAgain() >= 0, client, place, result))
        return result;
    // Batches of 500 go while documents are due, for as long as the till's share of the run allows; then the
    // others wait for the next run. A batch that met a lock, a cut or a stop ends the step: the documents from
    // there on stay due, in their order. The documents sent in this run and still due (refused, changed on the
    // till while they went) are read past, so the documents behind those the central base refuses still go;
    // those it refused at the last run wait until the others have gone.
    const qint64 until = steadyMs() + qint64(settings.documentsSeconds) * 1000;
    const QSet<qint64> refusedBefore = RefusedDocuments::atLastRun(till);
    QSet<qint64> stillDue;
    QSet<qint64> refused;
    bool ended = false;
    // The first pass leaves out the documents refused last run; a second pass, only when there
    // were any, lets them go after the others.
    for (const bool again : {false, true}) {
        if (again && refusedBefore.isEmpty())
            break;
        while (!ended && refused.size() < mostRefusedPerRun) {
            QJsonObject documents;
            // The first pass passes over stillDue plus the refused ones; the second passes over
            // only stillDue.
            const int n = exportDocuments(documents, again ? stillDue : stillDue + refusedBefore);
            if (n == 0)
                break;
            // A failed export may hold some documents already: sending them would import a part of what is due.
            if (n < 0) {
                server.insOrUpdError(client, place, result);
                return result;
            }
            log.add(QStringLiteral("       Send %1 documents").arg(n));
            QJsonObject answer;
            if (!checked(server.insDocuments(documents, answer, result.recordCount) != 0, server, place, result))
                return result;
            int written = 0;
            // A failure to write the central ids back is booked, and the step goes on.
            checked(client.setServerIdFromJson(answer, written) != 0, client, place, result);
            // The documents in the order sent; those from where the import ended were not tried.
            QList<qint64> tried;
            const QString idName = documents.value(RecordJson::fieldsNames()).toArray().at(0).toString();
            for (const QJsonValue& item : documents.value(RecordJson::records()).toArray()) {
                qint64 id = 0;
                if (!RecordJson::idOf(item.toObject().value(idName), &id))
                    continue;
                // After a cut import, the document where it stopped and those after it were not
                // tried, so they count as neither refused nor still due.
                if (server.lastWriteCut && id == server.importStoppedAt)
                    break;
                tried << id;
            }
            const QSet<qint64> batch(tried.cbegin(), tried.cend());
            // Refused: tried, but absent from the central answer's clientDocumentId list.
            refused += batch - idsOf(answer, QStringLiteral("clientDocumentId"));
            // Still due: tried, but not marked sent on the till.
            stillDue += batch - client.marked;
            if (server.lastWriteCut) {
                // A negative wait means the import stopped for a reason other than a lock wait.
                const int waited = sqlBase::lockWaitSeconds(server.importStop);
                log.add(waited >= 0 ? QStringLiteral("       waited %1 s for another transaction's lock on %2 at "
                                                     "doc_id:%3: it and the documents after it go in the next run")
                                          .arg(waited)
                                          .arg(server.baseName())
                                          .arg(server.importStoppedAt)
                                    : QStringLiteral("       The import ended at doc_id:%1 (%2): it and the documents "
                                                     "after it go in the next run")
                                          .arg(server.importStoppedAt)
                                          .arg(server.importStop.text()));
                ended = true;
            } else if (stopRequested()) {
                ended = true;
            } else if (steadyMs() >= until) {
                log.add(QStringLiteral("       The %1 s of this till in the run are spent: the documents still due "
                                       "go in the next run")
                            .arg(settings.documentsSeconds));
                ended = true;
            }
        }
    }
    if (refused.size() >= mostRefusedPerRun)
        log.add(QStringLiteral("       WARNING! %1 documents refused in this run: the documents after them wait for the "
                               "next run")
                    .arg(refused.size()));
    // Noting the run replaces the till's previous record; a run with no refusals forgets them all.
    const QHash<qint64, int> runs = RefusedDocuments::note(till, refused);
    QList<qint64> ids = runs.keys();
    // Logged in id order, since a hash gives no order.
    std::sort(ids.begin(), ids.end());
    for (qint64 id : ids) {
        const int inARow = runs.value(id);
        if (inARow > 1)
            log.add(QStringLiteral("       WARNING! doc_id:%1 was refused by the central base %2 runs in a row: it "
                                   "stays due")
                        .arg(id)
                        .arg(inARow));
        else
            log.add(QStringLiteral("       doc_id:%1 was refused by the central base: it stays due").arg(id));
    }
    return result;
}

// Raises t_users.last_doc on each side to the other side's value, where it is higher. The central
// values go to the till first, and the till is read again only when that update ran, so its answer
// already holds them.
s_res DirectConnectionReplicator::userLastDocClientAndServer()
{
    const QString place = runPlace + QStringLiteral("->USER_LAST_DOC");
    s_res result;
    // Each side is read once, the till again only after its numbers were raised; each side's rows tell where an
    // update of the other would change nothing.
    const auto read = [&](sqlBase& side, QJsonObject& users) {
        return readAllRows(side, QStringLiteral("t_users"), QStringLiteral("select u.user_id, u.last_doc from t_users u"),
                           users, place, result);
    };
    // A read that failed was reported and tells nothing of that side.
    const auto known = [](bool read, QJsonObject const& users) {
        // Null stands for a side that could not be read; userLastDoc then updates without
        // comparing.
        return read && users.value(RecordJson::records()).isArray() ? &users : nullptr;
    };
    QJsonObject serverUsers;
    QJsonObject clientUsers;
    const bool serverRead = read(server, serverUsers);
    bool clientRead = read(client, clientUsers);
    if (serverRead && userLastDoc(serverUsers, client, known(clientRead, clientUsers), place, result)) {
        clientUsers = QJsonObject();
        clientRead = read(client, clientUsers);
    }
    if (clientRead)
        userLastDoc(clientUsers, server, known(serverRead, serverUsers), place, result);
    return result;
}

// Updates the destination with every positive last_doc of users, but only when held is unknown or
// shows a user whose value is lower. For example, held 7 → 100 with users 7 → 120 updates, and 7 →
// 100 does not. A user missing from held does not by itself cause an update. Returns whether the
// update ran.
bool DirectConnectionReplicator::userLastDoc(QJsonObject const& users, sqlBase& destination, QJsonObject const* held,
                                             QString const& place, s_res& result)
{
    QHash<int, int> heldLastDocs;
    if (held != nullptr) {
        for (const StringMap& row : sqlBase::genListOfStringMap(*held))
            heldLastDocs.insert(row.value(QStringLiteral("USER_ID"), QString()).toInt(),
                                row.value(QStringLiteral("LAST_DOC"), QString()).toInt());
    }
    QVariantList lastDocs;
    QVariantList userIds;
    bool changes = held == nullptr;
    for (const StringMap& row : sqlBase::genListOfStringMap(users)) {
        const int userId = row.value(QStringLiteral("USER_ID"), QString()).toInt();
        const int lastDoc = row.value(QStringLiteral("LAST_DOC"), QString()).toInt();
        // Only users with a non-negative id and a positive last_doc are sent.
        if (userId >= 0 && lastDoc > 0) {
            lastDocs << lastDoc;
            userIds << userId;
            changes = changes || (heldLastDocs.contains(userId) && heldLastDocs.value(userId) < lastDoc);
        }
    }
    if (!changes)
        return false;
    // maxvalue() is NULL when an argument is: a user whose last_doc is NULL counts as 0.
    checked(destination.execBatchUpdQuery(
                QStringLiteral("update t_users set last_doc = maxvalue(?, coalesce(last_doc, 0)) where user_id = ? "
                               "and coalesce(last_doc, 0) != maxvalue(?, coalesce(last_doc, 0))"),
                {lastDocs, userIds, lastDocs}, 0, -1),
            destination, place, result);
    return true;
}

// Reads a point in time from the till's kas_sel_sync and sends the central flyers whose ts plus
// one hour is at or after it, through the till's import procedure.
s_res DirectConnectionReplicator::kardFlyersFromServerToClient()
{
    const QString place = runPlace + QStringLiteral("->KARD_FLYERS_FROM_LOC_TO_REM");
    s_res result;
    const QString sql = QStringLiteral("select cast(olittle as varchar(30)) from kas_sel_sync");
    QString little;
    if (client.queryLine(sql, little) != 0) {
        // A failed read is booked under the till's connection and nothing is sent.
        server.insOrUpdErrorSlot(client.writeDB, QStringLiteral("TS is NULL"), sql);
        return result;
    }
    QJsonObject flyers;
    if (readAllRows(server, QStringLiteral("t_kard_flyers"),
                    QStringLiteral("select kard_id, flyer_id from t_kard_flyers f where dateadd(hour, 1,  f.ts) >=")
                        + textLiteral(little),
                    flyers, place, result))
        checked(client.execUpdQueryFromJson(flyers, QStringLiteral("execute procedure kas_sync_imp_kard_flyers(?, ?)"),
                                            result.recordCount, 0, -1),
                client, place, result);
    return result;
}

s_res DirectConnectionReplicator::kardFlyersFromClientToServer()
{
    const QString place = runPlace + QStringLiteral("->KARD_FLYERS_FROM_REM_TO_LOC");
    s_res result;
    QJsonObject flyers;
    if (!readRows(client, QStringLiteral("select kard_id, flyer_id from t_kard_flyers where is_from_store is null"),
                  flyers, place, result))
        return result;
    // The slot's count before the write; any rise means a row failed even if the call answered
    // true.
    const int signalled = server.signalErrorCount;
    if (!checked(server.execUpdQueryFromJson(flyers,
                                             QStringLiteral("execute procedure kas_sync_imp_kard_flyers(?, ?)"),
                                             result.recordCount, 0, -1),
                 server, place, result))
        return result;
    // The write answers true though rows failed; a flyer marked sent that the server refused would never travel
    // again, so the flyers are marked only when the server took every one (its import takes a flyer once).
    const int rows = flyers.value(RecordJson::records()).toArray().size();
    // With 50 flyers read and 48 taken, none is marked and all 50 go again next run.
    if (result.recordCount != rows || server.signalErrorCount != signalled) {
        log.add(QStringLiteral("       The server took %1 of %2 flyers: none is marked sent")
                    .arg(QString::number(result.recordCount), QString::number(rows)));
        return result;
    }
    int marked = 0;
    checked(client.execUpdQueryFromJson(
                flyers, QStringLiteral("update t_kard_flyers set is_from_store = 1 where kard_id = ? and flyer_id = ?"),
                marked, 0, -1),
            client, place, result);
    return result;
}

// The till's newest created movement without a document is the lower bound. When that query fails,
// the procedure gets null.
s_res DirectConnectionReplicator::kardMovsFromServerToClient()
{
    const QString place = runPlace + QStringLiteral("->KARD_MOVS_FROM_LOC_TO_REM");
    s_res result;
    QString newest;
    const int answer = client.queryLine(
        QStringLiteral("select cast(max(km.created) as varchar(30)) from t_kard_movs km  where km.doc_id is null"),
        newest);
    const QString since = answer == 0 ? textLiteral(newest) : QStringLiteral("null");
    QJsonObject movements;
    if (readRows(server,
                 QStringLiteral("select oid, odoc_id, okard_id, opromotion_id, odirection, obonus_sum, ois_money, "
                                "ocreated, ots, odoc_num from kas_sync_exp_kard_movs(")
                     + since + QLatin1Char(')'),
                 movements, place, result))
        checked(client.execProcedureFromJson(movements, QStringLiteral("kas_sync_imp_kard_movs"), result.recordCount,
                                             0, -1),
                client, place, result);
    return result;
}

// Sends the till's movements to the central import, which answers each with its central id, then
// writes those ids into the till's store_id.
s_res DirectConnectionReplicator::kardMovsFromClientToServer()
{
    const QString place = runPlace + QStringLiteral("->KARD_MOVS_FROM_REM_TO_LOC");
    s_res result;
    QJsonObject movements;
    if (!readRows(client,
                  QStringLiteral("select oid, ostore_doc_id, okard_id, opromotion_id, odirection, obonus_sum, "
                                 "ois_money, ocreated, ots, odoc_num from kas_sync_exp_kard_movs"),
                  movements, place, result))
        return result;
    QJsonObject serverIds;
    // Ten placeholders, one per column of the read.
    if (!checked(server.selectUpdQueryFromJson(movements,
                                               QStringLiteral("select ostore_id from kas_sync_imp_kard_movs(")
                                                   + sqlBase::genInterrogationParam(10) + QLatin1Char(')'),
                                               serverIds, result.recordCount, 0, -1, 1),
                 server, place, result))
        return result;
    int written = 0;
    checked(client.execUpdQueryFromJson(serverIds, QStringLiteral("update t_kard_movs m set m.store_id = ? where "
                                                                  "m.id = ?"),
                                        written, 0, -1),
            client, place, result);
    return result;
}

// The central name is the procedure and the till's name the table read.
s_res DirectConnectionReplicator::procedureClientToServer(QString const& localName, QString const& remoteName,
                                                          QString const& selectQuery, int const& byTs,
                                                          QString const& matchingKey)
{
    return baseProcedureFromTo(client, server, localName, remoteName, selectQuery, byTs, matchingKey);
}

s_res DirectConnectionReplicator::procedureServerToClient(QString const& localName, QString const& remoteName,
                                                          QString const& selectQuery, int const& byTs,
                                                          QString const& matchingKey)
{
    // The till's name is the procedure and the central name the table read.
    return baseProcedureFromTo(server, client, remoteName, localName, selectQuery, byTs, matchingKey);
}

s_res DirectConnectionReplicator::baseProcedureFromTo(sqlBase& source, sqlBase& destination,
                                                      QString const& procedure, QString const& sourceTable,
                                                      QString const& selectQuery, int const&,
                                                      QString const& matchingKey)
{
    const QString place = runPlace + QStringLiteral("->baseProcedureFromTo()");
    s_res result;
    QString select;
    QString from;
    QString where;
    QString groupBy;
    sqlBase::parseQuery(selectQuery, select, from, where, groupBy);
    // A select part no longer than "select " names nothing to send.
    if (select.size() <= 7) {
        log.add(QStringLiteral("       ERROR! Query NOT found"));
        server.insOrUpdError(server, place, result);
        return result;
    }
    QString names;
    // The first column is the row key, so the call gets count - 1 placeholders: a select of 5
    // items gives 4.
    const int count = sqlBase::countParam(select, names);
    // A from part no longer than "from x" is replaced by the source table; where and group by
    // parts no longer than 8 characters are dropped.
    if (from.size() <= 6)
        from = QStringLiteral("from ") + sourceTable;
    if (where.size() <= 8)
        where.clear();
    if (groupBy.size() <= 8)
        groupBy.clear();
    const QString query = select + QLatin1Char(' ') + from + QLatin1Char(' ') + where + QLatin1Char(' ') + groupBy;
    // The first column is the source row's key: it travels beside the call, not into it.
    const QString call = QStringLiteral("select orec_id from ") + procedure + QStringLiteral(" (")
        + sqlBase::genInterrogationParam(count - 1) + QLatin1Char(')');

    QJsonObject rows;
    if (!readRows(source, query, rows, place, result))
        return result;
    // Only a write-back can mark the rows that went; without one the next run reads the same rows.
    if (matchingKey.isEmpty())
        checkRowCap(source, sourceTable, query, place, result);
    QJsonObject recordIds;
    // Each call answers orec_id. With a matching key, those ids are written back as store_rec_id
    // of the source rows; without one, the step ends after the calls.
    if (!checked(destination.selectUpdQueryFromJson(rows, call, recordIds, result.recordCount, 1, -1, 1), destination,
                 place, result)
        || matchingKey.isEmpty())
        return result;
    int written = 0;
    checked(source.execUpdQueryFromJson(recordIds,
                                        QStringLiteral("update ") + sourceTable
                                            + QStringLiteral(" set store_rec_id  = ? where ") + matchingKey
                                            + QStringLiteral(" = ?"),
                                        written, 0, -1),
            source, place, result);
    return result;
}

s_res DirectConnectionReplicator::executeProcedureServer(QString const& procedure)
{
    return baseExecuteProcedure(server, procedure);
}

s_res DirectConnectionReplicator::executeProcedureClient(QString const& procedure)
{
    return baseExecuteProcedure(client, procedure);
}

// Runs the named procedure on one side; a failure is booked and the result counts no rows.
s_res DirectConnectionReplicator::baseExecuteProcedure(sqlBase& side, QString const& procedure)
{
    s_res result;
    checked(side.execUpdQuery(QStringLiteral("execute procedure ") + procedure), side,
            runPlace + QStringLiteral("->baseExecuteProcedure()"), result);
    return result;
}

// Sends the central users to the till. Each is first checked against the central account list,
// with a SYSDBA probe row appended at the end; the step stops if the probe is not listed.
s_res DirectConnectionReplicator::addAllUsers()
{
    const QString place = runPlace + QStringLiteral("->ADD_ALL_USERS");
    s_res result;
    QJsonObject users;
    if (!readAllRows(server, QStringLiteral("t_users"), QStringLiteral("select u.user_login, u.user_keyword from t_users u"),
                     users, place, result))
        return result;
    // Every Firebird server has SYSDBA, so a listing without it failed; an empty one would flag every user
    // absent, and the till would then remove all their accounts.
    QJsonArray records = users.value(RecordJson::records()).toArray();
    records.append(QJsonObject{{keyLogin, QStringLiteral("SYSDBA")}});
    users.insert(RecordJson::records(), records);
    if (!checked(server.setUserIsInDB(users) == 1, server, place, result))
        return result;
    records = users.value(RecordJson::records()).toArray();
    // The probe is the last record and is removed before the users go to the till.
    const bool listed = records.last().toObject().value(QStringLiteral("IS_IN_DB")).toString() == QLatin1String("1");
    records.removeLast();
    users.insert(RecordJson::records(), records);
    if (!listed) {
        recordError(server, QString(), place,
                    QStringLiteral("ERROR! The account list of the server base came back empty: no account is "
                                   "changed on the client"),
                    result);
        return result;
    }
    // The answer is -1 whatever happened: what the client's server refused shows in lastError.
    client.lastError.clear();
    client.applyAllUsers(users);
    if (!client.lastError.isEmpty())
        recordError(client, QString(), place, client.lastError.trimmed(), result);
    return result;
}

s_res DirectConnectionReplicator::setSyncIsOk()
{
    s_res result;
    // Marks the scenario as synced on the till; an answer of 0 is booked as a failure.
    checked(client.setSyncIsOk(server.scenario_id) != 0, client, runPlace + QStringLiteral("->SET_SYNC_IS_OK"),
            result);
    return result;
}
