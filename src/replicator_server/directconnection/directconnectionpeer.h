// The replication thread of one base: a run over its client bases (or its local kasa database) on a timer.
#pragma once

#include "Ambrisk/clock.h"
#include "Ambrisk/log.h"
#include "Ambrisk/sdatabase.h"
#include "Ambrisk/sharedpointerex.h"
#include "Ambrisk/ssettings.h"

#include <QAtomicInt>
#include <QMutex>
#include <QSharedPointer>
#include <QString>
#include <QThread>
#include <QTimer>
#include <QWeakPointer>

#include <functional>

class DirectConnectionReplicator;

class DirectConnectionPeer : public QThread
{
    Q_OBJECT
public:
    DirectConnectionPeer();
    // Asks a run in progress to end (askToStop), then ends the thread.
    ~DirectConnectionPeer() override;

    // From another thread: a run in progress ends at its next commit, and the calls its connections wait in are
    // cancelled (a call on a dead link is cut), so it ends within seconds.
    void askToStop();

    // A log in `path` at `level` under a fresh dated name; the folder is made when missing.
    static QSharedPointer<Log> newLog(QString const& path, int level);

    void setSpLog(QWeakPointer<Log> const& log);
    SharedPointerEx<Log> log() const;
    void setDataBase(sDataBase const& db);
    sDataBase dataBase() const;
    void setSettings(sSettings const& settings);
    sSettings settings() const;
    // Non-empty: the peer replicates this local kasa database instead of the base's client list.
    void setKasaDBFile(QString const& file);
    QString kasaDBFile() const;

    // The interval in ms the run timer was last started with; 0 while the thread has not armed it.
    int runInterval() const;

    // Seams for tests, set before the thread starts; production keeps the defaults. The pause
    // after a run follows the steady clock; each run's replicator gets the wall clock.
    void setClock(Clock const& clock);
    void setFirstRunDelay(int milliseconds);
    // Called on every run's replicator before it runs.
    void setReplicatorSetUp(std::function<void(DirectConnectionReplicator&)> const& setUp);

public slots:
    void doOldReplTimer();

protected:
    void run() override;

private:
    void arm(int milliseconds);

    mutable QMutex m_mutex;
    SharedPointerEx<Log> m_spLog;
    sDataBase m_dataBase;
    sSettings m_settings;
    QString m_kasaDBFile;

    // The run timer of the thread body; null outside it, so a direct call never touches a timer.
    QTimer* m_runTimer = nullptr;
    QAtomicInt m_runInterval;
    Clock m_clock;
    int m_firstRunDelay = 1000;
    std::function<void(DirectConnectionReplicator&)> m_replicatorSetUp;
};
