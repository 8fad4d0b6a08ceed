/*
 * Sets up a loopback listener whose single pending slot is taken by a connection that is never
 * accepted. port() stays 0 if any step fails, and the destructor closes whichever sockets were
 * opened.
 */
#include "deadport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

DeadPort::DeadPort()
{
    // The zeroed address carries port 0, so bind picks a free port, and getsockname then writes it
    // back into address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A queue of one connection that is never accepted, held by the filler.
    if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || listen(m_listener, 0) != 0 || getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    m_filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // m_port is set only once the filler is connected, so isValid() is true only when the queue is
    // actually held.
    if (m_filler >= 0 && ::connect(m_filler, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        m_port = ntohs(address.sin_port);
}

DeadPort::~DeadPort()
{
    if (m_filler >= 0)
        close(m_filler);
    if (m_listener >= 0)
        close(m_listener);
}

QString DeadPort::firebirdHost() const
{
    return QStringLiteral("127.0.0.1/%1").arg(m_port);
}
