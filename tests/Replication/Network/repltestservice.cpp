/*
 * Runs a replication service for tests: the constructor wires log, manager and server together,
 * start launches the manager thread and blocks on the listen latch, and the destructor interrupts
 * and joins that thread; logText reads back the log kept in a temporary directory.
 */
#include "repltestservice.h"

#include <QFile>

// listening is declared after manager, so manager.data() is already set when the latch is built.
ReplTestService::ReplTestService(QMap<QString, QVariant> params)
    : log(QSharedPointer<Log>::create()), manager(QSharedPointer<ReplServerManager>::create()),
      server(QSharedPointer<ReplServer>::create()), listening(manager.data())
{
    manager->useOwnControllers();
    log->setLogPath(logDir.path());
    log->setLogLevel(params.value(QStringLiteral("log_level")).toInt());
    manager->setSpLog(log);
    manager->setSpReplServerBase(server);
    if (!params.contains(QStringLiteral("port")))
        params.insert(QStringLiteral("port"), 0);
    for (auto it = params.cbegin(); it != params.cend(); ++it)
        manager->setParam(it.key(), it.value());
    server->setSpTcpServerManagerBase(manager);
}

ReplTestService::~ReplTestService()
{
    // A test that released the manager leaves nothing to stop.
    if (!manager.isNull()) {
        manager->requestInterruption();
        manager->quit();
        manager->wait();
    }
}

bool ReplTestService::start(int waitMs)
{
    manager->start(QThread::InheritPriority);
    return listening.wait(waitMs);
}

quint16 ReplTestService::port() const
{
    return server->serverPort();
}

QString ReplTestService::logText() const
{
    QFile file(log->logPath() + QLatin1Char('/') + log->logFileName());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}
