// Manager thread of a replication HTTP service: holds its listening server.
#pragma once

#include "Ambrisk/Network/Server/httptcpservermanagerbase.h"

class ReplServerBase;

class ReplServerManagerBase : public HttpTcpServerManagerBase
{
    Q_OBJECT
public:
    ReplServerManagerBase();
    ~ReplServerManagerBase() override;

    // Keeps the server and hands it to the framework, which moves it into this thread.
    // Called before the thread starts.
    void setSpReplServerBase(QWeakPointer<ReplServerBase> const& server);

private:
    SharedPointerEx<ReplServerBase> _repl_server;
};
