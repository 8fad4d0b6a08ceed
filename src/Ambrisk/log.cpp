#include "Ambrisk/log.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QReadWriteLock>

#include <cstdio>

namespace {
QReadWriteLock rw_log_lock;
QString debugLogFileName;
const char* const msgType[] = {"(DD)", "(WW)", "(EE)", "(FF)", "(II)"};

// Lines a file could not take (a full disk, a file size limit, a folder gone), counted until the
// file, or the one its log moved on to, takes a line again. All under rw_log_lock.
struct Lost
{
    int lines = 0;
    QString since;
    QString reason;
};
QHash<QString, Lost> lost;

QString pathOf(QString const& path, QString const& name)
{
    return QStringLiteral("%1/%2").arg(path, name);
}

QString datedName()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_hh.mm.ss")) + QStringLiteral(".log");
}
}

Log::Log(QObject* parent) : QObject(parent)
{
    setLogFileName(QString());
    setLogPath(QCoreApplication::applicationDirPath() + QStringLiteral("/logs"));
    setLogLevel(0);
}

void Log::copy(Log const& other)
{
    setLogFileName(other.logFileName());
    setLogPath(other.logPath());
    setLogLevel(other.logLevel());
}

QString Log::logFileName() const
{
    QReadLocker locker(&rw_log_lock);
    return m_logFileName;
}

QString Log::logPath() const
{
    QReadLocker locker(&rw_log_lock);
    return m_logPath;
}

int Log::logLevel() const
{
    QReadLocker locker(&rw_log_lock);
    return m_logLevel;
}

void Log::setLogPath(QString const& path)
{
    QWriteLocker locker(&rw_log_lock);
    m_logPath = path;
}

void Log::setLogLevel(int level)
{
    QWriteLocker locker(&rw_log_lock);
    m_logLevel = level;
}

void Log::setLogFileName(QString logFileName)
{
    QWriteLocker locker(&rw_log_lock);
    if (logFileName.isEmpty())
        logFileName = datedName();
    // Lines the old file lost are told in the new one: a file at its size limit takes none again.
    const QString from = pathOf(m_logPath, m_logFileName);
    const QString to = pathOf(m_logPath, logFileName);
    if (from != to && lost.contains(from)) {
        const Lost moved = lost.take(from);
        Lost& into = lost[to];
        if (into.lines == 0)
            into.since = moved.since;
        into.lines += moved.lines;
        into.reason = moved.reason;
    }
    m_logFileName = logFileName;
}

QString Log::stamp()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("dd.MM.yy hh:mm:ss "));
}

// Caller holds rw_log_lock for writing. A line the file cannot take is counted, never half
// written; standard error hears of the first, and the file is told the count once it takes a line.
void Log::writeLocked(QString const& fileName, QString const& line)
{
    QFile file(fileName);
    QString reason;
    if (file.open(QIODevice::Append | QIODevice::Unbuffered)
        || file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        const qint64 size = file.size();
        QByteArray bytes;
        const auto earlier = lost.constFind(fileName);
        if (earlier != lost.constEnd())
            bytes = (stamp()
                     + QStringLiteral("==%1 log lines were lost, not written since %2: %3")
                           .arg(earlier->lines)
                           .arg(earlier->since, earlier->reason)
                     + QLatin1Char('\n'))
                        .toLocal8Bit();
        bytes += (line + QLatin1Char('\n')).toLocal8Bit();
        // A write cut short at a size limit reports no error: the next one tells why.
        qint64 written = 0;
        for (qint64 part = 0; written < bytes.size(); written += part) {
            part = file.write(bytes.constData() + written, bytes.size() - written);
            if (part <= 0)
                break;
        }
        if (written == bytes.size()) {
            lost.remove(fileName);
            return;
        }
        reason = file.errorString();
        file.resize(size);
    } else {
        reason = file.errorString();
    }
    Lost& count = lost[fileName];
    count.reason = reason;
    if (count.lines++ == 0) {
        count.since = stamp().trimmed();
        std::fprintf(stderr, "ERROR: Log line not written to %s: %s; lines that cannot be written are counted "
                             "until the file takes one again\n",
                     fileName.toLocal8Bit().constData(), reason.toLocal8Bit().constData());
        std::fflush(stderr);
    }
}

void Log::addToFile(QString const& fileName, QString const& text)
{
    const QString line = stamp() + text;
    QWriteLocker locker(&rw_log_lock);
    writeLocked(fileName, line);
}

void Log::add(QString msg)
{
    const QString line = stamp() + msg;
    // The name is read under the same lock that renames it, so a rotation in another
    // thread never tears it.
    QWriteLocker locker(&rw_log_lock);
    writeLocked(pathOf(m_logPath, m_logFileName), line);
}

void Log::debug(QString msg)
{
    if (logLevel() > 9)
        add(QStringLiteral("(DD): ") + msg);
}

void Log::reset()
{
    add(QStringLiteral("==Good-bye, went out into a new file"));
    setLogFileName(QString());
    add(QStringLiteral("==Hello new file"));
}

void Log::messageHandler(QtMsgType type, QMessageLogContext const& context, QString const& msg)
{
    if (type == QtInfoMsg)
        return;
    const int index = int(type);
    const QString prefix = (index >= 0 && index < 5) ? QString::fromLatin1(msgType[index]) : QString::number(index);
    const QString text = QStringLiteral("%1: %2 (%3::%4 line:%5)")
                             .arg(prefix, msg, QString::fromUtf8(context.file), QString::fromUtf8(context.function))
                             .arg(context.line);
    const QString line = stamp() + text;
    QWriteLocker locker(&rw_log_lock);
    if (debugLogFileName.isEmpty())
        debugLogFileName = QStringLiteral("%1/d_%2").arg(QCoreApplication::applicationDirPath() + QStringLiteral("/logs"),
                                                        datedName());
    writeLocked(debugLogFileName, line);
}
