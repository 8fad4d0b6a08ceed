// A run that costs an idle till few round trips still shows what it showed: a step's run-log row while the step
// runs, errors booked and closed as before, values that differ written in the same run with the same counts, one
// attachment to each base, and tills that take no connection failing with the bookings they had when each was waited
// for on its own.
#include "replicatortest.h"

#include "deadport.h"

#include <QScopedPointer>
#include <functional>

namespace {
const QString steps = QStringLiteral("t_rep_scenario_steps");

QString simpleStep(int step, QString const& runObject, QString const& procedure = QString())
{
    return stepRow(steps, 1, QStringLiteral("step_id, message, run_object, local_table_name, remote_table_name"),
                   QStringLiteral("%1, 'step %1', '%2', %3, %3")
                       .arg(step)
                       .arg(runObject, procedure.isEmpty() ? QStringLiteral("NULL") : sqlText(procedure)));
}

}

using Change = std::function<QString(TestBase& server, TestBase& till)>;
Q_DECLARE_METATYPE(Change)

class TestIdleTill : public QObject
{
    Q_OBJECT

    QScopedPointer<TestBase> m_server;
    QScopedPointer<TestBase> m_kasa;
    QScopedPointer<TestLogFile> m_log;

    int run(sSettings const& settings = sSettings())
    {
        TestReplicator replicator(*m_log, settings);
        return replicator.doRepl(m_server->db.description(), 0);
    }

    // Configurations, cashiers, last document numbers and the sync mark, as the demo's scenario has them.
    void addTillScenario()
    {
        PROBE_EXEC(m_server->probe,
                   QStringLiteral("insert into t_configs (config_id, module, marker, descript) values (1, 'POS', "
                                  "'header', 'Shop 1')"),
                   QStringLiteral("insert into t_configs (config_id, module, marker, descript) values (2, 'POS', "
                                  "'currency', 'UAH')"),
                   QStringLiteral("insert into t_users (user_id, user_login, user_keyword, last_doc) values (1, "
                                  "'OLENA', 'k1', 5)"),
                   QStringLiteral("insert into t_users (user_id, user_login, user_keyword, last_doc) values (2, "
                                  "'TARAS', 'k2', 0)"),
                   QStringLiteral("insert into t_users (user_id, user_login, user_keyword, last_doc) values (3, "
                                  "'IRYNA', 'k3', 1)"),
                   simpleStep(1, QStringLiteral("REP_CONFIGS_TO_REMOTE")),
                   stepRow(steps, 1,
                           QStringLiteral("step_id, message, run_object, local_table_name, remote_table_name, "
                                          "not_transferable"),
                           QStringLiteral("2, 'cashiers', 'REP_FROM_LOCAL_TO_REMOTE', 't_users', 't_users', "
                                          "'last_doc'")),
                   simpleStep(3, QStringLiteral("REP_USER_LAST_DOC")), simpleStep(4, QStringLiteral("REP_SET_SYNC_IS_OK")));
    }

private slots:
    void initTestCase()
    {
        FB_REQUIRE_SERVER();
        TEST_BASE(m_server, "server", "idlesrv");
        TEST_BASE(m_kasa, "kasa", "idlek");
        const QString countAttachments =
            QStringLiteral("create procedure count_attachments as begin insert into attachments_seen select count(*) "
                           "from mon$attachments a where a.mon$remote_pid = (select b.mon$remote_pid from "
                           "mon$attachments b where b.mon$attachment_id = current_connection); end");
        PROBE_EXEC(m_server->probe, QStringLiteral("create table log_seen (step_id integer)"),
                   QStringLiteral("create table attachments_seen (n integer)"),
                   QStringLiteral("create procedure log_seen_now as begin insert into log_seen select step_id from "
                                  "t_rep_logs where finish_ts is null; end"),
                   countAttachments);
        PROBE_EXEC(m_kasa->probe, QStringLiteral("create table fail_now (id integer)"),
                   QStringLiteral("create table attachments_seen (n integer)"),
                   QStringLiteral("create exception till_failed 'the till failed'"),
                   QStringLiteral("create procedure maybe_fail as begin if (exists(select 1 from fail_now)) then "
                                  "exception till_failed; end"),
                   countAttachments);
    }

    void init()
    {
        m_log.reset(new TestLogFile);
        PROBE_EXEC(m_server->probe, QStringLiteral("delete from t_rep_kasses"),
                   QStringLiteral("delete from t_rep_scenario_steps"), QStringLiteral("delete from t_rep_errors"),
                   QStringLiteral("delete from t_rep_logs"), QStringLiteral("delete from t_configs"),
                   QStringLiteral("delete from t_users"), QStringLiteral("delete from log_seen"),
                   QStringLiteral("delete from attachments_seen"),
                   QStringLiteral("update t_rep_configs set log_level = 2"),
                   clientRow(QStringLiteral("t_rep_kasses"), 1, m_kasa->db));
        PROBE_EXEC(m_kasa->probe, QStringLiteral("delete from t_configs"), QStringLiteral("delete from t_users"),
                   QStringLiteral("delete from t_rep_kasses"), QStringLiteral("delete from TL_SYNC"),
                   QStringLiteral("delete from fail_now"), QStringLiteral("delete from attachments_seen"));
    }

