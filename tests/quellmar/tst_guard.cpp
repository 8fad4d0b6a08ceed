// The guard against a real application folder: INI files, a logs tree, a recording start
// script or the real one, and stand-in server processes, with a fixed clock.
#include "quellmar/guard.h"

#include "parentsignals.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>

enum class Running { Nothing, Server, LongerName };
Q_DECLARE_METATYPE(Running)

namespace {

// The fixed "now" of most rows. at() keeps its date and changes only the time, so rows can probe
// the 03:00:00 to 03:10:00 window. The rows show both ends are excluded: 03:00:00 and 03:10:00
// give no run, while 03:00:01 and 03:09:59 give one.
const QDateTime noon(QDate(2024, 5, 14), QTime(12, 0, 0));

QDateTime at(int h, int m, int s)
{
    return QDateTime(noon.date(), QTime(h, m, s));
}

// Unique per test run, never containing the real server's name, within the 15 characters
// that Linux keeps of a process name.
QString standInName()
{
    // A pid of 12345 gives "grdsrv12345", eleven characters, so the name is exact for pgrep -x and
    // distinct between parallel runs.
    return QStringLiteral("grdsrv%1").arg(QCoreApplication::applicationPid());
}

void writeFile(QString const& path, QByteArray const& data)
{
    // Parent folders are made first, so rows can write into log subfolders such as kasa/5002 that
    // do not exist yet. A failed QVERIFY here returns from this helper only and marks the test
    // failed.
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(f.errorString()));
    f.write(data);
}

QByteArray readFile(QString const& path)
{
    QFile f(path);
    // A file that cannot be opened reads as empty, so a missing marker counts as no runs and a
    // missing INI compares unequal.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeLog(QString const& path, QDateTime const& modified)
{
    // Every log gets the same line, and the rows differ only in the modification time set below.
    // So the guard's age of a log comes from that time, not from the stamp inside the line.
    writeFile(path, "12.05.24 11:00:00 line\n");
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadWrite));
    QVERIFY(f.setFileTime(modified, QFileDevice::FileModificationTime));
}

