// The cleaning threads: the window decision, which bases the manager starts a thread for, and
// ticks of a thread on a real base until everything is finished.
#include "replicator_server/cleandb/cleandbmanager.h"
#include "replicator_server/cleandb/cleandbpeer.h"

#include "Ambrisk/credentials.h"

#include "cleandbtest.h"

#include <QAtomicInt>
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

namespace {
QTime at(int h, int m, int s = 0, int ms = 0)
{
    return QTime(h, m, s, ms);
}

// Each base gets a name that contains its port, so a peer's start line and its log folder can be
// traced back to the base it came from. The password set here is never the one a peer ends up
// with.
sDataBase repBase(int port, QString const& user)
{
    sDataBase db;
    db.port = port;
    db.driverName = QStringLiteral("QFIREBIRD");
    db.hostName = QStringLiteral("127.0.0.1");
    db.databaseName = QStringLiteral("/nonexistent/base%1.fdb").arg(port);
    db.userName = user;
    db.userPassword = QStringLiteral("base-password");
    return db;
}

// Only windows whose isActive is 1 get a peer in the manager test; the rows built there with 0 and
// 2 get none.
sCleanDB cleanWindow(int isActive, QDate const& endDate, QTime const& start, QTime const& end)
{
    sCleanDB window;
    window.isActive = isActive;
    window.endDate = endDate;
    window.startTime = start;
    window.endTime = end;
    return window;
}

// Every line of every log file below `path`.
QString logsBelow(QString const& path)
{
    // Text from every file is joined with no separator, and only contains() checks run on it. A
    // file that cannot be opened adds nothing.
    QString text;
    QDir dir(path);
    for (const QFileInfo& entry : dir.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (entry.isDir()) {
            text += logsBelow(entry.filePath());
            continue;
        }
        QFile file(entry.filePath());
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll());
    }
    return text;
}
}

