#include "Replication/ReplSql/sqlserver.h"

#include "Ambrisk/exceptiontext.h"
#include "Ambrisk/recordjson.h"
#include "Replication/ReplSql/runningcalls.h"
#include "Replication/ReplSql/sqltransaction.h"

#include <QDateTime>
#include <QJsonArray>
#include <QMutex>
#include <QSet>
#include <QSqlDriver>
#include <QtDebug>

#include <algorithm>
#include <utility>

#define SQLSERVER_FN AMB_FN("Replication/ReplSql/sqlServer.cpp")

namespace {
const QString keyDocrecs = QStringLiteral("Docrecs");

// The names at positions 0..n-1 of a name array; a missing position gives an empty name, which binds NULL.
QStringList firstNames(QJsonArray const& names, int n)
{
    QStringList first;
    for (int i = 0; i < n; ++i)
        first << names.at(i).toString();
    return first;
}

// The id a record holds as the text of field `name`; false for a missing field, "IS_NULL" or a text that is
// not a whole number.
bool idOf(QJsonObject const& record, QString const& name, qint64* id)
{
    bool ok = false;
    *id = record.value(name).toString().toLongLong(&ok);
    return ok;
}

// Why a document cannot be imported for want of an id: its first field, or a line's, is not a whole number.
// Empty when every id is there; `id` receives the document's.
QString unidentified(QJsonObject const& document, QString const& idName, QString const& lineIdName, qint64* id)
{
    if (!idOf(document, idName, id))
        return QStringLiteral("A document without an id of the till (%1: '%2'): not imported")
            .arg(idName, document.value(idName).toString());
    for (const QJsonValue& line : document.value(keyDocrecs).toArray()) {
        qint64 lineId = 0;
        if (!idOf(line.toObject(), lineIdName, &lineId))
            return QStringLiteral("Document %1 has a line without an id of the till (%2: '%3'): not imported")
                .arg(*id)
                .arg(lineIdName, line.toObject().value(lineIdName).toString());
    }
    return QString();
}

// Where a document JSON holds something else than a text under a field it names: a value dropped there would
// import a document other than the one sent. Empty when nowhere; a field a record lacks binds NULL.
QString misplacedValue(QJsonArray const& documents, QStringList const& documentNames, QStringList const& lineNames)
{
    const auto misplaced = [](QJsonObject const& record, QStringList const& names) {
        for (const QString& name : names) {
            const QJsonValue value = record.value(name);
            if (!value.isUndefined() && !value.isString())
                return name;
        }
        return QString();
    };
    for (int d = 0; d < documents.size(); ++d) {
        if (!documents.at(d).isObject())
            return QStringLiteral("document %1 is not an object").arg(d + 1);
        const QJsonObject document = documents.at(d).toObject();
        const QString name = misplaced(document, documentNames);
        if (!name.isEmpty())
            return QStringLiteral("document %1: %2 is not a text").arg(d + 1).arg(name);
        const QJsonArray lines = document.value(keyDocrecs).toArray();
        for (int l = 0; l < lines.size(); ++l) {
            if (!lines.at(l).isObject())
                return QStringLiteral("document %1: line %2 is not an object").arg(d + 1).arg(l + 1);
            const QString lineName = misplaced(lines.at(l).toObject(), lineNames);
            if (!lineName.isEmpty())
                return QStringLiteral("document %1, line %2: %3 is not a text").arg(d + 1).arg(l + 1).arg(lineName);
        }
    }
    return QString();
}

// The import of one till's documents into one base, held by one caller of this process at a time: two at once
// would each find a document missing and both insert it.
class TillImport
{
public:
    explicit TillImport(QString const& till) : m_till(till)
    {
        QMutexLocker lock(&mutex());
        m_held = !busy().contains(till);
        if (m_held)
            busy().insert(till);
    }
    ~TillImport()
    {
        if (!m_held)
            return;
        QMutexLocker lock(&mutex());
        busy().remove(m_till);
    }
    TillImport(TillImport const&) = delete;
    TillImport& operator=(TillImport const&) = delete;

    bool held() const { return m_held; }

private:
    static QMutex& mutex()
    {
        static QMutex m;
        return m;
    }
    static QSet<QString>& busy()
    {
        static QSet<QString> tills;
        return tills;
    }

