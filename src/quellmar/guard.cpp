#include "quellmar/guard.h"

#include "Ambrisk/childprocess.h"
#include "Ambrisk/inifile.h"
#include "Ambrisk/processfunctions.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>
#include <QThread>
#include <QTime>

namespace {
const int firstCheckMs = 1000;
const int checkPeriodMs = 540000;
const int keptLogFiles = 20;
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
        runStartScript(appDir);
    }

    // Gives a script just run the moment to bring the server up before the process check.
    clock.sleep(300);
    startIfNotRun(serverProcessName, QString());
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
    const QString newest = path + QLatin1Char('/') + byTime.first();
    if (path == logsDir)
        lastLogFile = newest;
    return QFileInfo(newest).lastModified();
}

void Guard::startIfNotRun(QString const& processName, QString const& subDir)
{
    QStringList pids;
    const int count = getProcessIdsByProcessName(processName, pids);
    qDebug() << "pid_count: " << count;
    if (count != 0)
        return;
    runStartScript(appDir + subDir);
    qDebug().noquote() << "start:" << processName;
}

void Guard::addToLog(QString const& text)
{
    QFile file(lastLogFile);
    if (!file.open(QIODevice::Append) && !file.open(QIODevice::WriteOnly)) {
        qDebug() << "ERROR: Log file not opened!";
        qDebug().noquote() << file.errorString();
        return;
    }
    QTextStream(&file) << text << '\n';
    qDebug().noquote() << text;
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
    script.waitForFinished(-1);
    if (script.exitStatus() != QProcess::NormalExit)
        addToLog(QStringLiteral("Guard: %1 crashed").arg(file));
    else if (script.exitCode() != 0)
        addToLog(QStringLiteral("Guard: %1 failed with exit code %2").arg(file).arg(script.exitCode()));
}
