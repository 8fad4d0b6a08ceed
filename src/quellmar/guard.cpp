#include "quellmar/guard.h"

#include "Ambrisk/childprocess.h"
#include "Ambrisk/inifile.h"
#include "Ambrisk/processfunctions.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>
#include <QThread>
#include <QTime>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
const int firstCheckMs = 1000;
const int checkPeriodMs = 540000;
const int keptLogFiles = 20;
const int pollMs = 50;
// The kernel keeps a process name to this many characters.
const int commLength = 15;

struct ProcStat
{
    QString name;
    char state = 0;
    qint64 parent = 0;
};

// Name, state and parent of a process from /proc/<pid>/stat; the name may hold blanks and
// parentheses, so it ends at the last ')'.
bool procStat(QString const& pid, ProcStat* out)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = file.readAll();
    const int open = text.indexOf('(');
    const int close = text.lastIndexOf(')');
    if (open < 0 || close < open || close + 4 > text.size())
        return false;
    out->name = QString::fromLocal8Bit(text.mid(open + 1, close - open - 1));
    out->state = text.at(close + 2);
    out->parent = text.mid(close + 4).split(' ').value(0).toLongLong();
    return true;
}

QString linkOf(QString const& path)
{
    char buffer[4096];
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), buffer, sizeof buffer);
    return n > 0 ? QFile::decodeName(QByteArray(buffer, int(n))) : QString();
}

QString describeEnd(int status)
{
    if (WIFEXITED(status))
        return QStringLiteral("it ended with exit status %1").arg(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return QStringLiteral("it was ended by signal %1").arg(WTERMSIG(status));
    return QStringLiteral("it ended");
}
}

Guard::Clock Guard::Clock::system()
{
    return {&QDateTime::currentDateTime, [](int ms) { QThread::msleep(ms); }};
}

Guard::Guard(QObject* parent)
    : Guard(QCoreApplication::applicationDirPath(), QStringLiteral("ferrolt"), Clock::system(), parent)
{
}

Guard::Guard(QString const& appDir, QString const& serverProcessName, Clock const& clock,
             QObject* parent)
    : QObject(parent)
    , timer(this)
    , logsDir(appDir + QStringLiteral("/logs"))
    , appDir(appDir)
    , serverProcessName(serverProcessName)
    , clock(clock)
{
    // Servers that the start script leaves behind become our children, so that we learn how
    // they end and reap them; as the first process of a container we reap every orphan anyway.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    initProgram();
    connect(&timer, &QTimer::timeout, this, &Guard::doTimer);
    timer.start(firstCheckMs);
}

void Guard::initProgram()
{
    const IniFile ini(appDir + QStringLiteral("/rep_srv.ini"));
    waitMinutes = ini.intValue(QStringLiteral("Guard"), QStringLiteral("GuardWaitMinutes"), 10);
    loadFromIni(appDir + QStringLiteral("/rep_srv.ini"), repBases);
    loadFromIni(appDir + QStringLiteral("/slv_srv.ini"), slvBases);
}

void Guard::loadFromIni(QString const& file, QList<sDataBase>& list)
{
    if (!QFileInfo::exists(file)) {
        addToLog(QStringLiteral("GUARD: File not exists: %1").arg(file));
        return;
    }
    // Read only: the server program owns these files and writes its own defaults into them.
    const IniFile ini(file);
    const int count = ini.intValue(QStringLiteral("ServerSettings"), QStringLiteral("BasesCount"), 1);
    for (int i = 0; i < count; ++i) {
        const QString group = QStringLiteral("ServerBase%1").arg(i == 0 ? QString() : QString::number(i));
        sDataBase base;
        base.port = ini.intValue(group, QStringLiteral("Port"), 5001);
        list.append(base);
    }
}

void Guard::doTimer()
{
    timer.stop();
    doGuard();
    timer.start(checkPeriodMs);
}

