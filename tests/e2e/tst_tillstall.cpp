// A till whose link dies in the middle of a copy: the server program runs on the demo chain with its first till
// reached through a test proxy, which stops forwarding both ways, sockets open, once the till holds 2,000 of 20,000
// new goods rows. The run gives that till up after StallTimeout and the grace period, books the failure against
// it, and serves the second till; once the link is back and the till is due again, a run brings it row for row.
// A till behind a slow link (10 ms each way) gets a copy of new goods row for row, as the one on the LAN does.
#include "demochain.h"

#include "fbtestdb.h"
#include "tcpproxy.h"

#include <QSettings>
#include <QtTest>

namespace {
const int stallSeconds = 3;
const int graceSeconds = 10;
const int waitMs = 120000;
}

class TestTillStall : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { FB_REQUIRE_SERVER(); }

    void deadLinkToATillDoesNotStallTheRun()
    {
        DemoChain chain(QStringLiteral("ferrolt_e2e%1v").arg(QCoreApplication::applicationPid() % 100000), 10);
        QVERIFY2(chain.isValid(), qPrintable(chain.error()));
        {
            QSettings ini(chain.runDir() + QStringLiteral("/rep_srv.ini"), QSettings::IniFormat);
            ini.setValue(QStringLiteral("ServerSettings/StallTimeout"), stallSeconds);
        }
        TcpProxy proxy(FbTestDb::host(), 3050);
        QVERIFY(proxy.start());
        const QString kasa1 = chain.base(QStringLiteral("kasa1"));
        FbConnection rep(chain.base(QStringLiteral("rep")));
        QCOMPARE(rep.exec({DemoChain::addGoodsSql(20000, QStringLiteral("Goods")),
                           QStringLiteral("update t_rep_kasses set connection_string = '%1:%2' where id = 1")
                               .arg(proxy.firebirdHost(), kasa1)}),
                 QString());
        FbConnection till1(kasa1);
        FbConnection till2(chain.base(QStringLiteral("kasa2")));
        const QString count = QStringLiteral("select count(*) from t_goods");

        QVERIFY(chain.start());
        QVERIFY2(DemoChain::waitFor([&] { return till1.value(count).toInt() >= 2000; }, waitMs),
                 qPrintable(chain.output()));
        proxy.setStalled(true);
        QElapsedTimer sinceStall;
        sinceStall.start();
        const QString peerLogs = QStringLiteral("local/%1").arg(chain.port());
        const int before = chain.logLines(peerLogs).size();

        // The second till gets everything; the run got to it once the first was cut.
        QVERIFY2(DemoChain::waitFor([&] { return till2.value(count) == QLatin1String("20012"); }, waitMs),
                 qPrintable(chain.logLines(peerLogs).mid(before).join(QLatin1Char('\n')).right(2000)));
        QStringList lines;
        QVERIFY(DemoChain::waitFor(
            [&] {
                lines = chain.logLines(peerLogs).mid(before);
                return !lines.filter(QStringLiteral("SLEEPING")).isEmpty();
            },
            waitMs));
        QVERIFY2(sinceStall.elapsed() < (stallSeconds + graceSeconds + 60) * 1000,
                 qPrintable(QString::number(sinceStall.elapsed())));
        const QString log = lines.join(QLatin1Char('\n'));
        QVERIFY2(log.contains(QStringLiteral("the connection was cut")), qPrintable(log));
        QVERIFY(chain.isRunning());
        // The failure is booked against the first till and names where it is; the till is set inactive.
        const QStringList errors = rep.rows(QStringLiteral("select rep_kassa_id, remote_base from t_rep_errors "
                                                           "where err_message containing 'no answer from the server'"));
        QVERIFY2(errors.contains(QStringLiteral("1|%1:%2").arg(proxy.firebirdHost(), kasa1)),
                 qPrintable(rep.rows(QStringLiteral("select rep_kassa_id, remote_base, step_id, replace(err_message, ascii_char(10), ' ~ ') "
                                                    "from t_rep_errors")).join(QLatin1Char('\n'))));
        QCOMPARE(rep.value(QStringLiteral("select is_active from t_rep_kasses where id = 1")), QStringLiteral("0"));

        // The link is back and the till due again (as two hours after a lost connection): it catches up.
        proxy.setStalled(false);
        QCOMPARE(rep.exec({QStringLiteral("update t_rep_kasses set ts = '2000-01-01' where id = 1")}), QString());
        QString late;
        QCOMPARE(chain.waitForGoodsOnTills(waitMs, &late).size(), 20012);
        QVERIFY2(late.isEmpty(), qPrintable(late));
        QVERIFY(chain.isRunning());
    }

    void slowLinkToATillGetsTheSameRows()
    {
        DemoChain chain(QStringLiteral("ferrolt_e2e%1w").arg(QCoreApplication::applicationPid() % 100000), 10);
        QVERIFY2(chain.isValid(), qPrintable(chain.error()));
        TcpProxy proxy(FbTestDb::host(), 3050);
        QVERIFY(proxy.start());
        proxy.setDelays(10, 10);
        FbConnection rep(chain.base(QStringLiteral("rep")));
        QCOMPARE(rep.exec({DemoChain::addGoodsSql(3000, QStringLiteral("Товар «Ёлка»")),
                           QStringLiteral("update t_rep_kasses set connection_string = '%1:%2' where id = 1")
                               .arg(proxy.firebirdHost(), chain.base(QStringLiteral("kasa1")))}),
                 QString());

        QVERIFY(chain.start());
        QString late;
        QCOMPARE(chain.waitForGoodsOnTills(waitMs, &late).size(), 3012);
        QVERIFY2(late.isEmpty(), qPrintable(late + QLatin1Char('\n') + chain.allLogs().right(3000)));
        QVERIFY(proxy.accepted() > 0);
        QVERIFY(chain.isRunning());
    }
};

QTEST_GUILESS_MAIN(TestTillStall)
#include "tst_tillstall.moc"
