#include "Ambrisk/Network/Server/tcpserverbase.h"

#include "Ambrisk/Network/Server/tcppeerconnectionbase.h"
#include "Ambrisk/Network/Server/tcpservermanagerbase.h"
#include "Ambrisk/exceptiontext.h"

#include <QDebug>
#include <QMutexLocker>
#include <QTcpSocket>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

TcpServerBase::TcpServerBase() : QTcpServer(nullptr)
{
    _clock.start();
}

TcpServerBase::~TcpServerBase()
{
    // Normally empty here: the manager thread joined its connections when it stopped serving.
    joinConnections();
}

void TcpServerBase::setSpTcpServerManagerBase(QWeakPointer<TcpServerManagerBase> const& manager)
{
    _manager = manager;
}

SharedPointerEx<TcpServerManagerBase> TcpServerBase::tcpServerManagerBase() const
{
    return _manager.toStrongRef();
}

void TcpServerBase::setParam(QString const& key, QVariant const& value)
{
    QMutexLocker locker(&_params_lock);
    _params.insert(key, value);
}

QVariant TcpServerBase::paramsValue(QString const& key) const
{
    QMutexLocker locker(&_params_lock);
    return _params.value(key);
}

QMap<QString, QVariant> TcpServerBase::params() const
{
    QMutexLocker locker(&_params_lock);
    return _params;
}

void TcpServerBase::addBaseConnection(QWeakPointer<TcpPeerConnectionBase> const& connection)
{
    const QSharedPointer<TcpPeerConnectionBase> live = connection.toStrongRef();
    if (live.isNull())
        return;
    const QString key = live->connectionKey();
    QMutexLocker locker(&_registry_lock);
    if (!_connections.contains(key, live))
        _connections.insert(key, live);
}

void TcpServerBase::removeBaseConnection(TcpPeerConnectionBase const* connection)
{
    QSharedPointer<TcpPeerConnectionBase> removed;
    {
        QMutexLocker locker(&_registry_lock);
        for (auto it = _connections.begin(); it != _connections.end(); ++it) {
            if (it.value().data() == connection) {
                removed = it.value();
                _connections.erase(it);
                break;
            }
        }
    }
    // `removed` may hold the last reference: the connection is freed here, outside the lock.
}

QWeakPointer<TcpPeerConnectionBase> TcpServerBase::baseConnection(QString const& key) const
{
    QMutexLocker locker(&_registry_lock);
    return _connections.value(key);
}

int TcpServerBase::baseConnectionCount() const
{
    QMutexLocker locker(&_registry_lock);
    return _connections.size();
}

void TcpServerBase::addToLog(QString const& text) const
{
    if (const QSharedPointer<TcpServerManagerBase> manager = _manager.toStrongRef())
        manager->addToLog(text);
    else
        qWarning().noquote() << text;
}

void TcpServerBase::setPeerFilter(PeerFilter const& filter)
{
    _peer_filter = filter;
}

bool TcpServerBase::admitted(qintptr socketDescriptor)
{
    if (_peer_filter.admitsAll())
        return true;
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    if (::getpeername(int(socketDescriptor), reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
        const QHostAddress address(reinterpret_cast<sockaddr*>(&peer));
        if (_peer_filter.admits(address))
            return true;
        for (QString const& line : _refusals.refused(address, serverPort(), _clock.elapsed()))
            addToLog(line);
    }
    // A peer already gone has no address: nothing to serve or to log.
    ::close(int(socketDescriptor));
    return false;
}

void TcpServerBase::stopServing()
{
    // No new connection from here on; the kernel resets those not yet accepted.
    close();
    joinConnections();
}

void TcpServerBase::joinConnections()
{
    QList<QSharedPointer<TcpPeerConnectionBase>> connections;
    {
        QMutexLocker locker(&_registry_lock);
        connections = _connections.values();
    }
    if (connections.isEmpty())
        return;
    // All are told first, so that they end side by side.
    for (QSharedPointer<TcpPeerConnectionBase> const& connection : qAsConst(connections))
        connection->quit();
    for (QSharedPointer<TcpPeerConnectionBase> const& connection : qAsConst(connections)) {
        if (connection->wait(finishWaitMs))
            continue;
        addToLog(QStringLiteral("Connection '%1' is still busy %2 ms after the service began to stop; waiting for it")
                     .arg(connection->connectionKey())
                     .arg(finishWaitMs));
        connection->wait();
    }
    {
        QMutexLocker locker(&_registry_lock);
        for (QSharedPointer<TcpPeerConnectionBase> const& connection : qAsConst(connections))
            _connections.remove(connection->connectionKey(), connection);
    }
    // `connections` holds the last references: the threads, all ended, are freed here.
}

bool TcpServerBase::acceptConnection(QSharedPointer<TcpPeerConnectionBase> const& connection, qintptr socketDescriptor)
{
    QSharedPointer<QTcpSocket> socket(new QTcpSocket);
    if (!socket->setSocketDescriptor(socketDescriptor)) {
        addToLog(QStringLiteral("Connection not accepted: %1").arg(socket->errorString()));
        ::close(int(socketDescriptor));
        return false;
    }
    socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);

    connection->setTcpServerBase(tcpServerManagerBase()->spTcpServerBase());
    connection->setSocket(socket);
    addBaseConnection(connection);
    // Connected before the start, so that a thread that ends at once is reaped too.
    connect(connection.data(), &TcpPeerConnectionBase::onFinishedCompleted, this,
            &TcpServerBase::incomingConnectionDeleter, Qt::QueuedConnection);
    connection->start();
    acceptWhileRoom();
    return true;
}

