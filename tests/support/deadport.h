// A local TCP port that takes no connection and refuses none: attempts to connect get no answer at all, as a till
// switched off behind a link that drops packets. Its listening queue is held full, so the system drops every
// further connection attempt.
#pragma once

#include <QString>

class DeadPort
{
public:
    DeadPort();
    ~DeadPort();
    DeadPort(DeadPort const&) = delete;
    DeadPort& operator=(DeadPort const&) = delete;

    bool isValid() const { return m_port != 0; }
    quint16 port() const { return m_port; }
    // "127.0.0.1/<port>", the host part of a Firebird connection string to it.
    QString firebirdHost() const;

private:
    int m_listener = -1;
    int m_filler = -1;
    quint16 m_port = 0;
};
