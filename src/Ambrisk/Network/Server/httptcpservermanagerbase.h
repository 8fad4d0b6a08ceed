// Manager thread of an HTTP server.
#pragma once

#include "Ambrisk/Network/Server/tcpservermanagerbase.h"

class HttpTcpServerBase;

class HttpTcpServerManagerBase : public TcpServerManagerBase
{
    Q_OBJECT
public:
    HttpTcpServerManagerBase();
    ~HttpTcpServerManagerBase() override;

    // Keeps the server and hands it to `setSpTcpServerBase`.
    void setSpHttpTcpServerBase(QWeakPointer<HttpTcpServerBase> const& server);

protected:
    // Listening as the base does; its errors pass on unchanged.
    void run() override;

private:
    SharedPointerEx<HttpTcpServerBase> _http_tcp_server;
};
