/*
 * A QThread whose run() owns a run timer that triggers doOldReplTimer in the thread's own event
 * loop. Each trigger builds a DirectConnectionReplicator for one run, either over the base's
 * client list or over a local kasa file, then re-arms the timer with a pause that depends on the
 * result. Setters and getters of the database, settings and kasa file share m_mutex, so other
 * threads can configure the peer while the run thread takes copies. askToStop raises the thread's
 * interruption flag, which the replicator checks between steps.
 */
#include "replicator_server/directconnection/directconnectionpeer.h"

#include "Ambrisk/exceptiontext.h"
#include "Replication/ReplSql/runningcalls.h"
#include "replicator_server/directconnection/directconnectionreplicator.h"

#include <QDir>
#include <QMutexLocker>
#include <QtDebug>

namespace {
// Pause, in seconds, after a run in which no base worked.
const int noWorkPauseSeconds = 600;
// 900,000 ms, that is 15 minutes: the fixed period of a peer that has a local kasa file.
const int localKasaPeriodMs = 900000;
}

DirectConnectionPeer::DirectConnectionPeer() : m_clock(Clock::system())
{
    // The peer's affinity moves to the thread it represents, so the run timer's timeout (made in
    // run()) is handled in the exec() loop of that thread.
    moveToThread(this);
}

DirectConnectionPeer::~DirectConnectionPeer()
{
    // The log is present only after setSpLog; without it the destructor writes nothing.
    if (m_spLog)
        m_spLog->add(QStringLiteral("!!! DirectConnectionPeer::~DirectConnectionPeer()"));
    // askToStop shortens a run in progress, quit ends exec(), and wait blocks until run() has
    // returned.
    if (isRunning()) {
        askToStop();
        quit();
        wait();
    }
}

void DirectConnectionPeer::askToStop()
{
    requestInterruption();
    RunningCalls::stop(this);
}

QSharedPointer<Log> DirectConnectionPeer::newLog(QString const& path, int level)
{
    QDir().mkpath(path);
    QSharedPointer<Log> log(new Log());
    log->setLogPath(path);
    log->setLogLevel(level);
    log->setLogFileName(QString());
    return log;
}

void DirectConnectionPeer::setSpLog(QWeakPointer<Log> const& log)
{
    // The peer holds a strong reference from here on, which keeps the log alive. A weak pointer
    // whose log is already gone gives null.
    m_spLog = log.toStrongRef();
}

SharedPointerEx<Log> DirectConnectionPeer::log() const
{
    return m_spLog;
}

void DirectConnectionPeer::setDataBase(sDataBase const& db)
{
    QMutexLocker locker(&m_mutex);
    m_dataBase = db;
}

sDataBase DirectConnectionPeer::dataBase() const
{
    QMutexLocker locker(&m_mutex);
    return m_dataBase;
}

void DirectConnectionPeer::setSettings(sSettings const& settings)
{
    QMutexLocker locker(&m_mutex);
    m_settings = settings;
}

sSettings DirectConnectionPeer::settings() const
{
    QMutexLocker locker(&m_mutex);
    return m_settings;
}

void DirectConnectionPeer::setKasaDBFile(QString const& file)
{
    QMutexLocker locker(&m_mutex);
    m_kasaDBFile = file;
}

QString DirectConnectionPeer::kasaDBFile() const
{
    QMutexLocker locker(&m_mutex);
    return m_kasaDBFile;
}

int DirectConnectionPeer::runInterval() const
{
    // The acquire load pairs with the release store in arm, so another thread sees the interval
    // once it was set.
    return m_runInterval.loadAcquire();
}

void DirectConnectionPeer::setClock(Clock const& clock)
{
    m_clock = clock;
}

void DirectConnectionPeer::setFirstRunDelay(int milliseconds)
{
    m_firstRunDelay = milliseconds;
}