    QString m_till;
    bool m_held = false;
};

// A MAC text as a literal of a SIMILAR TO pattern with the escape character '\': only the pattern's
// metacharacters are escaped (Firebird refuses an escape before any other character).
QString similarLiteral(QString const& text)
{
    static const QString special = QStringLiteral("[]()|^-+*%_?{}\\");
    QString literal;
    for (const QChar c : text) {
        if (special.contains(c))
            literal += QLatin1Char('\\');
        literal += c;
    }
    return literal;
}
}

sqlServer::sqlServer() = default;

sqlServer::~sqlServer()
{
    // A close that waits is never lost with the object.
    finishClient();
    releaseConnection(logDB);
}

QString sqlServer::clientTable() const
{
    return byFamily(QStringLiteral("t_rep_kasses"), QStringLiteral("t_slv_dbs"));
}

int sqlServer::insLogs(int stepId)
{
    SQLSERVER_FN;
    try {
        QSqlDatabase& db = logConnection();
        QScopedPointer<sqlTransaction> own;
        sqlTransaction& transaction = logTransaction(own);
        if (!began(transaction, position(fn, __LINE__))) {
            waitingLogs.reset();
            return 0;
        }
        int id = 0;
        if (QSqlQuery* ran = sendCloses(db, stepId, &id)) {
            // The statement committed what it wrote on its own; the transaction it ran in stays for the next one
            // unless closes sent on their own wait in it.
            if (&transaction == waitingLogs.data() && waitingCloses.isEmpty()) {
                waitingEmpty = true;
                return id;
            }
            return opened(transaction, *ran, position(fn, __LINE__)) ? id : 0;
        }
        // No transaction began again for what follows (reported).
        if (!transaction.isOpen()) {
            waitingLogs.reset();
            return 0;
        }
        bool prepared = false;
        QSqlQuery& query = keptStatement(
            db,
            QStringLiteral("select oid from %1(?, ?, ?)")
                .arg(byFamily(QStringLiteral("rep_log_ins_1"), QStringLiteral("slv_log_ins_1"))),
            &prepared);
        if (prepared) {
            query.bindValue(0, kasa_id);
            query.bindValue(1, scenario_id);
            query.bindValue(2, stepId);
            if (query.exec()) {
                id = 0;
                while (query.next())
                    id = query.value(0).toInt();
                // The procedure makes the row while it is fetched: a failure there leaves no row to close.
                if (fetchFailed(query)) {
                    addErrorToLog(db, query, position(fn, __LINE__));
                    return 0;
                }
                return opened(transaction, query, position(fn, __LINE__)) ? id : 0;
            }
        }
        addErrorToLog(db, query, position(fn, __LINE__));
    } catch (std::exception const& e) {
        addErrorToLog(position(fn, __LINE__) + QLatin1Char(' ') + QString::fromUtf8(e.what()), true);
    } catch (...) {
        addErrorToLog(position(fn, __LINE__), true);
    }
    return 0;
}

bool sqlServer::opened(sqlTransaction& transaction, QSqlQuery const& query, QString const& place)
{
    // The row shows before what it stands for runs, with the closes that waited.
    const bool written = committed(transaction, query, place);
    // Closes the lost link took are written again once it is back (reopen).
    if (written || logDB.isOpen())
        forgetWaiting();
    else
        waitingLogs.reset();
    return written;
}

QString sqlServer::closeSql() const
{
    return QStringLiteral("update %1 rl set rl.finish_ts = 'now', rl.status = 1, rl.error_count = ? where rl.id = ?")
        .arg(byFamily(QStringLiteral("t_rep_logs"), QStringLiteral("t_slv_logs")));
}

QVector<QPair<int, int>> sqlServer::lastCloses()
{
    // More than a statement takes (a scenario's steps closed, then the scenario) go on their own first.
    const int taken = std::min<int>(pendingCloses.size(), 2);
    const QVector<QPair<int, int>> last = pendingCloses.mid(pendingCloses.size() - taken);
    pendingCloses.resize(pendingCloses.size() - taken);
    runCloses();
    return last;
}

