// Runs, on one base, the timed SQL jobs of t_rs_jobs that are due now and have not yet
// succeeded in their window, and records each run in t_rs_jobs_log. The program's stop ends the
// job in progress and lets no other start.
#pragma once

#include "Ambrisk/log.h"
#include "Ambrisk/sdatabase.h"
#include "Replication/ReplSql/sqlbase.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QVariantList>

#include <functional>

class JobPerformer : public QObject
{
    Q_OBJECT
public:
    // A job's id and its window, as "hh:mm:ss" texts.
    struct Window
    {
        int id = 0;
        QString start;
        QString finish;
    };

    explicit JobPerformer(QObject* parent = nullptr);

    // Opens the base's connections; false when they cannot be opened.
    bool init(sDataBase const& db, Log const& log);
    // `masterOnly` false on a rep base, true on an slv base: the jobs whose is_master_only is
    // 0 (or NULL), respectively 1. A window whose start is later than its finish wraps past
    // midnight; a job runs once per day, or once per such window.
    void doJobs(bool masterOnly);
    // The jobs of that kind whose window is shorter than `seconds`, by id; empty also when
    // the jobs cannot be read (which is logged).
    QList<Window> shortWindows(bool masterOnly, int seconds);

    // Time the windows are measured against; unset, the base server's own clock.
    void setClock(std::function<QDateTime()> const& now);

    // From any thread (the signal watcher's): from now on no job starts, and the statement of the
    // job in progress is cancelled and rolled back, its run booked as failed.
    static void stopJobs();
    static bool jobsStopped();
    // Lifts the stop again (tests).
    static void resumeJobs();

private:
    // Rows of a read with bound values, each row its column texts; false when it failed.
    bool select(QString const& sql, QVariantList const& values, QList<QStringList>& rows);

    sDataBase dataBase;
    Log log;
    sqlBase sql;
    std::function<QDateTime()> clock;
};
