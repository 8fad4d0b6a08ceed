// Preloaded by scripts/sanitize.sh under ThreadSanitizer. Qt is not built with the sanitizer and
// takes its locks without the C library (QMutex waits on a futex), so ThreadSanitizer sees
// neither them nor what they order, and reports every map guarded by a QMutex as a race. This
// library stands between the program's calls and Qt's QMutex, QReadWriteLock, QWaitCondition and
// QThread: it calls Qt's own function and tells ThreadSanitizer what the call orders (a lock
// acquires what the last unlock released; a thread that has ended releases all it did to the
// one that waited for it). Calls inside Qt itself stay unseen.
#include <QDeadlineTimer>
#include <QMutex>
#include <QReadWriteLock>
#include <QThread>
#include <QWaitCondition>

#include <dlfcn.h>

extern "C" void __tsan_acquire(void* addr) __attribute__((weak));
extern "C" void __tsan_release(void* addr) __attribute__((weak));

namespace {
// Qt's definition of a symbol, the one after this library.
template <class F>
F qt(char const* name)
{
    void* symbol = dlvsym(RTLD_NEXT, name, "Qt_5");
    return reinterpret_cast<F>(symbol ? symbol : dlsym(RTLD_NEXT, name));
}

void acquire(void const* addr)
{
    if (__tsan_acquire)
        __tsan_acquire(const_cast<void*>(addr));
}

void release(void const* addr)
{
    if (__tsan_release)
        __tsan_release(const_cast<void*>(addr));
}
}

void QMutex::lock() QT_MUTEX_LOCK_NOEXCEPT
{
    static auto const real = qt<void (*)(QMutex*)>("_ZN6QMutex4lockEv");
    real(this);
    acquire(this);
}

bool QMutex::tryLock(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    static auto const real = qt<bool (*)(QMutex*, int)>("_ZN6QMutex7tryLockEi");
    const bool locked = real(this, timeout);
    if (locked)
        acquire(this);
    return locked;
}

void QMutex::unlock() noexcept
{
    static auto const real = qt<void (*)(QMutex*)>("_ZN6QMutex6unlockEv");
    release(this);
    real(this);
}

void QReadWriteLock::lockForRead()
{
    static auto const real = qt<void (*)(QReadWriteLock*)>("_ZN14QReadWriteLock11lockForReadEv");
    real(this);
    acquire(this);
}

void QReadWriteLock::lockForWrite()
{
    static auto const real = qt<void (*)(QReadWriteLock*)>("_ZN14QReadWriteLock12lockForWriteEv");
    real(this);
    acquire(this);
}

bool QReadWriteLock::tryLockForRead(int timeout)
{
    static auto const real = qt<bool (*)(QReadWriteLock*, int)>("_ZN14QReadWriteLock14tryLockForReadEi");
    const bool locked = real(this, timeout);
    if (locked)
        acquire(this);
    return locked;
}

bool QReadWriteLock::tryLockForWrite(int timeout)
{
    static auto const real = qt<bool (*)(QReadWriteLock*, int)>("_ZN14QReadWriteLock15tryLockForWriteEi");
    const bool locked = real(this, timeout);
    if (locked)
        acquire(this);
    return locked;
}

void QReadWriteLock::unlock()
{
    static auto const real = qt<void (*)(QReadWriteLock*)>("_ZN14QReadWriteLock6unlockEv");
    release(this);
    real(this);
}

// Qt unlocks and locks the mutex inside the wait.
bool QWaitCondition::wait(QMutex* mutex, QDeadlineTimer deadline)
{
    static auto const real =
        qt<bool (*)(QWaitCondition*, QMutex*, QDeadlineTimer)>("_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
    release(mutex);
    const bool woken = real(this, mutex, deadline);
    acquire(mutex);
    acquire(this);
    return woken;
}

bool QWaitCondition::wait(QMutex* mutex, unsigned long time)
{
    static auto const real = qt<bool (*)(QWaitCondition*, QMutex*, unsigned long)>("_ZN14QWaitCondition4waitEP6QMutexm");
    release(mutex);
    const bool woken = real(this, mutex, time);
    acquire(mutex);
    acquire(this);
    return woken;
}

void QWaitCondition::wakeOne()
{
    static auto const real = qt<void (*)(QWaitCondition*)>("_ZN14QWaitCondition7wakeOneEv");
    release(this);
    real(this);
}

void QWaitCondition::wakeAll()
{
    static auto const real = qt<void (*)(QWaitCondition*)>("_ZN14QWaitCondition7wakeAllEv");
    release(this);
    real(this);
}

// The last slot of the thread's `finished` releases what the thread did; a wait that saw the
// thread end acquires it. A thread that has ended before the wait begins is only seen this way.
int QThread::exec()
{
    static auto const real = qt<int (*)(QThread*)>("_ZN7QThread4execEv");
    connect(this, &QThread::finished, this, [this] { release(this); }, Qt::DirectConnection);
    return real(this);
}

bool QThread::wait(QDeadlineTimer deadline)
{
    static auto const real = qt<bool (*)(QThread*, QDeadlineTimer)>("_ZN7QThread4waitE14QDeadlineTimer");
    const bool ended = real(this, deadline);
    if (ended)
        acquire(this);
    return ended;
}

bool QThread::wait(unsigned long time)
{
    static auto const real = qt<bool (*)(QThread*, unsigned long)>("_ZN7QThread4waitEm");
    const bool ended = real(this, time);
    if (ended)
        acquire(this);
    return ended;
}
