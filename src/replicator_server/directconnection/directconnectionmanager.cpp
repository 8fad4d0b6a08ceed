#include "replicator_server/directconnection/directconnectionmanager.h"

#include <QDir>

DirectConnectionManager::DirectConnectionManager(sGen const& gen, Log& log, QObject* parent)
    : QObject(parent), gen(gen)
{
    log.add(QStringLiteral("Start DirectConnectionManager::DirectConnectionManager()"));
    this->log.copy(log);
    connect(&rotation, &QTimer::timeout, &this->log, &Log::reset);
    rotation.start(gen.settings.logResetSeconds * 1000);
}

DirectConnectionManager::~DirectConnectionManager()
{
    log.add(QStringLiteral("!!! DirectConnectionManager::~DirectConnectionManager()"));
}

void DirectConnectionManager::start()
{
    log.add(QStringLiteral("DirectConnectionManager::start()"));
    QDir().mkpath(log.logPath() + QStringLiteral("/local"));
    for (const sDataBase& db : gen.repBases)
        initBase(db, 0);
    QDir().mkpath(log.logPath() + QStringLiteral("/slv/local"));
    for (const sDataBase& db : gen.slvBases)
        initBase(db, 1);
}

void DirectConnectionManager::initBase(sDataBase const& db, int const& kind)
{
    log.add(QStringLiteral("DirectConnectionManager::initBase() %1:%2:%3")
                .arg(db.databaseName, db.syncType, db.userName));
    // A tcp base is served by the replication HTTP service instead.
    if (db.syncType == QLatin1String("tcp") || db.userName.isEmpty())
        return;
    QSharedPointer<DirectConnectionPeer> peer(new DirectConnectionPeer());
    const QString path = log.logPath()
        + QStringLiteral("%1/local/%2").arg(kind == 1 ? QStringLiteral("/slv") : QString(), QString::number(db.port));
    peer->setSpLog(DirectConnectionPeer::newLog(path, log.logLevel()));
    peer->setDataBase(db);
    peer->setSettings(gen.settings);
    if (peerSetUp)
        peerSetUp(*peer);
    peer->start(QThread::InheritPriority);
    log.add(QStringLiteral("DirectConnectionManager::initBase() _sp_peer->start()->OK"));
    m_peers.append(peer);
}

QList<QSharedPointer<DirectConnectionPeer>> const& DirectConnectionManager::peers() const
{
    return m_peers;
}

void DirectConnectionManager::setPeerSetUp(std::function<void(DirectConnectionPeer&)> const& setUp)
{
    peerSetUp = setUp;
}
