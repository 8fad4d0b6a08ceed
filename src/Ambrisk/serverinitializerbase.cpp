/*
 * Starts a server program. init prepares the log beside the executable, writes a start line with
 * version and build stamp, and ends the process when another copy runs. It then calls the
 * overridable loadFromIni and delOldLogFiles. After setStarter, the log follows the starter's
 * rotation through logFileNameChanged.
 */
#include "Ambrisk/serverinitializerbase.h"

#include "Ambrisk/processfunctions.h"
#include "Ambrisk/serverstarterbase.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstdlib>

namespace {
const int keptLogFiles = 20;
}

ServerInitializerBase::ServerInitializerBase(QObject* parent)
    : QObject(parent),
      logsDir(QCoreApplication::applicationDirPath() + QStringLiteral("/logs")),
      iniFile(QCoreApplication::applicationDirPath() + QStringLiteral("/server.ini")),
      version(QStringLiteral("0.01")),
      buildDate(QStringLiteral(__DATE__)),
      buildTime(QStringLiteral(__TIME__))
{
}

void ServerInitializerBase::init()
{
    // The directory must exist before the log is pointed at it.
    QDir().mkpath(logsDir);
    log.setLogPath(logsDir);
    const QString name = currentProcessName();
    log.add(QStringLiteral("====Start work: %1 version: %2 Built on %3 at %4.").arg(name, version, buildDate, buildTime));
    // The start line is written first, so a copy that is turned away still leaves a trace in the
    // log.
    if (isAnotherCopyApplicationRun()) {
        log.add(QStringLiteral("Goodbye! The program %1 is already running.").arg(name));
        std::exit(1);
    }
    log.add(QStringLiteral("Pid: %1").arg(QCoreApplication::applicationPid()));
    loadFromIni();
    delOldLogFiles();
}

void ServerInitializerBase::loadFromIni()
{
    log.add(iniFile);
}

void ServerInitializerBase::delOldLogFiles()
{
    log.add(QStringLiteral("Del old log files"));
    delOldLogFilesFromPath(logsDir);
}

void ServerInitializerBase::delOldLogFilesFromPath(QString const& path)
{
    try {
        log.add(QStringLiteral("Clean path: %1").arg(path));
        const QDir dir(path);
        QStringList files = dir.entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name);
        // Walking backwards keeps removeAt from shifting names not yet visited. The d_ files leave
        // both the disk and the list, so they are not among the 20 kept.
        for (int i = files.size() - 1; i >= 0; --i) {
            if (files.at(i).startsWith(QLatin1String("d_"))) {
                QFile::remove(dir.filePath(files.at(i)));
                files.removeAt(i);
            }
        }
        // The list is sorted by name, so the first size - 20 names go. With 25 files, indexes 0 to
        // 4 are removed; with 20 or fewer, nothing is.
        for (int i = 0; i < files.size() - keptLogFiles; ++i)
            QFile::remove(dir.filePath(files.at(i)));
        log.add(QStringLiteral("OK"));
    } catch (...) {
        log.add(QStringLiteral("Error!"));
    }
}

void ServerInitializerBase::setStarter(QWeakPointer<ServerStarterBase> const& starter)
{
    // An expired weak pointer leaves starter null and nothing is connected.
    this->starter = starter.toStrongRef();
    if (this->starter)
        connect(this->starter.data(), &ServerStarterBase::logFileNameChanged, this,
                &ServerInitializerBase::setLogFileName);
}

void ServerInitializerBase::setLogFileName(QString file_name)
{
    log.setLogFileName(file_name);
}
