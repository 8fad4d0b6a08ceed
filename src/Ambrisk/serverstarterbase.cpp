/*
 * Keeps its own copy of the log and rotates it every logPeriodMs, emitting the new file name. Once
 * startMessageTimer is called, it also writes a liveness line every messagePeriodMs.
 */
#include "Ambrisk/serverstarterbase.h"

#include <QFile>

namespace {
// 5400000 ms is 90 minutes; the message period of 480000 ms is 8 minutes.
const int logPeriodMs = 5400000;
const int messagePeriodMs = 480000;
}

ServerStarterBase::ServerStarterBase(Log const& log, QObject* parent)
    : QObject(parent), messageTimer(this), logTimer(this)
{
    this->log.copy(log);
    connect(&logTimer, &QTimer::timeout, this, &ServerStarterBase::onTimeotChangeLogFile);
    logTimer.start(logPeriodMs);
}

void ServerStarterBase::startMessageTimer()
{
    // UniqueConnection lets startMessageTimer be called again without the slot running twice per
    // tick.
    connect(&messageTimer, &QTimer::timeout, this, &ServerStarterBase::onTimeotAddMsg, Qt::UniqueConnection);
    messageTimer.start(messagePeriodMs);
}

void ServerStarterBase::start()
{
    // Creates the file or cuts it to length zero; nothing is written here.
    if (!outFile.isEmpty())
        QFile(outFile).open(QIODevice::WriteOnly | QIODevice::Truncate);
}

void ServerStarterBase::onTimeotChangeLogFile()
{
    logTimer.stop();
    log.reset();
    // The name is read after reset, so listeners get the file now in use.
    emit logFileNameChanged(log.logFileName());
    logTimer.start(logPeriodMs);
}

void ServerStarterBase::onTimeotAddMsg()
{
    messageTimer.stop();
    log.add(QStringLiteral("==I work"));
    messageTimer.start(messagePeriodMs);
}
