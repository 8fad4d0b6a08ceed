#include "Replication/ReplSql/runningcalls.h"

#include <QMultiHash>
#include <QMutex>
#include <QMutexLocker>
#include <QSqlDriver>
#include <QThread>

namespace {
QMutex& mutex()
{
    static QMutex m;
    return m;
}

// Drivers by the thread whose connections they serve; a driver is removed before it can go away.
QMultiHash<QThread*, QSqlDriver*>& drivers()
{
    static QMultiHash<QThread*, QSqlDriver*> byThread;
    return byThread;
}

// The driver is the QFIREBIRD plug-in's, reached by name; another driver has no such method and is left alone.
void markStopping(QSqlDriver* driver)
{
    if (driver->metaObject()->indexOfMethod("setEnding()") >= 0)
        QMetaObject::invokeMethod(driver, "setEnding", Qt::DirectConnection);
}
}

void RunningCalls::add(QSqlDatabase const& db)
{
    QSqlDriver* const driver = db.isValid() ? db.driver() : nullptr;
    if (driver == nullptr)
        return;
    QThread* const thread = QThread::currentThread();
    QMutexLocker locker(&mutex());
    if (!drivers().contains(thread, driver))
        drivers().insert(thread, driver);
    if (thread->isInterruptionRequested())
        markStopping(driver);
}

void RunningCalls::remove(QSqlDatabase const& db)
{
    QSqlDriver* const driver = db.isValid() ? db.driver() : nullptr;
    if (driver == nullptr)
        return;
    QMutexLocker locker(&mutex());
    drivers().remove(QThread::currentThread(), driver);
}

void RunningCalls::stop(QThread* thread)
{
    QMutexLocker locker(&mutex());
    const QList<QSqlDriver*> marked = drivers().values(thread);
    for (QSqlDriver* driver : marked)
        markStopping(driver);
}
