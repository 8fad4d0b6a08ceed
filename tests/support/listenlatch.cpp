#include "listenlatch.h"

#include "Ambrisk/Network/Server/tcpservermanagerbase.h"

#include <chrono>

ListenLatch::ListenLatch(TcpServerManagerBase* manager)
{
    // Direct: runs in the manager thread as it emits.
    m_connection = QObject::connect(
        manager, &TcpServerManagerBase::listeningStarted, manager,
        [this] {
            std::lock_guard<std::mutex> locker(m_mutex);
            ++m_count;
            m_started.notify_all();
        },
        Qt::DirectConnection);
}

ListenLatch::~ListenLatch()
{
    QObject::disconnect(m_connection);
}

bool ListenLatch::wait(int ms)
{
    std::unique_lock<std::mutex> locker(m_mutex);
    if (!m_started.wait_for(locker, std::chrono::milliseconds(ms), [this] { return m_count > m_waited; }))
        return false;
    ++m_waited;
    return true;
}

int ListenLatch::count() const
{
    std::lock_guard<std::mutex> locker(m_mutex);
    return m_count;
}
