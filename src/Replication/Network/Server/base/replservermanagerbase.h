// Manager thread of a replication HTTP service: holds its listening server and the factories
// of the controllers that answer its requests.
#pragma once

#include "Ambrisk/Network/Server/httptcpservermanagerbase.h"
#include "Replication/Network/Server/Router/httprouterrepl.h"

#include <QMap>
#include <QMutex>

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

    // The factory that makes a fresh controller for each request of the group ("r_s",
    // "tools"); an empty factory removes it. Requests that come later use it; thread-safe.
    void setControllerFactory(QString const& group, HttpRouterRepl::ControllerFactory const& factory);
    // The factories by group, as they stand.
    QMap<QString, HttpRouterRepl::ControllerFactory> controllerFactories() const;

private:
    SharedPointerEx<ReplServerBase> _repl_server;
    mutable QMutex _controllers_lock;
    QMap<QString, HttpRouterRepl::ControllerFactory> _controllers;
};
