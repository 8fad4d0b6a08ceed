#include "fbcallcount.h"

#include <QHash>
#include <QMutex>

namespace {
QMutex& registryMutex()
{
    static QMutex mutex;
    return mutex;
}

QHash<QString, std::shared_ptr<FbCallCount::Counters>>& registry()
{
    static QHash<QString, std::shared_ptr<FbCallCount::Counters>> databases;
    return databases;
}
}

FbCallCount::FbCallCount()
{
    for (auto& counter : m_own)
        counter = 0;
}

void FbCallCount::setDatabase(QString const& database)
{
    QMutexLocker lock(&registryMutex());
    std::shared_ptr<Counters>& counters = registry()[database];
    if (!counters) {
        counters = std::make_shared<Counters>();
        for (auto& counter : *counters)
            counter = 0;
    }
    m_database = counters;
}

void FbCallCount::add(Call call)
{
    if (m_cut)
        return;
    ++m_own[call];
    if (m_database)
        ++(*m_database)[call];
}

QVariantMap FbCallCount::countsOf(Counters const& counters)
{
    qint64 roundTrips = 0;
    for (int call = 0; call < Kinds; ++call)
        roundTrips += call == Open || call == Fetch ? 0 : counters[call].load();
    return {{QStringLiteral("roundTrips"), roundTrips},
            {QStringLiteral("attachments"), counters[Attach].load()},
            {QStringLiteral("transactions"), counters[Start].load()},
            {QStringLiteral("commits"), counters[Commit].load()},
            {QStringLiteral("rollbacks"), counters[Rollback].load()},
            {QStringLiteral("prepares"), counters[Prepare].load()},
            {QStringLiteral("executes"), counters[Execute].load() + counters[Open].load()},
            {QStringLiteral("fetches"), counters[FirstFetch].load() + counters[Fetch].load()}};
}

QVariantMap FbCallCount::counts() const
{
    return countsOf(m_own);
}

QVariantMap FbCallCount::byDatabase()
{
    QMutexLocker lock(&registryMutex());
    QVariantMap all;
    for (auto it = registry().cbegin(); it != registry().cend(); ++it)
        all.insert(it.key(), countsOf(*it.value()));
    return all;
}
