// A TCP proxy for tests and benchmarks: every connection made to its port on 127.0.0.1 is forwarded to a target,
// in a thread of its own, each direction after a delay of its own (a shop link's latency), and it can stall: stop
// forwarding both ways while every socket stays open, as a link that died without a word looks to both ends.
#pragma once

#include <QAtomicInt>
#include <QString>
#include <QThread>

class TcpProxyLink;
class TcpProxyWorker;

class TcpProxy
{
public:
    TcpProxy(QString const& targetHost, quint16 targetPort);
    // Closes every connection and ends the thread.
    ~TcpProxy();
    TcpProxy(TcpProxy const&) = delete;
    TcpProxy& operator=(TcpProxy const&) = delete;

    // Listens on 127.0.0.1 at a free port; false when that failed.
    bool start();
    quint16 port() const { return m_port; }
    // "127.0.0.1/<port>", the host part of a Firebird connection string through the proxy.
    QString firebirdHost() const;

    // Bytes wait this long before they go on: toTargetMs from the client to the target, toClientMs back.
    void setDelays(int toTargetMs, int toClientMs);
    // While stalled nothing is forwarded and nothing is closed, and little is read: a large send waits as on a dead
    // link. New connections are taken and held the same way.
    // Lifting the stall forwards what waited, in order.
    void setStalled(bool stalled);
    bool isStalled() const { return m_stalled.loadAcquire() != 0; }
    // False: a target that closes its side leaves the client's open, and what the client sends after goes
    // unanswered, as from a server that keeps a link it stopped serving.
    void setPassesTargetCloses(bool passes) { m_passesCloses.storeRelease(passes ? 1 : 0); }

    // Connections accepted so far, and those still open on the client side.
    int accepted() const { return m_accepted.loadAcquire(); }
    int open() const { return m_open.loadAcquire(); }
    // Bytes forwarded so far toward the target and toward the clients.
    qint64 bytesToTarget() const;
    qint64 bytesToClient() const;
    // Round trips on the links so far: the times a client sent after its target had answered (or first). A TCP
    // connect is one more, counted by accepted(). A packet the client sends without waiting for its answer (as a
    // freed statement) counts with the request after it, unless its answer came back before that request went:
    // a link with some delay keeps them apart.
    qint64 exchanges() const { return m_exchanges.loadAcquire(); }

private:
    friend class TcpProxyLink;
    friend class TcpProxyWorker;

    QString m_targetHost;
    quint16 m_targetPort;
    quint16 m_port = 0;
    QThread m_thread;
    TcpProxyWorker* m_worker = nullptr;
    QAtomicInt m_toTargetMs{0};
    QAtomicInt m_toClientMs{0};
    QAtomicInt m_stalled{0};
    QAtomicInt m_accepted{0};
    QAtomicInt m_open{0};
    QAtomicInteger<qint64> m_bytesToTarget{0};
    QAtomicInteger<qint64> m_bytesToClient{0};
    QAtomicInteger<qint64> m_exchanges{0};
    QAtomicInteger<int> m_passesCloses{1};
};
