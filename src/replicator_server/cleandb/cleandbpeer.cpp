/*
 * Runs the cleaning of one database on its own thread. The object moves itself into the thread it
 * starts, so the 5-second tick set up in run() is handled there by doCleanDBTimer. Each tick stops
 * the timer and asks window() whether the current time lies between the configured start and end.
 * When it does not, the tick sleeps with a longer pause; when it does, a CleanDBWorker cleans one
 * portion and the timer is rearmed after a short pause. The database and the settings are shared
 * across threads under m_mutex.
 */
#include "replicator_server/cleandb/cleandbpeer.h"

#include "Ambrisk/exceptiontext.h"
#include "replicator_server/cleandb/cleandbworker.h"

#include <QMutexLocker>
#include <QtDebug>

namespace {
// Longest sleep outside the window, in seconds (30 minutes); window() shortens it when the start
// comes sooner.
const int closedPauseSeconds = 1800;
// Pause between portions while the window is open and the cleaning is not finished.
const int portionPauseMs = 10000;

QString text(QTime const& time)
{
    return time.toString(Qt::TextDate);
}
}

CleanDBPeer::CleanDBPeer() : m_clock([] { return QTime::currentTime(); })
{
    m_settings.isActive = 0;
    m_settings.endDate = QDate(2021, 1, 1);
    m_settings.startTime = QTime(21, 0);
    m_settings.endTime = QTime(7, 0);
    // Slots connected with this as receiver then run in the thread of run(), not in the creator's
    // thread.
    moveToThread(this);
}

CleanDBPeer::~CleanDBPeer()
{
    // Stops the event loop of run() and waits for it, so the timers on run()'s stack are gone
    // before the members are destroyed.
    if (isRunning()) {
        quit();
        wait();
    }
}

CleanDBPeer::Window CleanDBPeer::window(QTime const& now, QTime const& start, QTime const& end)
{
    // An invalid time compares as earlier than every time of day.
    Window w;
    // Example with start 21:00 and end 07:00: at 23:00 the first clause fails but the wrapped one
    // holds; at 12:00 both fail. Equal start and end make the window open at every valid time.
    w.open = (start <= now && now <= end) || (end <= start && (now >= start || now <= end));
    if (w.open)
        return w;
    w.pauseSeconds = closedPauseSeconds;
    // At 20:50 before a 21:00 start the pause is 600 s, so the tick lands on the start; at 12:00
    // it is capped to 1800 s. A closed time after the start (start 01:00, end 05:00, now 06:00)
    // keeps the full 1800 s.
    if (now < start)
        w.pauseSeconds = qMin(now.secsTo(start), closedPauseSeconds);
    w.line = QStringLiteral("CurrentTime '%1' not between '%2' and '%3' 's %4 c' 'c %5 e' ")
                 .arg(text(now), text(start), text(end), start <= now ? QStringLiteral("<=") : QStringLiteral(">"),
                      now <= end ? QStringLiteral("<=") : QStringLiteral(">"));
    return w;
}

void CleanDBPeer::setSpLog(QWeakPointer<Log> const& log)
{
    // An expired weak pointer leaves the log null.
    m_spLog = log.toStrongRef();
}

SharedPointerEx<Log> CleanDBPeer::log() const
{
    return m_spLog;
}

void CleanDBPeer::setDataBase(sDataBase const& db)
{
    // Locked so that a copy read on the peer thread never sees a half-written value.
    QMutexLocker locker(&m_mutex);
    m_dataBase = db;
}

sDataBase CleanDBPeer::dataBase() const
{
    QMutexLocker locker(&m_mutex);
    return m_dataBase;
}

void CleanDBPeer::setSettings(sCleanDB settings)
{
    QMutexLocker locker(&m_mutex);
    m_settings = settings;
}

sCleanDB CleanDBPeer::settings() const
{
    QMutexLocker locker(&m_mutex);
    return m_settings;
}

void CleanDBPeer::setClock(std::function<QTime()> clock)
{
    m_clock = std::move(clock);
}

void CleanDBPeer::run()
{
    AMB_FN("replicator_server/cleandb/cleandbpeer");
    QTimer tickTimer;
    QTimer rotation;
    try {
        const sDataBase db = dataBase();
        log()->add(QStringLiteral("=Start DB: %1:%2").arg(db.hostName, db.databaseName));
        // m_tick points into this stack frame only while exec() runs; rearm() and doCleanDBTimer()
        // check it for null.
        m_tick = &tickTimer;
        connect(&tickTimer, &QTimer::timeout, this, &CleanDBPeer::doCleanDBTimer);
        tickTimer.start(5000);
        // The log is reset every 30 minutes.
        connect(&rotation, &QTimer::timeout, log().data(), &Log::reset);
        rotation.start(1800000);
    } catch (std::exception const& e) {
        qWarning().noquote() << ExceptionText::caught(fn, e);
    }
    // exec() runs even when setup threw, which leaves a loop with no tick.
    exec();
    m_tick = nullptr;
}

void CleanDBPeer::rearm(int milliseconds)
{
    if (m_tick)
        m_tick->start(milliseconds);
}

void CleanDBPeer::doCleanDBTimer()
{
    AMB_FN("replicator_server/cleandb/cleandbpeer");
    // Stopping first keeps ticks from queuing behind a long portion. Every path below rearms
    // except ALL IS FINISHED, after which no further tick comes.
    if (m_tick)
        m_tick->stop();
    const sCleanDB cleaning = settings();
    try {
        const Window w = window(m_clock(), cleaning.startTime, cleaning.endTime);
        if (!w.open) {
            log()->add(w.line);
            // Integer division rounds down: 600 s logs 10min.
            log()->add(QStringLiteral("SLEEPING %1min").arg(w.pauseSeconds / 60));
            rearm(w.pauseSeconds * 1000);
            return;
        }
        const sDataBase db = dataBase();
        log()->add(QStringLiteral("==START CLEAN: %1:%2 endDate:%3 Time between '%4' and '%5'")
                       .arg(db.hostName, db.databaseName, cleaning.endDate.toString(QStringLiteral("dd.MM.yyyy")),
                            text(cleaning.startTime), text(cleaning.endTime)));
        // A new worker per tick opens fresh connections in doClean and keeps no state of its own
        // between portions.
        CleanDBWorker worker(*log().data(), nullptr);
        if (worker.doClean(db, settings().endDate)) {
            log()->add(QStringLiteral("ALL IS FINISHED"));
            return;
        }
    } catch (std::exception const& e) {
        if (m_spLog) {
            m_spLog->add(QStringLiteral("ERROR: doCleanDBTimer()"));
            m_spLog->add(ExceptionText::caught(fn, e));
        }
    }
    // Reached after a portion that left work or after an error: the next portion follows in 10 s.
    rearm(portionPauseMs);
}