void Guard::doGuard()
{
    failedStarts.clear();
    reapEndedChildren(0);
    const QDateTime lastLog = lastLogDateTime();
    const QDateTime now = clock.now();
    const qint64 deltaMinutes = lastLog.secsTo(now) / 60;
    qDebug() << "deltaMinutes:" << deltaMinutes;
    qDebug() << "waitMinutes:" << waitMinutes;

    const QTime begin(3, 0, 0);
    const QTime end(3, 10, 0);
    const QTime current = now.time();
    const QString format = QStringLiteral("hh:mm:ss");
    qDebug().noquote() << "restart_begin_time:" << begin.toString(format);
    qDebug().noquote() << "restart_end_time:" << end.toString(format);
    qDebug().noquote() << "current_time:" << current.toString(format);

    if (deltaMinutes > waitMinutes || (begin < current && current < end)) {
        addToLog(QStringLiteral("Guard: Hi, I'll kill you!"));
        addToLog(QStringLiteral("Guard: deltaMinutes: %1 > waitMinutes: %2").arg(deltaMinutes).arg(waitMinutes));
        addToLog(QStringLiteral("Guard: OR restart_begin_time: %1 < current_time: %2 < restart_end_time: %3")
                     .arg(begin.toString(format), current.toString(format), end.toString(format)));
        qDebug().noquote() << "kill:" << serverProcessName;
        const QString failure = startServer(appDir);
        if (!failure.isEmpty())
            failedStarts << failure;
    }

    // Gives a script just run the moment to bring the server up before the process check.
    clock.sleep(300);
    startIfNotRun(serverProcessName, QString());

    // One line per check however often the server failed to start in it.
    if (!failedStarts.isEmpty())
        addToLog(QStringLiteral("Guard: %1 did not start%2: %3")
                     .arg(serverProcessName,
                          failedStarts.size() > 1 ? QStringLiteral(" (%1 tries)").arg(failedStarts.size()) : QString(),
                          failedStarts.last()));
}

QDateTime Guard::lastLogDateTime()
{
    struct ScanEntry
    {
        QString dir;
        QList<sDataBase> const& bases;
    };
    const ScanEntry scan[] = {
        {QStringLiteral("/tcp"), repBases},      {QStringLiteral("/local"), repBases},
        {QStringLiteral("/kasa"), repBases},     {QStringLiteral("/cleanDB"), repBases},
        {QStringLiteral("/slv"), slvBases},      {QStringLiteral("/slv/tcp"), slvBases},
        {QStringLiteral("/slv/local"), slvBases},
    };

    QDateTime result = lastLogDateTimeFromPath(logsDir, clock.now());
    for (ScanEntry const& entry : scan) {
        const QString dir = logsDir + entry.dir;
        result = qMax(result, lastLogDateTimeFromPath(dir, result));
        for (sDataBase const& base : entry.bases)
            result = qMax(result, lastLogDateTimeFromPath(dir + QLatin1Char('/') + QString::number(base.port), result));
    }
    return result;
}

QDateTime Guard::lastLogDateTimeFromPath(QString const& path, QDateTime const& fallback)
{
    QDir dir(path);
    const QStringList filter{QStringLiteral("*.log")};

    // Log names are their creation time stamps, so the greatest names are the newest files.
    const QStringList byName = dir.entryList(filter, QDir::Files, QDir::Name);
    for (int i = 0; i < byName.size() - keptLogFiles; ++i)
        dir.remove(byName.at(i));

    const QStringList byTime = dir.entryList(filter, QDir::Files, QDir::Time);
    if (byTime.isEmpty())
        return fallback;
    return QFileInfo(path + QLatin1Char('/') + byTime.first()).lastModified();
}

void Guard::startIfNotRun(QString const& processName, QString const& subDir)
{
    const QString workDir = appDir + subDir;
    const int count = ownPids(processName, workDir).size();
    qDebug() << "pid_count: " << count;
    if (count != 0)
        return;
    const QString failure = startServer(workDir);
    if (!failure.isEmpty())
        failedStarts << failure;
    qDebug().noquote() << "start:" << processName;
}

QString Guard::guardLogFile() const
{
    return logsDir + QStringLiteral("/guard/quellmar.log");
}

void Guard::setStartWaitMs(int ms)
{
    startWaitMs = ms;
}

