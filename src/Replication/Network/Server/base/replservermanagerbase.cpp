#include "Replication/Network/Server/base/replservermanagerbase.h"

#include "Replication/Network/Server/base/replserverbase.h"

ReplServerManagerBase::ReplServerManagerBase() = default;

ReplServerManagerBase::~ReplServerManagerBase()
{
    requestInterruption();
    quit();
    wait();
}

void ReplServerManagerBase::setSpReplServerBase(QWeakPointer<ReplServerBase> const& server)
{
    _repl_server = server.toStrongRef();
    setSpHttpTcpServerBase(_repl_server.objectCast<HttpTcpServerBase>());
}
