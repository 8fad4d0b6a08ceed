// Runs, on one base, the timed SQL jobs of t_rs_jobs that are due now and have not yet
// succeeded today, and records each run in t_rs_jobs_log.
#pragma once

#include "Ambrisk/log.h"
#include "Ambrisk/sdatabase.h"
#include "Replication/ReplSql/sqlbase.h"

#include <QObject>

class JobPerformer : public QObject
{
    Q_OBJECT
public:
    explicit JobPerformer(QObject* parent = nullptr);

    // Opens the base's connections; false when they cannot be opened.
    bool init(sDataBase const& db, Log const& log);
    // `masterOnly` false on a rep base, true on an slv base: the jobs whose is_master_only is
    // 0 (or NULL), respectively 1.
    void doJobs(bool masterOnly);

private:
    sDataBase dataBase;
    Log log;
    sqlBase sql;
};
