/*
 * Each connection is a QThread that lives in itself: the accepting thread stores the socket,
 * starts the thread and moves the socket over, while `run` waits on a semaphore for that hand-over
 * before wiring the socket and the idle timer. Writes happen in this thread, directly or queued
 * through `write2socketTS`, blocking in short slices so that a stop can cut them off. When the
 * event loop ends by idle time, disconnect or stop, `onFinished` closes the socket and emits
 * `onFinishedCompleted` so the server reaps the thread. Server, manager, parameters and log are
 * reached through the weak link, rechecked on each call.
 */
#include "Ambrisk/Network/Server/tcppeerconnectionbase.h"

#include "Ambrisk/Network/Server/tcpserverbase.h"
#include "Ambrisk/Network/Server/tcpservermanagerbase.h"
#include "Ambrisk/exceptiontext.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

TcpPeerConnectionBase::TcpPeerConnectionBase() : QThread(nullptr)
{
    // Slots connected with `this` as context, like the queued write, thus run in the connection
    // thread's event loop, not in the accepting thread.
    moveToThread(this);
}

TcpPeerConnectionBase::~TcpPeerConnectionBase()
{
    quit();
    // Destroying a QThread that still runs aborts the process, so the destructor blocks until the
    // event loop has ended.
    wait();
}

void TcpPeerConnectionBase::setTcpServerBase(QWeakPointer<TcpServerBase> const& server)
{
    _server = server;
}

SharedPointerEx<TcpServerBase> TcpPeerConnectionBase::tcpServerBase() const
{
    return _server.toStrongRef();
}

void TcpPeerConnectionBase::setSocket(QWeakPointer<QTcpSocket> sp_socket)
{
    const QSharedPointer<QTcpSocket> live = sp_socket.toStrongRef();
    // A socket already freed leaves the connection without socket or key.
    if (live.isNull())
        return;
    _socket = live;
    _connection_key = connectionKeyBySocket(live);
}

bool TcpPeerConnectionBase::startWithSocket()
{
    // Started before the socket moves: Qt lets only a socket's current thread push it to another,
    // and `run` holds on the semaphore until that push is done, so it never wires a socket still
    // owned by the caller.
    start();
    // A thread that could not be created is neither running nor finished.
    if (!isRunning() && !isFinished())
        return false;
    if (!_socket.isNull())
        _socket->moveToThread(this);
    _socket_handed.release();
    return true;
}

QString TcpPeerConnectionBase::connectionKeyBySocket(QWeakPointer<QTcpSocket> sp_socket)
{
    AMB_FN("Ambrisk/Network/Server/TcpPeerConnectionBase");
    const QSharedPointer<QTcpSocket> live = sp_socket.toStrongRef();
    if (live.isNull())
        ExceptionText::raise(fn, __LINE__, QStringLiteral("'sp_socket' is NULL!"));
    return live->peerAddress().toString() + QLatin1Char(':') + QString::number(live->peerPort());
}

SharedPointerEx<QTcpSocket> TcpPeerConnectionBase::socket() const
{
    return _socket;
}

QString TcpPeerConnectionBase::connectionKey() const
{
    return _connection_key;
}

QSharedPointer<TcpServerManagerBase> TcpPeerConnectionBase::serverManager() const
{
    const QSharedPointer<TcpServerBase> live = _server.toStrongRef();
    return live.isNull() ? QSharedPointer<TcpServerManagerBase>() : live->tcpServerManagerBase();
}

QVariant TcpPeerConnectionBase::serverParam(QString const& key) const
{
    const QSharedPointer<TcpServerManagerBase> manager = serverManager();
    return manager.isNull() ? QVariant() : manager->paramsValue(key);
}

QSharedPointer<Log> TcpPeerConnectionBase::serverLog() const
{
    const QSharedPointer<TcpServerManagerBase> manager = serverManager();
    return manager.isNull() ? QSharedPointer<Log>() : manager->log();
}

bool TcpPeerConnectionBase::serverStopping() const
{
    const QSharedPointer<TcpServerBase> live = _server.toStrongRef();
    return live.isNull() || live->isStopping();
}

void TcpPeerConnectionBase::endForStop()
{
    quit();
}

qint64 TcpPeerConnectionBase::write2socket(QByteArray const& data, bool block4write)
{
    return write2socketBase(data, block4write);
}

