// A TLS server on 127.0.0.1 in a thread of its own: it records every request it receives
// and answers each with the next scripted reply.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QString>
#include <QThread>

class QTcpServer;

class TlsTestServer
{
public:
    struct Reply
    {
        QList<QByteArray> parts;  // written one after another; none: close without answer
        int pauseMs = 100;        // between two parts
        bool close = false;       // close after the last part; otherwise keep the connection
    };

    // Serves with the certificate and key in the given PEM files.
    TlsTestServer(QString const& certFile, QString const& keyFile);
    ~TlsTestServer();
    TlsTestServer(TlsTestServer const&) = delete;
    TlsTestServer& operator=(TlsTestServer const&) = delete;

    quint16 port() const { return m_port; }
    void setReplies(QList<Reply> const& replies);
    QList<QByteArray> requests() const;
    int connections() const;
    // Silent, the server takes connections and reads what comes, but answers nothing, not even the TLS
    // handshake; it counts the bytes it read.
    void setSilent(bool silent);
    qint64 silentBytes() const;

    // Writes <dir>/<name>.crt and <dir>/<name>.key: a self-signed certificate for localhost
    // and 127.0.0.1. Empty on success, otherwise the reason.
    static QString makeCertificate(QString const& dir, QString const& name);
    // The same, and the certificate joins the CA list of Qt's default TLS configuration.
    static QString makeTrustedCertificate(QString const& dir, QString const& name);

    // Shared with the connections in the server thread.
    struct State
    {
        mutable QMutex mutex;
        QList<Reply> replies;
        QList<QByteArray> requests;
        int connections = 0;
        bool silent = false;
        qint64 silentBytes = 0;
    };

private:
    QThread m_thread;
    QTcpServer* m_server = nullptr;
    State m_state;
    quint16 m_port = 0;
};
