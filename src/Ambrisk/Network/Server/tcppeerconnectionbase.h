// Connection thread of a TCP server: owns one accepted socket, quits when the peer sends
// nothing within the idle time or disconnects, and closes the socket as it finishes. It reaches
// its server by a weak link, taken anew for each use: the server's registry owns the thread.
#pragma once

#include "Ambrisk/log.h"
#include "Ambrisk/scopedpointerex.h"
#include "Ambrisk/sharedpointerex.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QSemaphore>
#include <QThread>
#include <QVariant>

class QTcpSocket;
class QTimer;
class TcpServerBase;
class TcpServerManagerBase;

class TcpPeerConnectionBase : public QThread
{
    Q_OBJECT
public:
    // Default idle time; the server parameter `idle_timeout` (ms) replaces it.
    static constexpr int defaultIdleTimeoutMs = 3000;
    static constexpr int writeProgressMs = 300000;
    static constexpr int writeSliceMs = 100;

    TcpPeerConnectionBase();
    ~TcpPeerConnectionBase() override;

    void setTcpServerBase(QWeakPointer<TcpServerBase> const& server);
    // The server while it lives; empty (and throwing on use) once it is gone.
    SharedPointerEx<TcpServerBase> tcpServerBase() const;
    // Keeps the socket and takes its key; `startWithSocket` moves it into this thread.
    void setSocket(QWeakPointer<QTcpSocket> sp_socket);
    // Starts the thread, then hands it the socket. False when no thread could be started:
    // the socket then still belongs to the calling thread, which can close and free it.
    bool startWithSocket();
    // "address:port" of the socket's peer.
    static QString connectionKeyBySocket(QWeakPointer<QTcpSocket> sp_socket);
    SharedPointerEx<QTcpSocket> socket() const;
    QString connectionKey() const;

    // The server's manager while both live; empty otherwise.
    QSharedPointer<TcpServerManagerBase> serverManager() const;
    // The manager's parameter, or an invalid QVariant without server, manager or key.
    QVariant serverParam(QString const& key) const;
    // The manager's log, or an empty pointer without server, manager or log.
    QSharedPointer<Log> serverLog() const;
    // The server has begun to stop, or is gone.
    bool serverStopping() const;

    // Called from the manager thread when the service stops; the thread is to end soon. The base
    // quits its event loop.
    virtual void endForStop();

    // Writes in the calling thread (the connection's own). With block4write it waits until
    // every byte is written, as long as some are written within writeProgressMs; a request to
    // interrupt the thread (a stop) aborts the connection within writeSliceMs.
    qint64 write2socket(QByteArray const& data, bool block4write);
    qint64 write2socketBase(QByteArray const& data, bool block4write);

signals:
    // Thread-safe write request, carried out in the connection thread.
    void write2socketTS(QByteArray data, bool block4write = false);
    // Emitted in the connection thread once it has finished and closed its socket.
    void onFinishedCompleted();

protected:
    // Creates the idle timer and wires the socket; the subclass then runs the event loop.
    void run() override;
    // Writes a line to the manager's log, or to the Qt warning output without one.
    void addToLog(QString const& text) const;

    ScopedPointerEx<QTimer> _idle_timer;
    SharedPointerEx<QTcpSocket> _socket;
    QString _connection_key;

private:
    QWeakPointer<TcpServerBase> _server;
    // Released once the socket belongs to this thread; `run` waits for it.
    QSemaphore _socket_handed;

private slots:
    virtual void onError(QAbstractSocket::SocketError socketError);

protected slots:
    virtual void onSocketDisconnected();
    virtual void onFinished();
    virtual void onReadReady();
    qint64 write2socketSlotTS(QByteArray data, bool block4write = false);
};
