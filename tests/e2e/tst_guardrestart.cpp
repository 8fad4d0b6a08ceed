// The guard quellmar brings back a server program killed with SIGKILL, and one that hung after an update moved a
// new program file over its own: it runs the demo's rs_start_once.sh, which ends a copy of its folder and starts
// ferrolt again in the background, and the new copy replicates. The program refuses to start while any process
// named "ferrolt" runs on the machine, so this test needs that name to itself.
#include "demochain.h"

#include "fbtestdb.h"

#include <QDirIterator>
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

// The first copy, started the way the guard starts it.
bool startWithScript(DemoChain const& chain)
{
    QProcess script;
    script.setProcessEnvironment(chain.environment());
    script.setWorkingDirectory(chain.runDir());
    script.start(chain.runDir() + QStringLiteral("/rs_start_once.sh"), QStringList());
    return script.waitForFinished(30000) && script.exitCode() == 0;
}

void startGuard(QProcess& guard, DemoChain const& chain)
{
    guard.setProcessEnvironment(chain.environment());
    guard.setWorkingDirectory(chain.runDir());
    guard.setProcessChannelMode(QProcess::MergedChannels);
    guard.setStandardOutputFile(chain.runDir() + QStringLiteral("/quellmar.out"));
    guard.start(chain.runDir() + QStringLiteral("/quellmar"), QStringList());
}

QByteArray guardOutput(DemoChain const& chain)
{
    QFile file(chain.runDir() + QStringLiteral("/quellmar.out"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString guardLog(DemoChain const& chain)
{
    QFile file(chain.runDir() + QStringLiteral("/logs/guard/quellmar.log"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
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

        QVERIFY(startWithScript(chain));
        QVERIFY(DemoChain::waitFor([&] { return startedPids(chain).size() == 1; }, waitMs));
        const qint64 first = startedPids(chain).first();
        QVERIFY(runsFrom(first, chain));
        QVERIFY(DemoChain::waitFor([&] { return chain.logLines(peerLogs).count(runDone) == 1; }, waitMs));

        killAndReap(first);
        QVERIFY(processesNamedFerrolt().isEmpty());

        QProcess guard;
        startGuard(guard, chain);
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

        QVERIFY2(restarted, guardOutput(chain).constData());
        QVERIFY(second != first);
        QVERIFY(own);
        QVERIFY(replicates);
        QVERIFY(processesNamedFerrolt().isEmpty());
    }

    // An update moved a new program file over the running one's, then that copy hung: its logs go stale, and the
    // guard's start script still knows it as its own, ends it and starts the new file.
    void guardRestartsAHungServerAfterAnUpdate()
    {
        const QStringList others = processesNamedFerrolt();
        QVERIFY2(others.isEmpty(), qPrintable(QStringLiteral("another process is named ferrolt (pid %1): stop it first")
                                                  .arg(others.join(QLatin1Char(' ')))));
        DemoChain chain(QStringLiteral("ferrolt"), 600);
        QVERIFY2(chain.isValid(), qPrintable(chain.error()));
        const QString peerLogs = QStringLiteral("local/%1").arg(chain.port());
        const QString runDone = QStringLiteral("Kasses: 2, active: 2, open errors: 0");

        QVERIFY(startWithScript(chain));
        QVERIFY(DemoChain::waitFor([&] { return startedPids(chain).size() == 1; }, waitMs));
        const qint64 first = startedPids(chain).first();
        QVERIFY(DemoChain::waitFor([&] { return chain.logLines(peerLogs).count(runDone) == 1; }, waitMs));

        const QString program = chain.runDir() + QStringLiteral("/ferrolt");
        QVERIFY(QFile::copy(program, program + QStringLiteral(".new")));
        QVERIFY(::rename(QFile::encodeName(program + QStringLiteral(".new")), QFile::encodeName(program)) == 0);
        QVERIFY(::kill(pid_t(first), SIGSTOP) == 0);
        const QDateTime stale = QDateTime::currentDateTime().addSecs(-20 * 60);
        QDirIterator logs(chain.runDir() + QStringLiteral("/logs"), {QStringLiteral("*.log")}, QDir::Files,
                          QDirIterator::Subdirectories);
        while (logs.hasNext()) {
            QFile log(logs.next());
            QVERIFY(log.open(QIODevice::ReadWrite) && log.setFileTime(stale, QFileDevice::FileModificationTime));
        }

        QProcess guard;
        startGuard(guard, chain);
        QVERIFY(guard.waitForStarted());
        // This process adopted the first copy, so it reaps it once the script has ended it.
        bool firstEnded = false;
        const bool restarted = DemoChain::waitFor(
            [&] {
                firstEnded = firstEnded || ::waitpid(pid_t(first), nullptr, WNOHANG) == pid_t(first);
                return firstEnded && startedPids(chain).size() == 2;
            },
            waitMs);
        const qint64 second = startedPids(chain).value(1);
        const bool replicates =
            restarted && DemoChain::waitFor([&] { return chain.logLines(peerLogs).count(runDone) == 2; }, waitMs);
        const QString started = QStringLiteral("Guard: started ferrolt, pid %1 is running").arg(second);
        const bool logged = restarted && DemoChain::waitFor([&] { return guardLog(chain).contains(started); }, waitMs);
        guard.kill();
        guard.waitForFinished();
        const bool own = restarted && runsFrom(second, chain);
        if (!firstEnded)
            killAndReap(first);
        if (restarted)
            killAndReap(second);

        QVERIFY2(restarted, guardOutput(chain).constData());
        QVERIFY(own);
        QVERIFY(replicates);
        QVERIFY2(logged, qPrintable(guardLog(chain)));
        QVERIFY(processesNamedFerrolt().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestGuardRestart)
#include "tst_guardrestart.moc"
