// Timed SQL jobs on a real base: which jobs are due, on which kind of base, what a run leaves
// in t_rs_jobs_log, that a job that succeeded in its window is not run again, windows that
// wrap past midnight, windows shorter than the job pass, and the program's stop during a pass.
#include "servertest.h"

#include "fbconnection.h"
#include "fbtestdb.h"
#include "replicator_server/jobperformer.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

using namespace ServerTest;

namespace {
// Each job adds its own power of ten to the counter, so the counter tells which jobs ran.
const char* jobs = R"(
CREATE TABLE t_job_counter (id INTEGER NOT NULL PRIMARY KEY, n BIGINT);
INSERT INTO t_job_counter VALUES (1, 0);
INSERT INTO t_rs_jobs VALUES (1, 'update t_job_counter set n = n + 1', '00:00:00', NULL, NULL);
INSERT INTO t_rs_jobs VALUES (2, 'update t_job_counter set n = n + 10', '00:00:00', NULL, 0);
INSERT INTO t_rs_jobs VALUES (3, 'update t_job_counter set n = n + 100', '00:00:00', '23:59:59', 1);
INSERT INTO t_rs_jobs VALUES (4, 'update t_job_counter set n = n + 1000', '00:00:00', NULL, 2);
INSERT INTO t_rs_jobs VALUES (5, 'insert into no_such_table values (''x'')', '00:00:00', NULL, 0);
INSERT INTO t_rs_jobs VALUES (6, NULL, '00:00:00', NULL, 1);
INSERT INTO t_rs_jobs VALUES (7, 'update t_job_counter set n = n + 10000', '22:00:00', '02:00:00', 0);
INSERT INTO t_rs_jobs VALUES (8, 'update t_job_counter set n = n + 100000', '23:59:59', NULL, 0);
INSERT INTO t_rs_jobs VALUES (9, '', '00:00:00', NULL, 1);
INSERT INTO t_rs_jobs VALUES (10, 'update t_job_counter set n = n + 1000000', '00:00:00', NULL, 0);
INSERT INTO t_rs_jobs VALUES (11, 'update t_job_counter set n = n + 10000000', '00:00:00', NULL, 0);
INSERT INTO t_rs_jobs_log (job_id, is_success, error_text) VALUES (10, 1, '');
INSERT INTO t_rs_jobs_log (job_id, is_success, error_text, ts) VALUES (11, 1, '', current_timestamp - 1);
INSERT INTO t_rs_jobs_log (job_id, is_success, error_text) VALUES (11, 0, 'failed earlier today');
COMMIT;
)";

