#include "replicator_server/jobperformer.h"

#include "Ambrisk/recordjson.h"

#include <QJsonArray>
#include <QJsonObject>

JobPerformer::JobPerformer(QObject* parent) : QObject(parent) {}

bool JobPerformer::init(sDataBase const& db, Log const& log)
{
    dataBase = db;
    this->log.copy(log);
    return sql.Init(dataBase, this->log, 500, QString());
}

void JobPerformer::doJobs(bool masterOnly)
{
    QJsonObject json;
    const QString due =
        QStringLiteral("select j.id, j.query from t_rs_jobs j where current_time between j.start_time and "
                       "coalesce(j.finish_time, cast('23:59:59' as time)) and coalesce(j.is_master_only, 0) = %1 "
                       "and not exists(select * from t_rs_jobs_log l where cast(l.ts as date) = current_date and "
                       "l.job_id = j.id and l.is_success = 1)")
            .arg(masterOnly ? 1 : 0);
    // A selection that failed comes back without "Records".
    if (!sql.jsonFromSql(due, json) || !json.value(RecordJson::records()).isArray()) {
        log.add(sql.lastError);
        return;
    }
    const QJsonArray jobs = json.value(RecordJson::records()).toArray();
    log.add(QStringLiteral("Exists %1 jobs").arg(jobs.size()));
    for (QJsonValue const& item : jobs) {
        const QJsonObject job = item.toObject();
        const int id = sqlBase::displayValue(job, QStringLiteral("id"), QStringLiteral("0")).toInt();
        const QString statement = sqlBase::displayValue(job, QStringLiteral("query"), QString());
        log.add(QStringLiteral("Start job %1").arg(id));
        int success = 1;
        QString errorText;
        if (!sql.execUpdQuery(statement)) {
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