QSqlQuery* sqlServer::sendCloses(QSqlDatabase& db, int stepId, int* id)
{
    // The closes that wait go in the statement of the opening: one call for all. Where that statement does not
    // run, they go one by one, each telling its own failure as before.
    const QVector<QPair<int, int>> closes = lastCloses();
    if (QSqlQuery* ran = logStatement(db, closes, stepId, id)) {
        waitingQuery = ran->lastQuery();
        return ran;
    }
    // A lost link may have taken the statement before it committed: sent again once the link is back (reopen).
    if (!db.isOpen() || !freshWaiting()) {
        pendingCloses += closes;
        return nullptr;
    }
    for (const auto& close : closes)
        runClose(db, close);
    return nullptr;
}

bool sqlServer::freshWaiting()
{
    SQLSERVER_FN;
    if (!waitingEmpty || !waitingLogs)
        return true;
    // Its snapshot is older than the rows opened since: a close sent in it would find no row.
    waitingEmpty = false;
    if (waitingLogs->commit() && waitingLogs->begin())
        return true;
    addErrorToLog(waitingLogs->error(), QSqlError(), position(fn, __LINE__));
    return false;
}

QSqlQuery* sqlServer::logStatement(QSqlDatabase& db, QVector<QPair<int, int>> const& closes, int stepId, int* id)
{
    bool prepared = false;
    QSqlQuery& query = keptStatement(
        db,
        // Quoted names: a bare :name would be taken for a placeholder. The writes commit on their own before the
        // row's id is handed out, so the transaction the statement runs in holds nothing and need not end.
        QStringLiteral("execute block (\"C1\" bigint = ?, \"E1\" integer = ?, \"C2\" bigint = ?, \"E2\" integer = ?, "
                       "\"CLIENT\" integer = ?, \"SCENARIO\" integer = ?, \"STEP\" integer = ?, \"OPEN\" smallint = ?) "
                       "returns (\"OID\" bigint) as declare variable \"ROWS\" integer = 0; begin "
                       "in autonomous transaction do begin "
                       "if (:\"C1\" is not null) then update %1 rl set rl.finish_ts = 'now', rl.status = 1, "
                       "rl.error_count = :\"E1\" where rl.id = :\"C1\"; "
                       "if (:\"C2\" is not null) then update %1 rl set rl.finish_ts = 'now', rl.status = 1, "
                       "rl.error_count = :\"E2\" where rl.id = :\"C2\"; "
                       "if (:\"OPEN\" = 1) then for select oid from %2(:\"CLIENT\", :\"SCENARIO\", :\"STEP\") "
                       "into :\"OID\" do \"ROWS\" = :\"ROWS\" + 1; end "
                       "if (:\"ROWS\" > 0) then suspend; end")
            .arg(byFamily(QStringLiteral("t_rep_logs"), QStringLiteral("t_slv_logs")),
                 byFamily(QStringLiteral("rep_log_ins_1"), QStringLiteral("slv_log_ins_1"))),
        &prepared);
    if (!prepared)
        return nullptr;
    const QVariant none(QVariant::LongLong);
    for (int i = 0; i < 2; ++i) {
        query.bindValue(2 * i, i < closes.size() ? QVariant(closes.at(i).first) : none);
        query.bindValue(2 * i + 1, i < closes.size() ? QVariant(closes.at(i).second) : QVariant(QVariant::Int));
    }
    query.bindValue(4, kasa_id);
    query.bindValue(5, scenario_id);
    query.bindValue(6, stepId);
    query.bindValue(7, stepId >= 0 ? 1 : 0);
    if (!query.exec())
        return nullptr;
    *id = 0;
    while (query.next())
        *id = query.value(0).toInt();
    // A statement that failed undid all it had done.
    return fetchFailed(query) ? nullptr : &query;
}

bool sqlServer::runClose(QSqlDatabase& db, QPair<int, int> const& close)
{
    SQLSERVER_FN;
    bool prepared = false;
    QSqlQuery& query = keptStatement(db, closeSql(), &prepared);
    if (prepared) {
        query.bindValue(0, close.second);
        query.bindValue(1, close.first);
        if (query.exec()) {
            waitingQuery = query.lastQuery();
            waitingCloses.append(close);
            return true;
        }
    }
    addErrorToLog(db, query, position(fn, __LINE__));
    if (!db.isOpen())
        pendingCloses.append(close);
    return false;
}

void sqlServer::runCloses()
{
    QSqlDatabase& db = logConnection();
    if (pendingCloses.isEmpty() || !freshWaiting())
        return;
    const QVector<QPair<int, int>> closes = std::exchange(pendingCloses, QVector<QPair<int, int>>());
    for (const auto& close : closes)
        runClose(db, close);
}

