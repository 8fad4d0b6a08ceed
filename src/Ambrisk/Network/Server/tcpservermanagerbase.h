// Manager thread of a TCP server: holds the server parameters and the log, and listens on the
// `port` parameter, retrying once a second until it succeeds.
#pragma once

#include "Ambrisk/log.h"
#include "Ambrisk/sharedpointerex.h"

#include <QMap>
#include <QMutex>
#include <QThread>
#include <QVariant>

class TcpServerBase;

class TcpServerManagerBase : public QThread
{
    Q_OBJECT
public:
    // Default length of the queue of connections not yet accepted; the parameter
    // `listen_backlog` replaces it.
    static constexpr int defaultListenBacklog = 1024;

    TcpServerManagerBase();
    ~TcpServerManagerBase() override;

    void setParam(QString const& key, QVariant const& value);
    // An invalid QVariant when the key is absent.
    QVariant paramsValue(QString const& key) const;
    QMap<QString, QVariant> params() const;

    // Keeps the server and moves it into this thread.
    void setSpTcpServerBase(QWeakPointer<TcpServerBase> const& server);
    QSharedPointer<TcpServerBase> spTcpServerBase() const;
    void setSpLog(QWeakPointer<Log> const& log);
    QSharedPointer<Log> log() const;

    // Writes a line to the log, or to the Qt warning output while there is no log.
    void addToLog(QString const& text) const;

signals:
    void listeningStarted();
    // The service does not start, and why; for the program's main log, which operators read first.
    void notServing(QString reason);

protected:
    // Listens on all addresses with a queue of `listen_backlog` pending connections; returns
    // once listening, without an event loop, or without listening when the thread is asked
    // to stop (requestInterruption) while it retries or when `allowed_peers` does not parse.
    void run() override;
    // For a subclass's run once listening: the event loop in which the server accepts and
    // reaps connections, until the thread is told to quit; then the server stops serving
    // (TcpServerBase::stopServing), so the thread ends after every connection thread.
    void serve();

private:
    // Hands the `allowed_peers` list (addresses and CIDR ranges, comma-separated) to the
    // server; an empty one is logged as open to all, one that does not parse as the reason
    // for not starting (false).
    bool applyAllowedPeers();

    mutable QMutex _params_lock;
    QMap<QString, QVariant> _params;
    SharedPointerEx<TcpServerBase> _tcp_server;
    SharedPointerEx<Log> _log;
};
