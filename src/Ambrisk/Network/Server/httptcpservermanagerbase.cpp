/*
 * A manager thread that keeps the HTTP server and hands it to the base, whose run does the
 * listening.
 */
#include "Ambrisk/Network/Server/httptcpservermanagerbase.h"

#include "Ambrisk/Network/Server/httptcpserverbase.h"

HttpTcpServerManagerBase::HttpTcpServerManagerBase() = default;

HttpTcpServerManagerBase::~HttpTcpServerManagerBase()
{
    // Asks for interruption, ends the event loop, then blocks until the thread has finished,
    // before any member is destroyed.
    requestInterruption();
    quit();
    wait();
}

void HttpTcpServerManagerBase::setSpHttpTcpServerBase(QWeakPointer<HttpTcpServerBase> const& server)
{
    _http_tcp_server = server;
    setSpTcpServerBase(QWeakPointer<TcpServerBase>(server));
}

void HttpTcpServerManagerBase::run()
{
    TcpServerManagerBase::run();
}