bool sqlServer::updLogs(int logId, int errorCount)
{
    SQLSERVER_FN;
    try {
        if (!logDB.isOpen()) {
            execWrite(closeSql(), {errorCount, logId}, position(fn, __LINE__), true);
            return true;
        }
        // Sent with the next run-log write, in whose transaction it would wait anyway.
        pendingCloses.append({logId, errorCount});
        return true;
    } catch (std::exception const& e) {
        addErrorToLog(position(fn, __LINE__) + QLatin1Char(' ') + QString::fromUtf8(e.what()), true);
    } catch (...) {
        addErrorToLog(position(fn, __LINE__), true);
    }
    return false;
}

bool sqlServer::pairLogWrites()
{
    if (!writeDB.isOpen())
        return false;
    RunningCalls::remove(logDB);
    logDB = QSqlDatabase::cloneDatabase(writeDB, writeDB.connectionName() + QStringLiteral("_log"));
    // Its transactions as those of the writes (where the copy states are saved when it is not there).
    logDB.driver()->setProperty("Transaction", writeDB.driver()->property("Transaction"));
    RunningCalls::add(logDB);
    applyOpenOptions(logDB);
    applyStallTimeout(logDB, stallSeconds);
    logPaired = logDB.open();
    return logPaired;
}

void sqlServer::setStallTimeout(int seconds)
{
    sqlRSBase::setStallTimeout(seconds);
    applyStallTimeout(logDB, seconds);
}

bool sqlServer::lost() const
{
    return sqlRSBase::lost() || (logPaired && !logDB.isOpen());
}

bool sqlServer::reopen()
{
    SQLSERVER_FN;
    const QVector<QPair<int, int>> closes = waitingCloses + std::exchange(pendingCloses, QVector<QPair<int, int>>());
    forgetWaiting();
    dropPrepared();
    // Closed first: it may share the attachment of the others, which the first to open again must not join.
    logDB.close();
    if (!sqlRSBase::reopen())
        return false;
    // Where it does not open, the run-log writes go as before it was paired.
    if (logPaired && !logDB.open()) {
        logPaired = false;
        addErrorToLog(logDB.lastError(), QSqlError(), position(fn, __LINE__));
    }
    for (const auto& close : closes)
        updLogs(close.first, close.second);
    return true;
}

void sqlServer::forgetWaiting()
{
    waitingEmpty = false;
    waitingLogs.reset();
    waitingCloses.clear();
}

QSqlDatabase& sqlServer::logConnection()
{
    return logDB.isOpen() ? logDB : writeDB;
}

sqlTransaction& sqlServer::logTransaction(QScopedPointer<sqlTransaction>& own)
{
    if (!logDB.isOpen()) {
        own.reset(new sqlTransaction(writeDB));
        return *own;
    }
    if (!waitingLogs)
        waitingLogs.reset(new sqlTransaction(logDB));
    return *waitingLogs;
}

void sqlServer::commitLogs()
{
    SQLSERVER_FN;
    if (!pendingCloses.isEmpty()) {
        if (!logDB.isOpen()) {
            for (const auto& close : std::exchange(pendingCloses, QVector<QPair<int, int>>()))
                updLogs(close.first, close.second);
        } else {
            QScopedPointer<sqlTransaction> own;
            int id = 0;
            if (began(logTransaction(own), position(fn, __LINE__)))
                sendCloses(logDB, -1, &id);
            else
                waitingLogs.reset();
        }
    }
    if (!waitingLogs)
        return;
    // It did not begin again (reported): the closes wait in pendingCloses.
    if (!waitingLogs->isOpen()) {
        if (logDB.isOpen())
            forgetWaiting();
        else
            waitingLogs.reset();
        return;
    }
    if (!waitingLogs->commit()) {
        lastQuery = waitingQuery;
        addErrorToLog(waitingLogs->error(), QSqlError(), position(fn, __LINE__));
        // Written again once the link is back (reopen).
        if (!logDB.isOpen()) {
            waitingLogs.reset();
            return;
        }
    }
    forgetWaiting();
}

QSqlDatabase* sqlServer::ownCommitConnection()
{
    return logDB.isOpen() && waitingLogs && waitingLogs->isOpen() ? &logDB : nullptr;
}

