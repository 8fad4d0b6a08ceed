// Listening server of one replication HTTP service: serves every accepted socket in a
// connection thread of its own and releases the thread once it has ended.
#pragma once

#include "Replication/Network/Server/base/replserverbase.h"

class ReplServer : public ReplServerBase
{
    Q_OBJECT
public:
    ReplServer();
    ~ReplServer() override;

protected:
    void incomingConnection(qintptr socketDescriptor) override;

protected slots:
    void incomingConnectionDeleter() override;
};
