// Listening server of a TCP server: lives in the manager thread, keeps the registry of live
// connection threads and releases each one once it has ended. Its manager holds it; it and its
// connections hold back only weak links, so nothing keeps a stopped service alive.
#pragma once

#include "Ambrisk/Network/Server/peerfilter.h"
#include "Ambrisk/sharedpointerex.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QMap>
#include <QMultiMap>
#include <QMutex>
#include <QTcpServer>
#include <QVariant>

class TcpPeerConnectionBase;
class TcpServerManagerBase;

class TcpServerBase : public QTcpServer
{
    Q_OBJECT
public:
    // How long after its completion notice a connection thread may take to end before
    // that is logged.
    static constexpr int finishWaitMs = 3000;
    // How long a stop lets the connections finish the answers they are writing.
    static constexpr int stopGraceMs = 3000;
    // How long reaping blocks the manager thread for one connection thread.
    static constexpr int reapWaitMs = 1;
    // Live connections at most; the server parameter `max_connections` replaces it. With as
    // many live, the server stops accepting until one has ended: the peers beyond wait in the
    // kernel's listen queue, they are not refused.
    static constexpr int defaultMaxConnections = 512;
    // What one live connection may hold of the process's open files: its socket, its thread's
    // event-loop wake-up and the database attachments of its request.
    static constexpr int descriptorsPerConnection = 5;
    // Open files kept for the rest of the program (bases, logs, its own database connections):
    // at least this many, and at least a quarter of the limit.
    static constexpr int reservedDescriptors = 256;

    // Live connections of all servers of the process at most, by the open-file limit now.
    static int connectionCapByOpenFiles();
    // Live connections of all servers of the process.
    static int liveConnections();

    TcpServerBase();
    // Waits for the connection threads still registered, then frees them.
    ~TcpServerBase() override;

    // Set before the manager starts. Kept as a weak link: the manager owns this server.
    void setSpTcpServerManagerBase(QWeakPointer<TcpServerManagerBase> const& manager);
    // The manager while it lives; empty (and throwing on use) once it is gone.
    SharedPointerEx<TcpServerManagerBase> tcpServerManagerBase() const;

    // The server's own parameters (the ones that matter live in the manager).
    void setParam(QString const& key, QVariant const& value);
    QVariant paramsValue(QString const& key) const;
    QMap<QString, QVariant> params() const;

    // Registers a live connection under its key. Two connections may share a key (a peer
    // address and port reused before the first one is reaped): both stay registered.
    void addBaseConnection(QWeakPointer<TcpPeerConnectionBase> const& connection);
    // Unregisters exactly this connection; others under the same key stay.
    void removeBaseConnection(TcpPeerConnectionBase const* connection);
    // The connection registered last under the key, or an empty pointer.
    QWeakPointer<TcpPeerConnectionBase> baseConnection(QString const& key) const;
    int baseConnectionCount() const;

    // Writes a line to the manager's log, or to the Qt warning output without one.
    void addToLog(QString const& text) const;

    // Once listening: keeps one descriptor aside, with which a peer can still be accepted and
    // closed when the process has no other left.
    void keepSpareDescriptor();

    // The peers this server talks to; set in the manager thread before it listens.
    void setPeerFilter(PeerFilter const& filter);

    // The end of serving, in the manager thread after its event loop: stops accepting, tells
    // every connection thread to end (TcpPeerConnectionBase::endForStop), lets each finish the
    // request it is answering for stopGraceMs, then cuts off those still writing an answer,
    // logging each, waits for every thread to end and frees them all.
    void stopServing();
    // Set as stopServing begins: a request completed from then on is not routed.
    bool isStopping() const;

protected:
    void incomingConnection(qintptr socketDescriptor) override = 0;

    // The first step of a subclass's `incomingConnection`: false when the peer is not one
    // the server talks to; the descriptor is then closed, unread, and the refusal logged.
    bool admitted(qintptr socketDescriptor);

    // The accepting steps for a subclass's `incomingConnection`, in the manager thread:
    // adopts the descriptor into a socket (keep-alive and low delay on), gives the
    // connection this server and the socket, registers it, connects its
    // `onFinishedCompleted` to `incomingConnectionDeleter` and starts it. A descriptor
    // that cannot be adopted is closed and no thread starts (false).
    bool acceptConnection(QSharedPointer<TcpPeerConnectionBase> const& connection, qintptr socketDescriptor);

private slots:
    // Accepting failed for want of a descriptor: the peer is taken with the spare one and closed.
    void onAcceptError(QAbstractSocket::SocketError error);

protected slots:
    // Reaps the sending connection thread: once it has ended, unregisters it, which frees
    // it. It waits up to reapWaitMs, then checks again once a second; a thread that has not
    // ended finishWaitMs after its notice is logged and asked to stop, never terminated.
    virtual void incomingConnectionDeleter();

private:
    QSharedPointer<TcpPeerConnectionBase> registered(TcpPeerConnectionBase const* connection) const;
    // Unregisters an ended connection; accepting resumes when that leaves room.
    void release(TcpPeerConnectionBase const* connection);
    // Pauses or resumes accepting by the number of live connections.
    void acceptWhileRoom();
    // `finishWait` runs from the completion notice; `reported` once the overrun is logged.
    void releaseWhenEnded(QWeakPointer<TcpPeerConnectionBase> const& connection, QDeadlineTimer finishWait,
                          bool reported);

    // Ends and frees every registered connection thread.
    void joinConnections();
    // Counts a connection closed at once for `why`; the count goes to the log at most once a minute.
    void dropped(QString const& why);
    void logDropped();
    // The connection cap of this server: `max_connections`, lowered to what the open files allow.
    int connectionCap();

    QAtomicInt _stopping{0};
    mutable QMutex _registry_lock;
    mutable QMutex _params_lock;
    QMultiMap<QString, QSharedPointer<TcpPeerConnectionBase>> _connections;
    QMap<QString, QVariant> _params;
    QWeakPointer<TcpServerManagerBase> _manager;
    // Used in the manager thread only.
    PeerFilter _peer_filter;
    RefusalLog _refusals;
    QElapsedTimer _clock;
    // Accepting is paused; the limit of pending connections it had before.
    bool _accept_paused = false;
    int _pending_limit = 0;
    // Paused for the open files of the whole process: checked again shortly, since other
    // servers' connections free them.
    bool _recheck_planned = false;
    // Held so that a peer can still be accepted, and closed, when the open files run out.
    int _spare_descriptor = -1;
    // Connections closed at once since the last count was logged, by reason.
    QMap<QString, int> _dropped;
    qint64 _dropped_logged_at = -1;
    bool _dropped_log_planned = false;
    // The cap last logged as lowered, so that it is logged when it changes.
    int _cap_logged = 0;
};
