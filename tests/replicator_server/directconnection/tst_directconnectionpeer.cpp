// One cycle of a direct-replication thread, driven by hand on a live thread: the run it makes and the interval
// its run timer is started with afterwards, for an unreachable base, good runs of several lengths, a local-kasa
// peer and a run that throws. The pause follows the steady clock: a wall clock stepped during a run changes none.
#include "peertest.h"
#include "replicatortest.h"

#include <QAtomicInt>
#include <QScopedPointer>

#include <stdexcept>

// Both bases are made once for all rows. Each cycle row clears the till table first so that it
// sees only its own run.
class TestDirectConnectionPeer : public QObject
{
    Q_OBJECT

    QScopedPointer<TestBase> m_server;
    QScopedPointer<TestBase> m_kasa;

private slots:
    // The server base gets three things: client row 1 pointing at the till base, one goods row,
    // and a scenario-1 step that copies goods into the till's t_goods by ts. A good run thus
    // leaves exactly "1|Tea" on the till.
    void initTestCase()
    {
        FB_REQUIRE_SERVER();
        TEST_BASE(m_server, "server", "peersrv");
        TEST_BASE(m_kasa, "kasa", "peerk");
        PROBE_EXEC(m_server->probe, clientRow(QStringLiteral("t_rep_kasses"), 1, m_kasa->db),
                   QStringLiteral("insert into goods (goods_id, goods_name, ts) "
                                  "values (1, 'Tea', '2024-03-01 10:00:00')"),
                   stepRow(QStringLiteral("t_rep_scenario_steps"), 1,
                           QStringLiteral("step_id, run_object, local_table_name, remote_table_name, by_ts, "
                                          "ts_field_name"),
                           QStringLiteral("1, 'REP_FROM_LOCAL_TO_REMOTE', 'goods', 't_goods', 1, 'ts'")));
    }

    void cleanupTestCase()
    {
        m_server.reset();
        m_kasa.reset();
    }

    // The expected intervals follow the rows. A failed or thrown run waits 600000 ms, or 900000 ms
    // with a local kasa. A good run waits sleepTime minus its length, down to 1 s. For example,
    // 180 − 40 = 140 s gives 140000, while 179, 180 and 200 s all give 1000.
    void cycle_data()
    {
        QTest::addColumn<bool>("reachable");
        QTest::addColumn<bool>("localKasa");
        QTest::addColumn<bool>("throws");
        QTest::addColumn<int>("runSeconds");
        QTest::addColumn<int>("wallStep");   // seconds the wall clock is stepped by during the run
        QTest::addColumn<int>("interval");
        QTest::addColumn<QStringList>("tail");

        const QStringList none{QStringLiteral("Not a single kassa/db works"), QStringLiteral("SLEEPING 10min")};
        // A thrown run logs its error line right before the same two lines as a run that finds
        // nothing working.
        const QStringList thrown = QStringList{QStringLiteral("ERROR: doReplTimer()")} + none;
        // sleepTime is 180 s.
        QTest::newRow("unreachable base") << false << false << false << 2 << 0 << 600000 << none;
        QTest::newRow("unreachable base, local kasa") << false << true << false << 2 << 0 << 900000 << none;
        const QStringList sleeping140{QStringLiteral("SLEEPING 140 SECONDS BETWEEN SCENARIOS")};
        const QStringList sleeping1{QStringLiteral("SLEEPING 1 SECONDS BETWEEN SCENARIOS")};
        QTest::newRow("good run of 40 s") << true << false << false << 40 << 0 << 140000 << sleeping140;
        // Stepping the wall clock by an hour either way still expects 140000. Only the steady
        // readings count toward the pause.
        QTest::newRow("good run of 40 s, wall clock set back an hour") << true << false << false << 40 << -3600
                                                                       << 140000 << sleeping140;
        QTest::newRow("good run of 40 s, wall clock set on an hour") << true << false << false << 40 << 3600
                                                                     << 140000 << sleeping140;
        QTest::newRow("good run of 179 s") << true << false << false << 179 << 0 << 1000 << sleeping1;
        QTest::newRow("good run of sleepTime") << true << false << false << 180 << 0 << 1000 << sleeping1;
        QTest::newRow("good run of 200 s") << true << false << false << 200 << 0 << 1000 << sleeping1;
        QTest::newRow("run throws") << true << false << true << 2 << 0 << 600000 << thrown;
        QTest::newRow("run throws, local kasa") << true << true << true << 2 << 0 << 900000 << thrown;
    }

