#include "tcpproxy.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

// One proxied connection: the client's socket, the socket to the target, and the bytes read from each that wait
// for their time to go on.
class TcpProxyLink : public QObject
{
    Q_OBJECT
public:
    TcpProxyLink(TcpProxy& proxy, QElapsedTimer const& clock, QTcpSocket* client, QObject* parent)
        : QObject(parent), m_proxy(proxy), m_clock(clock)
    {
        m_client.socket = client;
        m_target.socket = new QTcpSocket(this);
        client->setParent(this);
        for (Side* side : {&m_client, &m_target}) {
            // While stalled nothing more is read: the sender's socket buffers fill and its send waits.
            side->socket->setReadBufferSize(256 * 1024);
            connect(side->socket, &QTcpSocket::readyRead, this, &TcpProxyLink::pump);
            connect(side->socket, &QTcpSocket::disconnected, this, [this, side] {
                side->closed = true;
                pump();
            });
        }
        // A target that cannot be reached ends the client's connection.
        connect(m_target.socket, &QTcpSocket::errorOccurred, this, [this] {
            if (m_target.socket->state() != QAbstractSocket::ConnectedState) {
                m_target.closed = true;
                pump();
            }
        });
        connect(m_target.socket, &QTcpSocket::connected, this, &TcpProxyLink::pump);
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, &TcpProxyLink::pump);
        m_target.socket->connectToHost(proxy.m_targetHost, proxy.m_targetPort);
        for (Side* side : {&m_client, &m_target})
            side->socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        proxy.m_accepted.ref();
        proxy.m_open.ref();
    }

    // Reads what waits on both sockets, forwards what is due, and passes a close on once its bytes went through.
    void pump()
    {
        if (m_proxy.isStalled())
            return;
        const qint64 now = m_clock.elapsed();
        if (take(m_client, now + m_proxy.m_toTargetMs.loadAcquire()) && !m_clientSpoke) {
            m_proxy.m_exchanges.ref();
            m_clientSpoke = true;
        }
        if (take(m_target, now + m_proxy.m_toClientMs.loadAcquire()))
            m_clientSpoke = false;
        const bool targetUp = m_target.socket->state() == QAbstractSocket::ConnectedState;
        forward(m_client, m_target, now, targetUp, m_proxy.m_bytesToTarget, true);
        forward(m_target, m_client, now, true, m_proxy.m_bytesToClient, m_proxy.m_passesCloses.loadAcquire() != 0);

        qint64 next = -1;
        for (Side* side : {&m_client, &m_target}) {
            if (!side->waiting.isEmpty() && (next < 0 || side->waiting.first().due < next))
                next = side->waiting.first().due;
        }
        if (next >= 0)
            m_timer.start(int(qMax<qint64>(0, next - now)));

        if (m_client.closed && !m_clientCounted) {
            m_clientCounted = true;
            m_proxy.m_open.deref();
        }
        if (m_client.closed && m_target.closed)
            deleteLater();
    }

private:
    struct Chunk
    {
        qint64 due;
        QByteArray bytes;
    };
    struct Side
    {
        QTcpSocket* socket = nullptr;
        QList<Chunk> waiting;   // read from this side, on their way to the other
        bool closed = false;
    };

    // Whether anything was read.
    static bool take(Side& side, qint64 due)
    {
        if (side.socket->bytesAvailable() <= 0)
            return false;
        side.waiting.append(Chunk{due, side.socket->readAll()});
        return true;
    }

    static void forward(Side& from, Side& to, qint64 now, bool toReady, QAtomicInteger<qint64>& counter,
                        bool passesClose)
    {
        if (to.closed) {
            from.waiting.clear();
        } else if (toReady) {
            while (!from.waiting.isEmpty() && from.waiting.first().due <= now) {
                const QByteArray bytes = from.waiting.takeFirst().bytes;
                to.socket->write(bytes);
                counter.fetchAndAddRelaxed(bytes.size());
            }
        }
        if (passesClose && from.closed && from.waiting.isEmpty() && !to.closed
            && to.socket->state() != QAbstractSocket::UnconnectedState)
            to.socket->disconnectFromHost();
        if (from.closed && to.socket->state() == QAbstractSocket::UnconnectedState)
            to.closed = true;
    }

    TcpProxy& m_proxy;
    QElapsedTimer const& m_clock;
    Side m_client;
    Side m_target;
    QTimer m_timer;
    bool m_clientCounted = false;
    // The client's latest bytes came after the target's: a round trip is under way.
    bool m_clientSpoke = false;
};

class TcpProxyWorker : public QObject
{
    Q_OBJECT
public:
    // The server is a child, so it moves to the proxy's thread with the worker.
    explicit TcpProxyWorker(TcpProxy& proxy) : m_proxy(proxy), m_server(this)
    {
        m_clock.start();
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* client = m_server.nextPendingConnection())
                new TcpProxyLink(m_proxy, m_clock, client, this);
        });
    }

    // The links use the clock: they go first.
    ~TcpProxyWorker() override { qDeleteAll(links()); }

    // The links go while the thread's loop still runs: what they do on their way ends before the thread does.
    Q_INVOKABLE void finish()
    {
        qDeleteAll(links());
        QThread::currentThread()->quit();
    }

    Q_INVOKABLE quint16 listen()
    {
        return m_server.listen(QHostAddress::LocalHost, 0) ? m_server.serverPort() : 0;
    }

    // After a stall: what waited goes on.
    Q_INVOKABLE void pumpAll()
    {
        for (TcpProxyLink* link : links())
            link->pump();
    }

private:
    QList<TcpProxyLink*> links() const { return findChildren<TcpProxyLink*>(QString(), Qt::FindDirectChildrenOnly); }

    TcpProxy& m_proxy;
    QTcpServer m_server;
    QElapsedTimer m_clock;
};

TcpProxy::TcpProxy(QString const& targetHost, quint16 targetPort) : m_targetHost(targetHost), m_targetPort(targetPort)
{
}

TcpProxy::~TcpProxy()
{
    if (m_worker == nullptr)
        return;
    QMetaObject::invokeMethod(m_worker, "finish", Qt::QueuedConnection);
    m_thread.wait();
}

bool TcpProxy::start()
{
    if (m_worker != nullptr)
        return m_port != 0;
    // Listening before the move: the port is known in this thread.
    m_worker = new TcpProxyWorker(*this);
    m_port = m_worker->listen();
    m_worker->moveToThread(&m_thread);
    QObject::connect(&m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread.start();
    return m_port != 0;
}

QString TcpProxy::firebirdHost() const
{
    return QStringLiteral("127.0.0.1/%1").arg(m_port);
}

void TcpProxy::setDelays(int toTargetMs, int toClientMs)
{
    m_toTargetMs.storeRelease(toTargetMs);
    m_toClientMs.storeRelease(toClientMs);
}

void TcpProxy::setStalled(bool stalled)
{
    m_stalled.storeRelease(stalled ? 1 : 0);
    if (!stalled && m_worker != nullptr)
        QMetaObject::invokeMethod(m_worker, "pumpAll", Qt::QueuedConnection);
}

qint64 TcpProxy::bytesToTarget() const
{
    return m_bytesToTarget.loadAcquire();
}

qint64 TcpProxy::bytesToClient() const
{
    return m_bytesToClient.loadAcquire();
}

#include "tcpproxy.moc"
