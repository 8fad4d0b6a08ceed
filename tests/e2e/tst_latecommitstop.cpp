// A cashier transaction open across a clean stop of the server program: its sale, stamped before a sale that a run
// copied up from the till, reaches the rep base once the transaction has committed and the program runs again,
// though the program was down longer than LateCommitWindow; so does one open while the program is killed as it
// waits to keep where the copy stands. The tills are read as the demo's RSKASA, which cannot see the cashier's
// transaction.
#include "demochain.h"

#include "fbtestdb.h"

#include <QFile>
#include <QSqlQuery>
#include <QThread>
#include <QtTest>

#include <csignal>

namespace {
const int waitMs = 120000;
const int exitMs = 30000;
}

class TestLateCommitStop : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { FB_REQUIRE_SERVER(); }

    void openAcrossAStop()
    {
        DemoChain chain(QStringLiteral("ferrolt_e2e%1l").arg(QCoreApplication::applicationPid() % 100000), 1);
        QVERIFY2(chain.isValid(), qPrintable(chain.error()));
        // A window of a minute, the least the setting takes; the program stays down longer.
        QFile ini(chain.runDir() + QStringLiteral("/rep_srv.ini"));
        QVERIFY(ini.open(QIODevice::ReadWrite));
        QByteArray text = ini.readAll();
        text.replace("[ServerSettings]\n", "[ServerSettings]\nLateCommitWindow=1\n");
        QVERIFY(ini.resize(0));
        QCOMPARE(ini.write(text), qint64(text.size()));
        ini.close();

        FbConnection till(chain.base(QStringLiteral("kasa1")));
        FbConnection cashier(chain.base(QStringLiteral("kasa1")));
        FbConnection rep(chain.base(QStringLiteral("rep")));
        const auto copied = [&rep](int id) {
            return rep.value(QStringLiteral("select count(*) from kassa_sales where kassa_id = 1 and sale_id = %1")
                                 .arg(id))
                == QLatin1String("1");
        };

        QCOMPARE(cashier.hold({DemoChain::saleInsertSql(1008)}), QString());
        QThread::msleep(20);
        QCOMPARE(till.exec({DemoChain::saleInsertSql(1009)}), QString());
        QVERIFY(chain.start());
        QVERIFY2(DemoChain::waitFor([&] { return copied(1009); }, waitMs), qPrintable(chain.output()));
        // A later run, which took every step of the one that copied 1009, copies 1010.
        QCOMPARE(till.exec({DemoChain::saleInsertSql(1010)}), QString());
        QVERIFY2(DemoChain::waitFor([&] { return copied(1010); }, waitMs), qPrintable(chain.output()));

        chain.signal(SIGTERM);
        QVERIFY(chain.waitForExit(exitMs));
        QCOMPARE(chain.exitCode(), 0);
        QCOMPARE(cashier.commit(), QString());
        QVERIFY(!copied(1008));
        // Down for longer than the window.
        QThread::sleep(70);

        QVERIFY(chain.start());
        QVERIFY2(DemoChain::waitFor([&] { return copied(1008); }, waitMs),
                 qPrintable(rep.rows(QStringLiteral("select sale_id, ts from kassa_sales where kassa_id = 1 order by ts"))
                                .join(QLatin1Char('\n'))));
        chain.signal(SIGTERM);
        QVERIFY(chain.waitForExit(exitMs));
        QCOMPARE(rep.value(QStringLiteral("select count(*) from t_rep_errors where status = 1")), QStringLiteral("0"));
    }

    // The row where the copy of till 1's sales stands is held by another transaction from before the cashier's
    // transaction A begins: no run can keep where it stands, and the run that copies the later sale B is killed
    // while it waits to. A commits; the program runs again, and A's sale arrives.
    void killedWhileKeepingWhereItStands()
    {
        DemoChain chain(QStringLiteral("ferrolt_e2e%1k").arg(QCoreApplication::applicationPid() % 100000), 1);
        QVERIFY2(chain.isValid(), qPrintable(chain.error()));
        FbConnection till(chain.base(QStringLiteral("kasa1")));
        FbConnection idle(chain.base(QStringLiteral("kasa1")));
        FbConnection cashier(chain.base(QStringLiteral("kasa1")));
        FbConnection rep(chain.base(QStringLiteral("rep")));
        FbConnection holder(chain.base(QStringLiteral("rep")));
        const auto copied = [&rep](int id) {
            return rep.value(QStringLiteral("select count(*) from kassa_sales where kassa_id = 1 and sale_id = %1")
                                 .arg(id))
                == QLatin1String("1");
        };
        const QString stateRow = QStringLiteral("client_id = 1 and copy_name starting with 't_sales'");

        // Another cashier's transaction, open over every run: each state kept lists it.
        QCOMPARE(idle.hold({DemoChain::saleInsertSql(2007)}), QString());
        QCOMPARE(till.exec({DemoChain::saleInsertSql(2006)}), QString());
        QVERIFY(chain.start());
        QVERIFY2(DemoChain::waitFor([&] { return copied(2006); }, waitMs), qPrintable(chain.output()));
        QVERIFY(DemoChain::waitFor([&] { return rep.value(QStringLiteral("select count(*) from t_rep_ts_reads where ") + stateRow) == "1"; },
                                   waitMs));
        // A save of the program in between makes the hold conflict: it is tried again.
        QVERIFY(DemoChain::waitFor(
            [&] {
                if (holder.hold({QStringLiteral("update t_rep_ts_reads set bases = bases where ") + stateRow}).isEmpty())
                    return true;
                holder.rollback();
                return false;
            },
            waitMs));

        QCOMPARE(cashier.hold({DemoChain::saleInsertSql(2008)}), QString());
        QThread::msleep(20);
        QCOMPARE(till.exec({DemoChain::saleInsertSql(2009)}), QString());
        QVERIFY2(DemoChain::waitFor([&] { return copied(2009); }, waitMs), qPrintable(chain.output()));
        // The run that copied it waits for the held row.
        QVERIFY(DemoChain::waitFor(
            [&] {
                return rep.value(QStringLiteral("select count(*) from mon$statements where mon$state = 1 and "
                                                "mon$sql_text containing 't_rep_ts_reads' and mon$attachment_id <> "
                                                "current_connection"))
                    == QLatin1String("1");
            },
            waitMs));
        chain.kill();
        QCOMPARE(cashier.commit(), QString());
        holder.rollback();
        QVERIFY(!copied(2008));

        QVERIFY(chain.start());
        QVERIFY2(DemoChain::waitFor([&] { return copied(2008); }, waitMs),
                 qPrintable(rep.rows(QStringLiteral("select sale_id, ts from kassa_sales where kassa_id = 1 order by ts"))
                                .join(QLatin1Char('\n'))));
        chain.signal(SIGTERM);
        QVERIFY(chain.waitForExit(exitMs));
        idle.rollback();
    }
};

QTEST_GUILESS_MAIN(TestLateCommitStop)
#include "tst_latecommitstop.moc"
