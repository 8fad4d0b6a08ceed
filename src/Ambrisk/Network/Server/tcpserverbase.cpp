#include "Ambrisk/Network/Server/tcpserverbase.h"

#include "Ambrisk/Network/Server/tcppeerconnectionbase.h"
#include "Ambrisk/Network/Server/tcpservermanagerbase.h"
#include "Ambrisk/exceptiontext.h"

#include <QDebug>
#include <QMutexLocker>
#include <QTcpSocket>
#include <QTimer>

#include <climits>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// The soft open-file limit of the process; INT_MAX when there is none.
qint64 openFileLimit()
{
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
        return INT_MAX;
    return qint64(qMin<rlim_t>(files.rlim_cur, INT_MAX));
}

// Connections registered by every server of the process.
QAtomicInt liveInProcess;

const int recheckMs = 250;
const qint64 droppedLogIntervalMs = 60 * 1000;

// Whether the process can still open `count` descriptors: a thread that starts without one
// for its event loop ends the whole process.
bool descriptorsLeft(int count)
{
    int fds[4] = {-1, -1, -1, -1};
    bool left = true;
    for (int i = 0; i < count && i < 4; ++i) {
        fds[i] = ::eventfd(0, EFD_CLOEXEC);
        if (fds[i] < 0) {
            left = false;
            break;
        }
    }
    for (int fd : fds)
        if (fd >= 0)
            ::close(fd);
    return left;
}
}

TcpServerBase::TcpServerBase() : QTcpServer(nullptr)
{
    _clock.start();
    connect(this, &QTcpServer::acceptError, this, &TcpServerBase::onAcceptError);
}

TcpServerBase::~TcpServerBase()
{
    // Normally empty here: the manager thread joined its connections when it stopped serving.
    joinConnections();
    if (_spare_descriptor >= 0)
        ::close(_spare_descriptor);
}

