// The server program's starter: empties the process output file and gives every "tcp" base
// its replication HTTP service, one manager thread listening on the base's port.
#pragma once

#include "Ambrisk/log.h"
#include "Ambrisk/serverstarterbase.h"
#include "Ambrisk/sgen.h"
#include "Replication/Network/Server/replservermanager.h"

#include <QList>
#include <QSharedPointer>
#include <QString>

class ServerReplication : public ServerStarterBase
{
    Q_OBJECT
public:
    static const QString defaultOutFile;

    ServerReplication(sGen const& gen, Log const& log, QObject* parent = nullptr);
    // Stops the services it started.
    ~ServerReplication() override;

    // Tells every service to stop accepting and to finish or refuse the requests it holds,
    // without waiting: the program's stop begins here, before what the requests use goes.
    void beginStop();

    // The process output file that start() empties.
    void setOutFile(QString const& path);
    // Starts the service of a base whose sync type is exactly "tcp"; kind 0 rep, 1 slv.
    void initBase(sDataBase const& base, int const& kind);

    QList<QSharedPointer<ReplServerManager>> const& managers() const { return m_managers; }

public slots:
    void start() override;

private:
    sGen m_gen;
    QList<QSharedPointer<Log>> m_logs;
    QList<QSharedPointer<ReplServerManager>> m_managers;
};
