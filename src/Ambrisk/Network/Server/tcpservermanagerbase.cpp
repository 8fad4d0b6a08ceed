/*
 * Implements the manager thread that holds a TCP server's parameters and log and brings the server
 * to listening. The base run checks that a server and a port are set, hands the allowed-peers
 * filter to the server, and retries listening once a second until it succeeds or the thread is
 * interrupted. Once listening, it lengthens the kernel queue and keeps a spare descriptor. serve
 * then runs the event loop and, after quit, calls the server's stopServing in this thread.
 * Parameters have their own mutex, since other threads read and set them.
 */
#include "Ambrisk/Network/Server/tcpservermanagerbase.h"

#include "Ambrisk/Network/Server/tcpserverbase.h"
#include "Ambrisk/exceptiontext.h"

#include <QDebug>
#include <QMutexLocker>

#include <cerrno>
#include <sys/socket.h>

TcpServerManagerBase::TcpServerManagerBase() : QThread(nullptr)
{
    // The thread object moves into the thread it starts, so its queued slots run there and not in
    // the creating thread.
    moveToThread(this);
}

TcpServerManagerBase::~TcpServerManagerBase()
{
    // A thread still retrying to listen has no event loop: the interruption request ends it.
    requestInterruption();
    // quit ends the event loop started by serve, and wait blocks until run returns, so the members
    // are destroyed only after the thread has stopped.
    quit();
    wait();
}

void TcpServerManagerBase::setParam(QString const& key, QVariant const& value)
{
    QMutexLocker locker(&_params_lock);
    // Setting a key again replaces its value.
    _params.insert(key, value);
}

QVariant TcpServerManagerBase::paramsValue(QString const& key) const
{
    QMutexLocker locker(&_params_lock);
    return _params.value(key);
}

QMap<QString, QVariant> TcpServerManagerBase::params() const
{
    QMutexLocker locker(&_params_lock);
    // Returns a copy taken under the lock, so the caller can iterate it while other threads set
    // parameters.
    return _params;
}

void TcpServerManagerBase::setSpTcpServerBase(QWeakPointer<TcpServerBase> const& server)
{
    _tcp_server = server;
    // The server must live in this thread, whose event loop delivers its accepts.
    _tcp_server->moveToThread(this);
}

QSharedPointer<TcpServerBase> TcpServerManagerBase::spTcpServerBase() const
{
    return _tcp_server;
}

void TcpServerManagerBase::setSpLog(QWeakPointer<Log> const& log)
{
    _log = log;
}

QSharedPointer<Log> TcpServerManagerBase::log() const
{
    return _log;
}

void TcpServerManagerBase::addToLog(QString const& text) const
{
    // Without a log, lines written before setSpLog still reach the Qt warning output.
    if (_log.isNull())
        qWarning().noquote() << text;
    else
        _log->add(text);
}

void TcpServerManagerBase::serve()
{
    // exec returns after quit. stopServing then runs in the thread that owns the server, so this
    // thread ends only after the connection threads.
    exec();
    _tcp_server->stopServing();
}

bool TcpServerManagerBase::applyAllowedPeers()
{
    const QString port = paramsValue(QStringLiteral("port")).toString();
    PeerFilter filter;
    QString error;
    if (!filter.parse(paramsValue(QStringLiteral("allowed_peers")).toString(), &error)) {
        // Never open to everyone because of a typo.
        const QString reason = QStringLiteral("AllowedPeers of port %1: %2; the service does not start").arg(port, error);
        addToLog(reason);
        emit notServing(reason);
        return false;
    }
    if (filter.admitsAll())
        addToLog(QStringLiteral("AllowedPeers of port %1 is empty: the service accepts SQL from any address").arg(port));
    _tcp_server->setPeerFilter(filter);
    return true;
}

void TcpServerManagerBase::run()
{
    AMB_FN("Ambrisk/Network/Server/TcpServerManagerBase");
    // A missing server or port is a setup error and raises; a failed listen is retried instead.
    if (_tcp_server.isNull())
        ExceptionText::raise(fn, __LINE__, QStringLiteral("'_tcp_server' is null"));
    if (!params().contains(QStringLiteral("port")))
        ExceptionText::raise(fn, __LINE__, QStringLiteral("Listen port doesn't set"));

    if (!applyAllowedPeers())
        return;
    // The port is read again on each pass, so a change made while retrying is used on the next
    // try.
    for (;;) {
        const QVariant port = paramsValue(QStringLiteral("port"));
        if (_tcp_server->listen(QHostAddress::Any, quint16(port.toUInt()))) {
            // Qt listens with a queue of 50 pending connections; a burst of clients beyond it
            // has its handshakes dropped and retried a second later. Listening again on the
            // bound socket only lengthens the queue; the kernel caps it at net.core.somaxconn.
            const int wanted = paramsValue(QStringLiteral("listen_backlog")).toInt();
            // A zero, negative or non-numeric listen_backlog gives the default: for example, 0
            // gives 1024.
            const int backlog = wanted > 0 ? wanted : defaultListenBacklog;
            // If this second listen fails, the failure is only logged, and the server keeps the
            // queue it already has.
            if (::listen(int(_tcp_server->socketDescriptor()), backlog) != 0)
                addToLog(QStringLiteral("Listen queue of %1 not set: %2").arg(backlog).arg(qt_error_string(errno)));
            _tcp_server->keepSpareDescriptor();
            emit listeningStarted();
            return;
        }
        addToLog(QStringLiteral("Failed to start server! Error is: '%1', port='%2'")
                     .arg(_tcp_server->errorString(), port.toString()));
        // The one-second pause is ten slices of 100 ms, so an interruption request ends the
        // retrying within about 100 ms.
        for (int slice = 0; slice < 10; ++slice) {
            if (isInterruptionRequested())
                return;
            msleep(100);
        }
    }
}
