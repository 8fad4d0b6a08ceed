#include "fbsharedattachment.h"

#include <QHash>
#include <QMutex>

namespace {
QMutex& registryMutex()
{
    static QMutex mutex;
    return mutex;
}

QHash<QString, std::shared_ptr<FbSharedAttachment>>& registry()
{
    static QHash<QString, std::shared_ptr<FbSharedAttachment>> shared;
    return shared;
}
}

FbSharedAttachment::FbSharedAttachment(QString const& key, QString const& identity, isc_db_handle handle)
    : m_key(key), m_identity(identity), m_handle(handle)
{
}

std::shared_ptr<FbSharedAttachment> FbSharedAttachment::join(QString const& key, QString const& identity)
{
    QMutexLocker lock(&registryMutex());
    const std::shared_ptr<FbSharedAttachment> shared = registry().value(key);
    if (!shared || shared->m_identity != identity)
        return nullptr;
    ++shared->m_users;
    return shared;
}

std::shared_ptr<FbSharedAttachment> FbSharedAttachment::offer(QString const& key, QString const& identity,
                                                              isc_db_handle handle)
{
    const auto shared = std::make_shared<FbSharedAttachment>(key, identity, handle);
    QMutexLocker lock(&registryMutex());
    // A connection of another identity under the same key keeps its own attachment.
    if (!registry().contains(key))
        registry().insert(key, shared);
    return shared;
}

bool FbSharedAttachment::leave()
{
    QMutexLocker lock(&registryMutex());
    if (--m_users > 0)
        return false;
    forget();
    return true;
}

void FbSharedAttachment::lose(QSqlError const& why)
{
    QMutexLocker lock(&registryMutex());
    m_lost = why;
    forget();
}

void FbSharedAttachment::forget()
{
    auto it = registry().find(m_key);
    if (it != registry().end() && it->get() == this)
        registry().erase(it);
}