void DirectConnectionPeer::setReplicatorSetUp(std::function<void(DirectConnectionReplicator&)> const& setUp)
{
    m_replicatorSetUp = setUp;
}

void DirectConnectionPeer::run()
{
    AMB_FN("replicator_server/directconnection/directconnectionpeer");
    // Both timers end with the thread body, in the thread they belong to.
    QTimer runs;
    QTimer rotation;
    try {
        const sDataBase db = dataBase();
        log()->add(QStringLiteral("=Start DB: %1:%2").arg(db.hostName, db.databaseName));
        // Points at the timer on this stack frame. It is cleared after exec(), so arm() never
        // touches a destroyed timer.
        m_runTimer = &runs;
        connect(&runs, &QTimer::timeout, this, &DirectConnectionPeer::doOldReplTimer);
        // The first run comes m_firstRunDelay ms after start, 1000 by default.
        arm(m_firstRunDelay);
        connect(&rotation, &QTimer::timeout, log().data(), &Log::reset);
        // The peer's own log is reset on its own interval. The connection is made in the peer
        // thread, where both the timer and this call live.
        rotation.start(settings().logResetSeconds * 1000);
    } catch (std::exception const& e) {
        // A failure in setting up is printed and the thread still enters exec(), so it stays alive
        // until it is asked to quit.
        qWarning().noquote() << ExceptionText::caught(fn, e);
    }
    exec();
    // After exec() returns, arm() becomes a no-op.
    m_runTimer = nullptr;
}

void DirectConnectionPeer::arm(int milliseconds)
{
    // Called outside run() (for instance a direct call of doOldReplTimer), there is no timer, and
    // runInterval keeps its last value.
    if (!m_runTimer)
          return;
    m_runTimer->start(milliseconds);
    m_runInterval.storeRelease(milliseconds);
}

void DirectConnectionPeer::doOldReplTimer()
{
    // The timer is stopped for the run's duration, so a run longer than the interval does not
    // queue a second timeout.
    if (m_runTimer)
        m_runTimer->stop();
    const qint64 startMs = m_clock.steadyMs();
    const QString kasaFile = kasaDBFile();
    int worked = 0;
    try {
        const sDataBase db = dataBase();
        log()->add(QStringLiteral("==START SYNC: %1:%2").arg(db.hostName, db.databaseName));
        DirectConnectionReplicator replicator(settings(), *log().data(), nullptr);
        replicator.setClock(m_clock.wall);
        replicator.setSteadyClock(m_clock.steadyMs);
        if (m_replicatorSetUp)
            m_replicatorSetUp(replicator);
        // An empty kasa file gives doRepl with resume 0; otherwise the local file is replicated.
        // Both return how many bases worked.
        worked = kasaFile.isEmpty() ? replicator.doRepl(db, 0) : replicator.doCleanDBRepl(db, kasaFile);
    } catch (...) {
        worked = 0;
        log()->add(QStringLiteral("ERROR: doReplTimer()"));
    }
    // The steady clock is not moved by wall-clock changes; whole seconds are kept, so 2,999 ms
    // counts as 2.
    const qint64 runSeconds = (m_clock.steadyMs() - startMs) / 1000;

    int pause = noWorkPauseSeconds;
    if (worked == 0) {
        log()->add(QStringLiteral("Not a single kassa/db works"));
        log()->add(QStringLiteral("SLEEPING 10min"));
    } else {
        // With sleepTime 300 and a 120-second run, the pause is 180 seconds. A 400-second run
        // gives a rest of -100, and the next run comes after 1 second.
        const qint64 rest = settings().sleepTime - runSeconds;
        pause = rest > 0 ? static_cast<int>(rest) : 1;
        log()->add(QStringLiteral("SLEEPING %1 SECONDS BETWEEN SCENARIOS").arg(pause));
    }
    // A local kasa peer always waits its fixed 15 minutes, whether the run worked or not.
    arm(kasaFile.isEmpty() ? pause * 1000 : localKasaPeriodMs);
}
