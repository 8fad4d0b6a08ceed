/*
 * Runs one request through the replication router. Group and command are parsed from the path, the
 * router fills the answer, and the start line, path, group and command go to the service log as
 * debug lines.
 */
#include "Replication/Network/Server/base/replpeerconnectionbase.h"

#include "Replication/Network/Server/Router/httprouterrepl.h"

ReplPeerConnectionBase::ReplPeerConnectionBase() = default;

ReplPeerConnectionBase::~ReplPeerConnectionBase()
{
    // Stops the thread's event loop and waits for it, so the thread does not outlive this object.
    quit();
    wait();
}

void ReplPeerConnectionBase::routeRequest(HttpRouterBase& router)
{
    // A router of any other type makes this reference cast throw std::bad_cast.
    HttpRouterRepl& repl = dynamic_cast<HttpRouterRepl&>(router);
    repl.parseRequestQuery();
    const SharedPointerEx<StartLineRequest> line = repl.request.startLineRequest();
    debug(line->value());
    debug(line->path());
    repl.route();
    debug(repl.group);
    debug(repl.command);
}

void ReplPeerConnectionBase::debug(QString const& text) const
{
    const QSharedPointer<Log> log = serverLog();
    if (!log.isNull())
        log->debug(text);
}
