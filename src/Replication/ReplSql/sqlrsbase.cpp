#include "Replication/ReplSql/sqlrsbase.h"

#include "Ambrisk/db.h"
#include "Ambrisk/exceptiontext.h"
#include "Replication/ReplSql/runningcalls.h"
#include "Replication/ReplSql/sqltransaction.h"

#include <QSqlQuery>
#include <QTextCodec>

#include <utility>

#define SQLRSBASE_FN AMB_FN("Replication/ReplSql/sqlRSBase.cpp")

sqlRSBase::sqlRSBase() : sqlBase(nullptr) {}

sqlRSBase::~sqlRSBase()
{
    releaseConnection(errorDB);
}

QString sqlRSBase::byFamily(QString const& repName, QString const& slvName) const
{
    return dataBase.type == 0 ? repName : slvName;
}

bool sqlRSBase::Init(sDataBase const& db, Log& log, int countToCommit, QString const& name)
{
    SQLRSBASE_FN;
    if (!sqlBase::Init(db, log, countToCommit, name))
        return false;
    RunningCalls::remove(errorDB);
    DB::initSQLDatabase(db, errorDB, false, name + QStringLiteral("_error"));
    RunningCalls::add(errorDB);
    applyOpenOptions(errorDB);
    errorDBOpened = false;
    // A client object books nothing: its error connection opens only when it is used.
    if (isClient || errorConnection())
        return true;
    addErrorToLog(errorDB.lastError(), QSqlError(), position(fn, __LINE__));
    return false;
}

bool sqlRSBase::errorConnection()
{
    if (!errorDBOpened && errorDB.isValid())
        errorDBOpened = errorDB.open();
    return errorDB.isOpen();
}

int sqlRSBase::skipErrorCount()
{
    return scenario_id <= 1 ? 1 : skipErrorLimit;
}

void sqlRSBase::setStallTimeout(int seconds)
{
    sqlBase::setStallTimeout(seconds);
    applyStallTimeout(errorDB, seconds);
}

bool sqlRSBase::lost() const
{
    return sqlBase::lost() || !errorDB.isOpen();
}

bool sqlRSBase::reopen()
{
    SQLRSBASE_FN;
    // Closed first: the object's connections may share one attachment, which the first to open again must not join.
    errorDB.close();
    if (!sqlBase::reopen())
        return false;
    errorDBOpened = errorDB.open();
    if (!errorDBOpened) {
        addErrorToLog(errorDB.lastError(), QSqlError(), position(fn, __LINE__));
        return false;
    }
    const QList<Unbooked> waiting = std::exchange(unbooked, QList<Unbooked>());
    for (Unbooked const& error : waiting)
        insOrUpdError(error.remoteBase, error.remoteUser, error.updateQuery, error.runPlace, error.message);
    return true;
}

bool sqlRSBase::updErrors(int const& stepId)
{
    SQLRSBASE_FN;
    try {
        errorConnection();
        sqlTransaction transaction(errorDB);
        if (!began(transaction, position(fn, __LINE__)))
            return false;
        QSqlQuery query(errorDB);
        const QString sql = QStringLiteral("update %1 re set re.status = 0 where re.%2 = ? and re.scenario_id = ? "
                                           "and re.step_id = ? and re.status != 0")
                                .arg(byFamily(QStringLiteral("t_rep_errors"), QStringLiteral("t_slv_errors")),
                                     byFamily(QStringLiteral("rep_kassa_id"), QStringLiteral("slv_db_id")));
        if (query.prepare(sql)) {
            query.bindValue(0, kasa_id);
            query.bindValue(1, scenario_id);
            query.bindValue(2, stepId);
            if (query.exec() && transaction.commit())
                return true;
        }
        transaction.rollback();
        addErrorToLog(errorDB, query, position(fn, __LINE__));
        return true;
    } catch (std::exception const& e) {
        addErrorToLog(position(fn, __LINE__) + QLatin1Char(' ') + QString::fromUtf8(e.what()), true);
    } catch (...) {
        addErrorToLog(position(fn, __LINE__), true);
    }
    return false;
}

namespace {
QString stepKey(int kasaId, int scenarioId, int stepId)
{
    return QStringLiteral("%1;%2;%3").arg(kasaId).arg(scenarioId).arg(stepId);
}
}

bool sqlRSBase::readOpenErrors()
{
    openErrorsRead = false;
    bookedSinceRead = false;
    openErrors.clear();
    sqlTransaction transaction(readDB, !readsInOneTransaction());
    QSqlQuery query(readDB);
    query.setForwardOnly(true);
    if (!query.prepare(QStringLiteral("select distinct re.%2, re.scenario_id, re.step_id from %1 re where re.status != 0")
                           .arg(byFamily(QStringLiteral("t_rep_errors"), QStringLiteral("t_slv_errors")),
                                byFamily(QStringLiteral("rep_kassa_id"), QStringLiteral("slv_db_id"))))
        || !query.exec())
        return false;
    while (query.next())
        openErrors.insert(stepKey(query.value(0).toInt(), query.value(1).toInt(), query.value(2).toInt()));
    if (fetchFailed(query)) {
        openErrors.clear();
        return false;
    }
    transaction.commit();
    openErrorsRead = true;
    return true;
}

