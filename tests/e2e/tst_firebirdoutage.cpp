// The database server goes away in the middle of a run and comes back: the program logs the failures, keeps
// running, and its next run completes the copy.
//
// The Firebird server is shared with every other test running at the same time, so it is not stopped: the chain's
// three bases are shut down instead (gfix -shut full -force 0), which ends every attachment to them and refuses new
// ones, as a stopped server does for this program, and then brought on line again.
#include "demochain.h"

#include "fbtestdb.h"

#include <QRegularExpression>
#include <QtTest>

namespace {
const int waitMs = 120000;

QString gfix(QStringList const& action, QString const& base)
{
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(QStringLiteral("gfix"), action + QStringList{QStringLiteral("-user"), FbTestDb::user(),
                                                            QStringLiteral("-password"), FbTestDb::password(),
                                                            FbTestDb::host() + QLatin1Char(':') + base});
    if (!tool.waitForFinished(60000) || tool.exitCode() != 0)
        return QStringLiteral("gfix %1 %2: %3").arg(action.join(QLatin1Char(' ')), base, QString::fromUtf8(tool.readAll()));
    return QString();
}
}

class TestFirebirdOutage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { FB_REQUIRE_SERVER(); }

    void programOutlivesTheDatabaseServer()
    {
        DemoChain chain(QStringLiteral("ferrolt_e2e%1f").arg(QCoreApplication::applicationPid() % 100000), 30);
        QVERIFY2(chain.isValid(), qPrintable(chain.error()));
        // The first till last: its shutdown ends the held wait, and the run goes on against bases that are all gone.
        const QStringList bases{chain.base("kasa2"), chain.base("rep"), chain.base("kasa1")};
        FbConnection rep(chain.base("rep"));
        QCOMPARE(rep.exec({DemoChain::addGoodsSql(20000, QStringLiteral("Goods"))}), QString());
        const QString peerLogs = QStringLiteral("local/%1").arg(chain.port());
        int before = 0;
        // A held row keeps the run in the middle of its copy to the first till until the outage.
        {
            FbConnection holder(chain.base("kasa1"));
            QCOMPARE(holder.hold({QStringLiteral("insert into t_goods (goods_id, goods_name) values (13345, 'held')")}),
                     QString());
            FbConnection kasa1(chain.base("kasa1"));
            QVERIFY(chain.start());
            QVERIFY2(DemoChain::waitFor(
                         [&] { return kasa1.value(QStringLiteral("select count(*) from t_goods")) == "12000"; }, waitMs),
                     qPrintable(chain.output()));

            before = chain.logLines(peerLogs).size();
            for (QString const& base : bases)
                QCOMPARE(gfix({QStringLiteral("-shut"), QStringLiteral("full"), QStringLiteral("-force"),
                               QStringLiteral("0")},
                              base),
                         QString());
        }
        const QRegularExpression pause(QStringLiteral("^SLEEPING (\\d+) SECONDS BETWEEN SCENARIOS$|^SLEEPING 10min$"));
        QStringList outage;
        QVERIFY(DemoChain::waitFor(
            [&] {
                outage = chain.logLines(peerLogs).mid(before);
                return !outage.filter(pause).isEmpty();
            },
            waitMs));
        // The run reached a till before the outage, so the next one comes after the usual pause, not after ten
        // minutes; the bases are back long before.
        const QRegularExpressionMatch sleeping = pause.match(outage.filter(pause).first());
        QVERIFY2(sleeping.captured(1).toInt() >= 10, qPrintable(outage.join(QLatin1Char('\n'))));
        for (QString const& base : bases)
            QCOMPARE(gfix({QStringLiteral("-online"), QStringLiteral("normal")}, base), QString());

        // The held write failed on the first till, the rep base's connections ended, the second till was refused.
        const QString failures = outage.join(QLatin1Char('\n'));
        QVERIFY2(failures.contains(QStringLiteral("Description: database %1 shutdown").arg(chain.base("kasa1"))),
                 qPrintable(failures));
        QVERIFY(failures.contains(QStringLiteral("DB: 127.0.0.1:%1\nDescription: connection shutdown").arg(chain.base("rep"))));
        const int second = outage.indexOf(QStringLiteral("CONNECT TO DB: 2 (127.0.0.1:%1)").arg(chain.base("kasa2")));
        QVERIFY(second > 0);
        QVERIFY(outage.indexOf(QStringLiteral("ERROR! NOT WORKING!"), second) > second);
        QVERIFY(chain.isRunning());
        const qint64 pid = chain.pid();

        // The next run copies everything to both tills. (The probe's own attachment ended with the outage.)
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
        FbConnection back(chain.base("rep"));
        QCOMPARE(back.rows(QStringLiteral("select id, is_active from t_rep_kasses order by id")),
                 (QStringList{QStringLiteral("1|1"), QStringLiteral("2|1")}));
    }
};

QTEST_GUILESS_MAIN(TestFirebirdOutage)
#include "tst_firebirdoutage.moc"
