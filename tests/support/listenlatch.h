// Counts a server manager's listeningStarted as it is emitted in the manager thread, and lets
// the test thread wait for it: a spy read across threads could miss a start that came first.
#pragma once

#include <QMetaObject>

#include <condition_variable>
#include <mutex>

class TcpServerManagerBase;

class ListenLatch
{
public:
    // Connect before the manager starts.
    explicit ListenLatch(TcpServerManagerBase* manager);
    ~ListenLatch();
    ListenLatch(ListenLatch const&) = delete;
    ListenLatch& operator=(ListenLatch const&) = delete;

    // Waits at most `ms` for one more start than were waited for before.
    bool wait(int ms);
    int count() const;

private:
    // The C++ library's own primitives: ThreadSanitizer sees them, and not Qt's.
    mutable std::mutex m_mutex;
    std::condition_variable m_started;
    int m_count = 0;
    int m_waited = 0;
    QMetaObject::Connection m_connection;
};
