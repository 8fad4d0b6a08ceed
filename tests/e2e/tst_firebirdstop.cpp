// The Firebird server itself stops in the middle of a run and starts again: the program logs the failures, keeps
// running, and its next run completes the copy. Every test shares the server, so this one runs alone (RUN_SERIAL)
// and always starts the server again, also when a check fails.
#include "demochain.h"

#include "fbtestdb.h"

#include <QProcess>
#include <QTcpSocket>
#include <QtTest>

#include <unistd.h>

namespace {
const int waitMs = 120000;

bool listening()
{
    QTcpSocket socket;
    socket.connectToHost(FbTestDb::host(), 3050);
    return socket.waitForConnected(1000);
}

int run(QString const& program, QStringList const& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(60000))
        return -1;
    return process.exitCode();
}

bool serverProcessesGone()
{
    return run(QStringLiteral("pgrep"), {QStringLiteral("-x"), QStringLiteral("fbguard")}) == 1
        && run(QStringLiteral("pgrep"), {QStringLiteral("-x"), QStringLiteral("firebird")}) == 1;
}

// Stops the server as its service would (the guard process ends the server with itself); a server that does not
// end within 20 s is killed.
bool stopServer()
{
    run(QStringLiteral("pkill"), {QStringLiteral("-TERM"), QStringLiteral("-x"), QStringLiteral("fbguard")});
    if (!DemoChain::waitFor(serverProcessesGone, 20000)) {
        run(QStringLiteral("pkill"), {QStringLiteral("-KILL"), QStringLiteral("-x"), QStringLiteral("firebird")});
        run(QStringLiteral("pkill"), {QStringLiteral("-KILL"), QStringLiteral("-x"), QStringLiteral("fbguard")});
    }
    return DemoChain::waitFor(serverProcessesGone, 10000) && !listening();
}

bool startServer()
{
    if (!listening())
        run(QStringLiteral("su"), {QStringLiteral("-s"), QStringLiteral("/bin/sh"), QStringLiteral("firebird"),
                                   QStringLiteral("-c"), QStringLiteral("/usr/sbin/fbguard -daemon -forever")});
    return DemoChain::waitFor([] { return listening() && FbTestDb::serverReachable(); }, 60000);
}

// Whatever happens in the test, the server runs again afterwards.
struct ServerBack
{
    ~ServerBack() { startServer(); }
};
}

class TestFirebirdStop : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        FB_REQUIRE_SERVER();
        if (geteuid() != 0)
            QSKIP("stopping the Firebird server needs root");
    }

    void programOutlivesAServerStop()
    {
        DemoChain chain(QStringLiteral("ferrolt_e2e%1s").arg(QCoreApplication::applicationPid() % 100000), 30);
        QVERIFY2(chain.isValid(), qPrintable(chain.error()));
        {
            FbConnection rep(chain.base("rep"));
            QCOMPARE(rep.exec({DemoChain::addGoodsSql(20000, QStringLiteral("Goods"))}), QString());
        }
        const QString peerLogs = QStringLiteral("local/%1").arg(chain.port());
        ServerBack serverBack;
        int before = 0;
        qint64 pid = 0;
        // A held row keeps the run in the middle of its copy to the first till until the server stops.
        {
            FbConnection holder(chain.base("kasa1"));
            QCOMPARE(holder.hold({QStringLiteral("insert into t_goods (goods_id, goods_name) values (13345, 'held')")}),
                     QString());
            FbConnection kasa1(chain.base("kasa1"));
            QVERIFY(chain.start());
            pid = chain.pid();
            QVERIFY2(DemoChain::waitFor(
                         [&] { return kasa1.value(QStringLiteral("select count(*) from t_goods")) == "12000"; }, waitMs),
                     qPrintable(chain.output()));
            before = chain.logLines(peerLogs).size();
            QVERIFY(stopServer());
        }

        // While the server is away the run fails where it stands, logs it and goes on to its pause.
        QStringList outage;
        QVERIFY2(DemoChain::waitFor(
                     [&] {
                         outage = chain.logLines(peerLogs).mid(before);
                         return !outage.filter(QStringLiteral("SLEEPING")).isEmpty();
                     },
                     waitMs),
                 qPrintable(chain.logLines(peerLogs).mid(before).join(QLatin1Char('\n'))));
        QVERIFY2(!outage.filter(QStringLiteral("Description:")).isEmpty(), qPrintable(outage.join(QLatin1Char('\n'))));
        QVERIFY2(outage.contains(QStringLiteral("ERROR! NOT WORKING!")), qPrintable(outage.join(QLatin1Char('\n'))));
        QVERIFY(chain.isRunning());
        QVERIFY(startServer());

        // The next run, on the server started again, copies everything to both tills.
        QString late;
        QCOMPARE(chain.waitForGoodsOnTills(waitMs, &late).size(), 20012);
        QVERIFY2(late.isEmpty(), qPrintable(late));
        QVERIFY(DemoChain::waitFor(
            [&] {
                return chain.logLines(peerLogs).mid(before).contains(
                    QStringLiteral("Kasses: 2, active: 2, open errors: 0"));
            },
            waitMs));
        QVERIFY(chain.isRunning());
        QCOMPARE(chain.pid(), pid);
    }
};

QTEST_GUILESS_MAIN(TestFirebirdStop)
#include "tst_firebirdstop.moc"
