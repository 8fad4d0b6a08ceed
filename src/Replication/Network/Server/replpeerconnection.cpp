/*
 * Builds a fresh replication router for each request from the service's parameters. It sets the
 * log file and level, the rows per commit, the caller's key and the body size limit. It also sets
 * the served base's connection data and a snapshot of the controller factories.
 */
#include "Replication/Network/Server/replpeerconnection.h"

#include "Replication/Network/Server/Router/httprouterrepl.h"
#include "Replication/Network/Server/base/replservermanagerbase.h"

ReplPeerConnection::ReplPeerConnection() = default;

ReplPeerConnection::~ReplPeerConnection()
{
    quit();
    wait();
}

std::unique_ptr<HttpRouterBase> ReplPeerConnection::createRouter()
{
    auto router = std::make_unique<HttpRouterRepl>();
    // The router's own log writes into the service log's file.
    const QSharedPointer<Log> log = serverLog();
    if (!log.isNull()) {
        router->logFileName = log->logFileName();
        router->logPath = log->logPath();
    }
    router->logLevel = serverParam(QStringLiteral("log_level")).toInt();
    router->countToCommit = serverParam(QStringLiteral("count_to_commit")).toInt();
    router->peer = _connection_key;
    // A parameter that reads as zero or less keeps defaultMaxUncompressedSize.
    const qint64 limit = serverParam(QStringLiteral("max_uncompressed_size")).toLongLong();
    if (limit > 0)
        router->maxUncompressedSize = limit;

    sDataBase db;
    db.type = serverParam(QStringLiteral("type")).toInt();
    db.driverName = serverParam(QStringLiteral("base_driver_name")).toString();
    db.databaseName = serverParam(QStringLiteral("base_database_name")).toString();
    db.hostName = serverParam(QStringLiteral("base_host_name")).toString();
    db.userName = serverParam(QStringLiteral("base_user_name")).toString();
    db.userPassword = serverParam(QStringLiteral("base_user_password")).toString();
    router->dataBase = db;
    // The factories are copied once here, so a change made later through setControllerFactory
    // reaches only routers built after it. When the manager is not a ReplServerManagerBase, the
    // map stays empty and route raises NO_CONTROLLER_FOR_GROUP.
    if (const auto service = serverManager().objectCast<ReplServerManagerBase>())
        router->controllers = service->controllerFactories();
    return router;
}