    void cycle()
    {
        QFETCH(bool, reachable);
        QFETCH(bool, localKasa);
        QFETCH(bool, throws);
        QFETCH(int, runSeconds);
        QFETCH(int, wallStep);
        QFETCH(int, interval);
        QFETCH(QStringList, tail);
        // Emptied so that the check at the end sees only rows written by this row's run.
        PROBE_EXEC(m_kasa->probe, QStringLiteral("delete from t_goods"));

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The file is filled beforehand so that a zero size at the end shows the run emptied it.
        const QString outFile = dir.filePath(QStringLiteral("ferrolt.log"));
        {
            QFile out(outFile);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write("output of the previous run\n");
        }
        // The log is shared, so it outlives the peer and its destructor line can be read after the
        // scope ends.
        QSharedPointer<Log> log(new Log());
        log->setLogPath(dir.path());
        log->setLogFileName(QStringLiteral("peer.log"));
        const sDataBase db = reachable ? m_server->db.description() : missingBase(5001);
        sSettings settings;
        settings.sleepTime = 180;
        // Every run takes `runSeconds` on the steady clock; the wall clock reads 08:00:00 until the run has begun,
        // then it is stepped.
        QAtomicInt readings;
        const QDateTime eight(QDate(2030, 6, 1), QTime(8, 0));
        // Each steady reading bumps `readings`. Even readings return 0 and odd ones return
        // runSeconds*1000, so a run's start and end readings differ by exactly runSeconds: for 40,
        // the pair is 0 and 40000. The wall clock reads 08:00 until the first steady reading and
        // eight plus wallStep after it.
        const Clock clock{[&] { return eight.addSecs(readings.loadRelaxed() == 0 ? 0 : wallStep); },
                          [&] { return qint64(readings.fetchAndAddRelaxed(1) % 2 == 0 ? 0 : runSeconds * 1000); }};
        {
            DirectConnectionPeer peer;
            peer.setSpLog(log);
            if (localKasa)
                peer.setKasaDBFile(dir.filePath(QStringLiteral("kassa.fdb")));
            peer.setDataBase(db);
            peer.setSettings(settings);
            peer.setClock(clock);
            // An hour's delay keeps the thread's own timer from firing during the row. The wait
            // below confirms the run timer was started with it.
            peer.setFirstRunDelay(3600000);
            peer.setReplicatorSetUp([&](DirectConnectionReplicator& replicator) {
                replicator.setOutFile(outFile);
                if (throws)
                    throw std::runtime_error("run failed");
            });
            peer.start();
            QTRY_COMPARE(peer.runInterval(), 3600000);

            // BlockingQueuedConnection runs the slot in the peer's thread and waits for it to
            // return, so the checks that follow see a finished cycle.
            QVERIFY(QMetaObject::invokeMethod(&peer, "doOldReplTimer", Qt::BlockingQueuedConnection));

            QCOMPARE(peer.runInterval(), interval);
            QVERIFY(peer.isRunning());
            // Exactly two steady readings mean one start and one end for the single run.
            QCOMPARE(readings.loadRelaxed(), 2);
        }

        const QStringList lines = logLines(*log);
        const QString place = db.hostName + QLatin1Char(':') + db.databaseName;
        QCOMPARE(lines.first(), QStringLiteral("=Start DB: ") + place);
        QCOMPARE(lines.at(1), QStringLiteral("==START SYNC: ") + place);
        QCOMPARE(lines.last(), QStringLiteral("!!! DirectConnectionPeer::~DirectConnectionPeer()"));
        // The tail sits right before the destructor line. For example, with 10 lines and a tail of
        // 2, lines.mid(7, 2) is compared.
        QCOMPARE(lines.mid(lines.size() - 1 - tail.size(), tail.size()), tail);
        // A thrown set-up ends the run before either start line, so neither appears.
        QCOMPARE(lines.contains(QStringLiteral("Start: doCleanDBRepl ") + place), localKasa && !throws);
        QCOMPARE(lines.contains(QStringLiteral("Start: doRepl ") + place), !localKasa && !throws);

        // A good run is a real one: the goods reached the till and the output file was emptied.
        const bool ran = reachable && !localKasa && !throws;
        // Only a reachable, non-local, non-throwing run copies the goods row.
        QCOMPARE(m_kasa->probe.rows(QStringLiteral("select goods_id, goods_name from t_goods")),
                 ran ? QStringList{QStringLiteral("1|Tea")} : QStringList());
        QCOMPARE(QFileInfo(outFile).size() == 0, ran);
    }
};

QTEST_GUILESS_MAIN(TestDirectConnectionPeer)
#include "tst_directconnectionpeer.moc"
