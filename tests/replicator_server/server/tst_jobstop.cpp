// The program stopped by SIGTERM in the middle of a timed job that would run for 60 s, with a
// second job due after it, as the start script's restart does: the job's statement is cancelled
// and rolled back, its run booked as failed, the second job never starts, and the program ends
// with exit code 0 well within the 10 s the script gives it before SIGKILL.
#include "servertest.h"

#include "fbconnection.h"
#include "fbtestdb.h"

#include <QtTest>

using namespace ServerTest;

namespace {
// The job timer first fires four minutes after the start-up.
const int firstPassMs = 300000;
// What the start script waits between SIGTERM and SIGKILL.
const int scriptGraceMs = 10000;
}

class TestJobStop : public QObject
{
    Q_OBJECT
private slots:
    void stopDuringALongJob()
    {
        FB_TEST_DB(db, FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("jobstop"));
        QString out;
        QVERIFY2(db.runSql(QStringLiteral(
                               "CREATE TABLE t_job_marks (id INTEGER);\n"
                               "COMMIT;\n"
                               "INSERT INTO t_rs_jobs VALUES (1, 'execute block as declare t timestamp; begin "
                               "insert into t_job_marks values (1); t = dateadd(60 second to cast(''now'' as timestamp)); "
                               "while (cast(''now'' as timestamp) < t) do begin end end', '00:00:00', NULL, 0);\n"
                               "INSERT INTO t_rs_jobs VALUES (2, 'insert into t_job_marks values (2)', '00:00:00', NULL, 0);\n"
                               "COMMIT;\n"),
                           &out),
                 qPrintable(out));
        Program program(QStringLiteral("js"));
        QVERIFY(program.copied);
        sDataBase base = db.description(freePort(), 0);
        base.syncType = QStringLiteral("tcp");
        // A wrong administrator password keeps the built-in users as they are.
        program.write("[ServerSettings]\nCleanKasaSyncActive=0\n" + basesText({base})
                          + "[Credentials]\nSysdbaPassword=not-the-password\n",
                      QByteArray());
        program.start(program.first);
        QVERIFY(program.first.waitForStarted());

        // The server says when job 1's statement runs.
        FbConnection monitor(db);
        const QString running = QStringLiteral("select count(*) from mon$statements where mon$state = 1 and "
                                               "mon$attachment_id <> current_connection and "
                                               "mon$sql_text containing 't_job_marks values (1)'");
        QVERIFY2(QTest::qWaitFor([&] { return monitor.value(running) == QLatin1String("1"); }, firstPassMs),
                 qPrintable(program.mainLog()));
        program.first.terminate();
        QVERIFY2(program.first.waitForFinished(scriptGraceMs), qPrintable(program.mainLog()));
        QCOMPARE(program.first.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.first.exitCode(), 0);

        const QString log = program.mainLog();
        QVERIFY2(log.contains(QStringLiteral("Stop requested by signal 15")), qPrintable(log));
        QVERIFY2(log.contains(QStringLiteral("Job 2 not started: the program stops")), qPrintable(log));
        QVERIFY2(!log.contains(QStringLiteral("Start job 2")), qPrintable(log));
        QVERIFY2(log.contains(QStringLiteral("!!! Server::~Server()")), qPrintable(log));
        QCOMPARE(monitor.rows(QStringLiteral("select count(*) from t_job_marks")), QStringList{QStringLiteral("0")});
        const QStringList booked = monitor.rows(QStringLiteral("select job_id, is_success, error_text from t_rs_jobs_log"));
        QCOMPARE(booked.size(), 1);
        QVERIFY2(booked.first().startsWith(QLatin1String("1|0|")), qPrintable(booked.first()));
        QVERIFY2(booked.first().contains(QLatin1String("cancelled by the program's stop")), qPrintable(booked.first()));
    }
};

QTEST_GUILESS_MAIN(TestJobStop)
#include "tst_jobstop.moc"