    void cleanupTestCase()
    {
        m_server.reset();
        m_kasa.reset();
    }

    // The scenario's row and the step's own are committed before the step runs: another transaction sees them
    // open while it runs, and they are closed after it; the step before is seen closed.
    void aStepsRunLogRowShowsWhileItRuns()
    {
        PROBE_EXEC(m_server->probe, simpleStep(1, QStringLiteral("REP_EXEC_PROC_LOCAL"), QStringLiteral("log_seen_now")),
                   simpleStep(2, QStringLiteral("REP_EXEC_PROC_LOCAL"), QStringLiteral("log_seen_now")),
                   simpleStep(3, QStringLiteral("REP_SET_SYNC_IS_OK")));
        QCOMPARE(run(), 1);
        QCOMPARE(m_server->probe.rows(QStringLiteral("select step_id from log_seen order by step_id")),
                 (QStringList{QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("2")}));
        QCOMPARE(m_server->probe.rows(QStringLiteral("select step_id, status, error_count from t_rep_logs order by id")),
                 (QStringList{QStringLiteral("0|1|0"), QStringLiteral("1|1|0"), QStringLiteral("2|1|0"),
                              QStringLiteral("3|1|0")}));
    }

    // A step's close that the base refuses is told and leaves its row open; the next step's row still opens and
    // closes, and the other rows close as they would.
    void aRefusedCloseKeepsTheNextRowOpening()
    {
        PROBE_EXEC(m_server->probe, QStringLiteral("create exception close_refused 'close refused'"),
                   QStringLiteral("create trigger refuse_close for t_rep_logs before update as begin "
                                  "if (new.step_id = 1) then exception close_refused; end"));
        PROBE_EXEC(m_server->probe, simpleStep(1, QStringLiteral("REP_SET_SYNC_IS_OK")),
                   simpleStep(2, QStringLiteral("REP_SET_SYNC_IS_OK")));
        const int result = run();
        PROBE_EXEC(m_server->probe, QStringLiteral("drop trigger refuse_close"),
                   QStringLiteral("drop exception close_refused"));
        QCOMPARE(result, 1);
        QCOMPARE(m_server->probe.rows(QStringLiteral("select step_id, status from t_rep_logs order by id")),
                 (QStringList{QStringLiteral("0|1"), QStringLiteral("1|0"), QStringLiteral("2|1")}));
        QVERIFY(m_log->lines().join(QLatin1Char('\n')).contains(QStringLiteral("close refused")));
    }

    // A step's errors are booked when it fails and closed at its next run without error, also rows open before the
    // run began; rows of other tills and steps stay as they are.
    void errorsAreBookedAndClosedAsBefore()
    {
        PROBE_EXEC(m_server->probe, simpleStep(1, QStringLiteral("REP_EXEC_PROC_REMOTE"), QStringLiteral("maybe_fail")),
                   simpleStep(2, QStringLiteral("REP_SET_SYNC_IS_OK")),
                   QStringLiteral("insert into t_rep_errors (rep_kassa_id, scenario_id, step_id, status) values "
                                  "(1, 1, 2, 1)"),
                   QStringLiteral("insert into t_rep_errors (rep_kassa_id, scenario_id, step_id, status) values "
                                  "(2, 1, 2, 1)"));
        const QString errors = QStringLiteral("select rep_kassa_id, step_id, status, error_count from t_rep_errors "
                                              "order by rep_kassa_id, step_id");
        QCOMPARE(run(), 1);
        QCOMPARE(m_server->probe.rows(errors), (QStringList{QStringLiteral("1|2|0|1"), QStringLiteral("2|2|1|1")}));

        PROBE_EXEC(m_kasa->probe, QStringLiteral("insert into fail_now values (1)"));
        QCOMPARE(run(), 1);
        QCOMPARE(run(), 1);
        // The step's failure is booked twice, by the SQL layer and by the step, under the step's run place.
        QCOMPARE(m_server->probe.rows(errors), (QStringList{QStringLiteral("1|1|1|2"), QStringLiteral("1|1|1|2"),
                                                            QStringLiteral("1|2|0|1"), QStringLiteral("2|2|1|1")}));

        PROBE_EXEC(m_kasa->probe, QStringLiteral("delete from fail_now"));
        QCOMPARE(run(), 1);
        QCOMPARE(m_server->probe.rows(errors), (QStringList{QStringLiteral("1|1|0|2"), QStringLiteral("1|1|0|2"),
                                                            QStringLiteral("1|2|0|1"), QStringLiteral("2|2|1|1")}));
    }

