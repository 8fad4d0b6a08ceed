// Listening server of an HTTP server; a subclass's `incomingConnection` makes its connection
// thread and hands it to `acceptConnection`.
#pragma once

#include "Ambrisk/Network/Server/tcpserverbase.h"

class HttpTcpServerBase : public TcpServerBase
{
    Q_OBJECT
public:
    HttpTcpServerBase();
    ~HttpTcpServerBase() override;
};