void TcpServerBase::keepSpareDescriptor()
{
    if (_spare_descriptor < 0)
        _spare_descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

int TcpServerBase::connectionCapByOpenFiles()
{
    const qint64 limit = openFileLimit();
    if (limit >= INT_MAX)
        return INT_MAX;
    const qint64 reserve = qMax<qint64>(reservedDescriptors, limit / 4);
    return int(qMax<qint64>(1, (limit - reserve) / descriptorsPerConnection));
}

int TcpServerBase::liveConnections()
{
    return liveInProcess.loadAcquire();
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
    if (!_connections.contains(key, live)) {
        _connections.insert(key, live);
        liveInProcess.ref();
    }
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
                liveInProcess.deref();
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
    _stopping.storeRelease(1);
    // No new connection from here on; the kernel resets those not yet accepted.
    close();
    joinConnections();
}

bool TcpServerBase::isStopping() const
{
    return _stopping.loadAcquire() != 0;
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
        connection->endForStop();
    // Answers in flight get a few seconds; one still being written then, to a peer that reads
    // too slowly or not at all, is cut off: the guard and the operators give a stop 10 s.
    QDeadlineTimer grace(stopGraceMs);
    for (QSharedPointer<TcpPeerConnectionBase> const& connection : qAsConst(connections)) {
        if (connection->wait(grace))
            continue;
        connection->requestInterruption();
        addToLog(QStringLiteral("Connection '%1' closed by the stop: still answering %2 ms after the service began to stop")
                     .arg(connection->connectionKey())
                     .arg(stopGraceMs));
    }
    for (QSharedPointer<TcpPeerConnectionBase> const& connection : qAsConst(connections)) {
        if (connection->wait(finishWaitMs))
            continue;
        // Not writing: a request still at its database cannot be cut off from here.
        addToLog(QStringLiteral("Connection '%1' is still busy %2 ms after the service began to stop; waiting for it")
                     .arg(connection->connectionKey())
                     .arg(stopGraceMs + finishWaitMs));
        connection->wait();
    }
    {
        QMutexLocker locker(&_registry_lock);
        for (QSharedPointer<TcpPeerConnectionBase> const& connection : qAsConst(connections))
            liveInProcess.fetchAndSubRelaxed(_connections.remove(connection->connectionKey(), connection));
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
    // Its thread needs a descriptor for its event loop, and one it cannot get ends the process.
    if (!descriptorsLeft(2)) {
        socket->close();
        dropped(QStringLiteral("no descriptor left for them"));
        acceptWhileRoom();
        return false;
    }
    addBaseConnection(connection);
    // Connected before the start, so that a thread that ends at once is reaped too.
    connect(connection.data(), &TcpPeerConnectionBase::onFinishedCompleted, this,
            &TcpServerBase::incomingConnectionDeleter, Qt::QueuedConnection);
    if (!connection->startWithSocket()) {
        removeBaseConnection(connection.data());
        socket->close();
        dropped(QStringLiteral("no thread could be started for them"));
        acceptWhileRoom();
        return false;
    }
    acceptWhileRoom();
    return true;
}

void TcpServerBase::onAcceptError(QAbstractSocket::SocketError error)
{
    // QTcpServer has paused accepting; it stays paused only while the cap says so.
    if (error == QAbstractSocket::SocketResourceError && _spare_descriptor >= 0) {
        ::close(_spare_descriptor);
        const int peer = ::accept4(int(socketDescriptor()), nullptr, nullptr, SOCK_CLOEXEC);
        if (peer >= 0) {
            ::close(peer);
            dropped(QStringLiteral("no descriptor left for them"));
        }
        _spare_descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    } else {
        addToLog(QStringLiteral("Accepting on port %1 failed: %2").arg(serverPort()).arg(errorString()));
    }
    QTimer::singleShot(recheckMs, this, [this] {
        if (isListening() && !_accept_paused)
            resumeAccepting();
    });
}

void TcpServerBase::dropped(QString const& why)
{
    ++_dropped[why];
    const qint64 now = _clock.elapsed();
    if (_dropped_logged_at < 0 || now - _dropped_logged_at >= droppedLogIntervalMs) {
        logDropped();
        return;
    }
    if (_dropped_log_planned)
        return;
    _dropped_log_planned = true;
    QTimer::singleShot(int(_dropped_logged_at + droppedLogIntervalMs - now), this, [this] {
        _dropped_log_planned = false;
        logDropped();
    });
}

void TcpServerBase::logDropped()
{
    if (_dropped.isEmpty())
        return;
    _dropped_logged_at = _clock.elapsed();
    for (auto it = _dropped.cbegin(); it != _dropped.cend(); ++it)
        addToLog(QStringLiteral("Port %1: %2 connection(s) closed at once, %3").arg(serverPort()).arg(it.value()).arg(it.key()));
    _dropped.clear();
}

int TcpServerBase::connectionCap()
{
    const QSharedPointer<TcpServerManagerBase> manager = _manager.toStrongRef();
    const int setting = manager.isNull() ? 0 : manager->paramsValue(QStringLiteral("max_connections")).toInt();
    const int wanted = setting > 0 ? setting : defaultMaxConnections;
    const int allowed = connectionCapByOpenFiles();
    if (wanted <= allowed)
        return wanted;
    if (_cap_logged != allowed) {
        _cap_logged = allowed;
        addToLog(QStringLiteral("Port %1: at most %2 connections of the %3 asked for, by the open-file limit of %4")
                     .arg(serverPort())
                     .arg(allowed)
                     .arg(wanted)
                     .arg(openFileLimit()));
    }
    return allowed;
}

void TcpServerBase::acceptWhileRoom()
{
    if (!isListening())
        return;
    const int cap = connectionCap();
    const bool processFull = liveConnections() >= connectionCapByOpenFiles();
    const bool full = baseConnectionCount() >= cap || processFull;
    // The connections that free room for this server may be another server's.
    if (full && processFull && !_recheck_planned) {
        _recheck_planned = true;
        QTimer::singleShot(recheckMs, this, [this] {
            _recheck_planned = false;
            acceptWhileRoom();
        });
    }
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
