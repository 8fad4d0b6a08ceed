#include "fbcallwatch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

// What the probe of a late call found.
enum class Verdict { Pending, LockWait, Other };

struct FbCallWatch::State
{
    // Held while the watchdog uses the handle, so the owner cannot detach under it.
    std::mutex mutex;
    isc_db_handle handle = 0;
    QString group;
    Probe probe;                        // under the mutex
    std::atomic<qint64> attachmentId{0};
    std::atomic<qint64> callStart{0};   // 0 while no call is marked
    std::atomic<int> limitMs{0};
    std::atomic<int> outcome{int(Outcome::None)};
    std::atomic<bool> stopping{false};
    // Whether the stop cancels the call (a job's statement), or leaves it until stopCutMs after the mark (a run).
    std::atomic<bool> stopRaises{true};
    std::atomic<qint64> stopMarkedAt{0};
    bool registered = false;            // owner thread only
    std::atomic<bool> stopWatched{false};
    // When the latest cancel was raised.
    std::atomic<qint64> cancelAt{0};
    // The call the latest probe was for, what it found, and until when a lock wait it found may last.
    std::atomic<qint64> probedCall{0};
    std::atomic<int> verdict{int(Verdict::Pending)};
    std::atomic<qint64> lockWaitUntil{0};
};

namespace {
qint64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool isCut(int outcome)
{
    return outcome == int(FbCallWatch::Outcome::Cut) || outcome == int(FbCallWatch::Outcome::CutWithGroup);
}

// The one thread that watches every attachment with a limit; it runs while there is one.
class Watchdog
{
public:
    // Never destroyed: drivers may go away during the process's own exit, after static objects.
    static Watchdog& instance()
    {
        static Watchdog* watchdog = new Watchdog;
        return *watchdog;
    }

    void add(std::shared_ptr<FbCallWatch::State> const& state)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (std::find(m_states.begin(), m_states.end(), state) == m_states.end())
            m_states.push_back(state);
        if (!m_thread.joinable()) {
            // A thread told to stop keeps its own flag: a later start cannot tell it to go on.
            auto stop = std::make_shared<bool>(false);
            m_stop = stop;
            m_thread = std::thread([this, stop] { run(*stop); });
        }
    }

    void remove(FbCallWatch::State* state)
    {
        std::thread ending;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_states.erase(std::remove_if(m_states.begin(), m_states.end(),
                                          [state](std::shared_ptr<FbCallWatch::State> const& s) {
                                              return s.get() == state;
                                          }),
                           m_states.end());
            if (!m_states.empty() || !m_thread.joinable())
                return;
            *m_stop = true;
            ending = std::move(m_thread);
        }
        m_wake.notify_all();
        ending.join();
    }

    // Looks at every attachment now rather than at the next half second.
    void checkNow()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_checkNow = true;
        }
        m_wake.notify_all();
    }

