// Listening server of a replication HTTP service; a subclass makes its connection threads.
#pragma once

#include "Ambrisk/Network/Server/httptcpserverbase.h"

class ReplServerBase : public HttpTcpServerBase
{
    Q_OBJECT
public:
    ReplServerBase();
    ~ReplServerBase() override;
};
