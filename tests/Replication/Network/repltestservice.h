// A replication HTTP service on a free port, set up in the order the server program uses:
// manager with the system's own controllers, service log, server, parameters, then the
// server's manager.
#pragma once

#include "Ambrisk/log.h"
#include "Replication/Network/Server/replserver.h"
#include "Replication/Network/Server/replservermanager.h"
#include "listenlatch.h"

#include <QMap>
#include <QSharedPointer>
#include <QTemporaryDir>
#include <QVariant>

class ReplTestService
{
public:
    // Server parameters; "port" defaults to 0 (a free port), "log_level" also sets the
    // service log's level.
    explicit ReplTestService(QMap<QString, QVariant> params = {});
    // Stops the manager unless a test has released it.
    ~ReplTestService();

    // Starts the manager; true once it listens within the time.
    bool start(int waitMs = 5000);
    quint16 port() const;
    QString logText() const;

    QTemporaryDir logDir;
    QSharedPointer<Log> log;
    QSharedPointer<ReplServerManager> manager;
    QSharedPointer<ReplServer> server;
    ListenLatch listening;
};
