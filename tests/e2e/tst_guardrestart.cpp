// The guard quellmar brings back a server program killed with SIGKILL: it runs the demo's rs_start_once.sh, which
// starts ferrolt again in the background, and the new copy replicates. The guard looks for a process named exactly
// "ferrolt" on the whole machine, so this test needs that name to itself.
#include "demochain.h"

#include "fbtestdb.h"

#include <QRegularExpression>
#include <QtTest>

#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>

namespace {
const int waitMs = 60000;

QStringList processesNamedFerrolt()
{
    QProcess pgrep;
    pgrep.start(QStringLiteral("pgrep"), {QStringLiteral("-x"), QStringLiteral("ferrolt")});
    pgrep.waitForFinished(30000);
    return QString::fromUtf8(pgrep.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The process ids the program wrote into its main log, in start order.
QList<qint64> startedPids(DemoChain const& chain)
{
    static const QRegularExpression pidLine(QStringLiteral("^Pid: (\\d+)$"));
    QList<qint64> pids;
    for (QString const& line : chain.logLines()) {
        const QRegularExpressionMatch m = pidLine.match(line);
        if (m.hasMatch())
            pids << m.captured(1).toLongLong();
    }
    return pids;
}

bool runsFrom(qint64 pid, DemoChain const& chain)
{
    return QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget()
        == chain.runDir() + QStringLiteral("/ferrolt");
}

// Copies started by the script are orphans; this process adopts them (subreaper) and must reap them.
void killAndReap(qint64 pid)
{
    ::kill(pid_t(pid), SIGKILL);
    ::waitpid(pid_t(pid), nullptr, 0);
}
}

class TestGuardRestart : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        FB_REQUIRE_SERVER();
        QVERIFY(::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0);
    }

    void guardRestartsAKilledServer()
    {
        const QStringList others = processesNamedFerrolt();
        QVERIFY2(others.isEmpty(), qPrintable(QStringLiteral("another process is named ferrolt (pid %1): stop it first")
                                                  .arg(others.join(QLatin1Char(' ')))));
        DemoChain chain(QStringLiteral("ferrolt"), 600);
        QVERIFY2(chain.isValid(), qPrintable(chain.error()));
        const QString peerLogs = QStringLiteral("local/%1").arg(chain.port());
        const QString runDone = QStringLiteral("Kasses: 2, active: 2, open errors: 0");

        // Started the way the guard starts it.
        QProcess script;
        script.setProcessEnvironment(chain.environment());
        script.setWorkingDirectory(chain.runDir());
        script.start(chain.runDir() + QStringLiteral("/rs_start_once.sh"), QStringList());
        QVERIFY(script.waitForFinished(30000));
        QCOMPARE(script.exitCode(), 0);
        QVERIFY(DemoChain::waitFor([&] { return startedPids(chain).size() == 1; }, waitMs));
        const qint64 first = startedPids(chain).first();
        QVERIFY(runsFrom(first, chain));
        QVERIFY(DemoChain::waitFor([&] { return chain.logLines(peerLogs).count(runDone) == 1; }, waitMs));

        killAndReap(first);
        QVERIFY(processesNamedFerrolt().isEmpty());

        QProcess guard;
        guard.setProcessEnvironment(chain.environment());
        guard.setWorkingDirectory(chain.runDir());
        guard.setProcessChannelMode(QProcess::MergedChannels);
        guard.setStandardOutputFile(chain.runDir() + QStringLiteral("/quellmar.out"));
        guard.start(chain.runDir() + QStringLiteral("/quellmar"), QStringList());
        QVERIFY(guard.waitForStarted());
        const bool restarted = DemoChain::waitFor([&] { return startedPids(chain).size() == 2; }, waitMs);
        const QList<qint64> pids = startedPids(chain);
        const qint64 second = pids.value(1);
        const bool replicates =
            restarted && DemoChain::waitFor([&] { return chain.logLines(peerLogs).count(runDone) == 2; }, waitMs);
        guard.kill();
        guard.waitForFinished();
        const bool own = restarted && runsFrom(second, chain);
        if (restarted)
            killAndReap(second);

        QFile guardOutput(chain.runDir() + QStringLiteral("/quellmar.out"));
        guardOutput.open(QIODevice::ReadOnly);
        QVERIFY2(restarted, guardOutput.readAll().constData());
        QVERIFY(second != first);
        QVERIFY(own);
        QVERIFY(replicates);
        QVERIFY(processesNamedFerrolt().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestGuardRestart)
#include "tst_guardrestart.moc"