class TestCleanDBPeer : public QObject
{
    Q_OBJECT

private slots:
    // Outside the window, the pause is the number of seconds up to the start, rounded up and
    // capped at 1800. For example, 20:45 gives 900, 20:58:59.5 gives 61, and noon gives 1800. The
    // logged time leaves out milliseconds, which is why 07:00:00.001 is shown as '07:00:00'.
    void window_data()
    {
        QTest::addColumn<QTime>("now");
        QTest::addColumn<QTime>("start");
        QTest::addColumn<QTime>("end");
        QTest::addColumn<bool>("open");
        QTest::addColumn<int>("pause");
        QTest::addColumn<QString>("line");

        // A default-constructed QTime is invalid, and it prints as '' in the expected lines.
        const QTime none;
        QTest::newRow("21-07 at 23:30") << at(23, 30) << at(21, 0) << at(7, 0) << true << 0 << QString();
        QTest::newRow("21-07 at its start") << at(21, 0) << at(21, 0) << at(7, 0) << true << 0 << QString();
        QTest::newRow("21-07 at 06:59:59") << at(6, 59, 59) << at(21, 0) << at(7, 0) << true << 0 << QString();
        // Both ends are inclusive: 07:00 is still open, but one millisecond later is closed.
        QTest::newRow("21-07 at its end") << at(7, 0) << at(21, 0) << at(7, 0) << true << 0 << QString();
        QTest::newRow("21-07 a millisecond after its end")
            << at(7, 0, 0, 1) << at(21, 0) << at(7, 0) << false << 1800
            << "CurrentTime '07:00:00' not between '21:00:00' and '07:00:00' 's > c' 'c > e' ";
        QTest::newRow("21-07 at noon") << at(12, 0) << at(21, 0) << at(7, 0) << false << 1800
                                       << "CurrentTime '12:00:00' not between '21:00:00' and '07:00:00' 's > c' 'c > e' ";
        QTest::newRow("21-07 a quarter before") << at(20, 45) << at(21, 0) << at(7, 0) << false << 900
                                                << "CurrentTime '20:45:00' not between '21:00:00' and '07:00:00' 's > c' 'c > e' ";
        QTest::newRow("21-07 half a second before a minute before")
            << at(20, 58, 59, 500) << at(21, 0) << at(7, 0) << false << 61
            << "CurrentTime '20:58:59' not between '21:00:00' and '07:00:00' 's > c' 'c > e' ";
        QTest::newRow("01-05 at 03:00") << at(3, 0) << at(1, 0) << at(5, 0) << true << 0 << QString();
        QTest::newRow("01-05 after it") << at(6, 0) << at(1, 0) << at(5, 0) << false << 1800
                                        << "CurrentTime '06:00:00' not between '01:00:00' and '05:00:00' 's <= c' 'c > e' ";
        QTest::newRow("01-05 40 s before") << at(0, 59, 20) << at(1, 0) << at(5, 0) << false << 40
                                           << "CurrentTime '00:59:20' not between '01:00:00' and '05:00:00' 's > c' 'c <= e' ";
        // A window that does not wrap past midnight is open only between its ends, so 23:50 is
        // outside 00:10–01:00.
        QTest::newRow("00:10-01:00 before midnight")
            << at(23, 50) << at(0, 10) << at(1, 0) << false << 1800
            << "CurrentTime '23:50:00' not between '00:10:00' and '01:00:00' 's <= c' 'c > e' ";
        // Equal ends count as a window of the whole day, so every time of day is open.
        QTest::newRow("equal ends, before") << at(3, 0) << at(10, 0) << at(10, 0) << true << 0 << QString();
        QTest::newRow("equal ends, at them") << at(10, 0) << at(10, 0) << at(10, 0) << true << 0 << QString();
        QTest::newRow("equal ends, after") << at(22, 0) << at(10, 0) << at(10, 0) << true << 0 << QString();
        // With no readable end, the window runs from its start to midnight. At 00:00 it is closed
        // again.
        QTest::newRow("end unreadable, before midnight") << at(22, 0) << at(21, 0) << none << true << 0 << QString();
        QTest::newRow("end unreadable, at midnight") << at(0, 0) << at(21, 0) << none << false << 1800
                                                     << "CurrentTime '00:00:00' not between '21:00:00' and '' 's > c' 'c > e' ";
        QTest::newRow("end unreadable, 10 min before") << at(20, 50) << at(21, 0) << none << false << 600
                                                       << "CurrentTime '20:50:00' not between '21:00:00' and '' 's > c' 'c > e' ";
        // With no readable start, the window runs from midnight to its end. With neither end
        // readable, the window is always open.
        QTest::newRow("start unreadable, in the morning") << at(3, 0) << none << at(7, 0) << true << 0 << QString();
        QTest::newRow("start unreadable, after the end") << at(8, 0) << none << at(7, 0) << false << 1800
                                                         << "CurrentTime '08:00:00' not between '' and '07:00:00' 's <= c' 'c > e' ";
        QTest::newRow("both unreadable") << at(12, 0) << none << none << true << 0 << QString();
    }

    void window()
    {
        QFETCH(QTime, now);
        QFETCH(QTime, start);
        QFETCH(QTime, end);
        QFETCH(bool, open);
        QFETCH(int, pause);
        QFETCH(QString, line);

        // window() is given the time directly, so this check needs no clock, thread or base.
        const CleanDBPeer::Window w = CleanDBPeer::window(now, start, end);
        QCOMPARE(w.open, open);
        QCOMPARE(w.pauseSeconds, pause);
        QCOMPARE(w.line, line);
    }

    void managerStartsOnePeerPerQualifyingBase()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        Log serverLog;
        serverLog.setLogPath(dir.path());
        serverLog.setLogFileName(QStringLiteral("server.log"));
        // The cleaner password comes from the credentials record. The rows below check that it
        // replaces each base's own password.
        Credentials::set(QString::fromLatin1(Credentials::DbCleanerPassword), QStringLiteral("cleaner-secret"));

