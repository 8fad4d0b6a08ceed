// Whole replication runs on real bases: one server base and two tills, goods down and sales up by time stamp,
// the sync mark, run logs, the client list's retry rule, the identity check, an unreachable till, a till whose
// row is held by a transaction of its own, an slv base and the row-failure report of the own-row copy.
#include "replicatortest.h"

#include "Ambrisk/db.h"
#include "deadport.h"
#include "tcpproxy.h"

#include <QElapsedTimer>
#include <QScopedPointer>
#include <QSqlDriver>
#include <QUuid>

namespace {
// A random till identity in UUID_TO_CHAR's form, with byte `index` set to `byte`.
QString randomUuid(int index, char byte)
{
    // Random RFC 4122 bytes; indexes 0 and 15 touch neither the version byte (6) nor the variant
    // byte (8), so the result is still a well-formed UUID.
    QByteArray bytes = QUuid::createUuid().toRfc4122();
    bytes[index] = byte;
    return QUuid::fromRfc4122(bytes).toString(QUuid::WithoutBraces).toUpper();
}

// Zero bytes and bytes from 0x80 up are the ones the copy to the till must keep.
const QString uuid1 = randomUuid(15, '\0');
// Byte 15 is zero in uuid1 and byte 0 is 0xFF in uuid2, so together both edge cases cross every
// till.
const QString uuid2 = randomUuid(0, char(0xFF));

// The price goes in as a numeric literal, as given; the name passes through sqlText and the time
// stamp is quoted.
QString goodsRow(int id, QString const& name, QString const& price, QString const& ts)
{
    return QStringLiteral("insert into goods (goods_id, goods_name, goods_price, ts) values (%1, %2, %3, '%4')")
        .arg(QString::number(id), sqlText(name), price, ts);
}

// Every sale has quantity 1 and price 10; kassa is the till id that the sales step filters on.
QString saleRow(int kassa, int sale, int goods, QString const& ts)
{
    return QStringLiteral("insert into t_sales (sale_id, kassa_id, goods_id, quantity, price, cashier, ts) "
                          "values (%1, %2, %3, 1, 10, 'anna', '%4')")
        .arg(QString::number(sale), QString::number(kassa), QString::number(goods), ts);
}
}

class TestReplicationRun : public QObject
{
    Q_OBJECT

    QScopedPointer<TestBase> m_server;
    QScopedPointer<TestBase> m_kasa1;
    QScopedPointer<TestBase> m_kasa2;
    // A new log file per test, so each test reads only its own run lines.
    QScopedPointer<TestLogFile> m_log;

    // A new replicator per call over the server base; tests compare the result with the number of
    // tills a run served.
    int run(int resume = 0)
    {
        TestReplicator replicator(*m_log);
        return replicator.doRepl(m_server->db.description(), resume);
    }

    // Scenario 1: goods down, sales up limited to the till's own rows, then the sync mark.
    void addGoodsAndSalesScenario()
    {
        // The four step columns the goods and sales steps leave NULL are passed as NULL so all
        // eleven columns line up.
        const QString table = QStringLiteral("t_rep_scenario_steps");
        const QString columns = QStringLiteral("step_id, message, run_object, local_table_name, remote_table_name, "
                                               "by_ts, ts_field_name, additionall, object_id_field_name, "
                                               "object_id_value_select_query, run_place");
        // In step 2, kassa_id, the first id of the till's own t_rep_kasses, limits the rows taken
        // up to that till's sales, keyed by kassa_id and sale_id.
        PROBE_EXEC(m_server->probe,
                   stepRow(table, 1, columns,
                           QStringLiteral("1, 'goods', 'REP_FROM_LOCAL_TO_REMOTE', 'goods', 't_goods', 1, 'ts', NULL, "
                                          "NULL, NULL, 'goods'")),
                   stepRow(table, 1, columns,
                           QStringLiteral("2, 'sales', 'REP_FROM_REMOTE_TO_LOCAL', 'kassa_sales', 't_sales', 1, 'ts', "
                                          "'kassa_id, sale_id', 'kassa_id', 'select first 1 id from t_rep_kasses', "
                                          "'sales'")),
                   stepRow(table, 1, QStringLiteral("step_id, message, run_object, run_place"),
                           QStringLiteral("3, 'mark', 'REP_SET_SYNC_IS_OK', 'mark'")));
    }

private slots:
    void initTestCase()
    {
        FB_REQUIRE_SERVER();
        TEST_BASE(m_server, "server", "runsrv");
        TEST_BASE(m_kasa1, "kasa", "runk1");
        TEST_BASE(m_kasa2, "kasa", "runk2");
    }

    // log_level is set back to 2 because logLevelNullRunsNothing sets it to NULL.
    void init()
    {
        m_log.reset(new TestLogFile);
        PROBE_EXEC(m_server->probe, QStringLiteral("delete from t_rep_kasses"), QStringLiteral("delete from t_slv_dbs"),
                   QStringLiteral("delete from t_rep_scenario_steps"), QStringLiteral("delete from t_rep_errors"),
                   QStringLiteral("delete from t_rep_logs"), QStringLiteral("delete from goods"),
                   QStringLiteral("delete from kassa_sales"), QStringLiteral("update t_rep_configs set log_level = 2"));
        // Both tills lose goods, sales, their client list and the sync mark, so no test sees
        // another test's run.
        for (FbConnection* kasa : {&m_kasa1->probe, &m_kasa2->probe}) {
            PROBE_EXEC(*kasa, QStringLiteral("delete from t_goods"), QStringLiteral("delete from t_sales"),
                       QStringLiteral("delete from t_rep_kasses"), QStringLiteral("delete from TL_SYNC"));
        }
    }

