// The scenario interpreter on real bases: step kinds found in any case and in table order, white and black
// lists, unknown kinds, error rows closed by a clean step, and the status file of the control row.
#include "replicatortest.h"

#include <QScopedPointer>
#include <QSettings>

// Holds the shared fixtures: the server base and the two till bases are made once in initTestCase
// and kept for every test, while m_log is replaced before each test by init.
class TestScenarioInterpreter : public QObject
{
    Q_OBJECT

    QScopedPointer<TestBase> m_server;
    // Till base that initTestCase registers on the server as client 4; tillsWith reports it by
    // that id.
    QScopedPointer<TestBase> m_kasa4;
    // Till base registered as client 5, reported as "5" by tillsWith.
    QScopedPointer<TestBase> m_kasa5;
    // Recreated in init for every test function, so lines() holds only the lines of that test's
    // own replication run.
    QScopedPointer<TestLogFile> m_log;

    // Runs one replication pass over the server base with a fresh replicator that writes to the
    // current log; every test here expects the result 2.
    int run()
    {
        TestReplicator replicator(*m_log);
        return replicator.doRepl(m_server->db.description(), 0);
    }

    // The ids (4, 5) of the tills for which `sql` answers a row.
    QStringList tillsWith(QString const& sql)
    {
        // Till 4 is checked before till 5, so the result keeps that order and can be compared
        // directly with lists such as {"4", "5"}.
        QStringList tills;
        if (!m_kasa4->probe.rows(sql).isEmpty())
            tills << QStringLiteral("4");
        if (!m_kasa5->probe.rows(sql).isEmpty())
            tills << QStringLiteral("5");
        return tills;
    }

    // The control step writes this status file into the log directory; statusFile reads it back as
    // an INI file.
    QString statusPath() const { return m_log->log.logPath() + QStringLiteral("/kas_control.log"); }

private slots:
    void initTestCase()
    {
        FB_REQUIRE_SERVER();
        TEST_BASE(m_server, "server", "scnsrv");
        TEST_BASE(m_kasa4, "kasa", "scnk4");
        TEST_BASE(m_kasa5, "kasa", "scnk5");
        // Registers the two tills in t_rep_kasses as ids 4 and 5 and adds one goods row on the
        // server; copy steps are expected to carry this row into each till's t_goods.
        PROBE_EXEC(
            m_server->probe, clientRow(QStringLiteral("t_rep_kasses"), 4, m_kasa4->db),
            clientRow(QStringLiteral("t_rep_kasses"), 5, m_kasa5->db),
            QStringLiteral("insert into goods (goods_id, goods_name, ts) values (1, 'Tea', '2024-03-01 10:00:00')"));
    }

    void init()
    {
        m_log.reset(new TestLogFile);
        // Clears the steps, errors and control rows and makes every till active again, so rows a
        // test adds are the only ones its run sees.
        PROBE_EXEC(m_server->probe, QStringLiteral("delete from t_rep_scenario_steps"),
                   QStringLiteral("delete from t_rep_errors"), QStringLiteral("delete from t_kas_control"),
                   QStringLiteral("update t_rep_kasses set is_active = 1"));
        // Each till's t_goods and TL_SYNC are emptied too, so tillsWith sees only what the current
        // run wrote.
        for (FbConnection* kasa : {&m_kasa4->probe, &m_kasa5->probe})
            PROBE_EXEC(*kasa, QStringLiteral("delete from t_goods"), QStringLiteral("delete from TL_SYNC"));
    }

    void cleanupTestCase()
    {
        // Releases the three bases once all tests have run.
        m_server.reset();
        m_kasa4.reset();
        m_kasa5.reset();
    }

