// The Server in this process, started from INI files in a temporary application folder, with
// its timer slots called directly: what each run does on real bases and when it runs next.
#include "servertest.h"

#include "Ambrisk/credentials.h"
#include "fbtestdb.h"
#include "replicator_server/horoshop/horoshop.h"
#include "replicator_server/server.h"

#include <QtTest>

#include <memory>
#include <vector>

using namespace ServerTest;

namespace {
// A "tcp" base on a free port: the test base, or one whose database does not exist.
sDataBase tcpBase(FbTestDb const* db, int type = 0)
{
    // With db null, the base names no_such_base.fdb in the test database folder, so anything that
    // opens it fails; type 1 is the value the tests give slv bases.
    sDataBase base;
    base.driverName = QStringLiteral("QFIREBIRD");
    base.hostName = FbTestDb::host();
    base.databaseName = db ? db->path() : FbTestDb::databaseDir() + QStringLiteral("/no_such_base.fdb");
    base.userName = FbTestDb::user();
    base.userPassword = FbTestDb::password();
    base.port = freePort();
    base.type = type;
    base.syncType = QStringLiteral("tcp");
    return base;
}

// The Server constructor reads both INI files from the folder and arms its timers, which
// timersAtStart checks right after construction; slv_srv.ini gets only its bases.
std::unique_ptr<Server> startServer(AppFolder const& app, QList<sDataBase> const& rep, QList<sDataBase> const& slv,
                                    int horoshopActive = 0)
{
    writeFile(app.file(QStringLiteral("rep_srv.ini")),
              "[ServerSettings]\nCleanKasaSyncActive=0\nHoroshopActive=" + QByteArray::number(horoshopActive) + '\n'
                  + basesText(rep));
    writeFile(app.file(QStringLiteral("slv_srv.ini")), "[ServerSettings]\n" + basesText(slv));
    return std::make_unique<Server>(app.path(), app.file(QStringLiteral("out.log")));
}

// The lines a slot wrote that report on a base.
QStringList baseLines(QStringList const& lines)
{
    // A line that reports on a base starts with that base's port, followed by ": Error! " or ":
    // Run ".
    QStringList found;
    for (QString const& line : lines) {
        if (line.contains(QLatin1String(": Error! ")) || line.contains(QLatin1String(": Run ")))
            found << line;
    }
    return found;
}

// Runs a slot by name as its timer would, and returns the lines it wrote.
QStringList runSlot(Server& server, AppFolder const& app, char const* slot)
{
    // Only the lines added after this count are returned as the slot's output.
    const int before = logLines(app.logs()).size();
    // With DirectConnection the slot finishes before invokeMethod returns; a name that is not a
    // slot yields a single "no slot" line, so the caller's comparison fails and shows the name.
    if (!QMetaObject::invokeMethod(&server, slot, Qt::DirectConnection))
        return {QStringLiteral("no slot ") + QLatin1String(slot)};
    return logLines(app.logs()).mid(before);
}

void expectTimer(QTimer const& timer, int interval)
{
    QVERIFY(timer.isActive());
    QCOMPARE(timer.interval(), interval);
}

qint64 counter(FbTestDb const& db)
{
    QString out;
    // SET LIST ON prints each column as a name and its value, so the text after COUNTER_VALUE is
    // the number, for example "COUNTER_VALUE 101" gives 101; with no row, toLongLong gives 0.
    db.runSql(QStringLiteral("SET LIST ON; SELECT n AS counter_value FROM t_job_counter;"), &out);
    return out.section(QStringLiteral("COUNTER_VALUE"), 1).trimmed().toLongLong();
}
}

class TestServerTimers : public QObject
{
    Q_OBJECT
private slots:
    // The credentials are set once for the whole process, before any Server is built.
    void initTestCase()
    {
        // The program reaches the service manager with the administrator's password of the record.
        Credentials::set(QString::fromLatin1(Credentials::SysdbaPassword), FbTestDb::password());
    }

    void timersAtStart_data()
    {
        QTest::addColumn<int>("horoshopActive");
        QTest::newRow("export off") << 0;
        QTest::newRow("export on") << 1;
    }

