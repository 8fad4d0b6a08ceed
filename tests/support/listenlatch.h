// Counts a server manager's listeningStarted as it is emitted in the manager thread, and lets
// the test thread wait for it: a spy read across threads could miss a start that came first.
#pragma once

#include <QAtomicInt>
#include <QMetaObject>
#include <QSemaphore>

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
    int count() const { return m_count.loadAcquire(); }

private:
    QAtomicInt m_count;
    QSemaphore m_started;
    QMetaObject::Connection m_connection;
};