    // Each row gives step 1's run_object text and its white and black list columns, the tills
    // expected to be marked, the tills expected to receive goods, and log lines that must appear.
    void dispatch_data()
    {
        QTest::addColumn<QString>("runObject");
        QTest::addColumn<QString>("whiteList");
        QTest::addColumn<QString>("blackList");
        QTest::addColumn<QStringList>("marked");
        QTest::addColumn<QStringList>("copied");
        QTest::addColumn<QStringList>("lines");

        const QStringList both{QStringLiteral("4"), QStringLiteral("5")};
        // The step kind is found regardless of case: lower-case text still marks both tills.
        QTest::newRow("lower case") << "rep_set_sync_is_ok" << "NULL" << "NULL" << both << QStringList()
                                    << QStringList();
        // The kind is also found when it is embedded in longer text.
        QTest::newRow("inside a longer text") << "copy: REP_FROM_LOCAL_TO_REMOTE (goods)" << "NULL" << "NULL"
                                              << QStringList() << both << QStringList();
        // When both kinds appear, only the copy runs, although the mark word comes first in the
        // text; the order of the kind table decides, not the order in the text.
        QTest::newRow("two words, table order wins") << "REP_SET_SYNC_IS_OK REP_FROM_LOCAL_TO_REMOTE" << "NULL"
                                                     << "NULL" << QStringList() << both << QStringList();
        // An unknown kind runs nothing and logs an error with a step error count of 1.
        QTest::newRow("unknown word")
            << "REP_NO_SUCH_STEP" << "NULL" << "NULL" << QStringList() << QStringList()
            << QStringList{QStringLiteral("      ERROR! REP_NO_SUCH_STEP - command not found"),
                           QStringLiteral("       STEP ERROR COUNT: 1")};
        // With a white list set, the black list is ignored: till 5 runs even though the black list
        // also names it.
        QTest::newRow("white list wins over black list")
            << "REP_SET_SYNC_IS_OK" << "'3, 5'" << "'5'" << QStringList{QStringLiteral("5")} << QStringList()
            << QStringList{QStringLiteral("       Step is skipped! DB (4) is not in WHITE_LIST (3, 5)")};
        // A white list of blanks counts as empty, so the black list applies; ' 5 ' is trimmed and
        // matches till 5.
        QTest::newRow("blank white list, black list")
            << "REP_SET_SYNC_IS_OK" << "'   '" << "' 5 '" << QStringList{QStringLiteral("4")} << QStringList()
            << QStringList{QStringLiteral("       Step is skipped! DB (5) is in BLACK_LIST (5)")};
        // Entries are compared as whole trimmed strings: '05' does not match till 5, and the log
        // shows the list as "05, 4".
        QTest::newRow("whole entries only")
            << "REP_SET_SYNC_IS_OK" << "' 05 ,4'" << "NULL" << QStringList{QStringLiteral("4")} << QStringList()
            << QStringList{QStringLiteral("       Step is skipped! DB (5) is not in WHITE_LIST (05, 4)")};
    }

    void dispatch()
    {
        QFETCH(QString, runObject);
        QFETCH(QString, whiteList);
        QFETCH(QString, blackList);
        QFETCH(QStringList, marked);
        QFETCH(QStringList, copied);
        QFETCH(QStringList, lines);
        const QString table = QStringLiteral("t_rep_scenario_steps");
        const QString columns = QStringLiteral("step_id, message, run_object, local_table_name, remote_table_name, "
                                               "white_db_list, black_db_list");
        // Step 0 is a copy whose message is 'never'; the empty copied lists and the check on
        // "never" below show that it never runs. run_object goes through sqlText, but the list
        // values are inserted as they stand, so they carry their own quotes or NULL.
        PROBE_EXEC(m_server->probe,
                   stepRow(table, 1, columns,
                           QStringLiteral("0, 'never', 'REP_FROM_LOCAL_TO_REMOTE', 'goods', 't_goods', NULL, NULL")),
                   stepRow(table, 1, columns,
                           QStringLiteral("1, 'the step', %1, 'goods', 't_goods', %2, %3")
                               .arg(sqlText(runObject), whiteList, blackList)));

        QCOMPARE(run(), 2);

        // A TL_SYNC row with id 2 on a till is the sign that the mark step ran there.
        QCOMPARE(tillsWith(QStringLiteral("select 1 from TL_SYNC where id = 2")), marked);
        QCOMPARE(tillsWith(QStringLiteral("select 1 from t_goods")), copied);
        const QStringList log = m_log->lines();
        for (const QString& line : lines)
            QVERIFY2(log.contains(line), qPrintable(line));
        // The step 0 message must not appear anywhere in the log.
        QVERIFY(!log.join(QLatin1Char('\n')).contains(QLatin1String("never")));
        // Even the unknown-kind row leaves no row in t_rep_errors; that error is logged only.
        QCOMPARE(m_server->probe.rows(QStringLiteral("select err_message from t_rep_errors")), QStringList());
    }