void Guard::addToLog(QString const& text)
{
    // A file of its own, outside the scanned folders: the guard's lines must not make a
    // silent server look alive.
    const QString file = guardLogFile();
    QDir().mkpath(QFileInfo(file).path());
    QFile out(file);
    const QString line = clock.now().toString(QStringLiteral("dd.MM.yy hh:mm:ss ")) + text;
    if (!out.open(QIODevice::Append)) {
        qDebug() << "ERROR: Log file not opened!";
        qDebug().noquote() << out.errorString();
        return;
    }
    QTextStream(&out) << line << '\n';
    qDebug().noquote() << line;
}

QString Guard::startServer(QString const& workDir)
{
    const QStringList before = ownPids(serverProcessName, workDir);
    endedServers.clear();
    runStartScript(workDir);

    const QDeadlineTimer deadline(startWaitMs);
    for (;;) {
        reapEndedChildren(0);
        for (auto it = endedServers.cbegin(); it != endedServers.cend(); ++it) {
            if (!before.contains(QString::number(it.key())))
                return describeEnd(it.value());
        }
        if (deadline.hasExpired())
            break;
        QThread::msleep(pollMs);
    }
    const QStringList now = ownPids(serverProcessName, workDir);
    for (QString const& pid : now) {
        if (!before.contains(pid)) {
            addToLog(QStringLiteral("Guard: started %1, pid %2 is running").arg(serverProcessName, pid));
            return QString();
        }
    }
    if (!now.isEmpty())
        return QStringLiteral("the copy with pid %1 still runs").arg(now.join(QStringLiteral(", ")));
    return QStringLiteral("it is not running");
}

QStringList Guard::ownPids(QString const& processName, QString const& workDir) const
{
    // Ours: started from this folder's program file, also after an update moved a new file
    // over it, or working in this folder. A zombie has ended, whoever has yet to reap it.
    const QString dir = QDir(workDir).canonicalPath();
    const QString program = dir + QLatin1Char('/') + processName;
    QStringList pids;
    getProcessIdsByProcessName(processName, pids);
    QStringList own;
    for (QString const& pid : qAsConst(pids)) {
        ProcStat stat;
        if (!procStat(pid, &stat) || stat.state == 'Z')
            continue;
        const QString exe = linkOf(QStringLiteral("/proc/%1/exe").arg(pid));
        if (exe == program || exe == program + QStringLiteral(" (deleted)")
            || linkOf(QStringLiteral("/proc/%1/cwd").arg(pid)) == dir)
            own << pid;
    }
    return own;
}

void Guard::reapEndedChildren(qint64 keep)
{
    const qint64 self = ::getpid();
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (QString const& entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        ProcStat stat;
        if (!number || pid == keep || !procStat(entry, &stat) || stat.parent != self || stat.state != 'Z')
            continue;
        int status = 0;
        if (::waitpid(pid_t(pid), &status, WNOHANG) == pid_t(pid) && stat.name == serverProcessName.left(commLength))
            endedServers.insert(pid, status);
    }
}

void Guard::runStartScript(QString const& workDir)
{
    // The script leaves the server running in the background; it keeps the guard's own
    // standard channels, so nothing breaks when the guard lets go of the script.
    const QString file = workDir + QStringLiteral("/rs_start_once.sh");
    ChildProcess script;
    script.setProcessChannelMode(QProcess::ForwardedChannels);
    script.setInputChannelMode(QProcess::ForwardedInputChannel);
    if (!script.startScript(file, workDir)) {
        addToLog(QStringLiteral("Guard: cannot start %1: %2").arg(file, script.errorString()));
        return;
    }
    // Reaps meanwhile: the script waits for an old copy to end, and ours are adopted ones.
    while (!script.waitForFinished(pollMs) && script.state() != QProcess::NotRunning)
        reapEndedChildren(script.processId());
    if (script.exitStatus() != QProcess::NormalExit)
        addToLog(QStringLiteral("Guard: %1 crashed").arg(file));
    else if (script.exitCode() != 0)
        addToLog(QStringLiteral("Guard: %1 failed with exit code %2").arg(file).arg(script.exitCode()));
}
