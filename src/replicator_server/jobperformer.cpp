#include "replicator_server/jobperformer.h"

#include "Replication/ReplSql/sqltransaction.h"

#include <QMutex>
#include <QMutexLocker>
#include <QSqlDriver>
#include <QSqlQuery>
#include <QSqlRecord>

#include <atomic>

namespace {
// The window's end; NULL is the end of the day.
const QString finish = QStringLiteral("coalesce(j.finish_time, cast('23:59:59' as time))");

std::atomic<bool> stopped{false};
// The driver of the connection a job's statement runs on, while it runs; guarded by the mutex, so
// the stop never reaches a driver that is gone.
QMutex runningMutex;
QSqlDriver* running = nullptr;

// The driver is the QFIREBIRD plug-in's: the program reaches it by name only.
void markStopping(QSqlDriver* driver, bool stopping)
{
    QMetaObject::invokeMethod(driver, "setStopping", Qt::DirectConnection, Q_ARG(bool, stopping));
}

// Marks the span in which a stop cancels the job's statement.
class RunningJob
{
public:
    explicit RunningJob(QSqlDriver* driver) : m_driver(driver)
    {
        QMutexLocker locker(&runningMutex);
        running = m_driver;
        // A stop that came after the job was started still reaches its first call.
        if (stopped)
            markStopping(m_driver, true);
    }
    ~RunningJob()
    {
        QMutexLocker locker(&runningMutex);
        running = nullptr;
        markStopping(m_driver, false);
    }
    RunningJob(RunningJob const&) = delete;
    RunningJob& operator=(RunningJob const&) = delete;

private:
    QSqlDriver* m_driver;
};
}

void JobPerformer::stopJobs()
{
    QMutexLocker locker(&runningMutex);
    stopped = true;
    if (running)
        markStopping(running, true);
}

bool JobPerformer::jobsStopped()
{
    return stopped;
}

void JobPerformer::resumeJobs()
{
    stopped = false;
}

JobPerformer::JobPerformer(QObject* parent) : QObject(parent) {}

bool JobPerformer::init(sDataBase const& db, Log const& log)
{
    dataBase = db;
    this->log.copy(log);
    return sql.Init(dataBase, this->log, 500, QString());
}

void JobPerformer::setClock(std::function<QDateTime()> const& now)
{
    clock = now;
}

bool JobPerformer::select(QString const& text, QVariantList const& values, QList<QStringList>& rows)
{
    sqlTransaction transaction(sql.readDB);
    QSqlQuery query(sql.readDB);
    query.setForwardOnly(true);
    bool ok = query.prepare(text);
    for (int i = 0; ok && i < values.size(); ++i)
        query.bindValue(i, values.at(i));
    ok = ok && query.exec();
    while (ok && query.next()) {
        QStringList row;
        for (int i = 0; i < query.record().count(); ++i)
            row << (query.isNull(i) ? QString() : query.value(i).toString());
        rows << row;
    }
    if (!ok || query.lastError().isValid()) {
        sql.addErrorToLog(sql.readDB, query, QStringLiteral("'JobPerformer::select'"));
        return false;
    }
    transaction.commit();
    return true;
}

void JobPerformer::doJobs(bool masterOnly)
{
    // A window that wraps past midnight began yesterday when now lies before its start; a job
    // done since that start is done for the window. Otherwise, done today is done.
    const QString due =
        QStringLiteral(
            "select j.id, j.query from t_rs_jobs j "
            "cross join (select coalesce(cast(? as timestamp), current_timestamp(0)) as t from rdb$database) c "
            "where coalesce(j.is_master_only, 0) = ? and ("
            "(j.start_time <= %1 and cast(c.t as time) between j.start_time and %1 "
            "and not exists(select * from t_rs_jobs_log l where cast(l.ts as date) = cast(c.t as date) and "
            "l.job_id = j.id and l.is_success = 1)) "
            "or (j.start_time > %1 and (cast(c.t as time) >= j.start_time or cast(c.t as time) <= %1) "
            "and not exists(select * from t_rs_jobs_log l where l.ts >= (cast(c.t as date) - "
            "iif(cast(c.t as time) >= j.start_time, 0, 1)) + j.start_time and l.job_id = j.id and "
            "l.is_success = 1)))")
            .arg(finish);
    QList<QStringList> jobs;
    const QVariant now = clock ? QVariant(clock()) : QVariant(QVariant::DateTime);
    if (!select(due, {now, masterOnly ? 1 : 0}, jobs)) {
        log.add(sql.lastError);
        return;
    }
    log.add(QStringLiteral("Exists %1 jobs").arg(jobs.size()));
    for (QStringList const& job : jobs) {
        const int id = job.at(0).toInt();
        const QString statement = job.at(1);
        if (stopped) {
            log.add(QStringLiteral("Job %1 not started: the program stops").arg(id));
            continue;
        }
        log.add(QStringLiteral("Start job %1").arg(id));
        int success = 1;
        QString errorText;
        bool done = false;
        {
            const RunningJob runningJob(sql.writeDB.driver());
            done = sql.execUpdQuery(statement);
        }
        if (!done) {
            log.add(sql.lastError);
            success = 0;
            errorText = sql.lastError;
        }
        // Bound: an error text holds quotes of its own.
        if (!sql.execBatchUpdQuery(
                QStringLiteral("insert into t_rs_jobs_log(job_id, is_success, error_text) values(?, ?, ?)"),
                {{id}, {success}, {errorText}}, 0, -1))
            log.add(sql.lastError);
        log.add(QStringLiteral("Finish job %1").arg(id));
    }
}

QList<JobPerformer::Window> JobPerformer::shortWindows(bool masterOnly, int seconds)
{
    // Time minus time is seconds; a wrapping window is the day less the gap between its ends.
    const QString text =
        QStringLiteral("select j.id, j.start_time, %1 from t_rs_jobs j where coalesce(j.is_master_only, 0) = ? and "
                       "iif(j.start_time <= %1, %1 - j.start_time, 86400 - (j.start_time - %1)) < ? order by j.id")
            .arg(finish);
    QList<QStringList> rows;
    QList<Window> windows;
    if (!select(text, {masterOnly ? 1 : 0, seconds}, rows)) {
        log.add(sql.lastError);
        return windows;
    }
    for (QStringList const& row : rows)
        windows.append({row.at(0).toInt(), row.at(1).left(8), row.at(2).left(8)});
    return windows;
}