void sqlServer::finishClient()
{
    commitLogs();
    dropPrepared();
}

int sqlServer::delOldData()
{
    SQLSERVER_FN;
    try {
        log.add(QStringLiteral("   sqlServer::delOldData: START"));
        // Both cut-offs come from one reading of the database server's clock, never the local one.
        QDateTime logCutOff;
        QDateTime errorCutOff;
        {
            sqlTransaction transaction(readDB);
            QSqlQuery cutOffs(readDB);
            cutOffs.setForwardOnly(true);
            if (!cutOffs.prepare(QStringLiteral("select (cast('now' as timestamp) - cast(0.5 as double precision)), "
                                                "(cast('now' as timestamp) - cast(14.0 as double precision)) "
                                                "from rdb$database"))
                || !cutOffs.exec()) {
                addErrorToLog(readDB, cutOffs, position(fn, __LINE__));
                return -1;
            }
            while (cutOffs.next()) {
                logCutOff = cutOffs.value(0).toDateTime();
                errorCutOff = cutOffs.value(1).toDateTime();
            }
            if (fetchFailed(cutOffs)) {
                addErrorToLog(readDB, cutOffs, position(fn, __LINE__));
                return -1;
            }
            transaction.commit();
        }

        // A cut-off that was not read binds NULL, and the comparison with NULL deletes nothing.
        const auto bound = [](QDateTime const& cutOff) {
            return cutOff.isValid() ? QVariant(cutOff) : QVariant(QVariant::DateTime);
        };
        log.add(QStringLiteral("   CLEAN OLD LOGS"));
        execWrite(QStringLiteral("delete from %1 l where l.start_ts < ?")
                      .arg(byFamily(QStringLiteral("t_rep_logs"), QStringLiteral("t_slv_logs"))),
                  {bound(logCutOff)}, position(fn, __LINE__));
        log.add(QStringLiteral("   OK"));
        log.add(QStringLiteral("   CLEAN OLD ERRORS"));
        execWrite(QStringLiteral("delete from %1 l where l.status = 0 and l.ts < ?")
                      .arg(byFamily(QStringLiteral("t_rep_errors"), QStringLiteral("t_slv_errors"))),
                  {bound(errorCutOff)}, position(fn, __LINE__));
        log.add(QStringLiteral("   sqlServer::delOldData: OK"));
    } catch (...) {
        addErrorToLog(position(fn, __LINE__), true);
    }
    return 0;
}

void sqlServer::getLastStep(int& kasaId, int& scenarioId, int& stepId)
{
    SQLSERVER_FN;
    try {
        log.add(QStringLiteral("   Begin: sqlServer::getLastStep()"));
        sqlTransaction transaction(readDB);
        QSqlQuery query(readDB);
        query.setForwardOnly(true);
        if (!query.prepare(QStringLiteral("select * from %1")
                               .arg(byFamily(QStringLiteral("rep_get_last_step"), QStringLiteral("slv_get_last_step"))))
            || !query.exec()) {
            addErrorToLog(readDB, query, position(fn, __LINE__));
            return;
        }
        if (query.next()) {
            kasaId = query.value(0).toInt();
            scenarioId = query.value(1).toInt();
            stepId = query.value(2).toInt();
            log.add(QStringLiteral("       LastKasaId:     %1").arg(kasaId));
            log.add(QStringLiteral("       LastScenarioId: %1").arg(scenarioId));
            log.add(QStringLiteral("       LastStepId:     %1").arg(stepId));
        } else if (fetchFailed(query)) {
            // Not an empty answer: the run would start over from the first client base.
            addErrorToLog(readDB, query, position(fn, __LINE__));
            return;
        }
        transaction.commit();
        log.add(QStringLiteral("   End: sqlServer::getLastStep()"));
    } catch (...) {
        addErrorToLog(position(fn, __LINE__), true);
    }
}

int sqlServer::kasaSetActive(int const& kasaId, int const& isActive)
{
    return kasaSetActive(kasaId, isActive, QVariant());
}

