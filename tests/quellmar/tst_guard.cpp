// The guard against a real application folder: INI files, a logs tree, a recording start
// script and stand-in server processes, with a fixed clock.
#include "quellmar/guard.h"

#include "parentsignals.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

enum class Running { Nothing, Server, LongerName };
Q_DECLARE_METATYPE(Running)

namespace {

const QDateTime noon(QDate(2024, 5, 14), QTime(12, 0, 0));

QDateTime at(int h, int m, int s)
{
    return QDateTime(noon.date(), QTime(h, m, s));
}

// Unique per test run, never containing the real server's name, within the 15 characters
// that Linux keeps of a process name.
QString standInName()
{
    return QStringLiteral("grdsrv%1").arg(QCoreApplication::applicationPid());
}

void writeFile(QString const& path, QByteArray const& data)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(f.errorString()));
    f.write(data);
}

QByteArray readFile(QString const& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeLog(QString const& path, QDateTime const& modified)
{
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
        writeFile(dir + QStringLiteral("/rs_start_once.sh"),
                  QStringLiteral("#!/bin/sh\npwd -P >> '%1'\n").arg(marker).toUtf8());
        QFile::setPermissions(dir + QStringLiteral("/rs_start_once.sh"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    QString logs(QString const& sub = QString()) const
    {
        return dir + QStringLiteral("/logs") + (sub.isEmpty() ? QString() : QLatin1Char('/') + sub);
    }

    // Folders the start script ran in, one per run.
    QStringList runs() const
    {
        const QString text = QString::fromUtf8(readFile(marker));
        return text.isEmpty() ? QStringList() : text.trimmed().split(QLatin1Char('\n'));
    }

    bool iniUntouched() const
    {
        return readFile(dir + QStringLiteral("/rep_srv.ini")) == rep
            && readFile(dir + QStringLiteral("/slv_srv.ini")) == slv
            && !QFileInfo::exists(dir + QStringLiteral("/rep_srv.ini.lock"));
    }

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
    StandIn(QString const& folder, QString const& name)
    {
        const QString exe = folder + QLatin1Char('/') + name;
        if (QFile::copy(QStringLiteral("/bin/sleep"), exe))
            process.start(exe, {QStringLiteral("600")});
    }
    ~StandIn()
    {
        process.kill();
        process.waitForFinished();
    }
    bool started() { return process.waitForStarted(); }

private:
    QProcess process;
};

Guard::Clock fixedClock(QDateTime const& now)
{
    return {[now] { return now; }, [](int) {}};
}

} // namespace

class tst_Guard : public QObject
{
    Q_OBJECT
private slots:
    void check_data();
    void check();
    void pruneAndLog();
    void startScript_data();
    void startScript();
};

void tst_Guard::check_data()
{
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<int>("waitMinutes");
    QTest::addColumn<int>("logAgeSecs");   // -1: no log file at all
    QTest::addColumn<QString>("logSub");   // where the newest log lies; empty: logs itself
    QTest::addColumn<Running>("running");
    QTest::addColumn<int>("runs");

    QTest::newRow("10 min 59 s of silence") << noon << 10 << 659 << "" << Running::Server << 0;
    QTest::newRow("11 min of silence") << noon << 10 << 660 << "" << Running::Server << 1;
    QTest::newRow("GuardWaitMinutes from the file") << noon << 30 << 660 << "" << Running::Server << 0;
    QTest::newRow("03:00:00 exactly") << at(3, 0, 0) << 10 << 60 << "" << Running::Server << 0;
    QTest::newRow("03:10:00 exactly") << at(3, 10, 0) << 10 << 60 << "" << Running::Server << 0;
    QTest::newRow("03:00:01") << at(3, 0, 1) << 10 << 60 << "" << Running::Server << 1;
    QTest::newRow("03:09:59") << at(3, 9, 59) << 10 << 60 << "" << Running::Server << 1;
    QTest::newRow("no log files") << noon << 10 << -1 << "" << Running::Server << 0;
    QTest::newRow("no log files, no server") << noon << 10 << -1 << "" << Running::Nothing << 1;
    QTest::newRow("fresh under second rep port") << noon << 10 << 60 << "kasa/5002" << Running::Server << 0;
    QTest::newRow("fresh under slv port") << noon << 10 << 60 << "slv/tcp/6001" << Running::Server << 0;
    QTest::newRow("fresh under unlisted port") << noon << 10 << 60 << "kasa/5999" << Running::Server << 1;
    QTest::newRow("rep port under slv") << noon << 10 << 60 << "slv/local/5001" << Running::Server << 1;
    QTest::newRow("no server") << noon << 10 << 60 << "" << Running::Nothing << 1;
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
        writeLog(app.logs(logSub) + QStringLiteral("/20240514_11.00.00.log"), now.addSecs(-logAgeSecs));
    }

    const QString name = standInName();
    std::unique_ptr<StandIn> standIn;
    if (running != Running::Nothing) {
        standIn = std::make_unique<StandIn>(app.tmp.path(), running == Running::Server ? name : name + QLatin1Char('x'));
        QVERIFY(standIn->started());
    }

    Guard guard(app.dir, name, fixedClock(now));
    guard.doGuard();

    const QStringList ran = app.runs();
    QCOMPARE(ran.size(), runs);
    for (QString const& folder : ran)
        QCOMPARE(folder, QDir(app.dir).canonicalPath());
    QVERIFY(app.iniUntouched());
}

void tst_Guard::pruneAndLog()
{
    AppFolder app;
    QVERIFY(app.tmp.isValid());
    auto logName = [](int i) { return QStringLiteral("20240514_10.%1.00.log").arg(i, 2, 10, QLatin1Char('0')); };
    for (QString const& sub : {QString(), QStringLiteral("tcp/5001"), QStringLiteral("tcp/5999")})
        for (int i = 0; i < 25; ++i)
            writeLog(app.logs(sub) + QLatin1Char('/') + logName(i), noon.addSecs(-3600 + i));
    writeFile(app.logs(QStringLiteral("notes.txt")), "kept\n");

    Guard guard(app.dir, standInName(), fixedClock(noon));
    guard.doGuard();

    QStringList newest20;
    for (int i = 5; i < 25; ++i)
        newest20 << logName(i);
    const QStringList logFilter{QStringLiteral("*.log")};
    QCOMPARE(QDir(app.logs()).entryList(logFilter, QDir::Files, QDir::Name), newest20);
    QCOMPARE(QDir(app.logs(QStringLiteral("tcp/5001"))).entryList(logFilter, QDir::Files, QDir::Name), newest20);
    QCOMPARE(QDir(app.logs(QStringLiteral("tcp/5999"))).entryList(QDir::Files).size(), 25);
    QVERIFY(QFile::exists(app.logs(QStringLiteral("notes.txt"))));

    // The restart is explained at the end of the server's newest main log.
    QVERIFY(readFile(app.logs(logName(24))).endsWith(
        "Guard: Hi, I'll kill you!\n"
        "Guard: deltaMinutes: 59 > waitMinutes: 10\n"
        "Guard: OR restart_begin_time: 03:00:00 < current_time: 12:00:00 < restart_end_time: 03:10:00\n"));
    QCOMPARE(readFile(app.logs(logName(23))), QByteArray("12.05.24 11:00:00 line\n"));
    QVERIFY(app.iniUntouched());
}

void tst_Guard::startScript_data()
{
    QTest::addColumn<QByteArray>("script");   // null: no script at all
    QTest::addColumn<bool>("executable");
    QTest::addColumn<int>("runs");
    QTest::addColumn<QString>("logged");      // the guard's line at the end of the main log

    QTest::newRow("without #! line") << QByteArray("cd \"$(dirname \"$0\")\"\n") << true << 1 << QString();
    QTest::newRow("without #! line, not executable") << QByteArray("# start once\n") << false << 1 << QString();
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
    QVERIFY(QFile::remove(file));
    if (!script.isNull()) {
        if (!script.contains("exit"))
            script += QStringLiteral("pwd -P >> '%1'\n%2\n").arg(app.marker, recordSignalMasks(masks)).toUtf8();
        writeFile(file, script);
        QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | (executable ? QFile::ExeOwner : QFile::Permissions()));
    }
    const QString mainLog = app.logs(QStringLiteral("20240514_11.00.00.log"));
    writeLog(mainLog, noon.addSecs(-60));

    Guard guard(app.dir, standInName(), fixedClock(noon));
    {
        ParentSignals parent;
        guard.doGuard();
    }

    QCOMPARE(app.runs().size(), runs);
    if (runs > 0) {
        QCOMPARE(app.runs().first(), QDir(app.dir).canonicalPath());
        QCOMPARE(readFile(masks), defaultSignalMasks);
    }
    const QByteArray expectedLog =
        "12.05.24 11:00:00 line\n" + (logged.isEmpty() ? QByteArray() : logged.arg(file).toUtf8() + '\n');
    QCOMPARE(readFile(mainLog), expectedLog);
    QVERIFY(app.iniUntouched());
}

QTEST_GUILESS_MAIN(tst_Guard)
#include "tst_guard.moc"
