/*
 * Runs a scripted HTTPS endpoint for the shop tests. The constructor moves a Listener onto its own
 * thread and has it bind to a free localhost port. Each accepted socket gathers one HTTP request
 * at a time, appends it to the shared State and writes back the reply at the same index, part by
 * part with a pause. The test thread and the listener exchange data only through State under its
 * mutex. The listener is created before the thread starts and is destroyed on that thread. Static
 * helpers make a self-signed certificate with the openssl command and can add it to Qt's default
 * trusted CAs.
 */
#include "tlstestserver.h"

#include <QFile>
#include <QMetaObject>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>

#include <memory>

namespace {

// Holds a reference to the owner's State, so it must not outlive the TlsTestServer; the owner's
// destructor deletes it first.
class Listener : public QTcpServer
{
public:
    Listener(QSslCertificate const& cert, QSslKey const& key, TlsTestServer::State& state)
        : m_cert(cert), m_key(key), m_state(state)
    {
    }

protected:
    void incomingConnection(qintptr handle) override
    {
        // Parented to the listener, so sockets still open are deleted along with it.
        auto* socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(handle)) {
            delete socket;
            return;
        }
        // The count and the silent flag are read under one lock; a connection keeps the mode it
        // had when it was accepted, even if setSilent changes later.
        bool silent = false;
        {
            QMutexLocker locker(&m_state.mutex);
            ++m_state.connections;
            silent = m_state.silent;
        }
        // In silent mode no certificate is set and no handshake starts, so whatever the client
        // writes simply arrives as raw bytes; they are drained and counted so a test can see that
        // the client did write.
        if (silent) {
            connect(socket, &QSslSocket::readyRead, socket, [this, socket] {
                const qint64 bytes = socket->readAll().size();
                QMutexLocker locker(&m_state.mutex);
                m_state.silentBytes += bytes;
            });
            return;
        }
        socket->setLocalCertificate(m_cert);
        socket->setPrivateKey(m_key);
        socket->setProtocol(QSsl::TlsV1_2OrLater);
        // One buffer per connection, shared by the lambda's copies, so a request split across
        // several readyRead signals is assembled before it is handled.
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QSslSocket::readyRead, socket, [this, socket, buffer] { onData(socket, *buffer); });
        connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        socket->startServerEncryption();
    }

private:
    // A request is complete once the blank line ending the headers is buffered, plus
    // Content-Length body bytes after it; for example, headers ending at index 100 with
    // Content-Length: 9 need 100 + 4 + 9 = 113 bytes buffered.
    void onData(QSslSocket* socket, QByteArray& buffer)
    {
        buffer += socket->readAll();
        const int end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        int length = 0;
        // 15 is the length of "content-length:"; the match ignores case, the last such header
        // wins, and a value that is not a number gives 0.
        for (const QByteArray& line : buffer.left(end).split('\n')) {
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toInt();
        }
        if (buffer.size() < end + 4 + length)
            return;
        Reply reply;
        {
            QMutexLocker locker(&m_state.mutex);
            m_state.requests << buffer.left(end + 4 + length);
            // The reply is chosen by the request's position across all connections, not per
            // connection: the nth request received gets replies[n-1]; past the end of the list,
            // value() gives a default Reply with no parts, which closes without answering.
            reply = m_state.replies.value(m_state.requests.size() - 1);
        }
        buffer.remove(0, end + 4 + length);
        send(socket, reply, 0);
    }

    using Reply = TlsTestServer::Reply;

    // Writes part `part`, then schedules the next one after pauseMs through a timer tied to the
    // socket, so deleting the socket cancels the remaining parts; once the parts run out it
    // disconnects if close is set or if there were no parts at all.
    static void send(QSslSocket* socket, Reply const& reply, int part)
    {
        if (part >= reply.parts.size()) {
            if (reply.close || reply.parts.isEmpty())
                socket->disconnectFromHost();
            return;
        }
        socket->write(reply.parts[part]);
        socket->flush();
        QTimer::singleShot(reply.pauseMs, socket, [socket, reply, part] { send(socket, reply, part + 1); });
    }

    QSslCertificate m_cert;
    QSslKey m_key;
    TlsTestServer::State& m_state;
};

// Empty on an unreadable file, which yields a null certificate or key.
QByteArray readAll(QString const& file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}

// Blocks until listen has run on the server thread, so port() is valid once the constructor
// returns; it stays 0 if listen failed.
TlsTestServer::TlsTestServer(QString const& certFile, QString const& keyFile)
{
    // Created without a parent so that it can be moved to another thread.
    auto* listener = new Listener(QSslCertificate(readAll(certFile)), QSslKey(readAll(keyFile), QSsl::Rsa), m_state);
    m_server = listener;
    listener->moveToThread(&m_thread);
    m_thread.start();
    QMetaObject::invokeMethod(
        listener,
        [this, listener] {
            if (listener->listen(QHostAddress::LocalHost, 0))
                m_port = listener->serverPort();
        },
        Qt::BlockingQueuedConnection);
}

TlsTestServer::~TlsTestServer()
{
    // The listener, its sockets and their timers must be deleted on the server thread before that
    // thread stops; the blocking call makes the destructor wait until they are gone.
    QMetaObject::invokeMethod(m_server, [this] { delete m_server; }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

void TlsTestServer::setReplies(QList<Reply> const& replies)
{
    QMutexLocker locker(&m_state.mutex);
    m_state.replies = replies;
}

QList<QByteArray> TlsTestServer::requests() const
{
    QMutexLocker locker(&m_state.mutex);
    return m_state.requests;
}

int TlsTestServer::connections() const
{
    QMutexLocker locker(&m_state.mutex);
    return m_state.connections;
}

void TlsTestServer::setSilent(bool silent)
{
    QMutexLocker locker(&m_state.mutex);
    m_state.silent = silent;
}

qint64 TlsTestServer::silentBytes() const
{
    QMutexLocker locker(&m_state.mutex);
    return m_state.silentBytes;
}

QString TlsTestServer::makeCertificate(QString const& dir, QString const& name)
{
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                   QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                   QStringLiteral("/CN=localhost"), QStringLiteral("-addext"),
                   QStringLiteral("subjectAltName=DNS:localhost,IP:127.0.0.1"), QStringLiteral("-keyout"),
                   dir + QLatin1Char('/') + name + QStringLiteral(".key"), QStringLiteral("-out"),
                   dir + QLatin1Char('/') + name + QStringLiteral(".crt")});
    if (!openssl.waitForFinished(60000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0)
        return QStringLiteral("openssl failed: ") + openssl.errorString() + QLatin1Char(' ') +
               QString::fromLocal8Bit(openssl.readAll());
    return QString();
}

// Changes the process-wide default configuration, so every TLS socket created afterwards in this
// process trusts the certificate.
QString TlsTestServer::makeTrustedCertificate(QString const& dir, QString const& name)
{
    const QString error = makeCertificate(dir, name);
    if (!error.isEmpty())
        return error;
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    if (!conf.addCaCertificates(dir + QLatin1Char('/') + name + QStringLiteral(".crt")))
        return QStringLiteral("certificate not readable");
    QSslConfiguration::setDefaultConfiguration(conf);
    return QString();
}
