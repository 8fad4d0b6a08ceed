/*
 * Turns SIGINT and SIGTERM into stopRequested. A private thread polls a signalfd for the two
 * signals, plus an eventfd that the destructor writes to so the thread returns and can be joined.
 * Stop lines go through report(). setLog() may change the log from another thread, so both hold
 * m_logMutex.
 */
#include "replicator_server/signalwatch.h"

#include <QMutexLocker>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

SignalWatch::SignalWatch(QObject* parent) : QObject(parent)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Blocking must come first: a signal that is not blocked runs its default action instead of
    // reaching the descriptor. If either descriptor fails below, the mask stays set and no thread
    // starts.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    m_signalFd = signalfd(-1, &set, SFD_CLOEXEC);
    m_wakeFd = eventfd(0, EFD_CLOEXEC);
    if (m_signalFd < 0 || m_wakeFd < 0) {
        std::perror("SignalWatch");
        return;
    }
    m_thread = std::thread(&SignalWatch::watch, this);
}

SignalWatch::~SignalWatch()
{
    if (m_thread.joinable()) {
        const quint64 one = 1;
        // If the wake-up cannot be written, the thread would never return, so it is detached
        // instead of joined.
        if (::write(m_wakeFd, &one, sizeof one) == ssize_t(sizeof one))
            m_thread.join();
        else
            m_thread.detach();
    }
    for (int fd : {m_signalFd, m_wakeFd}) {
        if (fd >= 0)
            ::close(fd);
    }
}

void SignalWatch::setLog(Log* log)
{
    QMutexLocker locker(&m_logMutex);
    if (!log && m_log && m_log != &m_ownLog) {
        m_ownLog.copy(*m_log);
        log = &m_ownLog;
    }
    m_log = log;
    if (m_log && !m_unlogged.isEmpty()) {
        m_log->add(m_unlogged);
        m_unlogged.clear();
    }
}

void SignalWatch::report(QString const& text)
{
    QMutexLocker locker(&m_logMutex);
    if (m_log) {
        m_log->add(text);
        return;
    }
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    // Only the latest unlogged line is kept; a later line replaces an earlier one.
    m_unlogged = text;
}

void SignalWatch::watch()
{
    int count = 0;
    pollfd fds[] = {{m_signalFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            std::perror("SignalWatch");
            return;
        }
        // A readable wake-up descriptor means the destructor is waiting, so the thread ends
        // without reading a signal.
        if (fds[1].revents)
            return;
        signalfd_siginfo info;
        if (::read(m_signalFd, &info, sizeof info) != ssize_t(sizeof info))
            continue;
        const int signalNumber = int(info.ssi_signo);
        // Only the first signal emits. The next one ends the process with status 128 plus its
        // number, e.g. 143 for SIGTERM (15).
        if (++count == 1) {
            report(QStringLiteral("Stop requested by signal %1").arg(signalNumber));
            emit stopRequested(signalNumber);
            continue;
        }
        // The second request does not wait for the work in progress.
        report(QStringLiteral("Stop requested again by signal %1: exit at once").arg(signalNumber));
        ::_exit(128 + signalNumber);
    }
}
