// Connection thread of one replication HTTP service: builds the router of a request from the
// service's parameters (log level, rows per commit, the served base, body limits) and the
// caller's address.
#pragma once

#include "Replication/Network/Server/base/replpeerconnectionbase.h"

class ReplPeerConnection : public ReplPeerConnectionBase
{
    Q_OBJECT
public:
    ReplPeerConnection();
    ~ReplPeerConnection() override;

protected:
    std::unique_ptr<HttpRouterBase> createRouter() override;
};