int sqlServer::kasaSetActive(int const& kasaId, int const& isActive, QVariant const& stored)
{
    SQLSERVER_FN;
    try {
        log.add(QStringLiteral("   sqlServer::kasaSetActive: START"));
        log.add(QStringLiteral("   kassa_id:%1; is_active:%2").arg(kasaId).arg(isActive));
        // Only a real change touches the row; the update would not touch one that holds the value or NULL.
        const bool unchanged = stored.isValid() && (stored.isNull() || stored.toInt() == isActive);
        const bool written = unchanged || execWrite(
            QStringLiteral("update %1 k set k.is_active = ? where k.id = ? and k.is_active != ?").arg(clientTable()),
            {isActive, kasaId, isActive}, position(fn, __LINE__));
        // A failure was reported above; it never reads as OK.
        log.add(written ? QStringLiteral("   sqlServer::kasaSetActive: OK")
                        : QStringLiteral("   sqlServer::kasaSetActive: FAILED"));
    } catch (...) {
        addErrorToLog(position(fn, __LINE__), true);
    }
    return 0;
}

int sqlServer::kasaUpdTs(int const& kasaId)
{
    SQLSERVER_FN;
    try {
        log.add(QStringLiteral("   sqlServer::kasaUpdTs: START"));
        const bool written =
            execWrite(QStringLiteral("update %1 k set k.ts = cast('now' as timestamp) where k.id = ?").arg(clientTable()),
                      {kasaId}, position(fn, __LINE__));
        log.add(written ? QStringLiteral("   sqlServer::kasaUpdTs: OK") : QStringLiteral("   sqlServer::kasaUpdTs: FAILED"));
    } catch (...) {
        addErrorToLog(position(fn, __LINE__), true);
    }
    return 0;
}

int sqlServer::kasaInsUpdByMac(QStringList const& macs)
{
    SQLSERVER_FN;
    try {
        // An empty list is an empty text, never NULL: it looks for (and writes) an empty mac.
        const QString macList = macs.isEmpty() ? QString::fromLatin1("") : macs.join(QLatin1Char(' '));
        log.add(QStringLiteral("   sqlServer::kasaInsUpdByMac: START"));
        log.add(QStringLiteral("   mac_list:%1").arg(macList));
        const QString table = clientTable();
        // The MAC texts come from remote callers: they travel as one bound pattern, each a literal.
        QStringList patterns;
        for (const QString& mac : macs)
            patterns << QLatin1Char('%') + similarLiteral(mac) + QLatin1Char('%');

        int id = 0;
        QString stored;
        {
            sqlTransaction transaction(readDB);
            QSqlQuery select(readDB);
            select.setForwardOnly(true);
            const bool prepared =
                select.prepare(QStringLiteral("select id, mac from %1 where mac similar to ? escape '\\' "
                                              "order by is_turned_off desc")
                                   .arg(table));
            select.bindValue(0, patterns.isEmpty() ? macList : patterns.join(QLatin1Char('|')));
            if (!prepared || !select.exec()) {
                addErrorToLog(readDB, select, position(fn, __LINE__));
                return 0;
            }
            // The last row wins: a client that is not turned off comes after the turned-off ones.
            while (select.next()) {
                id = select.value(0).toInt();
                stored = select.value(1).toString();
            }
            // Rows cut short may name the wrong client, or none.
            if (fetchFailed(select)) {
                addErrorToLog(readDB, select, position(fn, __LINE__));
                return 0;
            }
            transaction.commit();
        }

        if (id != 0 && stored != macList)
            execWrite(QStringLiteral("update %1 set mac = ? where id = ?").arg(table), {macList, id},
                      position(fn, __LINE__));
        log.add(QStringLiteral("   sqlServer::kasaInsUpdByMac: OK"));
        return id;
    } catch (...) {
        addErrorToLog(position(fn, __LINE__), true);
    }
    return 0;
}