private:
    void run(bool const& stop)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!stop) {
            m_wake.wait_for(lock, std::chrono::milliseconds(500), [this, &stop] { return stop || m_checkNow; });
            if (stop)
                break;
            m_checkNow = false;
            const std::vector<std::shared_ptr<FbCallWatch::State>> states = m_states;
            lock.unlock();
            check(states);
            lock.lock();
        }
    }

    static void check(std::vector<std::shared_ptr<FbCallWatch::State>> const& states)
    {
        const qint64 now = nowMs();
        for (auto const& state : states) {
            const qint64 start = state->callStart.load();
            const int outcome = state->outcome.load();
            if (start != 0 && state->stopping.load() && !state->stopRaises.load()) {
                if (now - std::max(start, state->stopMarkedAt.load()) >= FbCallWatch::stopCutMs
                    && cancel(*state, start, fb_cancel_abort, FbCallWatch::Outcome::Stopped))
                    cutGroup(states, *state);
                continue;
            }
            if (start != 0 && state->stopping.load()) {
                if (outcome != int(FbCallWatch::Outcome::Stopped))
                    stopCall(*state, start);
                else if (now - state->cancelAt.load() >= FbCallWatch::stopCutMs
                         && cancel(*state, start, fb_cancel_abort, FbCallWatch::Outcome::Stopped))
                    cutGroup(states, *state);
                continue;
            }
            const int limit = state->limitMs.load();
            if (start == 0 || limit <= 0)
                continue;
            const qint64 waited = now - start;
            if (outcome == int(FbCallWatch::Outcome::None) && waited >= limit) {
                if (state->probedCall.load() != start) {
                    if (startProbe(state, start))
                        continue;
                    state->verdict.store(int(Verdict::Other));
                }
                const int verdict = state->verdict.load();
                const bool lateAnyway = verdict == int(Verdict::Other)
                    || (verdict == int(Verdict::Pending) && waited >= limit + FbCallWatch::probeMs)
                    || (verdict == int(Verdict::LockWait) && now >= state->lockWaitUntil.load());
                if (lateAnyway)
                    cancel(*state, start, fb_cancel_raise, FbCallWatch::Outcome::Cancelled);
            } else if (outcome == int(FbCallWatch::Outcome::Cancelled)
                       && waited >= limit + FbCallWatch::graceMs
                       && now - state->cancelAt.load() >= FbCallWatch::graceMs / 2) {
                if (cancel(*state, start, fb_cancel_abort, FbCallWatch::Outcome::Cut))
                    cutGroup(states, *state);
            }
        }
    }

    // Looks at the late call that began at `start` from another attachment, in a thread of its own; false when
    // the attachment cannot be probed.
    static bool startProbe(std::shared_ptr<FbCallWatch::State> const& state, qint64 start)
    {
        FbCallWatch::Probe probe;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            probe = state->probe;
        }
        const qint64 id = state->attachmentId.load();
        state->probedCall.store(start);
        state->verdict.store(int(Verdict::Pending));
        if (!probe || id == 0)
            return false;
        std::thread([state, start, probe, id] {
            const int lockTimeout = probe(id);
            // A verdict on a call that ended is of no use.
            if (state->probedCall.load() != start)
                return;
            if (lockTimeout > 0) {
                state->lockWaitUntil.store(start + qint64(lockTimeout) * 1000 + FbCallWatch::lockSlackMs);
                state->verdict.store(int(Verdict::LockWait));
            } else {
                state->verdict.store(int(Verdict::Other));
            }
            instance().checkNow();
        }).detach();
        return true;
    }

    // Cancels the call that began at `start`, if it still runs. The outcome is set first: the cancelled call
    // returns at once and must find why.
    static bool cancel(FbCallWatch::State& state, qint64 start, unsigned short kind, FbCallWatch::Outcome outcome)
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.handle == 0 || state.callStart.load() != start)
            return false;
        state.outcome.store(int(outcome));
        if (kind == fb_cancel_raise)
            state.cancelAt.store(nowMs());
        ISC_STATUS_ARRAY status;
        isc_db_handle handle = state.handle;
        fb_cancel_operation(status, &handle, kind);
        return true;
    }

    // The mark stays until a call fails as stopped: a cancel that reaches the server after the call ended there is
    // dropped, and the next call is cancelled in turn.
    static void stopCall(FbCallWatch::State& state, qint64 start)
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.handle == 0 || state.callStart.load() != start || isCut(state.outcome.load()))
            return;
        state.outcome.store(int(FbCallWatch::Outcome::Stopped));
        state.cancelAt.store(nowMs());
        ISC_STATUS_ARRAY status;
        isc_db_handle handle = state.handle;
        if (fb_cancel_operation(status, &handle, fb_cancel_raise) == 0)
            return;
        int stopped = int(FbCallWatch::Outcome::Stopped);
        state.outcome.compare_exchange_strong(stopped, int(FbCallWatch::Outcome::None));
    }

    // The other attachments of a cut one's group reach the same server over the same link.
    static void cutGroup(std::vector<std::shared_ptr<FbCallWatch::State>> const& states, FbCallWatch::State& cut)
    {
        QString group;
        {
            std::lock_guard<std::mutex> lock(cut.mutex);
            group = cut.group;
        }
        if (group.isEmpty())
            return;
        for (auto const& other : states) {
            if (other.get() == &cut)
                continue;
            std::lock_guard<std::mutex> lock(other->mutex);
            if (other->handle == 0 || other->group != group || isCut(other->outcome.load()))
                continue;
            other->outcome.store(int(FbCallWatch::Outcome::CutWithGroup));
            ISC_STATUS_ARRAY status;
            isc_db_handle handle = other->handle;
            fb_cancel_operation(status, &handle, fb_cancel_abort);
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<std::shared_ptr<FbCallWatch::State>> m_states;
    std::thread m_thread;
    bool m_checkNow = false;
    // The running thread's stop flag, read and written under m_mutex.
    std::shared_ptr<bool> m_stop;
};
}