    // Whatever differs between the sides travels in the run after it changed, as it did when every row was written
    // at every run, and the steps count the rows they took as they did.
    void valuesThatDifferAreWritten_data()
    {
        QTest::addColumn<Change>("change");
        QTest::addColumn<QString>("check");
        QTest::addColumn<QString>("expected");

        QTest::newRow("a configuration") << Change([](TestBase& server, TestBase&) {
            return server.probe.exec({QStringLiteral("update t_configs set descript = 'Shop 2' where config_id = 1")});
        }) << "till: select descript from t_configs order by config_id" << "Shop 2,UAH";
        QTest::newRow("a new configuration") << Change([](TestBase& server, TestBase&) {
            return server.probe.exec({QStringLiteral("insert into t_configs (config_id, module, marker, descript) "
                                                     "values (3, 'POS', 'footer', 'Thanks')")});
        }) << "till: select marker from t_configs order by config_id" << "header,currency,footer";
        QTest::newRow("a configuration changed on the till") << Change([](TestBase&, TestBase& till) {
            return till.probe.exec({QStringLiteral("update t_configs set module = NULL where config_id = 2")});
        }) << "till: select coalesce(module, 'null') from t_configs order by config_id" << "POS,POS";
        QTest::newRow("a cashier's login") << Change([](TestBase& server, TestBase&) {
            return server.probe.exec({QStringLiteral("update t_users set user_login = 'OLGA' where user_id = 1")});
        }) << "till: select user_login from t_users order by user_id" << "OLGA,TARAS,IRYNA";
        QTest::newRow("a last document on the central base") << Change([](TestBase& server, TestBase&) {
            return server.probe.exec({QStringLiteral("update t_users set last_doc = 9 where user_id = 2")});
        }) << "till: select last_doc from t_users order by user_id" << "5,9,1";
        QTest::newRow("a last document on the till") << Change([](TestBase&, TestBase& till) {
            return till.probe.exec({QStringLiteral("update t_users set last_doc = 7 where user_id = 3")});
        }) << "server: select last_doc from t_users order by user_id" << "5,0,7";
        QTest::newRow("the till's own client row") << Change([](TestBase& server, TestBase&) {
            return server.probe.exec({QStringLiteral("update t_rep_kasses set mac = 'AA:BB' where id = 1")});
        }) << "till: select id || ' ' || coalesce(mac, '') from t_rep_kasses" << "1 AA:BB";
        QTest::newRow("the till's own client row changed on the till") << Change([](TestBase&, TestBase& till) {
            return till.probe.exec({QStringLiteral("update t_rep_kasses set mac = 'CC:DD' where id = 1")});
        }) << "till: select id || ' ' || coalesce(mac, '') from t_rep_kasses" << "1 ";
        QTest::newRow("a client row of another till on the till") << Change([](TestBase&, TestBase& till) {
            return till.probe.exec({QStringLiteral("insert into t_rep_kasses (id) values (7)")});
        }) << "till: select id from t_rep_kasses" << "1";
    }

    void valuesThatDifferAreWritten()
    {
        QFETCH(Change, change);
        QFETCH(QString, check);
        QFETCH(QString, expected);

        addTillScenario();
        // Every row of the central base counts as taken, written or held already.
        const auto counts = [this] {
            return QStringList{QStringLiteral("1:") + m_server->probe.value(QStringLiteral("select count(*) from t_configs")),
                               QStringLiteral("1:") + m_server->probe.value(QStringLiteral("select count(*) from t_users")),
                               QStringLiteral("1:0"), QStringLiteral("1:0")};
        };
        QCOMPARE(run(), 1);
        QCOMPARE(stepRecordCounts(m_log->lines()), counts());
        QCOMPARE(run(), 1);
        const QString failed = change(*m_server, *m_kasa);
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        const int from = m_log->lines().size();
        QCOMPARE(run(), 1);
        QCOMPARE(stepRecordCounts(m_log->lines().mid(from)), counts());
        TestBase& side = check.startsWith(QLatin1String("till")) ? *m_kasa : *m_server;
        QCOMPARE(side.probe.rows(check.section(QStringLiteral(": "), 1)).join(QLatin1Char(',')), expected);
        QCOMPARE(m_server->probe.value(QStringLiteral("select count(*) from t_rep_errors")), QStringLiteral("0"));
    }