    // Releases the three bases in order once all tests are done.
    void cleanupTestCase()
    {
        m_server.reset();
        m_kasa1.reset();
        m_kasa2.reset();
    }

    void runMovesDataBothWaysAndThenOnlyChangedRows()
    {
        // Each till's server row carries its UUID, and goods 1 has a non-ASCII name the copy must
        // keep unchanged.
        PROBE_EXEC(m_server->probe, clientRow(QStringLiteral("t_rep_kasses"), 1, m_kasa1->db, uuid1),
                   clientRow(QStringLiteral("t_rep_kasses"), 2, m_kasa2->db, uuid2),
                   goodsRow(1, QStringLiteral("Хліб"), QStringLiteral("18.50"), QStringLiteral("2024-03-01 10:00:00")),
                   goodsRow(2, QStringLiteral("Milk"), QStringLiteral("32.00"), QStringLiteral("2024-03-01 10:00:01")),
                   goodsRow(3, QStringLiteral("Tea"), QStringLiteral("95.10"), QStringLiteral("2024-03-01 10:00:02")));
        addGoodsAndSalesScenario();
        // Each till knows itself, and kasa 1 still lists a till it no longer belongs with.
        PROBE_EXEC(m_kasa1->probe,
                   QStringLiteral("insert into t_rep_kasses (id, uuid) values (1, char_to_uuid('%1'))").arg(uuid1),
                   QStringLiteral("insert into t_rep_kasses (id) values (7)"),
                   saleRow(1, 1, 1, QStringLiteral("2024-03-02 09:00:00")),
                   saleRow(1, 2, 2, QStringLiteral("2024-03-02 09:05:00")));
        PROBE_EXEC(m_kasa2->probe,
                   QStringLiteral("insert into t_rep_kasses (id, uuid) values (2, char_to_uuid('%1'))").arg(uuid2),
                   saleRow(2, 1, 3, QStringLiteral("2024-03-01 08:00:00")),
                   saleRow(2, 2, 3, QStringLiteral("2024-03-01 08:30:00")));
        // Filled with old text before the run, so the zero size checked afterwards shows the run
        // emptied it.
        const QString outFile = m_log->log.logPath() + QStringLiteral("/ferrolt.log");
        {
            QFile out(outFile);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write("output of the previous run\n");
        }

        // Both tills are served.
        QCOMPARE(run(), 2);

        QCOMPARE(QFileInfo(outFile).size(), qint64(0));
        const QStringList goods{QStringLiteral("1|Хліб|18.50|2024-03-01T10:00:00.000"),
                                QStringLiteral("2|Milk|32.00|2024-03-01T10:00:01.000"),
                                QStringLiteral("3|Tea|95.10|2024-03-01T10:00:02.000")};
        const QString goodsQuery =
            QStringLiteral("select goods_id, goods_name, goods_price, ts from t_goods order by 1");
        QCOMPARE(m_kasa1->probe.rows(goodsQuery), goods);
        QCOMPARE(m_kasa2->probe.rows(goodsQuery), goods);
        const QString salesQuery = QStringLiteral("select kassa_id, sale_id, goods_id from kassa_sales order by 1, 2");
        QCOMPARE(m_server->probe.rows(salesQuery),
                 (QStringList{QStringLiteral("1|1|1"), QStringLiteral("1|2|2"), QStringLiteral("2|1|3"),
                              QStringLiteral("2|2|3")}));
        // One sync mark row, id 2, on each till after one run.
        QCOMPARE(m_kasa1->probe.rows(QStringLiteral("select id, sync_no from TL_SYNC")),
                 QStringList{QStringLiteral("2|2")});
        QCOMPARE(m_kasa2->probe.rows(QStringLiteral("select id, sync_no from TL_SYNC")),
                 QStringList{QStringLiteral("2|2")});
        // Each till's copy of the client list is its own row as the server keeps it, identity included.
        QCOMPARE(
            m_kasa1->probe.rows(QStringLiteral("select id, uuid_to_char(uuid), connection_string from t_rep_kasses")),
            QStringList{QStringLiteral("1|%1|%2").arg(uuid1, m_kasa1->db.connectString())});
        QCOMPARE(m_kasa2->probe.rows(QStringLiteral("select id, uuid_to_char(uuid) from t_rep_kasses")),
                 QStringList{QStringLiteral("2|") + uuid2});
        // Log level 2: one closed row per scenario and per step of each till.
        QCOMPARE(m_server->probe.rows(QStringLiteral("select rep_kassa_id, scenario_id, step_id, status, error_count "
                                                     "from t_rep_logs order by id")),
                 (QStringList{QStringLiteral("1|1|0|1|0"), QStringLiteral("1|1|1|1|0"), QStringLiteral("1|1|2|1|0"),
                              QStringLiteral("1|1|3|1|0"), QStringLiteral("2|1|0|1|0"), QStringLiteral("2|1|1|1|0"),
                              QStringLiteral("2|1|2|1|0"), QStringLiteral("2|1|3|1|0")}));
        QCOMPARE(m_server->probe.rows(QStringLiteral("select run_place, err_message from t_rep_errors")),
                 QStringList());
        QVERIFY(m_log->lines().contains(QStringLiteral("Kasses: 2, active: 2, open errors: 0")));

        // Changes on both sides. Goods 1 changes without a newer time stamp, so it must stay behind.
        PROBE_EXEC(m_server->probe, QStringLiteral("update goods set goods_name = 'Bread' where goods_id = 1"),
                   QStringLiteral("update goods set goods_price = 33, ts = '2024-03-03 07:00:00' where goods_id = 2"),
                   goodsRow(4, QStringLiteral("Salt"), QStringLiteral("7.25"), QStringLiteral("2024-03-03 07:00:05")));
        PROBE_EXEC(m_kasa1->probe, saleRow(1, 3, 4, QStringLiteral("2024-03-03 12:00:00")));
        // Clears the first run's lines so stepRecordCounts sees only the second run.
        m_log->clear();

        QCOMPARE(run(), 2);

        // Goods 1 stays as the first run left it because its ts did not move.
        const QStringList changedGoods{QStringLiteral("1|Хліб|18.50"), QStringLiteral("2|Milk|33.00"),
                                       QStringLiteral("3|Tea|95.10"), QStringLiteral("4|Salt|7.25")};
        const QString changedQuery = QStringLiteral("select goods_id, goods_name, goods_price from t_goods order by 1");
        QCOMPARE(m_kasa1->probe.rows(changedQuery), changedGoods);
        QCOMPARE(m_kasa2->probe.rows(changedQuery), changedGoods);
        QCOMPARE(m_server->probe.rows(salesQuery),
                 (QStringList{QStringLiteral("1|1|1"), QStringLiteral("1|2|2"), QStringLiteral("1|3|4"),
                              QStringLiteral("2|1|3"), QStringLiteral("2|2|3")}));
        // Rows at the newest time stamp travel again; each till's sales count from its own newest sale.
        QCOMPARE(stepRecordCounts(m_log->lines()),
                 (QStringList{QStringLiteral("1:3"), QStringLiteral("1:2"), QStringLiteral("1:0"),
                              QStringLiteral("2:3"), QStringLiteral("2:1"), QStringLiteral("2:0")}));
    }