void TcpServerBase::acceptWhileRoom()
{
    if (!isListening())
        return;
    const QSharedPointer<TcpServerManagerBase> manager = _manager.toStrongRef();
    const int wanted = manager.isNull() ? 0 : manager->paramsValue(QStringLiteral("max_connections")).toInt();
    const bool full = baseConnectionCount() >= (wanted > 0 ? wanted : defaultMaxConnections);
    if (full == _accept_paused)
        return;
    _accept_paused = full;
    // QTcpServer accepts every queued connection in one go, also after pauseAccepting; a limit of
    // no pending connections is what makes it stop before the next one.
    if (full) {
        _pending_limit = maxPendingConnections();
        setMaxPendingConnections(0);
        pauseAccepting();
    } else {
        setMaxPendingConnections(_pending_limit);
        resumeAccepting();
    }
}

void TcpServerBase::release(TcpPeerConnectionBase const* connection)
{
    removeBaseConnection(connection);
    acceptWhileRoom();
}

void TcpServerBase::incomingConnectionDeleter()
{
    AMB_FN("Ambrisk/Network/Server/TcpServerBase");
    try {
        const QSharedPointer<TcpPeerConnectionBase> connection =
            registered(qobject_cast<TcpPeerConnectionBase*>(sender()));
        if (connection.isNull())
            return;
        // The notice comes from the thread's last steps, so it has normally ended by now.
        // This thread also accepts: a thread still busy is checked again later instead.
        if (connection->wait(reapWaitMs)) {
            release(connection.data());
            return;
        }
        releaseWhenEnded(connection, QDeadlineTimer(finishWaitMs, Qt::PreciseTimer), false);
    } catch (std::exception const& e) {
        addToLog(ExceptionText::caught(fn, e));
    }
}

QSharedPointer<TcpPeerConnectionBase> TcpServerBase::registered(TcpPeerConnectionBase const* connection) const
{
    QMutexLocker locker(&_registry_lock);
    for (auto const& entry : _connections)
        if (entry.data() == connection)
            return entry;
    return QSharedPointer<TcpPeerConnectionBase>();
}

void TcpServerBase::releaseWhenEnded(QWeakPointer<TcpPeerConnectionBase> const& connection, QDeadlineTimer finishWait,
                                     bool reported)
{
    // Once a second, and once exactly when the finishing wait runs out.
    const int delay = reported ? 1000 : int(qBound<qint64>(0, finishWait.remainingTime(), 1000));
    QTimer::singleShot(delay, this, [this, connection, finishWait, reported] {
        const QSharedPointer<TcpPeerConnectionBase> live = connection.toStrongRef();
        if (live.isNull())
            return;
        if (live->wait(0)) {
            release(live.data());
            return;
        }
        if (reported || !finishWait.hasExpired()) {
            releaseWhenEnded(connection, finishWait, reported);
            return;
        }
        // Terminating it could leave the log lock or another mutex held for good.
        live->requestInterruption();
        live->quit();
        addToLog(QStringLiteral("Connection '%1' has not ended %2 ms after it finished; it is released once it ends")
                     .arg(live->connectionKey())
                     .arg(finishWaitMs));
        releaseWhenEnded(connection, finishWait, true);
    });
}
