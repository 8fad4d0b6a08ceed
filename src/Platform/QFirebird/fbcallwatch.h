// Bounds how long a call of one attachment waits for its server's answer. One thread looks at every watched
// attachment twice a second. A call that waited longer than its limit is first looked at from another attachment
// (the probe): a statement waiting for another transaction's lock gets until the server's own lock time-out, as
// the server will answer by then. Any other late call is cancelled (fb_cancel_raise); when that does not bring it
// back within a grace period, as on a dead link whose sockets stay open, the attachment and every other one of
// its group are cut on this side (fb_cancel_abort), so their calls fail at once. The program's stop marks an
// attachment from another thread: its call in progress, or else its next one, is cancelled, and cut with its
// group when it does not come back within stopCutMs.
#pragma once

#include <QString>

#include <functional>
#include <memory>

#include <ibase.h>

class FbCallWatch
{
public:
    // How long after the cancel a call that has not come back is cut.
    static constexpr int graceMs = 10000;
    // How long a probe may take before the late call is cancelled all the same.
    static constexpr int probeMs = graceMs / 2;
    // How long after the server's lock time-out a call that waits for a lock may still answer (its timer ticks in
    // seconds).
    static constexpr int lockSlackMs = 2000;
    // How long after the stop's cancel (or mark, without a cancel) a call that has not come back is cut.
    static constexpr int stopCutMs = 3000;

    // Asks the server, from another attachment, about the attachment `attachmentId` (in a thread of its own):
    // the lock time-out in seconds of the transaction whose statement there waits for another transaction's lock
    // now; 0 when none waits or the wait has no time-out; -1 when the server could not be asked.
    using Probe = std::function<int(qint64 attachmentId)>;
    // What happened to the attachment's latest call.
    enum class Outcome { None, Cancelled, Cut, CutWithGroup, Stopped };

    FbCallWatch();
    ~FbCallWatch();
    FbCallWatch(FbCallWatch const&) = delete;
    FbCallWatch& operator=(FbCallWatch const&) = delete;

    // Seconds a call may wait (0: no limit) and the group cut together; both take effect at the next call.
    void setLimit(int seconds, QString const& group);
    int limitSeconds() const;

    // From any thread. True: the call in progress, or else the next one to begin, is cancelled (fb_cancel_raise),
    // until one fails as stopped (outcome Stopped, then call setStopping(false)), so what follows it (a rollback)
    // runs. False: withdraws the mark. Without `raise` no call is cancelled: the owner ends at a point of its own,
    // and a call still waiting stopCutMs after the mark (a dead link) is cut with its group, as stopped.
    void setStopping(bool stopping, bool raise = true);

    // The attachment to watch, after it was made, and how to probe it (none: a late call is cancelled at once);
    // detach() before it is given up waits for a cancel in progress.
    void attach(isc_db_handle handle, Probe const& probe = Probe());
    void detach();
    // The server's number of the attachment (CURRENT_CONNECTION), which a probe looks for; 0 while unknown.
    void setAttachmentId(qint64 id);
    qint64 attachmentId() const;

    // Marks one call to the server for its whole length; nested calls count as the outer one.
    class Call
    {
    public:
        explicit Call(FbCallWatch& watch);
        ~Call();
        Call(Call const&) = delete;
        Call& operator=(Call const&) = delete;

    private:
        FbCallWatch& m_watch;
    };

    // While a call is marked: how long it has waited so far.
    qint64 callElapsedMs() const;
    Outcome outcome() const;

    struct State;

private:
    void begin();
    void end();

    std::shared_ptr<State> m_state;
    int m_depth = 0;
    qint64 m_callStart = 0;
};