    // Till 4 has an open error (status 1) for each of three steps. Step 1 succeeds and closes its
    // error. Step 2 copies into a missing table and fails. Step 3 is white-listed to till 9 only,
    // so it is skipped for till 4, and skipping does not count as a clean run.
    void cleanStepClosesItsOpenErrors()
    {
        const QString table = QStringLiteral("t_rep_scenario_steps");
        const QString columns =
            QStringLiteral("step_id, run_object, local_table_name, remote_table_name, white_db_list, run_place");
        PROBE_EXEC(m_server->probe,
                   stepRow(table, 1, columns, QStringLiteral("1, 'REP_SET_SYNC_IS_OK', NULL, NULL, NULL, 'mark'")),
                   stepRow(table, 1, columns,
                           QStringLiteral("2, 'REP_FROM_LOCAL_TO_REMOTE', 'goods', 'no_such_table', NULL, 'copy'")),
                   stepRow(table, 1, columns, QStringLiteral("3, 'REP_SET_SYNC_IS_OK', NULL, NULL, '9', 'skipped'")));
        // Seeds one open error with run_place 'earlier' for steps 1 to 3 of scenario 1, till 4.
        for (int step = 1; step <= 3; ++step) {
            PROBE_EXEC(m_server->probe,
                       QStringLiteral("insert into t_rep_errors (rep_kassa_id, scenario_id, step_id, status, "
                                      "run_place) values (4, 1, %1, 1, 'earlier')")
                           .arg(step));
        }

        QCOMPARE(run(), 2);

        // Rows read as step|status: only step 1 is closed, to 0.
        QCOMPARE(
            m_server->probe.rows(QStringLiteral("select step_id, status from t_rep_errors where run_place = 'earlier' "
                                                "order by step_id")),
            (QStringList{QStringLiteral("1|0"), QStringLiteral("2|1"), QStringLiteral("3|1")}));
        // The missing table is met by the SQL layer and by the copy itself: one error for the step.
        const QStringList log = m_log->lines();
        // Looks for the failure line; the first step error count after it must be 1, even though
        // two layers report the failure.
        const int failed =
            log.indexOf(QStringLiteral("       ERROR! It was not succeeded to form a query. Table is lost?"));
        QVERIFY(failed > 0);
        QCOMPARE(log.mid(failed).filter(QStringLiteral("STEP ERROR COUNT")).first(),
                 QStringLiteral("       STEP ERROR COUNT: 1"));
        QVERIFY(log.contains(QStringLiteral("   SCENARIO ERROR COUNT: 1")));
        // The new error row's run_place names the step, the till, the scenario and the failing
        // call; exactly one such row must exist.
        QCOMPARE(m_server->probe.value(
                     QStringLiteral("select count(*) from t_rep_errors where rep_kassa_id = 4 and step_id = 2 "
                                    "and run_place = 'st_id=2;kas_id=4;sc_id=1;copy->baseFromTo()'")),
                 QStringLiteral("1"));
    }