    // Right after construction the update timer is at 2 min, log cleaning at 20 s, jobs at 4 min,
    // and export at 1 min only when HoroshopActive=1; the slots tested below set the longer
    // intervals that follow.
    void timersAtStart()
    {
        QFETCH(int, horoshopActive);
        FB_REQUIRE_SERVER();
        AppFolder app;
        const auto server = startServer(app, {}, {}, horoshopActive);
        expectTimer(server->updateTimer(), 120000);
        expectTimer(server->logCleaningTimer(), 20000);
        expectTimer(server->jobTimer(), 240000);
        QCOMPARE(server->exportTimer().isActive(), horoshopActive == 1);
        if (horoshopActive == 1)
            QCOMPARE(server->exportTimer().interval(), 60000);
        QCOMPARE(server->gen().iniFileName, app.file(QStringLiteral("rep_srv.ini")));
        QVERIFY(QFileInfo(app.logs(QStringLiteral("slv"))).isDir());
        QVERIFY(QFileInfo::exists(app.file(QStringLiteral("out.log"))));
    }

    void updateSlot_data()
    {
        // The setup levels build on each other: each value adds to what the lower values prepare.
        QTest::addColumn<int>("setup");   // -2 no base, -1 unreachable, 0 schema, 1 + archive folder, 2 + an update
        QTest::addColumn<QString>("line");
        QTest::newRow("no rep base") << -2 << QString();
        QTest::newRow("base cannot be reached") << -1 << QStringLiteral("%1: Error! UpdaterSQL::init()");
        QTest::newRow("no archive folder") << 0 << QStringLiteral("%1: Error! UpdaterSQL::runAllUpdates()");
        QTest::newRow("nothing to run") << 1 << QString();
        QTest::newRow("one update runs") << 2 << QStringLiteral("%1: Run 1 updates");
    }

    void updateSlot()
    {
        QFETCH(int, setup);
        QFETCH(QString, line);
        FB_TEST_DB(db, QStringList{FbTestDb::schemaFile(QStringLiteral("server/70_updates.sql"))}, QStringLiteral("upd"));
        AppFolder app;
        const QString ftp = app.file(QStringLiteral("ftp"));
        QDir().mkpath(ftp);
        QString out;
        // The tu_ftp_ini row names the empty local ftp folder as the archive folder; setup 0 lacks
        // it and gets the runAllUpdates error.
        if (setup >= 1)
            QVERIFY2(db.runSql(QStringLiteral("INSERT INTO tu_ftp_ini (host, port, absolute_dir) VALUES "
                                              "('127.0.0.1', 21, '%1'); COMMIT;").arg(ftp), &out), qPrintable(out));
        if (setup >= 2) {
            // The archive u1.zip holds md_upd.sql, which creates a probe table; tu_updates row
            // 8700 names that archive, so exactly one update runs.
            QVERIFY(makeArchive(ftp + QStringLiteral("/u1.zip"), QStringLiteral("md_upd.sql"),
                                "CREATE TABLE t_upd_probe (id INTEGER);\nCOMMIT;\n"));
            QVERIFY2(db.runSql(QStringLiteral("INSERT INTO tu_updates (id, name, descriptions, file_name, type_prg) "
                                              "VALUES (8700, 'probe', 'probe', 'u1.zip', 0); COMMIT;"), &out),
                     qPrintable(out));
        }
        QList<sDataBase> rep;
        // For setup -2 there is no rep base, and line is empty, so rep.first() below is never
        // called on the empty list.
        if (setup >= -1)
            rep << tcpBase(setup == -1 ? nullptr : &db);
        // Slv bases take no updates.
        const auto server = startServer(app, rep, {tcpBase(nullptr, 1)});

        const QStringList lines = runSlot(*server, app, "onTimeotRunSql");
        QCOMPARE(baseLines(lines), line.isEmpty() ? QStringList() : QStringList{line.arg(rep.first().port)});
        // After a run, the update timer is at 300000 ms (5 min) in every row.
        expectTimer(server->updateTimer(), 300000);
    }

    void jobSlot_data()
    {
        QTest::addColumn<bool>("withRep");
        QTest::addColumn<qint64>("counter");
        // Job 1 (+1) has type 0 and job 2 (+100) has type 1, and the rep base and the reachable
        // slv base share one database; jobs 3 and 4 leave n unchanged, so the total is 0 + 1 + 100
        // = 101 with a rep base and 100 without.
        QTest::newRow("rep and slv bases") << true << qint64(101);
        QTest::newRow("only slv bases") << false << qint64(100);
    }