        sGen gen;
        // The five bases pair with the five windows by index. 7002 has no user, 7003 and 7004 have
        // isActive other than 1, and so only 7001 and 7005 should get a peer.
        gen.repBases = {repBase(7001, QStringLiteral("RS")), repBase(7002, QString()), repBase(7003, QStringLiteral("RS")),
                        repBase(7004, QStringLiteral("RS")), repBase(7005, QStringLiteral("ADMIN"))};
        gen.cleanDBs = {cleanWindow(1, QDate(2024, 6, 1), at(22, 0), at(5, 0)),
                        cleanWindow(1, QDate(2024, 6, 1), at(22, 0), at(5, 0)),
                        cleanWindow(0, QDate(2024, 6, 1), at(22, 0), at(5, 0)),
                        cleanWindow(2, QDate(2024, 6, 1), at(22, 0), at(5, 0)),
                        cleanWindow(1, QDate(2023, 1, 15), at(21, 0), QTime())};
        {
            CleanDBManager manager(gen, serverLog);
            manager.start();

            // The cleanDB folder gets one subfolder for each started peer, named by its port.
            QCOMPARE(QDir(dir.filePath(QStringLiteral("cleanDB"))).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
                     (QStringList{QStringLiteral("7001"), QStringLiteral("7005")}));
            // Only qualifying bases write an initBase line. The end date is printed as dd.MM.yyyy
            // and an invalid end time as ''.
            QCOMPARE(CleanTest::logLines(serverLog),
                     (QStringList{QStringLiteral("CleanDBManager::initBase endDate:01.06.2024 Time between '22:00:00' and '05:00:00'"),
                                  QStringLiteral("CleanDBManager::initBase endDate:15.01.2023 Time between '21:00:00' and ''")}));

            // Each peer cleans as the cleaning account, with the password of the credentials record.
            QCOMPARE(manager.peers().size(), 2);
            // The peers come in the same order as gen.repBases, so ports[i] lines up with
            // peers().at(i).
            const int ports[] = {7001, 7005};
            for (int i = 0; i < 2; ++i) {
                const CleanDBPeer& peer = *manager.peers().at(i);
                QCOMPARE(peer.dataBase().port, ports[i]);
                QCOMPARE(peer.dataBase().databaseName, repBase(ports[i], QString()).databaseName);
                QCOMPARE(peer.dataBase().userName, QStringLiteral("DB_CLEANER"));
                QCOMPARE(peer.dataBase().userPassword, QStringLiteral("cleaner-secret"));
                // ports[i] - 7001 turns a port back into its index in cleanDBs, which is how
                // windows pair with bases.
                QCOMPARE(peer.settings().endDate, gen.cleanDBs.at(ports[i] - 7001).endDate);
                QVERIFY(peer.isRunning());
                const QString peerLogs = dir.filePath(QStringLiteral("cleanDB/%1").arg(ports[i]));
                // The peers log from their own threads, so the check polls with QTRY_VERIFY
                // instead of reading once.
                QTRY_VERIFY(logsBelow(peerLogs).contains(
                    QStringLiteral("=Start DB: 127.0.0.1:/nonexistent/base%1.fdb").arg(ports[i])));
            }
        }
        // The manager and its peers are destroyed by the closing brace above, and after that no
        // log anywhere in the folder holds the cleaner password.
        QVERIFY(!logsBelow(dir.path()).contains(QLatin1String("cleaner-secret")));
        // The record is reset so that later tests do not pick up the cleaner password.
        Credentials::reset();

