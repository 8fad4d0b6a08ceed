#include "Ambrisk/log.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QReadWriteLock>
#include <QTextStream>

#include <cstdio>

namespace {
QReadWriteLock rw_log_lock;
QString debugLogFileName;
const char* const msgType[] = {"(DD)", "(WW)", "(EE)", "(FF)", "(II)"};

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
    m_logFileName = logFileName;
}

QString Log::stamp()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("dd.MM.yy hh:mm:ss "));
}

// Caller holds rw_log_lock for writing.
void Log::writeLocked(QString const& fileName, QString const& line)
{
    QFile file(fileName);
    if (!file.open(QIODevice::Append | QIODevice::Text) && !file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        std::printf("ERROR: Log file not opened!\n%s\n", file.errorString().toLocal8Bit().constData());
        std::fflush(stdout);
        return;
    }
    QTextStream out(&file);
    out << line << '\n';
    out.flush();
    file.close();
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
    writeLocked(QStringLiteral("%1/%2").arg(m_logPath, m_logFileName), line);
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
