// Connection thread of the replication HTTP service: takes the request's group and command
// from its path, lets the replication router answer it and writes the debug trace lines.
#pragma once

#include "Ambrisk/Network/Server/httptcppeerconnectionbase.h"

class ReplPeerConnectionBase : public HttpTcpPeerConnectionBase
{
    Q_OBJECT
public:
    ReplPeerConnectionBase();
    ~ReplPeerConnectionBase() override;

protected:
    // The router must be an `HttpRouterRepl`. Throws on a path that is not
    // "/<group>/<command>" and on whatever the router throws: no answer then.
    void routeRequest(HttpRouterBase& router) override;

private:
    // Writes to the service log, only above log level 9.
    void debug(QString const& text) const;
};
