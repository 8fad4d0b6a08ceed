/*
 * Starts one ReplServerManager thread for each "tcp" base in the rep and slv lists of the settings
 * record. Each thread gets its own ReplServer and its own log under the program's log path.
 * Managers and their logs are kept in lists, so they live as long as this object. beginStop() only
 * asks each manager to stop; the destructor calls it and then waits for every thread in turn.
 */
#include "replicator_server/tcp_server/serverreplication.h"

#include "Replication/Network/Server/replserver.h"

#include <QDebug>
#include <QDir>

const QString ServerReplication::defaultOutFile = QStringLiteral("/var/log/ferrolt.log");

ServerReplication::ServerReplication(sGen const& gen, Log const& log, QObject* parent)
    : ServerStarterBase(log, parent), m_gen(gen)
{
    outFile = defaultOutFile;
}

ServerReplication::~ServerReplication()
{
    qDebug().noquote() << QStringLiteral("'../../src/replicator_server/tcp_server/ServerReplication::~ServerReplication', "
                                         "line:%1")
                              .arg(__LINE__);
    // All services stop accepting at once and finish the requests they are answering side by
    // side; once its thread has ended, each manager frees its server with the lists.
    beginStop();
    for (QSharedPointer<ReplServerManager> const& manager : qAsConst(m_managers))
        manager->wait();
}

void ServerReplication::beginStop()
{
    for (QSharedPointer<ReplServerManager> const& manager : qAsConst(m_managers)) {
        // requestInterruption() flags the thread's run and quit() ends its event loop; neither
        // call blocks, so every manager is told before any is waited on.
        manager->requestInterruption();
        manager->quit();
    }
}

void ServerReplication::setOutFile(QString const& path)
{
    outFile = path;
}

void ServerReplication::start()
{
    ServerStarterBase::start();
    // The tcp and slv/tcp directories are made even when no base uses them.
    QDir().mkpath(log.logPath() + QStringLiteral("/tcp"));
    for (sDataBase const& base : qAsConst(m_gen.repBases))
          initBase(base, 0);
    QDir().mkpath(log.logPath() + QStringLiteral("/slv/tcp"));
    for (sDataBase const& base : qAsConst(m_gen.slvBases))
          initBase(base, 1);
}

void ServerReplication::initBase(sDataBase const& base, int const& kind)
{
    // The comparison is case-sensitive, so a base marked "TCP" gets no service.
    if (base.syncType != QLatin1String("tcp"))
        return;
    auto manager = QSharedPointer<ReplServerManager>::create();
    manager->useOwnControllers();

    // Example: log path /var/x, kind 1 and port 8080 give /var/x/slv/tcp/8080; kind 0 gives
    // /var/x/tcp/8080.
    const QString logDir = log.logPath() + (kind != 0 ? QStringLiteral("/slv") : QString()) + QStringLiteral("/tcp/")
        + QString::number(base.port);
    QDir().mkpath(logDir);
    auto serviceLog = QSharedPointer<Log>::create();
    serviceLog->setLogPath(logDir);
    // The service log takes the program log's level, which is also handed to the manager as
    // log_level.
    serviceLog->setLogLevel(log.logLevel());
    serviceLog->setLogFileName(QString());
    manager->setSpLog(serviceLog);

    auto server = QSharedPointer<ReplServer>::create();
    manager->setSpReplServerBase(server);

    manager->setParam(QStringLiteral("log_level"), log.logLevel());
    manager->setParam(QStringLiteral("wait_for_ready_read"), m_gen.settings.waitForReadyRead);
    manager->setParam(QStringLiteral("count_to_commit"), m_gen.settings.recordCountToCommit);
    manager->setParam(QStringLiteral("port"), base.port);
    manager->setParam(QStringLiteral("type"), base.type);
    manager->setParam(QStringLiteral("base_driver_name"), base.driverName);
    manager->setParam(QStringLiteral("base_database_name"), base.databaseName);
    manager->setParam(QStringLiteral("base_host_name"), base.hostName);
    manager->setParam(QStringLiteral("base_user_name"), base.userName);
    manager->setParam(QStringLiteral("base_user_password"), base.userPassword);
    manager->setParam(QStringLiteral("allowed_peers"), base.allowedPeers);

    // The server and the manager point at each other, and both links are set before the thread
    // starts.
    server->setSpTcpServerManagerBase(manager);
    // Emitted in the manager's thread: written here once the main thread is free.
    connect(manager.data(), &TcpServerManagerBase::notServing, this, [this](QString const& reason) { log.add(reason); });
    manager->start(QThread::InheritPriority);
    // The service log is stored beside its manager, so this object holds a reference to both for
    // as long as it lives.
    m_logs.append(serviceLog);
    m_managers.append(manager);
}