    void jobSlot()
    {
        QFETCH(bool, withRep);
        QFETCH(qint64, counter);
        FB_TEST_DB(db, QStringList{FbTestDb::schemaFile(QStringLiteral("server/90_jobs.sql"))}, QStringLiteral("job"));
        QString out;
        QVERIFY2(db.runSql(QStringLiteral(
                               "CREATE TABLE t_job_counter (id INTEGER NOT NULL PRIMARY KEY, n BIGINT); COMMIT;"
                               "INSERT INTO t_job_counter VALUES (1, 0);"
                               "INSERT INTO t_rs_jobs VALUES (1, 'update t_job_counter set n = n + 1', '00:00', NULL, 0);"
                               "INSERT INTO t_rs_jobs VALUES (2, 'update t_job_counter set n = n + 100', '00:00', NULL, 1);"
                               // Windows shorter than the pass, one wrapping past midnight.
                               "INSERT INTO t_rs_jobs VALUES (3, 'update t_job_counter set n = n', '04:44:44', '04:44:45', 0);"
                               "INSERT INTO t_rs_jobs VALUES (4, 'update t_job_counter set n = n', '23:59:59', '00:00:00', 1);"
                               "COMMIT;"),
                           &out),
                 qPrintable(out));
        AppFolder app;
        const QList<sDataBase> rep = withRep ? QList<sDataBase>{tcpBase(&db)} : QList<sDataBase>();
        const QList<sDataBase> slv{tcpBase(nullptr, 1), tcpBase(&db, 1)};
        const auto server = startServer(app, rep, slv);

        const QStringList lines = runSlot(*server, app, "onTimeotDoJob");
        // The only per-base error comes from the first slv base, which has no database.
        QCOMPARE(baseLines(lines), QStringList{QStringLiteral("%1: Error! JobPerformer::init()").arg(slv.first().port)});
        // The count of "Exists 1 jobs" follows the reachable bases: 2 with the rep base, 1
        // without.
        QCOMPARE(lines.filter(QStringLiteral("Exists 1 jobs")).size(), withRep ? 2 : 1);
        QCOMPARE(::counter(db), counter);
        // 600000 ms is the 10-minute pass that the warning text names.
        expectTimer(server->jobTimer(), 600000);

        // A job that a pass may miss is named once, not at every pass.
        const QString missed = QStringLiteral("%1: Job %2 (%3) may be missed: its window is shorter than the job pass of "
                                              "10 minutes");
        // Warnings come rep first: job 3 (type 0) is named on the rep port, and job 4 (type 1) on
        // the reachable slv base, slv.last().
        QStringList warned;
        if (withRep)
            warned << missed.arg(rep.first().port).arg(3).arg(QStringLiteral("04:44:44 - 04:44:45"));
        warned << missed.arg(slv.last().port).arg(4).arg(QStringLiteral("23:59:59 - 00:00:00"));
        QCOMPARE(lines.filter(QStringLiteral("may be missed")), warned);
        // A second pass over the same jobs names none of them again.
        QCOMPARE(runSlot(*server, app, "onTimeotDoJob").filter(QStringLiteral("may be missed")), QStringList());
    }

    void exportSlot_data()
    {
        QTest::addColumn<QList<int>>("timeouts");   // per rep base: -1 unreachable, -2 no shop settings
        QTest::addColumn<int>("minutes");
        QTest::newRow("no rep base") << QList<int>() << 30;
        // Each value becomes horoshop_job_timeout in minutes, and the last reachable base with
        // settings decides: {10, 45} gives 45 min, or 2700000 ms; {10, -1} keeps 10; no settings
        // or no base gives 30; 99999999 min in milliseconds is far beyond an int, so the interval
        // is capped at Horoshop::maxJobTimeout.
        QTest::newRow("last base decides") << QList<int>{10, 45} << 45;
        QTest::newRow("last base cannot be reached") << QList<int>{10, -1} << 10;
        QTest::newRow("no shop settings") << QList<int>{-2} << 30;
        QTest::newRow("beyond what a timer takes") << QList<int>{99999999} << Horoshop::maxJobTimeout;
    }