bool sqlRSBase::closeErrors(int const& stepId)
{
    const QString key = stepKey(kasa_id, scenario_id, stepId);
    if (openErrorsRead && !bookedSinceRead && !openErrors.contains(key))
        return true;
    const bool closed = updErrors(stepId);
    openErrors.remove(key);
    return closed;
}

namespace {
// The books are WIN1251 text: a report quoting binary values (one character per byte) would
// make the whole error row fail, so characters the code page lacks become '?'.
QString storable(QString text)
{
    static QTextCodec* const codec = QTextCodec::codecForName("Windows-1251");
    for (QChar& c : text) {
        if (!codec->canEncode(c))
            c = QLatin1Char('?');
    }
    return text;
}
}

void sqlRSBase::insOrUpdError(QString const& remote_base, QString const& remote_user, QString const& update_query,
                              QString const& run_placeDB, QString const& err_message)
{
    SQLRSBASE_FN;
    log.add(QStringLiteral("       Begin: sqlServer::insOrUpdError"));
    try {
        QSqlQuery query(errorDB);
        bool recorded = false;
        // A client object keeps its errors in the log: the books live in the server base only.
        if (!isClient)
            bookedSinceRead = true;
        if (!isClient && errorConnection()) {
            sqlTransaction transaction(errorDB);
            if (transaction.isOpen()
                && query.prepare(QStringLiteral("execute procedure %1(?,?,?,?,?)")
                                     .arg(byFamily(QStringLiteral("rep_error_ins_or_upd"),
                                                   QStringLiteral("slv_error_ins_or_upd"))))) {
                const QString values[] = {remote_base, remote_user, update_query, run_placeDB, err_message};
                for (int i = 0; i < 5; ++i)
                    query.bindValue(i, storable(values[i]));
                recorded = query.exec() && transaction.commit();
            }
        }
        if (!recorded) {
            // Log only: a failure to record an error is never itself recorded.
            log.add(QStringLiteral("Error! ") + position(fn, __LINE__));
            log.add(QStringLiteral("DB: ") + errorDB.hostName() + QLatin1Char(':') + errorDB.databaseName());
            log.add(QStringLiteral("remote_base: ") + remote_base);
            log.add(QStringLiteral("remote_user: ") + remote_user);
            log.add(QStringLiteral("update_query: ") + update_query);
            log.add(QStringLiteral("run_placeDB: ") + run_placeDB);
            log.add(QStringLiteral("err_message: ") + err_message);
            for (const QSqlError& error : {errorDB.lastError(), query.lastError()}) {
                if (error.type() != QSqlError::NoError)
                    log.add(QStringLiteral("Description: ") + error.text());
            }
            if (!isClient && !errorDB.isOpen()) {
                log.add(QStringLiteral("       It is booked once the connection is open again"));
                unbooked.append({remote_base, remote_user, update_query, run_placeDB, err_message});
            }
        }
    } catch (...) {
        addErrorToLog(position(fn, __LINE__), true);
        return;
    }
    log.add(QStringLiteral("       End: sqlServer::insOrUpdError"));
}

void sqlRSBase::insOrUpdError(sqlBase& failed, QString const& place, s_res& res)
{
    ++res.errorCount;
    res.connectionLost = failed.writeDB.isOpen() ? 0 : 1;
    insOrUpdError(failed.readDB.hostName() + QLatin1Char(':') + failed.readDB.databaseName(), failed.readDB.userName(),
                  failed.lastQuery, place, failed.lastError);
}

void sqlRSBase::insOrUpdError(sqlBase& failed, QString const& query, QString const& place, QString const& message,
                              s_res& res)
{
    ++res.errorCount;
    insOrUpdError(failed.readDB.hostName() + QLatin1Char(':') + failed.readDB.databaseName(), failed.readDB.userName(),
                  query, place, message);
}

void sqlRSBase::insOrUpdErrorSlot(QSqlDatabase const& db, QString const& lastError, QString const& lastQuery)
{
    ++signalErrorCount;
    const QString place = QStringLiteral("st_id=%1;kas_id=%2;sc_id=%3;").arg(step_id).arg(kasa_id).arg(scenario_id);
    insOrUpdError(db.hostName() + QLatin1Char(':') + db.databaseName(), db.userName(), lastQuery, place, lastError);
}
