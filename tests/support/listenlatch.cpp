#include "listenlatch.h"

#include "Ambrisk/Network/Server/tcpservermanagerbase.h"

ListenLatch::ListenLatch(TcpServerManagerBase* manager)
{
    // Direct: runs in the manager thread as it emits.
    m_connection = QObject::connect(
        manager, &TcpServerManagerBase::listeningStarted, manager,
        [this] {
            m_count.ref();
            m_started.release();
        },
        Qt::DirectConnection);
}

ListenLatch::~ListenLatch()
{
    QObject::disconnect(m_connection);
}

bool ListenLatch::wait(int ms)
{
    return m_started.tryAcquire(1, ms);
}