    // A run over a till where nothing changed writes none of the rows the till holds: each keeps the transaction
    // that wrote it.
    void anIdleRunRewritesNothing()
    {
        addTillScenario();
        QCOMPARE(run(), 1);
        QCOMPARE(run(), 1);
        const QString versions = QStringLiteral(
            "select 'config', config_id, rdb$record_version from t_configs union all "
            "select 'user', user_id, rdb$record_version from t_users union all "
            "select 'client', id, rdb$record_version from t_rep_kasses order by 1, 2");
        const QStringList before = m_kasa->probe.rows(versions);
        QCOMPARE(before.size(), 6);
        QCOMPARE(run(), 1);
        QCOMPARE(m_kasa->probe.rows(versions), before);
        QCOMPARE(m_server->probe.value(QStringLiteral("select count(*) from t_rep_errors")), QStringLiteral("0"));
    }

    // A run reaches each base over one attachment: the till for its reads and writes (no error connection is made
    // for it), the server base for its reads, writes, books and run logs.
    void eachBaseIsOneAttachment()
    {
        PROBE_EXEC(m_server->probe,
                   simpleStep(1, QStringLiteral("REP_EXEC_PROC_REMOTE"), QStringLiteral("count_attachments")),
                   simpleStep(2, QStringLiteral("REP_EXEC_PROC_LOCAL"), QStringLiteral("count_attachments")));
        // This process's own probes are closed while the run counts.
        m_kasa->probe.db().close();
        m_server->probe.db().close();
        QCOMPARE(run(), 1);
        QCOMPARE(m_kasa->probe.rows(QStringLiteral("select n from attachments_seen")), QStringList{QStringLiteral("1")});
        QCOMPARE(m_server->probe.rows(QStringLiteral("select n from attachments_seen")), QStringList{QStringLiteral("1")});
    }

    // Tills that take no connection, found by a probe of them all side by side, fail with the lines and bookings
    // of a till whose own open waited for the connect time-out, and the till after them is served.
    void unreachableTillsFailAsBefore()
    {
        DeadPort dead[3];
        QStringList rows;
        for (int i = 0; i < 3; ++i) {
            QVERIFY(dead[i].isValid());
            rows << QStringLiteral("insert into t_rep_kasses (id, connection_string, user_name, user_password, "
                                   "is_active) values (%1, %2, %3, %4, 1)")
                        .arg(QString::number(i + 2),
                             sqlText(dead[i].firebirdHost() + QStringLiteral(":/nowhere.fdb")),
                             sqlText(FbTestDb::user()), sqlText(FbTestDb::password()));
        }
        // The live till first, so the dead are served after it, each once the probe has long ended.
        PROBE_EXEC(m_server->probe, rows.at(0), rows.at(1), rows.at(2), simpleStep(1, QStringLiteral("REP_SET_SYNC_IS_OK")));
        sSettings settings;
        settings.connectTimeout = 2;
        QCOMPARE(run(settings), 1);

        QCOMPARE(m_kasa->probe.rows(QStringLiteral("select id from TL_SYNC")), QStringList{QStringLiteral("2")});
        QCOMPARE(m_server->probe.rows(QStringLiteral("select id, is_active from t_rep_kasses order by id")),
                 (QStringList{QStringLiteral("1|1"), QStringLiteral("2|0"), QStringLiteral("3|0"), QStringLiteral("4|0")}));
        const QStringList lines = m_log->lines();
        QStringList expected;
        for (int i = 0; i < 3; ++i) {
            const QString description = QStringLiteral("Description: Unable to open database: %1 took no connection "
                                                       "within 2 s")
                                            .arg(dead[i].firebirdHost());
            QVERIFY2(lines.contains(description), qPrintable(description));
            expected << QStringLiteral("%1|0|0|1|st_id=0;kas_id=%1;sc_id=0;|%2:/nowhere.fdb")
                            .arg(QString::number(i + 2), dead[i].firebirdHost());
        }
        QCOMPARE(lines.count(QStringLiteral("ERROR! NOT WORKING!")), 3);
        QCOMPARE(m_server->probe.rows(QStringLiteral("select rep_kassa_id, scenario_id, step_id, status, run_place, "
                                                     "remote_base from t_rep_errors order by rep_kassa_id")),
                 expected);
        const QStringList messages =
            m_server->probe.rows(QStringLiteral("select err_message from t_rep_errors order by rep_kassa_id"));
        QCOMPARE(messages.size(), 3);

        // A till the run does not probe first, being the only one to try, books the same.
        PROBE_EXEC(m_server->probe, QStringLiteral("delete from t_rep_errors"),
                   QStringLiteral("delete from t_rep_kasses where id <> 2"),
                   QStringLiteral("update t_rep_kasses set is_active = 1"));
        QCOMPARE(run(settings), 0);
        QCOMPARE(m_server->probe.rows(QStringLiteral("select err_message from t_rep_errors")),
                 QStringList{messages.first()});
    }
};

QTEST_GUILESS_MAIN(TestIdleTill)
#include "tst_idletill.moc"
