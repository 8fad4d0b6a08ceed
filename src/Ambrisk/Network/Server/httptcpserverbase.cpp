/*
 * Defaulted constructor and destructor; all behaviour comes from TcpServerBase.
 */
#include "Ambrisk/Network/Server/httptcpserverbase.h"

HttpTcpServerBase::HttpTcpServerBase() = default;

HttpTcpServerBase::~HttpTcpServerBase() = default;