    // state is a SET clause for the single client row; tried says whether the run connects to it,
    // stamped whether its ts changes.
    void clientList_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("tried");
        QTest::addColumn<bool>("stamped");

        // The clock of the run stands at 2030-06-01 12:00:00.
        QTest::newRow("active") << "is_active = 1" << true << false;
        QTest::newRow("inactive, NULL ts") << "is_active = 0" << false << true;
        QTest::newRow("inactive 7200 s") << "is_active = 0, ts = '2030-06-01 10:00:00'" << false << false;
        QTest::newRow("inactive 7201 s") << "is_active = 0, ts = '2030-06-01 09:59:59'" << true << true;
        QTest::newRow("inactive, future ts") << "is_active = 0, ts = '2030-06-01 12:10:00'" << false << false;
        QTest::newRow("NULL is_active, old ts") << "is_active = NULL, ts = '2030-05-01 00:00:00'" << true << true;
        QTest::newRow("stopped") << "stop_running = 1" << false << false;
        QTest::newRow("turned off") << "is_turned_off = 1" << false << false;
    }

    void clientList()
    {
        QFETCH(QString, state);
        QFETCH(bool, tried);
        QFETCH(bool, stamped);
        // The row is made active with a NULL ts before state is applied, so each case starts from
        // the same row.
        PROBE_EXEC(m_server->probe, clientRow(QStringLiteral("t_rep_kasses"), 1, m_kasa1->db),
                   QStringLiteral("update t_rep_kasses set is_active = 1, ts = NULL"),
                   QStringLiteral("update t_rep_kasses set ") + state);
        // The ts as text, with NULL for none, so a set or moved stamp shows as a change.
        const QString before = m_server->probe.value(QStringLiteral("select ts from t_rep_kasses"));

        TestReplicator replicator(*m_log);
        // A fixed clock makes the 7200 s boundary exact.
        replicator.setClock([] { return QDateTime(QDate(2030, 6, 1), QTime(12, 0)); });
        const int worked = replicator.doRepl(m_server->db.description(), 0);

        QCOMPARE(worked, tried ? 1 : 0);
        QCOMPARE(m_log->lines().contains(QStringLiteral("CONNECT TO DB: 1 (127.0.0.1:%1)").arg(m_kasa1->db.path())),
                 tried);
        const QString after = m_server->probe.value(QStringLiteral("select ts from t_rep_kasses"));
        QCOMPARE(after != before, stamped);
        if (stamped)
            QVERIFY(after != QStringLiteral("NULL"));
    }

    // From the second till of a run on, a till is asked for the columns of its tables in one call: each till still
    // copies with its own columns, and one that lacks a table the till before had is asked table by table and
    // reports the table it lacks as it did before.
    void eachTillCopiesWithItsOwnColumns_data()
    {
        // change is run on till 2 and undo is handed to Undo for that base; errors are the rows
        // t_rep_errors must hold afterwards.
        QTest::addColumn<QStringList>("change");
        QTest::addColumn<QStringList>("undo");
        QTest::addColumn<QStringList>("errors");

        QTest::newRow("the second till lacks a column")
            << QStringList{QStringLiteral("alter table t_goods drop is_del")}
            << QStringList{QStringLiteral("alter table t_goods add is_del smallint")} << QStringList();
        // Till 2 has no t_extra: its step 4 books two error rows, the first with the query it
        // tried and the second with an empty query.
        QTest::newRow("the second till lacks a table")
            << QStringList{QStringLiteral("drop table t_extra")}
            << QStringList{QStringLiteral("create table t_extra (id integer not null primary key, note varchar(20))")}
            << QStringList{QStringLiteral("2|4|SELECT first(1) * FROM t_extra"), QStringLiteral("2|4|")};
    }

    void eachTillCopiesWithItsOwnColumns()
    {
        QFETCH(QStringList, change);
        QFETCH(QStringList, undo);
        QFETCH(QStringList, errors);
        // The same t_extra with one row on all three bases; Undo for each base is given its drop.
        const QString extra = QStringLiteral("create table t_extra (id integer not null primary key, note varchar(20))");
        Undo dropServer(m_server->probe, {QStringLiteral("drop table t_extra")});
        Undo dropKasa1(m_kasa1->probe, {QStringLiteral("drop table t_extra")});
        Undo dropKasa2(m_kasa2->probe, {QStringLiteral("drop table t_extra")});
        for (TestBase* base : {m_server.data(), m_kasa1.data(), m_kasa2.data()}) {
            PROBE_EXEC(base->probe, extra);
            PROBE_EXEC(base->probe, QStringLiteral("insert into t_extra values (1, 'one')"));
        }
        // The server's note differs from the tills', so a successful step 4 shows as "from the
        // server"; step 4 copies t_extra without a ts.
        PROBE_EXEC(m_server->probe, QStringLiteral("update t_extra set note = 'from the server'"),
                   clientRow(QStringLiteral("t_rep_kasses"), 1, m_kasa1->db, uuid1),
                   clientRow(QStringLiteral("t_rep_kasses"), 2, m_kasa2->db, uuid2),
                   goodsRow(1, QStringLiteral("Bread"), QStringLiteral("18.50"), QStringLiteral("2024-03-01 10:00:00")),
                   goodsRow(2, QStringLiteral("Milk"), QStringLiteral("32.00"), QStringLiteral("2024-03-01 10:00:01")),
                   QStringLiteral("update goods set is_del = 1 where goods_id = 2"),
                   stepRow(QStringLiteral("t_rep_scenario_steps"), 1,
                           QStringLiteral("step_id, message, run_object, local_table_name, remote_table_name"),
                           QStringLiteral("4, 'extra', 'REP_FROM_LOCAL_TO_REMOTE', 't_extra', 't_extra'")));
        addGoodsAndSalesScenario();
        PROBE_EXEC(m_kasa1->probe, saleRow(1, 1, 1, QStringLiteral("2024-03-02 09:00:00")));
        PROBE_EXEC(m_kasa2->probe, saleRow(2, 1, 2, QStringLiteral("2024-03-02 09:00:00")));
        // Applied to till 2 only, after its sale row is in.
        PROBE_EXEC(m_kasa2->probe, change);
        Undo restore(m_kasa2->probe, undo);

        QCOMPARE(run(), 2);

        // Joined into one string, so a failed comparison shows every row at once.
        QCOMPARE(m_server->probe.rows(QStringLiteral("select rep_kassa_id, step_id, update_query from t_rep_errors "
                                                     "order by rep_kassa_id, step_id"))
                     .join(QLatin1String("; ")),
                 errors.join(QLatin1String("; ")));
        // Till 1 has is_del, so it receives NULL for goods 1 and 1 for goods 2.
        QCOMPARE(m_kasa1->probe.rows(QStringLiteral("select goods_id, goods_name, is_del from t_goods order by 1")),
                 (QStringList{QStringLiteral("1|Bread|NULL"), QStringLiteral("2|Milk|1")}));
        // is_del is left out because till 2 may lack it.
        QCOMPARE(m_kasa2->probe.rows(QStringLiteral("select goods_id, goods_name from t_goods order by 1")),
                 (QStringList{QStringLiteral("1|Bread"), QStringLiteral("2|Milk")}));
        QCOMPARE(m_server->probe.rows(QStringLiteral("select kassa_id, sale_id from kassa_sales order by 1")),
                 (QStringList{QStringLiteral("1|1"), QStringLiteral("2|1")}));
        QCOMPARE(m_kasa1->probe.rows(QStringLiteral("select id, note from t_extra")),
                 QStringList{QStringLiteral("1|from the server")});
        // Checked only when till 2 has t_extra.
        if (errors.isEmpty())
            QCOMPARE(m_kasa2->probe.rows(QStringLiteral("select id, note from t_extra")),
                     QStringList{QStringLiteral("1|from the server")});
        // Till 2 gets its sync mark whether or not step 4 failed.
        QCOMPARE(m_kasa2->probe.rows(QStringLiteral("select id, sync_no from TL_SYNC")),
                 QStringList{QStringLiteral("2|2")});
    }

    // recorded is the UUID in the server's row (null for none); clientRows are inserted into till
    // 1's client table; accepted is whether the run serves the till.
    void identity_data()
    {
        QTest::addColumn<QString>("recorded");
        QTest::addColumn<QStringList>("clientRows");
        QTest::addColumn<bool>("accepted");

        QTest::newRow("equal") << uuid1 << QStringList{QStringLiteral("1, char_to_uuid('%1')").arg(uuid1)} << true;
        QTest::newRow("different") << uuid1 << QStringList{QStringLiteral("1, char_to_uuid('%1')").arg(uuid2)}
                                   << false;
        QTest::newRow("NULL on the till") << uuid1 << QStringList{QStringLiteral("1, NULL")} << true;
        QTest::newRow("empty client table") << uuid1 << QStringList() << true;
        // A server row with no UUID accepts any till.
        QTest::newRow("nothing recorded")
            << QString() << QStringList{QStringLiteral("1, char_to_uuid('%1')").arg(uuid2)} << true;
        QTest::newRow("the first row decides")
            << uuid1
            << QStringList{QStringLiteral("7, char_to_uuid('%1')").arg(uuid2), QStringLiteral("1, char_to_uuid('%1')").arg(uuid1)}
            << false;
    }

    // A till whose client table has no identity (an older schema) is served: the failed read of it is booked, and
    // its own row still copied.
    void tillWithoutAnIdentityColumn()
    {
        // Undo is given the statement that adds the column back.
        PROBE_EXEC(m_kasa1->probe, QStringLiteral("alter table t_rep_kasses drop uuid"));
        Undo undo(m_kasa1->probe, {QStringLiteral("alter table t_rep_kasses add uuid char(16) character set octets")});
        PROBE_EXEC(m_server->probe, clientRow(QStringLiteral("t_rep_kasses"), 1, m_kasa1->db, uuid1),
                   stepRow(QStringLiteral("t_rep_scenario_steps"), 1, QStringLiteral("step_id, run_object"),
                           QStringLiteral("1, 'REP_SET_SYNC_IS_OK'")));
        // An extra row, id 7, that the till's own-row copy must remove.
        PROBE_EXEC(m_kasa1->probe, QStringLiteral("insert into t_rep_kasses (id) values (7)"));
        QCOMPARE(run(), 1);
        QCOMPARE(m_kasa1->probe.rows(QStringLiteral("select id from TL_SYNC")), QStringList{QStringLiteral("2")});
        // After the run the till lists only its own row; row 7 is gone.
        QCOMPARE(m_kasa1->probe.rows(QStringLiteral("select id from t_rep_kasses")), QStringList{QStringLiteral("1")});
        // The failed read of the identity is booked with the query that failed.
        QCOMPARE(m_server->probe.rows(QStringLiteral("select update_query from t_rep_errors")),
                 QStringList{QStringLiteral("select first(1) uuid_to_char(UUID) as UUID from t_rep_kasses")});
    }

    void identity()
    {
        QFETCH(QString, recorded);
        QFETCH(QStringList, clientRows);
        QFETCH(bool, accepted);
        PROBE_EXEC(m_server->probe, clientRow(QStringLiteral("t_rep_kasses"), 1, m_kasa1->db, recorded),
                   stepRow(QStringLiteral("t_rep_scenario_steps"), 1, QStringLiteral("step_id, run_object"),
                           QStringLiteral("1, 'REP_SET_SYNC_IS_OK'")));
        for (const QString& row : clientRows)
            PROBE_EXEC(m_kasa1->probe, QStringLiteral("insert into t_rep_kasses (id, uuid) values (%1)").arg(row));
        // Taken before the run, so a refused run can be shown to leave the till's list untouched.
        const QStringList clientList =
            m_kasa1->probe.rows(QStringLiteral("select id, uuid_to_char(uuid) from t_rep_kasses"));
        // With rows in no order, the one the till's server hands out first decides; after the deletes of earlier
        // cases that need not be the row inserted first.
        if (clientRows.size() > 1)
            accepted = m_kasa1->probe.value(QStringLiteral("select first 1 uuid_to_char(uuid) from t_rep_kasses")) ==
                       recorded;

        // A refused till is not served: the run reports 0.
        QCOMPARE(run(), accepted ? 1 : 0);

        QCOMPARE(m_kasa1->probe.rows(QStringLiteral("select id from TL_SYNC")),
                 accepted ? QStringList{QStringLiteral("2")} : QStringList());
        // In every refused row the till's deciding UUID is uuid2.
        const QString refused = QStringLiteral("Exit! srvUUID(%1) != clntUUID(%2)").arg(recorded, uuid2);
        QCOMPARE(m_log->lines().contains(refused), !accepted);
        if (accepted) {
            // An accepted till has its list replaced by the server's row; a null recorded value
            // reads back as NULL.
            QCOMPARE(m_server->probe.rows(QStringLiteral("select err_message from t_rep_errors")), QStringList());
            QCOMPARE(m_kasa1->probe.rows(QStringLiteral("select id, uuid_to_char(uuid) from t_rep_kasses")),
                     QStringList{QStringLiteral("1|") + (recorded.isEmpty() ? QStringLiteral("NULL") : recorded)});
        } else {
            QCOMPARE(m_kasa1->probe.rows(QStringLiteral("select id, uuid_to_char(uuid) from t_rep_kasses")),
                     clientList);
            // A refusal does not set the till inactive.
            QCOMPARE(m_server->probe.value(QStringLiteral("select is_active from t_rep_kasses")), QStringLiteral("1"));
        }
    }

    // Till 1 cannot be reached: its database is missing, it is switched off behind a link that drops packets, or
    // its link carries nothing from the first byte. Its connect fails within ConnectTimeout (not the Firebird
    // client's minutes), the failure is booked against it, it is set inactive, and till 2 is served.
    void unreachableClientIsSetInactiveAndTheNextIsServed_data()
    {
        QTest::addColumn<QString>("link");
        QTest::newRow("no such database") << "direct";
        QTest::newRow("connection attempts dropped") << "dead port";
        QTest::newRow("link stalled from the first byte") << "stalled proxy";
    }

    void unreachableClientIsSetInactiveAndTheNextIsServed()
    {
        QFETCH(QString, link);
        // DeadPort gives a host spec whose connection attempts go unanswered; the proxy forwards
        // to the real server on port 3050 but is stalled, so it carries nothing.
        DeadPort dead;
        QVERIFY(dead.isValid());
        TcpProxy proxy(FbTestDb::host(), 3050);
        QVERIFY(proxy.start());
        proxy.setStalled(true);
        // Direct: the real host with a file that does not exist; otherwise the real till 1 path
        // reached through the dead port or the stalled proxy.
        QString host = FbTestDb::host();
        QString path = FbTestDb::databaseDir() + QStringLiteral("/no_such_till.fdb");
        if (link != QLatin1String("direct")) {
            host = link == QLatin1String("dead port") ? dead.firebirdHost() : proxy.firebirdHost();
            path = m_kasa1->db.path();
        }
        PROBE_EXEC(m_server->probe,
                   QStringLiteral("insert into t_rep_kasses (id, connection_string, user_name, user_password, "
                                  "is_active) values (1, %1, %2, %3, 1)")
                       .arg(sqlText(host + QLatin1Char(':') + path), sqlText(FbTestDb::user()),
                            sqlText(FbTestDb::password())),
                   clientRow(QStringLiteral("t_rep_kasses"), 2, m_kasa2->db),
                   stepRow(QStringLiteral("t_rep_scenario_steps"), 1, QStringLiteral("step_id, run_object"),
                           QStringLiteral("1, 'REP_SET_SYNC_IS_OK'")));

        sSettings settings;
        // A 2 s connect limit bounds the wait for till 1.
        settings.connectTimeout = 2;
        TestReplicator replicator(*m_log, settings);
        QElapsedTimer timer;
        timer.start();
        // Only till 2 is served.
        QCOMPARE(replicator.doRepl(m_server->db.description(), 0), 1);
        // Without the limit the run waits minutes for till 1; ten seconds more stand for a loaded machine.
        QVERIFY2(timer.elapsed() < (settings.connectTimeout + 10) * 1000, qPrintable(QString::number(timer.elapsed())));

        QCOMPARE(m_server->probe.rows(QStringLiteral("select id, is_active from t_rep_kasses order by id")),
                 (QStringList{QStringLiteral("1|0"), QStringLiteral("2|1")}));
        const QStringList errors =
            m_server->probe.rows(QStringLiteral("select rep_kassa_id, remote_base from t_rep_errors"));
        // The error names the till's host and path exactly as they stand in its connection string.
        QCOMPARE(errors, QStringList{QStringLiteral("1|%1:%2").arg(host, path)});
        QVERIFY(m_log->lines().contains(QStringLiteral("ERROR! NOT WORKING!")));
        QCOMPARE(m_kasa2->probe.rows(QStringLiteral("select id from TL_SYNC")), QStringList{QStringLiteral("2")});
    }

    // A till served with a step before it leaves no step behind for the next till's connect failure: that is booked
    // under the till's own connect step (scenario 0, step 0), and closed once the till connects again.
    void connectFailureIsBookedUnderTheTillsConnectStep()
    {
        // A path on the real host with no database, so till 2's connect fails.
        const QString missing = FbTestDb::host() + QLatin1Char(':') + FbTestDb::databaseDir()
            + QStringLiteral("/no_such_till.fdb");
        // Scenario 5 with only step 7, so a connect failure booked as scenario 0, step 0 cannot be
        // taken for a leftover of till 1's step.
        PROBE_EXEC(m_server->probe, clientRow(QStringLiteral("t_rep_kasses"), 1, m_kasa1->db),
                   QStringLiteral("insert into t_rep_kasses (id, connection_string, user_name, user_password, "
                                  "is_active) values (2, %1, %2, %3, 1)")
                       .arg(sqlText(missing), sqlText(FbTestDb::user()), sqlText(FbTestDb::password())),
                   stepRow(QStringLiteral("t_rep_scenario_steps"), 5, QStringLiteral("step_id, run_object"),
                           QStringLiteral("7, 'REP_SET_SYNC_IS_OK'")));
        sSettings settings;
        {
            // Each replicator lives in its own scope and is gone before t_rep_errors is read.
            TestReplicator replicator(*m_log, settings);
            QCOMPARE(replicator.doRepl(m_server->db.description(), 0), 1);
        }
        const QString errors = QStringLiteral("select rep_kassa_id, scenario_id, step_id, status, run_place from t_rep_errors");
        // Status 1: an open error for till 2's connect step.
        QCOMPARE(m_server->probe.rows(errors), QStringList{QStringLiteral("2|0|0|1|st_id=0;kas_id=2;sc_id=0;")});

        // The failed connect left till 2 inactive; it is pointed at its real base and made active
        // again.
        PROBE_EXEC(m_server->probe, QStringLiteral("update t_rep_kasses set connection_string = %1, is_active = 1 "
                                                   "where id = 2")
                                        .arg(sqlText(m_kasa2->db.connectString())));
        {
            TestReplicator replicator(*m_log, settings);
            QCOMPARE(replicator.doRepl(m_server->db.description(), 0), 2);
        }
        // The same row is closed to status 0; no second row is booked.
        QCOMPARE(m_server->probe.rows(errors), QStringList{QStringLiteral("2|0|0|0|st_id=0;kas_id=2;sc_id=0;")});
    }

    void heldRowOnATillHoldsUpNeitherTheRunNorTheOtherTill_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("hold");
        QTest::addColumn<QString>("reason");

        // Editing a committed row conflicts with the holder's update; inserting a row the holder
        // has not committed fails after the lock wait.
        QTest::newRow("a row being edited")
            << "insert into t_goods (goods_id, goods_name) values (700, 'old')"
            << "update t_goods set goods_name = 'editing' where goods_id = 700"
            << "update conflicts with concurrent update";
        QTest::newRow("a row being inserted")
            << "" << "insert into t_goods (goods_id, goods_name) values (700, 'held')"
            << "after waiting";
    }

    // A goods row of till 1 held by a transaction of its own (a cashier's program in the middle of an edit, or the
    // attachment of a dropped link): the copy to it waits for the lock at most the lock timeout, then its step fails
    // with the server's text and stops there, the till's other steps and till 2 are served, and once the holder
    // lets go the next run brings till 1 row for row.
    void heldRowOnATillHoldsUpNeitherTheRunNorTheOtherTill()
    {
        QFETCH(QString, before);
        QFETCH(QString, hold);
        QFETCH(QString, reason);
        // A lock wait of 3 s, set on till 1's write connection below.
        const int lockTimeout = 3;
        // 1200 goods at ts one millisecond apart, so ts order equals id order and the rows reach
        // the tills in id order.
        PROBE_EXEC(m_server->probe, clientRow(QStringLiteral("t_rep_kasses"), 1, m_kasa1->db),
                   clientRow(QStringLiteral("t_rep_kasses"), 2, m_kasa2->db),
                   QStringLiteral("execute block as declare i integer = 1; begin while (i <= 1200) do begin "
                                  "insert into goods (goods_id, goods_name, goods_price, ts) values (:i, 'g' || :i, "
                                  "1, dateadd(:i millisecond to timestamp '2024-03-01 10:00:00')); i = i + 1; end "
                                  "end"));
        addGoodsAndSalesScenario();
        PROBE_EXEC(m_kasa1->probe, saleRow(1, 1, 5, QStringLiteral("2024-03-02 09:00:00")));
        if (!before.isEmpty())
            PROBE_EXEC(m_kasa1->probe, before);
        // A separate connection that keeps row 700 locked until its rollback below; an empty
        // return means the hold succeeded.
        FbConnection holder(m_kasa1->db);
        QCOMPARE(holder.hold({hold}), QString());
        // Till 1's write connection, as the run finds it, waits for a lock a short time.
        {
            // The handle leaves scope, but the connection stays registered with Qt under "db1"
            // with its TLT lock timeout, and the run reuses it.
            QSqlDatabase write;
            DB::initSQLDatabase(m_kasa1->db.description(), write, false, QStringLiteral("db1"));
            write.driver()->setProperty("Transaction", QStringLiteral("TLT=%1").arg(lockTimeout));
        }

        QElapsedTimer timer;
        timer.start();
        QCOMPARE(run(), 2);
        const qint64 elapsed = timer.elapsed();

        // 3 s of lock wait plus 30 s for copying 1200 rows to two tills.
        QVERIFY2(elapsed < (lockTimeout + 30) * 1000, qPrintable(QString::number(elapsed)));
        const QString goodsQuery = QStringLiteral("select goods_id, goods_name, goods_price, ts from %1 %2 order by 1");
        const QStringList goods = m_server->probe.rows(goodsQuery.arg(QStringLiteral("goods"), QString()));
        QCOMPARE(goods.size(), 1200);
        QCOMPARE(m_kasa2->probe.rows(goodsQuery.arg(QStringLiteral("t_goods"), QString())), goods);
        // Till 1 holds the rows before the held one and none after it; its goods step is on the books with the
        // server's text; its sales and sync mark steps ran.
        QCOMPARE(m_kasa1->probe.rows(goodsQuery.arg(QStringLiteral("t_goods"), QStringLiteral("where goods_id != 700"))),
                 goods.mid(0, 699));
        // Only till 1's goods step, scenario 1 step 1, is booked, and it stays open.
        QCOMPARE(m_server->probe.rows(
                     QStringLiteral("select rep_kassa_id, scenario_id, step_id, status from t_rep_errors")),
                 QStringList{QStringLiteral("1|1|1|1")});
        const QString report = m_server->probe.value(QStringLiteral("select err_message from t_rep_errors"));
        QVERIFY2(report.contains(reason), qPrintable(report));
        // The report names the held row by its key.
        QVERIFY2(report.contains(QStringLiteral("\"GOODS_ID\":\"700\"")), qPrintable(report));
        QVERIFY(m_log->lines().contains(QStringLiteral("       Stopped: the rows after it wait for the next run")));
        QCOMPARE(m_server->probe.rows(QStringLiteral("select kassa_id, sale_id from kassa_sales")),
                 QStringList{QStringLiteral("1|1")});
        // The sync mark step still ran on till 1.
        QCOMPARE(m_kasa1->probe.rows(QStringLiteral("select id from TL_SYNC")), QStringList{QStringLiteral("2")});

        // Releasing the lock: an inserted row 700 disappears, an edited one keeps 'old' and is
        // overwritten by the next run.
        holder.rollback();
        m_log->clear();
        QCOMPARE(run(), 2);

        QCOMPARE(m_kasa1->probe.rows(goodsQuery.arg(QStringLiteral("t_goods"), QString())), goods);
        // The same error row is closed to status 0.
        QCOMPARE(m_server->probe.rows(QStringLiteral("select rep_kassa_id, step_id, status from t_rep_errors")),
                 QStringList{QStringLiteral("1|1|0")});
        QVERIFY(m_log->lines().contains(QStringLiteral("Kasses: 2, active: 2, open errors: 0")));
    }

    void localKasaRunReachesItsFileAsTheTillAccount()
    {
        const QString file = FbTestDb::databaseDir() + QStringLiteral("/no_local_kasa.fdb");
        // Building and destroying an unused replicator must leave Qt's list of named connections
        // as it was.
        const QStringList connections = QSqlDatabase::connectionNames();
        {
            TestReplicator unused(*m_log);
        }
        QCOMPARE(QSqlDatabase::connectionNames(), connections);

        TestReplicator replicator(*m_log);
        // No such file, so no till is served.
        QCOMPARE(replicator.doCleanDBRepl(m_server->db.description(), file), 0);

        const QStringList lines = m_log->lines();
        QVERIFY(lines.contains(QStringLiteral("CONNECT TO DB: 0 (127.0.0.1:%1)").arg(file)));
        QVERIFY(lines.contains(QStringLiteral("ERROR! NOT WORKING!")));
        QVERIFY(lines.contains(QStringLiteral("Kasses: 0, active: 0, open errors: 1")));
        // Booked as till 0 under the till account RSKASA, with the file reached through 127.0.0.1.
        QCOMPARE(
            m_server->probe.rows(QStringLiteral("select rep_kassa_id, remote_base, remote_user from t_rep_errors")),
            QStringList{QStringLiteral("0|127.0.0.1:%1|RSKASA").arg(file)});
    }

    void logLevelNullRunsNothing()
    {
        PROBE_EXEC(m_server->probe, clientRow(QStringLiteral("t_rep_kasses"), 1, m_kasa1->db),
                   QStringLiteral("update t_rep_configs set log_level = NULL"));

        // A NULL log level stops the run before any work: nothing is served.
        QCOMPARE(run(), 0);

        QVERIFY(!m_log->lines().contains(QStringLiteral("<Begin work>")));
        QCOMPARE(m_server->probe.rows(QStringLiteral("select err_message, update_query from t_rep_errors")),
                 QStringList{QStringLiteral("log_level is NULL|select log_level from t_rep_configs")});
    }

    void rowFailureReportMasksSecrets()
    {
        PROBE_EXEC(m_server->probe, clientRow(QStringLiteral("t_rep_kasses"), 1, m_kasa1->db));
        // The trigger makes every insert into till 1's client list fail, so the own-row copy
        // reports the row it could not write.
        PROBE_EXEC(m_kasa1->probe, QStringLiteral("create exception e_refused 'refused'"));
        PROBE_EXEC(m_kasa1->probe,
                   QStringLiteral("create trigger t_rep_kasses_refuse for t_rep_kasses before insert as "
                                  "begin exception e_refused; end"));

        QCOMPARE(run(), 1);
        // The trigger and exception are dropped before any check, so a failing check cannot leave
        // them for later tests.
        PROBE_EXEC(m_kasa1->probe, QStringLiteral("drop trigger t_rep_kasses_refuse"),
                   QStringLiteral("drop exception e_refused"));

        // Picks the row-failure report out of the run's error rows.
        const QString report = m_server->probe.value(
            QStringLiteral("select err_message from t_rep_errors where err_message containing 'REC:'"));
        QVERIFY2(report.contains(QStringLiteral("USER_PASSWORD:***")), qPrintable(report));
        QVERIFY(report.contains(QStringLiteral("\"USER_PASSWORD\":\"***\"")));
        QVERIFY(report.contains(QStringLiteral("USER_NAME:") + FbTestDb::user()));
        QVERIFY(!report.contains(FbTestDb::password()));
        QVERIFY(!m_log->lines().join(QLatin1Char('\n')).contains(FbTestDb::password()));
        // The row itself still carries the password on the server.
        QCOMPARE(m_server->probe.value(QStringLiteral("select user_password from t_rep_kasses")), FbTestDb::password());
    }

    void slvBasePreparesItsDbAndLeavesItsClientListAlone()
    {
        // The slv base is built from the server schema and has the shared server base as its
        // remote.
        FB_TEST_DB(slv, FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("runslv"));
        {
            FbConnection slvProbe(slv);
            // Log level 2; t_slv_dbs row 3 points at the shared server base; step 1 copies its
            // goods into the slv base by ts.
            PROBE_EXEC(slvProbe, QStringLiteral("update t_rep_configs set log_level = 2"),
                       clientRow(QStringLiteral("t_slv_dbs"), 3, m_server->db),
                       stepRow(QStringLiteral("t_slv_scenario_steps"), 1,
                               QStringLiteral("step_id, run_object, local_table_name, remote_table_name, by_ts, "
                                              "ts_field_name"),
                               QStringLiteral("1, 'REP_FROM_REMOTE_TO_LOCAL', 'goods', 'goods', 1, 'ts'")));
        }
        // The slv db keeps its own kasses and has goods that never got a time stamp.
        PROBE_EXEC(m_server->probe, clientRow(QStringLiteral("t_rep_kasses"), 1, m_kasa1->db, uuid1),
                   clientRow(QStringLiteral("t_rep_kasses"), 2, m_kasa2->db, uuid2),
                   QStringLiteral("insert into goods (goods_id, goods_name, ts) values (1, 'Tea', NULL)"),
                   QStringLiteral("insert into goods (goods_id, goods_name, ts) values (2, 'Salt', NULL)"));

        TestReplicator replicator(*m_log);
        // One remote base is served.
        QCOMPARE(replicator.doRepl(slv.description(5002, 1), 0), 1);

        const QStringList lines = m_log->lines();
        QVERIFY(lines.contains(QStringLiteral(" Start TOOLS_SLV_PREPEARE_TS")));
        // The prepare step gave every goods row on the server base a ts, so none is NULL.
        QCOMPARE(m_server->probe.value(QStringLiteral("select count(*) from goods where ts is null")),
                 QStringLiteral("0"));
        // The server base's client list keeps both rows after the slv run.
        QCOMPARE(m_server->probe.rows(QStringLiteral("select id from t_rep_kasses order by id")),
                 (QStringList{QStringLiteral("1"), QStringLiteral("2")}));
        FbConnection slvProbe(slv);
        // The newly stamped goods reached the slv base.
        QCOMPARE(slvProbe.rows(QStringLiteral("select goods_id, goods_name from goods order by 1")),
                 (QStringList{QStringLiteral("1|Tea"), QStringLiteral("2|Salt")}));
        // Logged in t_slv_logs against slv db 3: step 0 for the scenario, then step 1.
        QCOMPARE(slvProbe.rows(QStringLiteral("select slv_db_id, scenario_id, step_id from t_slv_logs order by id")),
                 (QStringList{QStringLiteral("3|1|0"), QStringLiteral("3|1|1")}));
        QVERIFY(lines.contains(QStringLiteral("DBs: 1, active: 1, open errors: 0")));
    }
};

QTEST_GUILESS_MAIN(TestReplicationRun)
#include "tst_replicationrun.moc"
