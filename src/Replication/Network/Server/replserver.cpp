/*
 * Accepts each admitted socket into a new ReplPeerConnection. Any exception thrown while accepting
 * or releasing a connection is logged and not passed on.
 */
#include "Replication/Network/Server/replserver.h"

#include "Ambrisk/exceptiontext.h"
#include "Replication/Network/Server/replpeerconnection.h"

ReplServer::ReplServer() = default;

ReplServer::~ReplServer() = default;

void ReplServer::incomingConnection(qintptr socketDescriptor)
{
    AMB_FN("Replication/Network/Server/ReplServer");
    try {
        if (!admitted(socketDescriptor))
            return;
        // The connection object is shared, and the base server keeps it until
        // incomingConnectionDeleter releases it.
        acceptConnection(QSharedPointer<ReplPeerConnection>::create(), socketDescriptor);
    } catch (std::exception const& e) {
        addToLog(ExceptionText::caught(fn, e));
    }
}

void ReplServer::incomingConnectionDeleter()
{
    AMB_FN("Replication/Network/Server/ReplServer");
    // The exception is caught here because this is a slot, and an exception must not leave it into
    // Qt's event loop.
    try {
        ReplServerBase::incomingConnectionDeleter();
    } catch (std::exception const& e) {
        addToLog(ExceptionText::caught(fn, e));
    }
}