int sqlServer::insDocuments(QJsonObject const& json, QJsonObject& answer, int& count)
{
    SQLSERVER_FN;
    lastWriteCut = false;
    importStop = QSqlError();
    importStoppedAt = 0;
    try {
        if (!json.value(RecordJson::fieldsCount()).isDouble()
            || !json.value(RecordJson::docrecFieldsCount()).isDouble()
            || !json.value(RecordJson::fieldsNames()).isArray()
            || !json.value(RecordJson::docrecFieldsNames()).isArray() || !json.value(RecordJson::records()).isArray()
            // Counts come from the caller: one that is not the number of names given allocates nothing.
            || json.value(RecordJson::fieldsCount()).toDouble() != json.value(RecordJson::fieldsNames()).toArray().size()
            || json.value(RecordJson::docrecFieldsCount()).toDouble()
                   != json.value(RecordJson::docrecFieldsNames()).toArray().size()) {
            addErrorToLog(position(fn, __LINE__) + QStringLiteral("\nBAD FILE FORMAT"), true);
            answer.insert(RecordJson::records(), QJsonArray());
            return 0;
        }
        const int n = json.value(RecordJson::fieldsCount()).toInt();
        const int m = json.value(RecordJson::docrecFieldsCount()).toInt();
        const QStringList documentNames = firstNames(json.value(RecordJson::fieldsNames()).toArray(), n);
        const QStringList lineNames = firstNames(json.value(RecordJson::docrecFieldsNames()).toArray(), m);
        const QJsonArray documents = json.value(RecordJson::records()).toArray();
        const QString misplaced = misplacedValue(documents, documentNames, lineNames);
        if (!misplaced.isEmpty()) {
            addErrorToLog(position(fn, __LINE__) + QStringLiteral("\nBAD FILE FORMAT\n") + misplaced, true);
            answer.insert(RecordJson::records(), QJsonArray());
            return 0;
        }
        const TillImport import(QStringLiteral("%1:%2#%3").arg(dataBase.hostName, dataBase.databaseName).arg(kasa_id));
        if (!import.held()) {
            const QString busy = QStringLiteral("The documents of till %1 are being imported by another caller: "
                                                "none imported, they are sent again")
                                     .arg(kasa_id);
            addErrorToLog(position(fn, __LINE__) + QLatin1Char('\n') + busy, true);
            answer.insert(RecordJson::records(), QJsonArray());
            answer.insert(QStringLiteral("lastError"), busy);
            return 0;
        }
        const QString documentSql = QStringLiteral("select odocument_id from kas_sync_imp_document_v3(")
            + genInterrogationParam(n + 1) + QLatin1Char(')');
        const QString lineSql = QStringLiteral("select odocrec_id from kas_sync_imp_doc_rec_v4(")
            + genInterrogationParam(m + 1) + QLatin1Char(')');
        const QString closeSql = QStringLiteral("execute procedure kas_sync_close_document_v1(?)");

        sqlTransaction transaction(writeDB);
        QSqlQuery documentQuery(writeDB);
        QSqlQuery lineQuery(writeDB);
        QSqlQuery closeQuery(writeDB);
        documentQuery.setForwardOnly(true);
        lineQuery.setForwardOnly(true);
        // Preparing anew also clears the bindings of the previous document. The statement that did not prepare,
        // or none: only its report holds the server's reason.
        const auto prepareAll = [&]() -> QSqlQuery* {
            if (!documentQuery.prepare(documentSql))
                return &documentQuery;
            if (!lineQuery.prepare(lineSql))
                return &lineQuery;
            return closeQuery.prepare(closeSql) ? nullptr : &closeQuery;
        };
        if (QSqlQuery* const unprepared = prepareAll()) {
            addErrorToLog(writeDB, *unprepared, position(fn, __LINE__));
            transaction.rollback();
            answer.insert(RecordJson::records(), QJsonArray());
            return 0;
        }
        // Each document is imported whole or not at all; a failed one does not stop the next, unless the
        // documents after it would meet the same (another transaction's lock, a cancel, a lost connection).
        const auto discard = [&]() {
            transaction.rollback();
            transaction.begin();
        };
        qint64 clientDocumentId = 0;
        // Reports what failed; true when the import ends there, with the reason in importStop.
        const auto failedWith = [&](QSqlError const& error, int line) {
            // A connection whose attachment was deleted may first answer with something else: the rollback
            // tells.
            discard();
            if (!writeCannotGoOn(error)) {
                addErrorToLog(writeDB.lastError(), error, position(fn, line));
                return false;
            }
            const int waited = lockWaitSeconds(error);
            const QString why =
                waited >= 0 ? QStringLiteral("Waited %1 s for another transaction's lock at doc_id:%2: it and the "
                                             "documents after it were not imported")
                                  .arg(waited)
                                  .arg(clientDocumentId)
                            : QStringLiteral("The import ended at doc_id:%1: it and the documents after it were not "
                                             "imported")
                                  .arg(clientDocumentId);
            addErrorToLog(writeDB.lastError(), error, position(fn, line) + QLatin1Char('\n') + why);
            lastWriteCut = true;
            importStop = error;
            importStoppedAt = clientDocumentId;
            return true;
        };
        const auto failed = [&](QSqlQuery const& query, int line) {
            lastQuery = query.lastQuery();
            return failedWith(query.lastError(), line);
        };
        QJsonArray imported;
        // The statement that did not prepare again after the document before, if any.
        QSqlQuery* unprepared = nullptr;
        for (const QJsonValue& item : documents) {
            const QJsonObject document = item.toObject();
            // A document or line without its id on the till could be neither marked there nor known again here.
            clientDocumentId = 0;
            const QString unknown =
                unidentified(document, documentNames.value(0), lineNames.value(0), &clientDocumentId);
            if (!unknown.isEmpty()) {
                addErrorToLog(position(fn, __LINE__) + QLatin1Char('\n') + unknown, true);
                continue;
            }
            // Without a transaction a document's writes would commit one by one, a failed one half written.
            if (!transaction.isOpen()) {
                QSqlError error = transaction.error();
                // A transaction that cannot begin ends the import whatever the reason.
                if (!writeCannotGoOn(error))
                    error = QSqlError(error.driverText(), error.databaseText(), QSqlError::TransactionError,
                                      error.nativeErrorCode());
                failedWith(error, __LINE__);
                break;
            }
            if (unprepared != nullptr && failed(*unprepared, __LINE__))
                break;
            bindRecord(documentQuery, document, documentNames);
            documentQuery.bindValue(n, kasa_id);
            if (!documentQuery.exec() || !documentQuery.next()) {
                if (failed(documentQuery, __LINE__))
                    break;
                unprepared = prepareAll();
                continue;
            }
            const qint64 serverDocumentId = documentQuery.value(0).toLongLong();
            QJsonObject documentAnswer{{QStringLiteral("serverDocumentId"), RecordJson::idValue(serverDocumentId)},
                                       {QStringLiteral("clientDocumentId"), RecordJson::idValue(clientDocumentId)}};
            bool failedHere = false;
            bool ends = false;
            const QJsonValue docrecs = document.value(keyDocrecs);
            if (!docrecs.isArray()) {
                log.add(QStringLiteral("ERROR! Section 'Docrecs' not found"));
                addErrorToLog(writeDB, lineQuery, position(fn, __LINE__));
                discard();
                failedHere = true;
            }
            log.add(QStringLiteral("       serverDocumentId :%1").arg(serverDocumentId));
            QJsonArray lineAnswers;
            for (const QJsonValue& lineItem : docrecs.toArray()) {
                if (failedHere)
                    break;
                const QJsonObject line = lineItem.toObject();
                lineQuery.bindValue(0, serverDocumentId);
                bindRecord(lineQuery, line, lineNames, 1);
                if (!lineQuery.exec() || !lineQuery.next()) {
                    ends = failed(lineQuery, __LINE__);
                    failedHere = true;
                    break;
                }
                const qint64 serverDocrecId = lineQuery.value(0).toLongLong();
                qint64 clientDocrecId = 0;
                idOf(line, lineNames.value(0), &clientDocrecId);
                lineAnswers.append(
                    QJsonObject{{QStringLiteral("serverDocrecId"), RecordJson::idValue(serverDocrecId)},
                                {QStringLiteral("clientDocrecId"), RecordJson::idValue(clientDocrecId)}});
            }
            documentAnswer.insert(keyDocrecs, lineAnswers);
            if (!failedHere) {
                closeQuery.bindValue(0, serverDocumentId);
                if (!closeQuery.exec()) {
                    ends = failed(closeQuery, __LINE__);
                } else if (!transaction.commit()) {
                    // Not stored: answering it would mark it sent on the client for good.
                    lastQuery = closeQuery.lastQuery();
                    ends = failedWith(transaction.error(), __LINE__);
                } else {
                    ++count;
                    transaction.begin();
                    log.add(QStringLiteral("        Commit: %1").arg(count));
                    imported.append(documentAnswer);
                }
            }
            if (ends)
                break;
            unprepared = prepareAll();
        }
        transaction.commit();
        answer.insert(RecordJson::records(), imported);
        return 1;
    } catch (...) {
        addErrorToLog(position(fn, __LINE__), true);
    }
    return 0;
}
