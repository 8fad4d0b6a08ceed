/*
 * Starts one DirectConnectionPeer thread for each rep base and then each slv base that serves()
 * accepts. Each peer logs under logPath/local/<port> or logPath/slv/local/<port>. The peers are
 * owned by the shared pointers in m_peers. The destructor asks every peer to stop at once; each
 * peer's own destructor then quits and waits for its thread as the list releases it.
 */
#include "replicator_server/directconnection/directconnectionmanager.h"

#include <QDir>

DirectConnectionManager::DirectConnectionManager(sGen const& gen, Log& log, QObject* parent)
    : QObject(parent), m_gen(gen)
{
    // Written to the caller's log, before the manager takes its own copy.
    log.add(QStringLiteral("Start DirectConnectionManager::DirectConnectionManager()"));
    m_log.copy(log);
    connect(&m_rotation, &QTimer::timeout, &m_log, &Log::reset);
    // The manager's log copy is reset every logResetSeconds; for example, 600 seconds gives a
    // 600,000 ms interval.
    m_rotation.start(gen.settings.logResetSeconds * 1000);
}

DirectConnectionManager::~DirectConnectionManager()
{
    m_log.add(QStringLiteral("!!! DirectConnectionManager::~DirectConnectionManager()"));
    // All at once: each peer then waits only for its own run to end.
    for (const QSharedPointer<DirectConnectionPeer>& peer : qAsConst(m_peers))
        peer->askToStop();
}

void DirectConnectionManager::start()
{
    m_log.add(QStringLiteral("DirectConnectionManager::start()"));
    // The slv folder is made only after every rep base has started.
    QDir().mkpath(m_log.logPath() + QStringLiteral("/local"));
    for (const sDataBase& db : m_gen.repBases)
          initBase(db, 0);
    QDir().mkpath(m_log.logPath() + QStringLiteral("/slv/local"));
    for (const sDataBase& db : m_gen.slvBases)
          initBase(db, 1);
}

// kind chooses only the log folder. With port 3050, kind 0 gives logPath + "/local/3050" and kind
// 1 gives logPath + "/slv/local/3050".
void DirectConnectionManager::initBase(sDataBase const& db, int const& kind)
{
    // Logged before the serves check, so bases that get no peer still appear in the log.
    m_log.add(QStringLiteral("DirectConnectionManager::initBase() %1:%2:%3")
                  .arg(db.databaseName, db.syncType, db.userName));
    if (!serves(db))
        return;
    QSharedPointer<DirectConnectionPeer> peer(new DirectConnectionPeer());
    // An empty first argument leaves the path as logPath + "/local/<port>".
    const QString path = m_log.logPath()
          + QStringLiteral("%1/local/%2").arg(kind == 1 ? QStringLiteral("/slv") : QString(), QString::number(db.port));
    peer->setSpLog(DirectConnectionPeer::newLog(path, m_log.logLevel()));
    peer->setDataBase(db);
    peer->setSettings(m_gen.settings);
    if (m_peerSetUp)
        m_peerSetUp(*peer);
    peer->start(QThread::InheritPriority);
    m_log.add(QStringLiteral("DirectConnectionManager::initBase() _sp_peer->start()->OK"));
    m_peers.append(peer);
}

// For example, a base whose syncType is "tcp", or whose user name is empty, gets no peer from this
// manager.
bool DirectConnectionManager::serves(sDataBase const& db)
{
    // A tcp base is served by the replication HTTP service instead.
    return db.syncType != QLatin1String("tcp") && !db.userName.isEmpty();
}

QList<QSharedPointer<DirectConnectionPeer>> const& DirectConnectionManager::peers() const
{
    return m_peers;
}

void DirectConnectionManager::setPeerSetUp(std::function<void(DirectConnectionPeer&)> const& setUp)
{
    m_peerSetUp = setUp;
}
