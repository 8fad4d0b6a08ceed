// The server program killed with SIGKILL in the middle of a copy of 20,000 rows, in both directions of the demo's
// scenario. A row of the destination is held by a transaction of the test, so the copy stops at a known place: the
// batches before it are committed, the one holding it waits. After the kill and a restart the next run leaves the
// destination holding exactly the source rows, and the run log shows the killed run's step left open.
#include "demochain.h"

#include "fbtestdb.h"

#include <QtTest>

namespace {
const int rows = 20000;
const int waitMs = 120000;
}

class TestKillCopy : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { FB_REQUIRE_SERVER(); }

    void killedInTheMiddleOfACopy_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("fill");
        QTest::addColumn<QString>("destination");
        QTest::addColumn<QString>("hold");
        QTest::addColumn<QString>("sourceRows");
        QTest::addColumn<QString>("destinationRows");
        QTest::addColumn<int>("step");

        // Rows 1001 to 21000, each a millisecond after the one before, all stamped in the past: a copy by time stamp
        // takes no row stamped after the base's clock. The demo's own rows (12 goods, 7 sales) may come before or
        // among them, so the held row 13345 lies in the batch after 12,000 copied rows (500 rows per commit).
        QTest::newRow("goods to the tills")
            << "rep"
            << DemoChain::addGoodsSql(rows, QStringLiteral("Товар"))
            << "kasa1" << "insert into t_goods (goods_id, goods_name) values (13345, 'held')"
            << "select goods_id, goods_name, goods_price, ts from goods order by 1"
            << "select goods_id, goods_name, goods_price, ts from t_goods order by 1" << 2;
        QTest::newRow("sales from a till")
            << "kasa1"
            << QStringLiteral("execute block as declare i integer = 1; begin while (i <= %1) do begin "
                              "insert into t_sales (sale_id, kassa_id, goods_id, quantity, price, cashier, ts) "
                              "values (1000 + :i, 1, mod(:i, 12) + 1, 1, 10 + mod(:i, 7), 'OLENA', "
                              "dateadd(:i - %1 - 1 millisecond to current_timestamp)); i = i + 1; end end")
                   .arg(rows)
            << "rep" << "insert into kassa_sales (kassa_id, sale_id) values (1, 13345)"
            << "select sale_id, goods_id, quantity, price, ts from t_sales order by 1"
            << "select sale_id, goods_id, quantity, price, ts from kassa_sales where kassa_id = 1 order by 1" << 4;
    }

    void killedInTheMiddleOfACopy()
    {
        QFETCH(QString, source);
        QFETCH(QString, fill);
        QFETCH(QString, destination);
        QFETCH(QString, hold);
        QFETCH(QString, sourceRows);
        QFETCH(QString, destinationRows);
        QFETCH(int, step);

        // A long pause: the run after the restart is the one checked.
        DemoChain chain(QStringLiteral("ferrolt_e2e%1k").arg(QCoreApplication::applicationPid() % 100000), 600);
        QVERIFY2(chain.isValid(), qPrintable(chain.error()));
        FbConnection from(chain.base(source));
        FbConnection to(chain.base(destination));
        FbConnection holder(chain.base(destination));
        FbConnection rep(chain.base("rep"));
        QCOMPARE(from.exec({fill}), QString());
        QCOMPARE(holder.hold({hold}), QString());
        const QString copied = QStringLiteral("select count(*) from (%1)").arg(destinationRows.section(" order by", 0, 0));

        QVERIFY(chain.start());
        QVERIFY2(DemoChain::waitFor([&] { return to.value(copied) == QLatin1String("12000"); }, waitMs),
                 qPrintable(to.value(copied) + QLatin1Char('\n') + chain.output()));
        QVERIFY(chain.isRunning());
        chain.kill();
        holder.rollback();

        // 12,000 rows of more than 20,000 had arrived; the killed run's scenario and step stay open in the run log.
        QCOMPARE(to.value(copied), QStringLiteral("12000"));
        QCOMPARE(rep.rows(QStringLiteral("select scenario_id, step_id from t_rep_logs where rep_kassa_id = 1 and "
                                         "status = 0 order by id")),
                 (QStringList{QStringLiteral("1|0"), QStringLiteral("1|%1").arg(step)}));
        const QString peerLogs = QStringLiteral("local/%1").arg(chain.port());
        QVERIFY(chain.logLines(peerLogs).filter(QStringLiteral("Commited: 12000 TS:")).size() >= 1);

        QVERIFY(chain.start());
        const QString total = QString::number(rows + (step == 2 ? 12 : 7));
        QStringList expected;
        QVERIFY(DemoChain::waitFor(
            [&] {
                expected = from.rows(sourceRows);
                return to.rows(destinationRows) == expected;
            },
            waitMs));
        QCOMPARE(QString::number(expected.size()), total);
        if (step == 2) {
            FbConnection other(chain.base("kasa2"));
            QVERIFY(DemoChain::waitFor([&] { return other.rows(destinationRows) == expected; }, waitMs));
        }
        QVERIFY(DemoChain::waitFor(
            [&] { return chain.logLines(peerLogs).contains(QStringLiteral("Kasses: 2, active: 2, open errors: 0")); },
            waitMs));

        // The restarted run closed its own rows without errors; nothing was recorded as failed.
        QCOMPARE(rep.rows(QStringLiteral("select status, error_count from t_rep_logs where rep_kassa_id = 1 and "
                                         "step_id = %1 order by id")
                              .arg(step)),
                 (QStringList{QStringLiteral("0|0"), QStringLiteral("1|0")}));
        QCOMPARE(rep.value(QStringLiteral("select count(*) from t_rep_errors")), QStringLiteral("0"));
    }
};

QTEST_GUILESS_MAIN(TestKillCopy)
#include "tst_killcopy.moc"