// An application folder whose path a shell would split, with both INI files and a start
// script that records the folder it ran in.
class AppFolder
{
public:
    // The folder name holds a space and a semicolon, so a start done through an unquoted shell
    // command line would break the recorded path.
    explicit AppFolder(int waitMinutes = 10)
        : dir(tmp.path() + QStringLiteral("/app dir; x"))
        , marker(tmp.path() + QStringLiteral("/runs.txt"))
    {
        // Comments, blanks around "=" and a base without SyncType: any save would show.
        rep = QStringLiteral("; written by hand\n"
                             "[ServerSettings]\nBasesCount = 2\n\n"
                             "[ServerBase]\nPort = 5001\nDatabaseName = /var/db/rep.fdb\n\n"
                             "[ServerBase1]\nPort=5002\nSyncType=tcp\n\n"
                             "[Guard]\nGuardWaitMinutes=%1\n").arg(waitMinutes).toUtf8();
        slv = "[ServerBase]\nPort=6001\n; slv base without SyncType\n";
        writeFile(dir + QStringLiteral("/rep_srv.ini"), rep);
        writeFile(dir + QStringLiteral("/slv_srv.ini"), slv);
        // The script appends its resolved working folder to the marker, one line per run. The
        // marker lies outside the folder, so it survives whatever the folder holds.
        writeFile(dir + QStringLiteral("/rs_start_once.sh"),
                  QStringLiteral("#!/bin/sh\npwd -P >> '%1'\n").arg(marker).toUtf8());
        // Owner-only permissions, with execute, so the guard may run the file directly.
        QFile::setPermissions(dir + QStringLiteral("/rs_start_once.sh"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    QString logs(QString const& sub = QString()) const
    {
        // logs("kasa/5002") gives "<dir>/logs/kasa/5002"; an empty argument gives "<dir>/logs".
        return dir + QStringLiteral("/logs") + (sub.isEmpty() ? QString() : QLatin1Char('/') + sub);
    }

    // Folders the start script ran in, one per run.
    QStringList runs() const
    {
        const QString text = QString::fromUtf8(readFile(marker));
        // trimmed() drops the final newline before the split, so two runs give two entries, not
        // three with an empty last one.
        return text.isEmpty() ? QStringList() : text.trimmed().split(QLatin1Char('\n'));
    }

    // The guard's own log, without the time stamps, which must all be there.
    QStringList guardLines() const
    {
        // The stamp "dd.MM.yy hh:mm:ss " is 18 characters, which mid(18) below cuts off.
        static const QRegularExpression stamp(QStringLiteral("^\\d\\d\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d "));
        QStringList lines;
        const QString text = QString::fromUtf8(readFile(dir + QStringLiteral("/logs/guard/quellmar.log")));
        for (QString line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            // One line without a stamp replaces the whole result with that line, so the following
            // comparison fails and shows it.
            if (!stamp.match(line).hasMatch())
                return {QStringLiteral("no time stamp: ") + line};
            lines << line.mid(18);
        }
        return lines;
    }

    bool iniUntouched() const
    {
        // Byte-for-byte equality with what the constructor wrote, and no rep_srv.ini.lock left
        // behind.
        return readFile(dir + QStringLiteral("/rep_srv.ini")) == rep
            && readFile(dir + QStringLiteral("/slv_srv.ini")) == slv
            && !QFileInfo::exists(dir + QStringLiteral("/rep_srv.ini.lock"));
    }

    // tmp is declared first because members are built in declaration order, and dir and marker are
    // made from tmp.path().
    QTemporaryDir tmp;
    QString dir;
    QString marker;
    QByteArray rep;
    QByteArray slv;
};

// A copy of sleep under the given name, so that the process carries exactly that name.
class StandIn
{
public:
    // If the copy fails, nothing starts and started() reports false.
    StandIn(QString const& folder, QString const& name)
    {
        const QString exe = folder + QLatin1Char('/') + name;
        if (QFile::copy(QStringLiteral("/bin/sleep"), exe))
            process.start(exe, {QStringLiteral("600")});
    }
    ~StandIn()
    {
        // Killing and waiting reaps the copy, so no process of that name outlives the row.
        process.kill();
        process.waitForFinished();
    }
    bool started() { return process.waitForStarted(); }

private:
    QProcess process;
};

Guard::Clock fixedClock(QDateTime const& now)
{
    // The first callable always returns the given time; the second takes an int and does nothing.
    return {[now] { return now; }, [](int) {}};
}

QStringList pidsNamed(QString const& name)
{
    QProcess pgrep;
    pgrep.start(QStringLiteral("pgrep"), {QStringLiteral("-x"), name});
    pgrep.waitForFinished(30000);
    return QString::fromUtf8(pgrep.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QString procLine(QString const& pid, QByteArray const& key)
{
    // Returns the trimmed value after the key from /proc/<pid>/status, or an empty string when the
    // process is gone or the key is absent.
    for (QByteArray const& line : readFile(QStringLiteral("/proc/%1/status").arg(pid)).split('\n')) {
        if (line.startsWith(key))
            return QString::fromUtf8(line.mid(key.size())).trimmed();
    }
    return QString();
}

bool isZombie(QString const& pid)
{
    return procLine(pid, "State:").startsWith(QLatin1Char('Z'));
}

// Ended processes of that name that this process has yet to reap.
QStringList unreapedChildren(QString const& name)
{
    QStringList found;
    for (QString const& pid : pidsNamed(name)) {
        // serverStarts makes this process a subreaper, so orphaned servers left by the start
        // script get this pid as their parent.
        if (isZombie(pid) && procLine(pid, "PPid:").toLongLong() == QCoreApplication::applicationPid())
            found << pid;
    }
    return found;
}

void killAll(QString const& name)
{
    for (QString const& pid : pidsNamed(name)) {
        ::kill(pid.toInt(), SIGKILL);
        ::waitpid(pid.toInt(), nullptr, 0);   // when it is ours
    }
}

// The shipped start script for a server of that name, and the stand-in as that server.
void installStartScript(AppFolder const& app, QString const& name)
{
    // The check below makes sure the replacement has something to replace. Without it the script
    // would start the real program name.
    QByteArray script = readFile(QStringLiteral(FERROLT_SOURCE_DIR "/demo/rs_start_once.sh"));
    QVERIFY(script.contains("\nprogram=ferrolt\n"));
    script.replace("\nprogram=ferrolt\n", "\nprogram=" + name.toUtf8() + '\n');
    writeFile(app.dir + QStringLiteral("/rs_start_once.sh"), script);
    QVERIFY(QFile::copy(QCoreApplication::applicationDirPath() + QStringLiteral("/guard_standin"),
                        app.dir + QLatin1Char('/') + name));
}

} // namespace

// The state in serverStarts before the guard runs: none; a server stopped after its program file
// was replaced; or an ended server whose parent never reaps it.
enum class Before { Nothing, HungReplaced, Zombie };
Q_DECLARE_METATYPE(Before)

class tst_Guard : public QObject
{
    Q_OBJECT
private slots:
    void check_data();
    void check();
    void pruneAndLog();
    void startScript_data();
    void startScript();
    void silenceIgnoresGuardLines();
    void serverStarts_data();
    void serverStarts();
};

void tst_Guard::check_data()
{
    // Each row gives the guard's clock, the [Guard] wait, the newest log's age and place, what
    // runs, and how many script runs follow.
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<int>("waitMinutes");
    QTest::addColumn<int>("logAgeSecs");   // -1: no log file at all
    QTest::addColumn<QString>("logSub");   // where the newest log lies; empty: logs itself
    QTest::addColumn<Running>("running");
    QTest::addColumn<int>("runs");

    // The wait compares whole minutes: 659 s counts as 10 minutes, which is not above 10, while
    // 660 s below counts as 11.
    QTest::newRow("10 min 59 s of silence") << noon << 10 << 659 << "" << Running::Server << 0;
    QTest::newRow("11 min of silence") << noon << 10 << 660 << "" << Running::Server << 1;
    // GuardWaitMinutes=30 in rep_srv.ini lifts the limit, so the same 11 minutes gives no run.
    QTest::newRow("GuardWaitMinutes from the file") << noon << 30 << 660 << "" << Running::Server << 0;
    QTest::newRow("03:00:00 exactly") << at(3, 0, 0) << 10 << 60 << "" << Running::Server << 0;
    QTest::newRow("03:10:00 exactly") << at(3, 10, 0) << 10 << 60 << "" << Running::Server << 0;
    QTest::newRow("03:00:01") << at(3, 0, 1) << 10 << 60 << "" << Running::Server << 1;
    QTest::newRow("03:09:59") << at(3, 9, 59) << 10 << 60 << "" << Running::Server << 1;
    // Without any log there is no silence to measure, so a running server is left alone; without a
    // server it is started anyway.
    QTest::newRow("no log files") << noon << 10 << -1 << "" << Running::Server << 0;
    QTest::newRow("no log files, no server") << noon << 10 << -1 << "" << Running::Nothing << 1;
    // Port 5002 comes from [ServerBase1] of rep_srv.ini and 6001 from slv_srv.ini. A fresh log
    // counts only under a listed port of the matching kind: kasa for rep, slv for slv.
    QTest::newRow("fresh under second rep port") << noon << 10 << 60 << "kasa/5002" << Running::Server << 0;
    QTest::newRow("fresh under slv port") << noon << 10 << 60 << "slv/tcp/6001" << Running::Server << 0;
    QTest::newRow("fresh under unlisted port") << noon << 10 << 60 << "kasa/5999" << Running::Server << 1;
    QTest::newRow("rep port under slv") << noon << 10 << 60 << "slv/local/5001" << Running::Server << 1;
    QTest::newRow("no server") << noon << 10 << 60 << "" << Running::Nothing << 1;
    // A stale log and a missing server give two script runs in one doGuard call.
    QTest::newRow("stale and no server") << noon << 10 << 660 << "" << Running::Nothing << 2;
    QTest::newRow("only a longer name runs") << noon << 10 << 60 << "" << Running::LongerName << 1;
}

void tst_Guard::check()
{
    QFETCH(QDateTime, now);
    QFETCH(int, waitMinutes);
    QFETCH(int, logAgeSecs);
    QFETCH(QString, logSub);
    QFETCH(Running, running);
    QFETCH(int, runs);

    AppFolder app(waitMinutes);
    QVERIFY(app.tmp.isValid());
    if (logAgeSecs >= 0) {
        // A stale main log keeps the newest time from falling back to "now".
        if (!logSub.isEmpty())
            writeLog(app.logs(QStringLiteral("20240514_10.00.00.log")), now.addSecs(-3600));
        // With an empty logSub, app.logs() is the logs folder itself, so the file lands there.
        writeLog(app.logs(logSub) + QStringLiteral("/20240514_11.00.00.log"), now.addSecs(-logAgeSecs));
    }

    const QString name = standInName();
    std::unique_ptr<StandIn> standIn;
    if (running != Running::Nothing) {
        standIn = std::make_unique<StandIn>(app.dir, running == Running::Server ? name : name + QLatin1Char('x'));
        QVERIFY(standIn->started());
    }

    Guard guard(app.dir, name, fixedClock(now));
    guard.setStartWaitMs(0);
    guard.doGuard();

    const QStringList ran = app.runs();
    QCOMPARE(ran.size(), runs);
    // Every run happened in the real folder despite the space and semicolon in its path.
    for (QString const& folder : ran)
        QCOMPARE(folder, QDir(app.dir).canonicalPath());
    QVERIFY(app.iniUntouched());
}

void tst_Guard::pruneAndLog()
{
    AppFolder app;
    QVERIFY(app.tmp.isValid());
    // logName(7) is "20240514_10.07.00.log". Name order and time order agree, because file i is i
    // seconds newer.
    auto logName = [](int i) { return QStringLiteral("20240514_10.%1.00.log").arg(i, 2, 10, QLatin1Char('0')); };
    // 25 logs each in the main folder, under listed port 5001, and under unlisted port 5999.
    for (QString const& sub : {QString(), QStringLiteral("tcp/5001"), QStringLiteral("tcp/5999")})
        for (int i = 0; i < 25; ++i)
            writeLog(app.logs(sub) + QLatin1Char('/') + logName(i), noon.addSecs(-3600 + i));
    writeFile(app.logs(QStringLiteral("notes.txt")), "kept\n");

    Guard guard(app.dir, standInName(), fixedClock(noon));
    guard.setStartWaitMs(0);
    guard.doGuard();

    QStringList newest20;
    // Indices 5 to 24: the oldest five, 0 to 4, are expected to be deleted.
    for (int i = 5; i < 25; ++i)
        newest20 << logName(i);
    const QStringList logFilter{QStringLiteral("*.log")};
    QCOMPARE(QDir(app.logs()).entryList(logFilter, QDir::Files, QDir::Name), newest20);
    QCOMPARE(QDir(app.logs(QStringLiteral("tcp/5001"))).entryList(logFilter, QDir::Files, QDir::Name), newest20);
    // Under an unlisted port nothing is pruned.
    QCOMPARE(QDir(app.logs(QStringLiteral("tcp/5999"))).entryList(QDir::Files).size(), 25);
    QVERIFY(QFile::exists(app.logs(QStringLiteral("notes.txt"))));

    // The restart is explained in the guard's own log; the server's logs stay as they were.
    QCOMPARE(app.guardLines().mid(0, 3),
             (QStringList{QStringLiteral("Guard: Hi, I'll kill you!"),
                          QStringLiteral("Guard: deltaMinutes: 59 > waitMinutes: 10"),
                          QStringLiteral("Guard: OR restart_begin_time: 03:00:00 < current_time: 12:00:00 < "
                                         "restart_end_time: 03:10:00")}));
    // The newest server log keeps its single line, because the guard writes only to
    // logs/guard/quellmar.log.
    QCOMPARE(readFile(app.logs(logName(24))), QByteArray("12.05.24 11:00:00 line\n"));
    QVERIFY(app.iniUntouched());
}

void tst_Guard::startScript_data()
{
    QTest::addColumn<QByteArray>("script");   // null: no script at all
    QTest::addColumn<bool>("executable");
    QTest::addColumn<int>("runs");
    QTest::addColumn<QString>("logged");      // the guard's line about the script

    // Scripts without a #! line still run, because they go through /bin/sh. Being executable does
    // not matter either.
    QTest::newRow("without #! line") << QByteArray("cd \"$(dirname \"$0\")\"\n") << true << 1 << QString();
    QTest::newRow("without #! line, not executable") << QByteArray("# start once\n") << false << 1 << QString();
    // %1 is filled with the script's path when the row is checked.
    QTest::newRow("missing") << QByteArray() << true << 0
                             << QStringLiteral("Guard: cannot start %1: No such file or directory");
    QTest::newRow("failing") << QByteArray("#!/bin/sh\nexit 3\n") << true << 0
                             << QStringLiteral("Guard: %1 failed with exit code 3");
}

// The start script runs through /bin/sh in the application folder with the default signal mask
// although the guard's caller blocks SIGTERM; a script that cannot start or fails says so in
// the server's newest main log.
void tst_Guard::startScript()
{
    QFETCH(QByteArray, script);
    QFETCH(bool, executable);
    QFETCH(int, runs);
    QFETCH(QString, logged);

    AppFolder app;
    QVERIFY(app.tmp.isValid());
    const QString file = app.dir + QStringLiteral("/rs_start_once.sh");
    const QString masks = app.tmp.path() + QStringLiteral("/signals.txt");
    // The AppFolder script is removed first, so the "missing" row has none and the others start
    // from their own text.
    QVERIFY(QFile::remove(file));
    if (!script.isNull()) {
        // The failing script has no marker line, so it counts no run. The others record their
        // folder and their signal masks.
        if (!script.contains("exit"))
            script += QStringLiteral("pwd -P >> '%1'\n%2\n").arg(app.marker, recordSignalMasks(masks)).toUtf8();
        writeFile(file, script);
        QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | (executable ? QFile::ExeOwner : QFile::Permissions()));
    }
    const QString mainLog = app.logs(QStringLiteral("20240514_11.00.00.log"));
    writeLog(mainLog, noon.addSecs(-60));

    Guard guard(app.dir, standInName(), fixedClock(noon));
    guard.setStartWaitMs(0);
    {
        // The guard runs while `parent` exists, and the masks the script records must still equal
        // defaultSignalMasks.
        ParentSignals parent;
        guard.doGuard();
    }

    QCOMPARE(app.runs().size(), runs);
    if (runs > 0) {
        QCOMPARE(app.runs().first(), QDir(app.dir).canonicalPath());
        QCOMPARE(readFile(masks), defaultSignalMasks);
    }
    // Whatever the script does, the server's main log keeps its one line.
    QCOMPARE(readFile(mainLog), QByteArray("12.05.24 11:00:00 line\n"));
    QStringList expected;
    if (!logged.isEmpty())
        expected << logged.arg(file);
    expected << QStringLiteral("Guard: %1 did not start: it is not running").arg(standInName());
    QCOMPARE(app.guardLines(), expected);
    QVERIFY(app.iniUntouched());
}

// The guard's own lines never make the server's logs look fresh, and they carry the time.
void tst_Guard::silenceIgnoresGuardLines()
{
    AppFolder app;
    QVERIFY(app.tmp.isValid());
    const QString name = standInName();
    StandIn server(app.dir, name);
    QVERIFY(server.started());
    // Real time is used here, and `now` is captured by reference so that the guard sees the later
    // shift.
    QDateTime now = QDateTime::currentDateTime();
    // A log 20 minutes old leads to a run on the first check.
    writeLog(app.logs(QStringLiteral("20240514_11.00.00.log")), now.addSecs(-20 * 60));

    Guard guard(app.dir, name, {[&now] { return now; }, [](int) {}});
    guard.setStartWaitMs(0);
    guard.doGuard();
    QCOMPARE(app.runs().size(), 1);
    // If the guard's own log lines counted as server logs, the second check would see 9 minutes of
    // silence. Instead it sees 29 and runs again.
    now = now.addSecs(9 * 60);
    guard.doGuard();
    QCOMPARE(app.runs().size(), 2);
    // The line carries the guard clock's time, nine minutes ahead of the wall clock, not the time
    // it was written.
    QVERIFY(readFile(guard.guardLogFile()).contains(now.toString(QStringLiteral("dd.MM.yy hh:mm:ss ")).toUtf8()
                                                     + "Guard: deltaMinutes: 29 > waitMinutes: 10\n"));
}

void tst_Guard::serverStarts_data()
{
    QTest::addColumn<QByteArray>("exitAs");   // how each started server ends; null: it runs
    QTest::addColumn<Before>("before");
    QTest::addColumn<bool>("stale");
    QTest::addColumn<int>("checks");
    QTest::addColumn<QStringList>("lines");   // the guard's own, but the restart's reasons

    // "pid N" because logged pids are replaced before comparison.
    const QString started = QStringLiteral("Guard: started %1, pid N is running");
    QTest::newRow("dies at every start")
        << QByteArray("3") << Before::Nothing << true << 2
        << QStringList{QStringLiteral("Guard: %1 did not start (2 tries): it ended with exit status 3"),
                       QStringLiteral("Guard: %1 did not start (2 tries): it ended with exit status 3")};
    QTest::newRow("killed at every start") << QByteArray("-25") << Before::Nothing << false << 1
                                           << QStringList{QStringLiteral("Guard: %1 did not start: it was ended by signal 25")};
    QTest::newRow("not running") << QByteArray() << Before::Nothing << false << 1 << QStringList{started};
    QTest::newRow("hung after its file was replaced") << QByteArray() << Before::HungReplaced << true << 1
                                                      << QStringList{started};
    QTest::newRow("ended, never reaped") << QByteArray() << Before::Zombie << false << 1 << QStringList{started};
}

// Each start goes through the shipped start script; the guard tells whether the server still
// runs a while later, and how it ended when not, and reaps it.
void tst_Guard::serverStarts()
{
    QFETCH(QByteArray, exitAs);
    QFETCH(Before, before);
    QFETCH(bool, stale);
    QFETCH(int, checks);
    QFETCH(QStringList, lines);

    // Servers the script leaves behind are adopted by this process, which the guard runs in.
    QVERIFY(::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0);
    AppFolder app;
    QVERIFY(app.tmp.isValid());
    const QString name = standInName();
    installStartScript(app, name);
    // Twenty minutes makes the log stale; one minute keeps it fresh.
    writeLog(app.logs(QStringLiteral("20240514_11.00.00.log")), noon.addSecs(stale ? -20 * 60 : -60));
    // Any earlier setting is cleared, so servers started before the guard run until killed.
    qunsetenv("GUARD_STANDIN_EXIT");

    QString old;
    QProcess neverReaps;
    if (before == Before::HungReplaced) {
        // The shipped script is run directly once to get an old server of that name.
        QCOMPARE(QProcess::execute(QStringLiteral("/bin/sh"), {app.dir + QStringLiteral("/rs_start_once.sh")}), 0);
        QTRY_COMPARE(pidsNamed(name).size(), 1);
        old = pidsNamed(name).first();
        // An update moves a new program file over the running one's, which then hangs.
        const QString program = app.dir + QLatin1Char('/') + name;
        // Copy-then-rename puts a new file at the program's path while the old process keeps
        // running its old one. SIGSTOP then makes it hang.
        QVERIFY(QFile::copy(program, program + QStringLiteral(".new")));
        QVERIFY(::rename(QFile::encodeName(program + QStringLiteral(".new")), QFile::encodeName(program)) == 0);
        QVERIFY(::kill(old.toInt(), SIGSTOP) == 0);
    } else if (before == Before::Zombie) {
        neverReaps.setWorkingDirectory(app.dir);
        neverReaps.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"),
                                                     QStringLiteral("GUARD_STANDIN_EXIT=0 ./%1 & exec sleep 600").arg(name)});
        QTRY_VERIFY(pidsNamed(name).size() == 1 && isZombie(pidsNamed(name).first()));
        old = pidsNamed(name).first();
    }

    // Set only now, so that it affects just the servers the guard starts.
    if (!exitAs.isNull())
        qputenv("GUARD_STANDIN_EXIT", exitAs);
    {
        // The guard is destroyed before the process list and its log are read.
        Guard guard(app.dir, name, fixedClock(noon));
        for (int i = 0; i < checks; ++i)
            guard.doGuard();
    }
    qunsetenv("GUARD_STANDIN_EXIT");

    const QStringList running = pidsNamed(name);
    QStringList logged;
    // Lines explaining the restart are dropped; only the lines about starts stay, with pids
    // normalised.
    for (QString line : app.guardLines()) {
        if (!line.startsWith(QLatin1String("Guard: Hi")) && !line.startsWith(QLatin1String("Guard: deltaMinutes"))
            && !line.startsWith(QLatin1String("Guard: OR ")))
            logged << line.replace(QRegularExpression(QStringLiteral("pid \\d+")), QStringLiteral("pid N"));
    }
    // Read before the cleanup below, which reaps what is left.
    const QStringList ended = unreapedChildren(name);
    neverReaps.kill();
    neverReaps.waitForFinished();
    killAll(name);

    if (exitAs.isNull()) {
        // The old copy is gone (a zombie stays its never-reaping parent's), one new one runs.
        QCOMPARE(running.size(), before == Before::Zombie ? 2 : 1);
        QVERIFY(!running.contains(old) || before == Before::Zombie);
    } else {
        QCOMPARE(running, QStringList());
    }
    // The guard reaped every server it started that ended.
    QCOMPARE(ended, QStringList());
    QStringList expected;
    for (QString const& line : lines)
        expected << line.arg(name);
    QCOMPARE(logged, expected);
}

QTEST_GUILESS_MAIN(tst_Guard)
#include "tst_guard.moc"