    void exportSlot()
    {
        QFETCH(QList<int>, timeouts);
        QFETCH(int, minutes);
        FB_REQUIRE_SERVER();
        std::vector<std::unique_ptr<FbTestDb>> dbs;
        QList<sDataBase> rep;
        QStringList errors;
        for (int timeout : timeouts) {
            // -1 adds a base without a database; -2 creates a shop base but inserts no settings
            // rows; both are expected to log the Horoshop::init error.
            if (timeout == -1) {
                rep << tcpBase(nullptr);
            } else {
                // Each shop base is its own FbTestDb, kept in dbs so it lives until the end of the
                // test.
                dbs.push_back(std::make_unique<FbTestDb>(
                    QStringList{FbTestDb::schemaFile(QStringLiteral("server/80_inetshop.sql"))}, QStringLiteral("shop")));
                QVERIFY2(dbs.back()->isValid(), qPrintable(dbs.back()->error()));
                QString out;
                if (timeout >= 0)
                    QVERIFY2(dbs.back()->runSql(QStringLiteral(
                                 "INSERT INTO t_inetshops_cfg (param_name, param_value) VALUES ('horoshop_url', "
                                 "'https://127.0.0.1:1');"
                                 "INSERT INTO t_inetshops_cfg (param_name, param_value) VALUES ('horoshop_user', 'u');"
                                 "INSERT INTO t_inetshops_cfg (param_name, param_value) VALUES ('horoshop_password', 'p');"
                                 "INSERT INTO t_inetshops_cfg (param_name, param_value) VALUES ('horoshop_job_timeout', "
                                 "'%1'); COMMIT;").arg(timeout), &out), qPrintable(out));
                rep << tcpBase(dbs.back().get());
            }
            if (timeout < 0)
                errors << QStringLiteral("%1: Error! Horoshop::init()").arg(rep.last().port);
        }
        AppFolder app;
        const auto server = startServer(app, rep, {}, 1);

        const QStringList lines = runSlot(*server, app, "onTimeotSendData");
        QCOMPARE(baseLines(lines), errors);
        expectTimer(server->exportTimer(), minutes * 60000);
    }

    void logCleaningSlot()
    {
        FB_REQUIRE_SERVER();
        AppFolder app;
        const sDataBase rep = tcpBase(nullptr);
        const sDataBase slv = tcpBase(nullptr, 1);
        const auto server = startServer(app, {rep}, {slv});
        const QString tcpDir = app.logs(QStringLiteral("tcp/%1").arg(rep.port));
        const QString slvDir = app.logs(QStringLiteral("slv/local/%1").arg(slv.port));
        // The port rep.port + 1 belongs to no base of the INI files, so this folder must stay
        // untouched.
        const QString otherDir = app.logs(QStringLiteral("cleanDB/%1").arg(rep.port + 1));
        // The service opens its own log from its thread; counted below, so it must be there first.
        QTRY_VERIFY_WITH_TIMEOUT(!QDir(tcpDir).entryList({QStringLiteral("*.log")}, QDir::Files).isEmpty(), 20000);
        // Names are 202401DD_10.00.00.log with DD from 01 to count, so i = 0 gives
        // 20240101_10.00.00.log and name order is age order.
        auto dated = [](QString const& dir, int count, QString const& prefix = QString()) {
            for (int i = 0; i < count; ++i)
                writeFile(dir + QLatin1Char('/') + prefix
                              + QStringLiteral("202401%1_10.00.00.log").arg(i + 1, 2, 10, QLatin1Char('0')),
                          "x\n");
        };
        // The tcp folder now holds 25 dated logs, three "d_" logs, notes.txt and the service's own
        // log.
        dated(tcpDir, 25);
        dated(tcpDir, 3, QStringLiteral("d_"));
        writeFile(tcpDir + QStringLiteral("/notes.txt"), "kept\n");
        dated(slvDir, 22);
        dated(otherDir, 25);

        const QStringList lines = runSlot(*server, app, "onTimeotDelOldLogFiles");
        QVERIFY(lines.contains(QStringLiteral("Clean path: %1").arg(tcpDir)));
        const QStringList tcpLeft = QDir(tcpDir).entryList(QDir::Files, QDir::Name);
        // 25 dated files and the service's own log: the six oldest go, and every "d_" file.
        QCOMPARE(tcpLeft.size(), 21);
        QCOMPARE(tcpLeft.first(), QStringLiteral("20240107_10.00.00.log"));
        QCOMPARE(tcpLeft.last(), QStringLiteral("notes.txt"));
        // Of 22 dated logs the two oldest go, leaving 20, the same number of logs as are left in
        // the tcp folder.
        QCOMPARE(QDir(slvDir).entryList(QDir::Files).size(), 20);
        // Not the folder of a base of the INI files.
        QCOMPARE(QDir(otherDir).entryList(QDir::Files).size(), 25);
        // The log went on in a new file.
        QVERIFY(lines.contains(QStringLiteral("==Hello new file")));
        // After cleaning, the next run is 14400000 ms, that is 4 hours, away.
        expectTimer(server->logCleaningTimer(), 14400000);
    }
};

QTEST_GUILESS_MAIN(TestServerTimers)
#include "tst_servertimers.moc"