        // Without rep bases only the folder appears.
        QTemporaryDir empty;
        // serverLog now points at a fresh folder, so the checks below see only what this second
        // manager creates.
        serverLog.setLogPath(empty.path());
        CleanDBManager manager(sGen(), serverLog);
        manager.start();
        QVERIFY(manager.peers().isEmpty());
        QCOMPARE(QDir(empty.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList{QStringLiteral("cleanDB")});
        QVERIFY(QDir(empty.filePath(QStringLiteral("cleanDB"))).isEmpty());
    }

    void ticksSleepOutsideAndCleanInsideTheWindow()
    {
        FB_REQUIRE_SERVER();
        CleanerAccount account;
        QString error;
        QVERIFY2(account.create(&error), qPrintable(error));
        FB_TEST_DB(db, CleanTest::fixtureFiles(), "cleanpeer");
        QVERIFY(db.runSql(account.grants()));

        QTemporaryDir dir;
        QSharedPointer<Log> log(new Log());
        log->setLogPath(dir.path());
        log->setLogFileName(QStringLiteral("peer.log"));
        // The test thread writes the fake clock while the peer's thread reads it, so the value is
        // atomic and uses release/acquire pairs.
        QAtomicInt clockMs(at(20, 45).msecsSinceStartOfDay());
        {
            // The peer lives inside this block, so it is destroyed before clockMs goes away, and
            // the lambda that holds clockMs by reference never outlives it.
            CleanDBPeer peer;
            peer.setSpLog(log);
            peer.setDataBase(account.description(db));
            peer.setSettings(cleanWindow(1, CleanTest::endDate(), at(21, 0), at(7, 0)));
            peer.setClock([&clockMs] { return QTime::fromMSecsSinceStartOfDay(clockMs.loadAcquire()); });
            peer.start();

            // The blocking queued call runs one tick in the peer's thread and returns only after
            // that tick has finished, so the log can be read right away.
            QVERIFY(QMetaObject::invokeMethod(&peer, "doCleanDBTimer", Qt::BlockingQueuedConnection));
            // mid(1) skips the "=Start DB" line, which is checked after the peer is gone. From
            // 20:45 to 21:00 is 900 seconds, which the peer logs as 15min.
            QCOMPARE(CleanTest::logLines(*log).mid(1),
                     (QStringList{QStringLiteral("CurrentTime '20:45:00' not between '21:00:00' and '07:00:00' 's > c' 'c > e' "),
                                  QStringLiteral("SLEEPING 15min")}));

            // 23:30 lies inside the 21:00–07:00 window, so from here on each tick cleans instead
            // of sleeping.
            clockMs.storeRelease(at(23, 30).msecsSinceStartOfDay());
            int ticks = 0;
            // The loop is capped at 10 ticks so that a worker that never finishes fails the test
            // instead of hanging it.
            while (ticks < 10 && !CleanTest::logLines(*log).contains(QStringLiteral("ALL IS FINISHED"))) {
                QVERIFY(QMetaObject::invokeMethod(&peer, "doCleanDBTimer", Qt::BlockingQueuedConnection));
                ++ticks;
            }
            // The base needs three calls to finish, one tick each.
            QCOMPARE(ticks, 3);
        }
        const QStringList lines = CleanTest::logLines(*log);
        QCOMPARE(lines.first(), QStringLiteral("=Start DB: 127.0.0.1:") + db.path());
        // Each tick in the window logs one START CLEAN line, so the count matches the three ticks.
        QCOMPARE(lines.count(QStringLiteral("==START CLEAN: 127.0.0.1:%1 endDate:01.06.2024 Time between '21:00:00' and "
                                            "'07:00:00'")
                                 .arg(db.path())),
                 3);
        QVERIFY(!lines.join(QLatin1Char('\n')).contains(account.password));
        // After the last tick the flags match the expected cleaned state of the fixture.
        QCOMPARE(CleanTest::isDelTable(db), CleanTest::cleanedTable());
    }
};

// The test needs no GUI, so it runs under a QCoreApplication.
QTEST_GUILESS_MAIN(TestCleanDBPeer)
#include "tst_cleandbpeer.moc"