qint64 TcpPeerConnectionBase::write2socketBase(QByteArray const& data, bool block4write)
{
    AMB_FN("Ambrisk/Network/Server/TcpPeerConnectionBase");
    try {
        // The count the socket took into its buffer, not what reached the peer; it is returned
        // even when the wait below gives up.
        const qint64 written = _socket->write(data);
        // One wait may write only a part; the rest would be lost if the connection closes next.
        // Waited for in slices, so that a stop does not wait for a peer that does not read.
        QElapsedTimer stalled;
        stalled.start();
        qint64 left = _socket->bytesToWrite();
        // Ends when all is written, the connection drops, a stop interrupts, or nothing moves for
        // writeProgressMs.
        while (block4write && left > 0 && _socket->state() == QAbstractSocket::ConnectedState) {
            if (isInterruptionRequested()) {
                _socket->abort();
                break;
            }
            // Each wait lasts at most writeSliceMs, so an interruption is seen within about 100
            // ms; a queue that stays the same size for 300000 ms is left unsent.
            _socket->waitForBytesWritten(writeSliceMs);
            const qint64 now = _socket->bytesToWrite();
            if (now < left) {
                left = now;
                stalled.restart();
            } else if (stalled.elapsed() >= writeProgressMs) {
                break;
            }
        }
        return written;
    } catch (std::exception const& e) {
        addToLog(ExceptionText::caught(fn, e));
        // Any exception in writing is logged and reported as -1.
        return -1;
    }
}

qint64 TcpPeerConnectionBase::write2socketSlotTS(QByteArray data, bool block4write)
{
    return write2socketBase(data, block4write);
}

void TcpPeerConnectionBase::run()
{
    AMB_FN("Ambrisk/Network/Server/TcpPeerConnectionBase");
    // Blocks until `startWithSocket` has moved the socket here.
    _socket_handed.acquire();
    try {
        _idle_timer.reset(new QTimer);
        // Runs as the thread ends, so the socket is closed and the server told however the loop
        // stopped.
        connect(this, &QThread::finished, this, &TcpPeerConnectionBase::onFinished);
        // Silence for the whole idle time ends the event loop, and with it the connection.
        connect(_idle_timer.data(), &QTimer::timeout, this, &QThread::quit);
        connect(_socket.data(), &QTcpSocket::disconnected, this, &TcpPeerConnectionBase::onSocketDisconnected);
        connect(_socket.data(), &QTcpSocket::readyRead, this, &TcpPeerConnectionBase::onReadReady);
        // Queued, so a write asked for from any thread runs here, where the socket lives.
        connect(this, &TcpPeerConnectionBase::write2socketTS, this, &TcpPeerConnectionBase::write2socketSlotTS,
                Qt::QueuedConnection);
        const int idle = serverParam(QStringLiteral("idle_timeout")).toInt();
        // A missing or non-positive parameter converts to 0 or less and falls back to 3000 ms.
        _idle_timer->start(idle > 0 ? idle : defaultIdleTimeoutMs);
    } catch (std::exception const& e) {
        addToLog(ExceptionText::caught(fn, e));
        quit();
    }
}

void TcpPeerConnectionBase::addToLog(QString const& text) const
{
    if (const QSharedPointer<TcpServerBase> server = _server.toStrongRef())
        server->addToLog(text);
    else
        qWarning().noquote() << text;
}

void TcpPeerConnectionBase::onError(QAbstractSocket::SocketError)
{
    AMB_FN("Ambrisk/Network/Server/TcpPeerConnectionBase");
    try {
        addToLog(QStringLiteral("%1 %2").arg(fn, _socket->errorString()));
    } catch (std::exception const& e) {
        addToLog(ExceptionText::caught(fn, e));
    }
}

void TcpPeerConnectionBase::onSocketDisconnected()
{
    quit();
}

void TcpPeerConnectionBase::onFinished()
{
    AMB_FN("Ambrisk/Network/Server/TcpPeerConnectionBase");
    try {
        if (!_idle_timer.isNull())
            _idle_timer->stop();
        if (!_socket.isNull()) {
            const auto open = [this] {
                return _socket->state() == QAbstractSocket::ConnectedState
                       || _socket->state() == QAbstractSocket::ConnectingState;
            };
            // disconnectFromHost may close at once when nothing is left to write; only a socket
            // still open waits up to 3000 ms for its queued data to drain.
            if (open()) {
                _socket->disconnectFromHost();
                if (open())
                    _socket->waitForDisconnected(3000);
            }
            // Closed in every case, also after a timed-out wait.
            _socket->close();
        }
    } catch (std::exception const& e) {
        addToLog(ExceptionText::caught(fn, e));
    }
    // Always announced, so that the server reaps the connection also after an error.
    emit onFinishedCompleted();
}

void TcpPeerConnectionBase::onReadReady()
{
    // The base only stops the timer: after the first data, idle time no longer ends the connection
    // unless a subclass restarts it.
    _idle_timer->stop();
}