FbCallWatch::FbCallWatch() : m_state(std::make_shared<State>())
{
}

FbCallWatch::~FbCallWatch()
{
    detach();
}

void FbCallWatch::setLimit(int seconds, QString const& group)
{
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->group = group;
    }
    m_state->limitMs.store(qMax(0, seconds) * 1000);
    const bool watched = seconds > 0;
    if (watched && !m_state->registered && m_state->handle != 0) {
        m_state->registered = true;
        Watchdog::instance().add(m_state);
    } else if (!watched && m_state->registered) {
        m_state->registered = false;
        Watchdog::instance().remove(m_state.get());
    }
}

int FbCallWatch::limitSeconds() const
{
    return m_state->limitMs.load() / 1000;
}

void FbCallWatch::attach(isc_db_handle handle, Probe const& probe)
{
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->handle = handle;
        m_state->probe = probe;
        m_state->outcome.store(int(Outcome::None));
    }
    m_state->attachmentId.store(0);
    if (m_state->limitMs.load() > 0 && !m_state->registered) {
        m_state->registered = true;
        Watchdog::instance().add(m_state);
    }
}

void FbCallWatch::detach()
{
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->handle = 0;
    }
    const bool stopWatched = m_state->stopWatched.exchange(false);
    if (m_state->registered || stopWatched) {
        m_state->registered = false;
        Watchdog::instance().remove(m_state.get());
    }
}

void FbCallWatch::setAttachmentId(qint64 id)
{
    m_state->attachmentId.store(id);
}

qint64 FbCallWatch::attachmentId() const
{
    return m_state->attachmentId.load();
}

void FbCallWatch::setStopping(bool stopping, bool raise)
{
    m_state->stopRaises.store(raise);
    m_state->stopMarkedAt.store(nowMs());
    m_state->stopping.store(stopping);
    if (!stopping)
        return;
    // The watchdog cancels, as it does for a late call; it learns of an attachment without a limit here.
    if (!m_state->stopWatched.exchange(true))
        Watchdog::instance().add(m_state);
    Watchdog::instance().checkNow();
}

FbCallWatch::Call::Call(FbCallWatch& watch) : m_watch(watch)
{
    m_watch.begin();
}

FbCallWatch::Call::~Call()
{
    m_watch.end();
}

void FbCallWatch::begin()
{
    if (m_depth++ > 0)
        return;
    m_callStart = nowMs();
    m_state->probedCall.store(0);
    // A cut attachment stays cut: its calls fail at once and say why.
    if (!isCut(m_state->outcome.load()))
        m_state->outcome.store(int(Outcome::None));
    m_state->callStart.store(m_callStart);
}

void FbCallWatch::end()
{
    if (--m_depth > 0)
        return;
    m_state->callStart.store(0);
    m_callStart = 0;
}

qint64 FbCallWatch::callElapsedMs() const
{
    return m_callStart != 0 ? nowMs() - m_callStart : 0;
}

FbCallWatch::Outcome FbCallWatch::outcome() const
{
    return Outcome(m_state->outcome.load());
}