// Collects the ids of the jobs a pass started from its "Start job N" log lines. mid(10) skips the
// ten characters of "Start job ", so "Start job 11" gives 11. The sort makes the comparison
// independent of the order in which the jobs ran.
QList<int> startedJobs(QStringList const& lines)
{
    QList<int> ids;
    for (QString const& line : lines) {
        if (line.startsWith(QLatin1String("Start job ")))
            ids << line.mid(10).toInt();
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

// A fixed day, so the window cases below give the same moments whatever date the test runs on.
const QDate day(2024, 5, 14);

// Builds a moment relative to that day: at(1, "01:00:00") is 2024-05-15 01:00:00, one hour into
// the night that began on the day.
QDateTime at(int dayOffset, QString const& time)
{
    return QDateTime(day.addDays(dayOffset), QTime::fromString(time, QStringLiteral("hh:mm:ss")));
}

// A log row of an earlier run of the job, at that moment.
QString earlierRun(int job, bool success, QDateTime const& ts)
{
    // Writes the flag as 0 or 1 and the moment in the form the base reads. earlierRun(1, true,
    // at(0, "23:00:00")) yields VALUES (1, 1, '', '2024-05-14 23:00:00').
    return QStringLiteral("INSERT INTO t_rs_jobs_log (job_id, is_success, error_text, ts) VALUES (%1, %2, '', '%3');\n")
        .arg(job).arg(int(success)).arg(ts.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")));
}
}

class TestJobPerformer : public QObject
{
    Q_OBJECT
private slots:
    // Jobs with NULL or 0 in the last column run when doJobs gets false, and those with 1 run when
    // it gets true. Job 4, with 2, runs in neither, and jobs 7 and 8 are outside their windows at
    // noon. On the rep base, jobs 1, 2 and 11 add 1 + 10 + 10000000 = 10000011. Job 10 already
    // succeeded today and is skipped. Job 11's success a day ago and its failure today do not
    // count, so it runs. Only the failing job 5 runs again in the second pass.
    void doJobs_data()
    {
        QTest::addColumn<bool>("masterOnly");
        QTest::addColumn<QList<int>>("firstRun");
        QTest::addColumn<QList<int>>("secondRun");
        QTest::addColumn<qint64>("counter");
        QTest::addColumn<QStringList>("logRows");   // job:is_success of the rows the runs added

        QTest::newRow("rep base") << false << QList<int>{1, 2, 5, 11} << QList<int>{5} << qint64(10000011)
                                  << QStringList{"1:1", "2:1", "5:0", "11:1", "5:0"};
        // On the slv base, job 3 adds 100 once. Jobs 6 (NULL statement) and 9 (empty statement)
        // fail and so run in both passes.
        QTest::newRow("slv base") << true << QList<int>{3, 6, 9} << QList<int>{6, 9} << qint64(100)
                                  << QStringList{"3:1", "6:0", "9:0", "6:0", "9:0"};
    }

    void doJobs()
    {
        QFETCH(bool, masterOnly);
        QFETCH(QList<int>, firstRun);
        QFETCH(QList<int>, secondRun);
        QFETCH(qint64, counter);
        QFETCH(QStringList, logRows);

        FB_TEST_DB(db, QStringList{FbTestDb::schemaFile(QStringLiteral("server/90_jobs.sql"))}, QStringLiteral("jobs"));
        QString out;
        QVERIFY2(db.runSql(QString::fromLatin1(jobs), &out), qPrintable(out));

        AppFolder app;
        Log log;
        QDir().mkpath(app.logs());
        log.setLogPath(app.logs());
        // Two passes, each with a new performer on the same base. The second pass shows that what
        // the first booked in t_rs_jobs_log keeps a done job from running again. Lines already
        // logged are cut off with before, so each pass is checked on its own lines.
        for (QList<int> const& expected : {firstRun, secondRun}) {
            const int before = logLines(app.logs()).size();
            {
                // The inner block ends the performer's life before its log lines are read.
                JobPerformer performer;
                QVERIFY(performer.init(db.description(5001, masterOnly ? 1 : 0), log));
                // Midday today, so that no night window is open, whenever the test runs.
                performer.setClock([] { return QDateTime(QDate::currentDate(), QTime(12, 0)); });
                performer.doJobs(masterOnly);
            }
            const QStringList lines = logLines(app.logs()).mid(before);
            // "Exists N jobs" reports how many jobs the pass found due, which is the number
            // expected to start.
            QVERIFY2(lines.contains(QStringLiteral("Exists %1 jobs").arg(expected.size())), qPrintable(lines.join('\n')));
            QCOMPARE(startedJobs(lines), expected);
            // Every started job must also report its end, failed ones included.
            for (int id : expected)
                QVERIFY(lines.contains(QStringLiteral("Finish job %1").arg(id)));
        }

        // A separate connection reads what the passes committed.
        FbConnection observer(db);
        QVERIFY2(observer.open(), qPrintable(observer.db().lastError().text()));
        {
            QSqlQuery query(observer.db());
            QVERIFY(query.exec(QStringLiteral("select n from t_job_counter")) && query.next());
            QCOMPARE(query.value(0).toLongLong(), counter);
            // The query counts on the three seeded rows holding ids up to 3. id > 3 then leaves
            // only what the two passes added, in the order they booked it.
            QVERIFY(query.exec(QStringLiteral("select job_id, is_success, error_text from t_rs_jobs_log where id > 3 "
                                              "order by id")));
            QStringList rows;
            while (query.next()) {
                rows << QStringLiteral("%1:%2").arg(query.value(0).toInt()).arg(query.value(1).toInt());
                const QString error = query.value(2).toString();
                // A failed run keeps the error text whole, quotes and all.
                if (query.value(1).toInt() == 0)
                    QVERIFY2(error.startsWith(QLatin1String("Error! '")), qPrintable(error));
                else
                    QVERIFY2(error.isEmpty(), qPrintable(error));
            }
            QCOMPARE(rows, logRows);
        }
    }

    // Job 1's window runs from 22:00 to 02:00 of the next day and includes both ends: 22:00:00 and
    // 02:00:00 run it, while 21:59:59 and 02:00:01 do not. A success at 23:00 or 00:30 covers a
    // pass later that same night. A success at 01:00 belongs to the window that closed at 02:00,
    // so the 23:00 pass that evening runs the job again. A failed run never counts. Job 2's
    // window, 10:00 to 10:03, is blocked by a success at 10:00:30 that day but not by one the day
    // before.
    void windows_data()
    {
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<QString>("earlier");   // log rows of earlier runs
        QTest::addColumn<QList<int>>("ran");

        const QList<int> night{1};
        const QList<int> morning{2};
        const QList<int> none;
        QTest::newRow("night, evening") << at(0, "23:00:00") << QString() << night;
        QTest::newRow("night, after midnight") << at(1, "01:00:00") << QString() << night;
        QTest::newRow("night, at its start") << at(0, "22:00:00") << QString() << night;
        QTest::newRow("night, at its end") << at(1, "02:00:00") << QString() << night;
        QTest::newRow("night, after its end") << at(1, "02:00:01") << QString() << none;
        QTest::newRow("night, before its start") << at(0, "21:59:59") << QString() << none;
        QTest::newRow("night, done before midnight") << at(1, "01:00:00") << earlierRun(1, true, at(0, "23:00:00")) << none;
        QTest::newRow("night, done after midnight") << at(1, "01:30:00") << earlierRun(1, true, at(1, "00:30:00")) << none;
        QTest::newRow("night, done the night before") << at(0, "23:00:00") << earlierRun(1, true, at(0, "01:00:00"))
                                                      << night;
        QTest::newRow("night, failed before midnight") << at(1, "01:00:00") << earlierRun(1, false, at(0, "23:00:00"))
                                                       << night;
        QTest::newRow("morning") << at(0, "10:01:00") << QString() << morning;
        QTest::newRow("morning, done") << at(0, "10:01:00") << earlierRun(2, true, at(0, "10:00:30")) << none;
        QTest::newRow("morning, done yesterday") << at(0, "10:01:00") << earlierRun(2, true, at(-1, "10:00:30"))
                                                 << morning;
    }

    // The window is measured against the given clock; the base runs the job and books it.
    void windows()
    {
        QFETCH(QDateTime, now);
        QFETCH(QString, earlier);
        QFETCH(QList<int>, ran);

        FB_TEST_DB(db, QStringList{FbTestDb::schemaFile(QStringLiteral("server/90_jobs.sql"))}, QStringLiteral("jobwin"));
        QString out;
        // Both jobs exist in every row. The earlier log rows, if any, are inserted before the
        // COMMIT.
        QVERIFY2(db.runSql(QStringLiteral("CREATE TABLE t_job_counter (id INTEGER NOT NULL PRIMARY KEY, n BIGINT);\n"
                                          "INSERT INTO t_job_counter VALUES (1, 0);\n"
                                          "INSERT INTO t_rs_jobs VALUES (1, 'update t_job_counter set n = n + 1', "
                                          "'22:00:00', '02:00:00', 0);\n"
                                          "INSERT INTO t_rs_jobs VALUES (2, 'update t_job_counter set n = n + 10', "
                                          "'10:00:00', '10:03:00', NULL);\n")
                               + earlier + QStringLiteral("COMMIT;\n"),
                           &out),
                 qPrintable(out));
        AppFolder app;
        Log log;
        QDir().mkpath(app.logs());
        log.setLogPath(app.logs());
        {
            JobPerformer performer;
            QVERIFY(performer.init(db.description(5001), log));
            // The clock returns the row's fixed moment, so the window check ignores the real time.
            performer.setClock([now] { return now; });
            performer.doJobs(false);
        }
        QCOMPARE(startedJobs(logLines(app.logs())), ran);

        FbConnection observer(db);
        QVERIFY2(observer.open(), qPrintable(observer.db().lastError().text()));
        QSqlQuery query(observer.db());
        // The seeded rows carry moments of the fixed day, so counting successes newer than a day
        // before the server's time counts only what this pass booked. At most one job runs in any
        // row, so the counter is 1, 10 or 0.
        QVERIFY(query.exec(QStringLiteral("select n, (select count(*) from t_rs_jobs_log where is_success = 1 and "
                                          "ts > current_timestamp - 1) from t_job_counter")) && query.next());
        QCOMPARE(query.value(0).toLongLong(), qint64(ran.contains(1) ? 1 : ran.contains(2) ? 10 : 0));
        QCOMPARE(query.value(1).toInt(), ran.size());
    }

    // Job 1's statement first inserts mark row 1, which the stopper thread looks for in the
    // server's monitoring tables. With holdRow set, the test keeps an uncommitted update on the
    // counter's row, so job 1's update waits on it.
    void stopDuringAPass_data()
    {
        QTest::addColumn<QString>("first");   // job 1's statement
        QTest::addColumn<bool>("holdRow");    // the test holds the counter's row while the pass runs
        QTest::addColumn<bool>("stopFirst");  // the stop comes before the pass

        // Each would run 60 s: a loop on the server's clock, a wait for the row the test holds.
        const QString mark = QStringLiteral("insert into t_job_marks values (1); ");
        QTest::newRow("a job busy for 60 s")
            << QStringLiteral("execute block as declare t timestamp; begin %1"
                              "t = dateadd(60 second to cast('now' as timestamp)); "
                              "while (cast('now' as timestamp) < t) do begin end end").arg(mark)
            << false << false;
        QTest::newRow("a job waiting for a held row")
            << QStringLiteral("execute block as begin %1update t_job_counter set n = n + 1 where id = 1; end").arg(mark)
            << true << false;
        QTest::newRow("a stop before the pass") << QStringLiteral("insert into t_job_marks values (1)") << false << true;
    }

    // The stop, from another thread, while job 1's statement runs on the server (the server's monitoring says so):
    // the statement is cancelled and rolled back, the run booked as failed with the reason, and job 2, due as well,
    // does not start. A stop before the pass starts nothing.
    void stopDuringAPass()
    {
        QFETCH(QString, first);
        QFETCH(bool, holdRow);
        QFETCH(bool, stopFirst);
        FB_TEST_DB(db, QStringList{FbTestDb::schemaFile(QStringLiteral("server/90_jobs.sql"))}, QStringLiteral("jobstop"));
        QString out;
        // The statement goes into a quoted SQL literal, so its quotes are doubled. This is done on
        // a copy, so first keeps its value. The tables are committed before the rows go in.
        QVERIFY2(db.runSql(QStringLiteral("CREATE TABLE t_job_counter (id INTEGER NOT NULL PRIMARY KEY, n BIGINT);\n"
                                          "CREATE TABLE t_job_marks (id INTEGER);\n"
                                          "COMMIT;\n"
                                          "INSERT INTO t_job_counter VALUES (1, 0);\n"
                                          "INSERT INTO t_rs_jobs VALUES (1, '%1', '00:00:00', NULL, 0);\n"
                                          "INSERT INTO t_rs_jobs VALUES (2, 'insert into t_job_marks values (2)', "
                                          "'00:00:00', NULL, 0);\n"
                                          "COMMIT;\n")
                               .arg(QString(first).replace(QLatin1Char('\''), QStringLiteral("''"))),
                           &out),
                 qPrintable(out));
        // The holder's uncommitted update of row 1 makes job 1's update wait on the lock. It is
        // rolled back after the pass, so the counter ends at 0.
        FbConnection holder(db);
        if (holdRow)
            QVERIFY(holder.hold({QStringLiteral("update t_job_counter set n = n + 1000 where id = 1")}).isEmpty());

        AppFolder app;
        Log log;
        QDir().mkpath(app.logs());
        log.setLogPath(app.logs());
        // passEnded lets the stopper leave its poll if the pass ends before the statement is ever
        // seen; without it, join would wait forever.
        std::atomic<bool> passEnded{false};
        std::thread stopper;
        if (stopFirst) {
            // The stop is set before any performer exists, so the pass must start no job and must
            // log job 1 as not started as well.
            JobPerformer::stopJobs();
        } else {
            // Polls every 20 ms until the count of active statements on other attachments whose
            // text holds the mark is 1. The attachment test keeps the monitor's own query, which
            // contains the same text, from matching itself.
            stopper = std::thread([&db, &passEnded] {
                FbConnection monitor(db);
                const QString running = QStringLiteral(
                    "select count(*) from mon$statements where mon$state = 1 and mon$attachment_id <> current_connection "
                    "and mon$sql_text containing 't_job_marks values (1)'");
                while (!passEnded && monitor.value(running) != QLatin1String("1"))
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                JobPerformer::stopJobs();
            });
        }
        {
            // The pass runs on this thread while the stopper polls on its own.
            JobPerformer performer;
            QVERIFY(performer.init(db.description(5001), log));
            performer.setClock([] { return QDateTime(QDate::currentDate(), QTime(12, 0)); });
            performer.doJobs(false);
        }
        passEnded = true;
        if (stopper.joinable())
            stopper.join();
        // The stop stays set after the pass, as process-wide state reached through static calls.
        // resumeJobs clears it so that the next rows and tests run jobs again.
        QVERIFY(JobPerformer::jobsStopped());
        JobPerformer::resumeJobs();
        holder.rollback();

        const QStringList lines = logLines(app.logs());
        // Job 2 is reported as not started in every case, and job 1 only when the stop came first.
        QCOMPARE(startedJobs(lines), stopFirst ? QList<int>() : QList<int>{1});
        QVERIFY2(lines.contains(QStringLiteral("Job 2 not started: the program stops")), qPrintable(lines.join('\n')));
        QCOMPARE(lines.contains(QStringLiteral("Job 1 not started: the program stops")), stopFirst);
        FbConnection observer(db);
        // No mark rows means job 1's insert was rolled back and job 2 never ran. The counter at 0
        // means both job 1's update and the holder's were undone.
        QCOMPARE(observer.rows(QStringLiteral("select count(*) from t_job_marks")), QStringList{QStringLiteral("0")});
        QCOMPARE(observer.rows(QStringLiteral("select n from t_job_counter")), QStringList{QStringLiteral("0")});
        // rows joins the columns with '|', so a failed run of job 1 reads "1|0|" followed by its
        // error text.
        const QStringList booked = observer.rows(QStringLiteral("select job_id, is_success, error_text from t_rs_jobs_log"));
        // A stop before the pass books nothing.
        if (stopFirst) {
            QCOMPARE(booked, QStringList());
            return;
        }
        QCOMPARE(booked.size(), 1);
        QVERIFY2(booked.first().startsWith(QLatin1String("1|0|")), qPrintable(booked.first()));
        QVERIFY2(booked.first().contains(QLatin1String("cancelled by the program's stop")), qPrintable(booked.first()));
    }

    // With a limit of 600 s and false, jobs 1 (3 min), 3 (599 s), 4 and 5 are listed. A missing
    // end counts as 23:59:59, so job 4 spans 299 s, and job 5's window wraps past midnight for 3
    // min. Job 2's 600 s, job 6's four hours and job 8's whole day are not shorter than the limit.
    // Job 7, with 1, is the single window listed for true.
    void shortWindows()
    {
        FB_TEST_DB(db, QStringList{FbTestDb::schemaFile(QStringLiteral("server/90_jobs.sql"))}, QStringLiteral("jobshort"));
        QString out;
        QVERIFY2(db.runSql(QStringLiteral("INSERT INTO t_rs_jobs VALUES (1, 'x', '10:00:00', '10:03:00', 0);\n"
                                          "INSERT INTO t_rs_jobs VALUES (2, 'x', '10:00:00', '10:10:00', 0);\n"
                                          "INSERT INTO t_rs_jobs VALUES (3, 'x', '10:00:00', '10:09:59', NULL);\n"
                                          "INSERT INTO t_rs_jobs VALUES (4, 'x', '23:55:00', NULL, 0);\n"
                                          "INSERT INTO t_rs_jobs VALUES (5, 'x', '23:58:00', '00:01:00', 0);\n"
                                          "INSERT INTO t_rs_jobs VALUES (6, 'x', '22:00:00', '02:00:00', 0);\n"
                                          "INSERT INTO t_rs_jobs VALUES (7, 'x', '10:00:00', '10:03:00', 1);\n"
                                          "INSERT INTO t_rs_jobs VALUES (8, 'x', '00:00:00', NULL, 0);\n"
                                          "COMMIT;\n"),
                           &out),
                 qPrintable(out));
        AppFolder app;
        Log log;
        log.setLogPath(app.path());
        JobPerformer performer;
        QVERIFY(performer.init(db.description(5001), log));
        QStringList rep;
        // Each window prints as id, start and finish; the finish shows the end that was filled in,
        // such as 23:59:59 for job 4.
        for (JobPerformer::Window const& w : performer.shortWindows(false, 600))
            rep << QStringLiteral("%1 %2-%3").arg(w.id).arg(w.start, w.finish);
        QCOMPARE(rep, (QStringList{QStringLiteral("1 10:00:00-10:03:00"), QStringLiteral("3 10:00:00-10:09:59"),
                                   QStringLiteral("4 23:55:00-23:59:59"), QStringLiteral("5 23:58:00-00:01:00")}));
        QCOMPARE(performer.shortWindows(true, 600).size(), 1);
    }

    // The description is filled by hand, as no test base is created. It points at a file that does
    // not exist on the test server, so init must return false.
    void unreachableBase()
    {
        FB_REQUIRE_SERVER();
        AppFolder app;
        Log log;
        log.setLogPath(app.path());
        sDataBase base;
        base.driverName = QStringLiteral("QFIREBIRD");
        base.hostName = FbTestDb::host();
        base.databaseName = FbTestDb::databaseDir() + QStringLiteral("/no_such_base.fdb");
        base.userName = FbTestDb::user();
        base.userPassword = FbTestDb::password();
        JobPerformer performer;
        QVERIFY(!performer.init(base, log));
    }
};

QTEST_GUILESS_MAIN(TestJobPerformer)
#include "tst_jobperformer.moc"
