// The signal state that child processes inherit: a parent that blocks and ignores signals the
// way the server program does, and what a child then shows in /proc.
#pragma once

#include <QByteArray>
#include <QString>

#include <csignal>

// While it lives, the calling thread blocks SIGINT and SIGTERM (as every thread of the server
// program does) and the process ignores SIGHUP and SIGQUIT. Start children meanwhile.
class ParentSignals
{
public:
    ParentSignals();
    ~ParentSignals();
    ParentSignals(ParentSignals const&) = delete;
    ParentSignals& operator=(ParentSignals const&) = delete;

private:
    sigset_t m_mask;
    struct sigaction m_hup;
    struct sigaction m_quit;
};

// The process is alive and not a zombie (ended, not yet reaped).
bool processRuns(qint64 pid);

// The "SigBlk" and "SigIgn" lines of a process's /proc status, each ending in a line feed.
QByteArray signalMasks(qint64 pid);
// A shell command that writes those lines of the command the shell starts into `file`: what
// anything a script runs begins with. (The shell's own lines are no witness: it blocks every
// signal for a moment whenever it starts a command.)
QString recordSignalMasks(QString const& file);
// What a process shows that blocks and ignores nothing.
extern const QByteArray defaultSignalMasks;
