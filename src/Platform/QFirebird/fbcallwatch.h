// Bounds how long a call of one attachment waits for its server's answer. One thread looks at every watched
// attachment twice a second: a call that waited longer than its limit is cancelled (fb_cancel_raise); when that
// does not bring it back within a grace period, as on a dead link whose sockets stay open, the attachment and
// every other one of its group are cut on this side (fb_cancel_abort), so their calls fail at once. The program's
// stop marks an attachment from another thread: its call in progress, or else its next one, is cancelled.
#pragma once

#include <QString>

#include <memory>

#include <ibase.h>

class FbCallWatch
{
public:
    // How long after the cancel a call that has not come back is cut.
    static constexpr int graceMs = 10000;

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
    // runs. False: withdraws the mark.
    void setStopping(bool stopping);

    // The attachment to watch, after it was made; detach() before it is given up waits for a cancel in progress.
    void attach(isc_db_handle handle);
    void detach();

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