    // A copy without time stamps that reads as many rows as one read takes copies the same rows at every run and
    // never the rest: the step records that, and its earlier open errors stay open.
    void cappedCopyKeepsItsOpenErrors()
    {
        const QString table = QStringLiteral("t_rep_scenario_steps");
        const QString columns = QStringLiteral("step_id, run_object, local_table_name, remote_table_name, by_ts, "
                                               "white_db_list, run_place");
        PROBE_EXEC(m_server->probe,
                   stepRow(table, 1, columns,
                           QStringLiteral("1, 'REP_FROM_LOCAL_TO_REMOTE', 'goods', 't_goods', 0, '4', 'copy'")),
                   QStringLiteral("insert into t_rep_errors (rep_kassa_id, scenario_id, step_id, status, run_place) "
                                  "values (4, 1, 1, 1, 'earlier')"),
                   QStringLiteral("insert into goods (goods_id, goods_name) values (2, 'Coffee')"),
                   QStringLiteral("insert into goods (goods_id, goods_name) values (3, 'Sugar')"));
        // Removes goods 2 and 3 when the test leaves, even if a QCOMPARE returns early, so later
        // tests see only goods 1.
        struct Undo
        {
            FbConnection& probe;
            ~Undo() { probe.exec({QStringLiteral("delete from goods where goods_id in (2, 3)")}); }
        } undo{m_server->probe};

        TestReplicator replicator(*m_log);
        // The server holds three goods rows and by_ts is 0. With a cap of 2, one read returns 2
        // rows, which equals the cap, so till 4 gets exactly 2 rows and the step records an error.
        replicator.setMaxRecords(2);
        QCOMPARE(replicator.doRepl(m_server->db.description(), 0), 2);

        QCOMPARE(m_kasa4->probe.value(QStringLiteral("select count(*) from t_goods")), QStringLiteral("2"));
        // The earlier open error stays at status 1, because a capped copy is not a clean step.
        QCOMPARE(m_server->probe.rows(QStringLiteral("select status from t_rep_errors where run_place = 'earlier'")),
                 QStringList{QStringLiteral("1")});
        QVERIFY(m_log->lines().contains(QStringLiteral("       STEP ERROR COUNT: 1")));
        const QStringList recorded = m_server->probe.rows(
            QStringLiteral("select err_message from t_rep_errors where run_place = 'st_id=1;kas_id=4;sc_id=1;copy->"
                           "baseFromTo()'"));
        QCOMPARE(recorded.size(), 1);
        // The recorded message must name the goods table and contain the cap 2.
        QVERIFY2(recorded.first().contains(QLatin1String("goods")) && recorded.first().contains(QLatin1String("2")),
                 qPrintable(recorded.first()));
    }

    // controlRow fills id, must_working, working and ts. expected lists DATE (year, month and day
    // joined by dots), TIME (hh:mm:ss), MUST_WORKING and REAL_WORKING. NULL flags become empty
    // strings. An empty list means no keys are written, because only row id 1 is read.
    void statusFile_data()
    {
        QTest::addColumn<QString>("controlRow");
        QTest::addColumn<QStringList>("expected");

        QTest::newRow("control row") << "1, 1, 0, '2024-03-05 14:07:09'"
                                     << QStringList{"2024.03.05", "14:07:09", "1", "0"};
        QTest::newRow("NULL flags") << "1, NULL, NULL, '2024-12-31 23:59:58'"
                                    << QStringList{"2024.12.31", "23:59:58", "", ""};
        QTest::newRow("other row only") << "2, 1, 1, '2024-03-05 14:07:09'" << QStringList();
    }

    void statusFile()
    {
        QFETCH(QString, controlRow);
        QFETCH(QStringList, expected);
        PROBE_EXEC(
            m_server->probe,
            QStringLiteral("insert into t_kas_control (id, must_working, working, ts) values (%1)").arg(controlRow),
            stepRow(QStringLiteral("t_rep_scenario_steps"), 1, QStringLiteral("step_id, run_object"),
                    QStringLiteral("1, 'REP_SET_SYNC_IS_OK'")));
        {
            // The inner scope ends the QSettings object, which writes OTHER/key to disk before the
            // run. This shows the run updates the file instead of replacing it.
            QSettings before(statusPath(), QSettings::IniFormat);
            before.setValue(QStringLiteral("OTHER/key"), QStringLiteral("kept"));
        }

        QCOMPARE(run(), 2);

        QVERIFY(m_log->lines().contains(QStringLiteral("OK - executeControl()")));
        QSettings status(statusPath(), QSettings::IniFormat);
        QCOMPARE(status.value(QStringLiteral("OTHER/key")).toString(), QStringLiteral("kept"));
        const QStringList keys{QStringLiteral("DATE"), QStringLiteral("TIME"), QStringLiteral("MUST_WORKING"),
                               QStringLiteral("REAL_WORKING")};
        status.beginGroup(QStringLiteral("KAS_CONTROL"));
        // With only a non-control row present, the KAS_CONTROL group must stay empty.
        if (expected.isEmpty()) {
            QCOMPARE(status.childKeys(), QStringList());
            return;
        }
        // keys and expected are paired by index.
        for (int i = 0; i < keys.size(); ++i)
            QCOMPARE(status.value(keys.at(i)).toString(), expected.at(i));
    }
};

// Builds a main that runs the tests without creating a GUI application object.
QTEST_GUILESS_MAIN(TestScenarioInterpreter)
#include "tst_scenariointerpreter.moc"
