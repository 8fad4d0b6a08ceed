// Manager thread of one replication HTTP service: listens on the `port` parameter, retrying
// once a second, rotates the service log every 90 minutes and runs the event loop in which
// connections are accepted and released.
#pragma once

#include "Replication/Network/Server/base/replservermanagerbase.h"

class ReplServerManager : public ReplServerManagerBase
{
    Q_OBJECT
public:
    static constexpr int logResetMs = 90 * 60 * 1000;

    ReplServerManager();
    ~ReplServerManager() override;

    // The system's own controllers: replication for "r_s", user administration and updates
    // for "tools".
    void useOwnControllers();

protected:
    void run() override;
};
