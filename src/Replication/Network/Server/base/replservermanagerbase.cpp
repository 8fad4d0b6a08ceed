/*
 * Holds the listening server and a mutex-guarded map of controller factories. Connection threads
 * copy the map for each request, while setters may change it from another thread.
 */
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
    // The strong reference keeps the server alive after the caller's pointer is gone. The
    // framework gets it cast to its base type.
    _repl_server = server.toStrongRef();
    setSpHttpTcpServerBase(_repl_server.objectCast<HttpTcpServerBase>());
}

void ReplServerManagerBase::setControllerFactory(QString const& group, HttpRouterRepl::ControllerFactory const& factory)
{
    QMutexLocker locker(&_controllers_lock);
    if (factory)
        _controllers.insert(group, factory);
    else
        _controllers.remove(group);
}

QMap<QString, HttpRouterRepl::ControllerFactory> ReplServerManagerBase::controllerFactories() const
{
    QMutexLocker locker(&_controllers_lock);
    // The map is returned by value, so the caller's copy no longer needs the lock.
    return _controllers;
}
