/*
 * Starts a cleaning peer thread for each rep base that qualifies and keeps it in a list. The
 * constructor copies the general settings and the log and starts a timer that resets that log
 * periodically. start() walks the rep bases and pairs each with the cleaning settings at the same
 * index. initBase() gives each cleaned base its own log folder, named after the base's port, under
 * cleanDB. It then swaps in the cleaning account, starts the thread and stores it.
 */
#include "replicator_server/cleandb/cleandbmanager.h"

#include "Ambrisk/credentials.h"

#include <QDir>

CleanDBManager::CleanDBManager(sGen const& gen, Log const& log, QObject* parent) : QObject(parent), m_gen(gen)
{
    m_log.copy(log);
    connect(&m_rotation, &QTimer::timeout, &m_log, &Log::reset);
    m_rotation.start(gen.settings.logResetSeconds * 1000);
}

void CleanDBManager::start()
{
    QDir().mkpath(m_log.logPath() + QStringLiteral("/cleanDB"));
    // cleanDBs.value(i) yields default-constructed settings when that list is shorter than
    // repBases.
    for (int i = 0; i < m_gen.repBases.size(); ++i)
        initBase(m_gen.repBases.at(i), m_gen.cleanDBs.value(i));
}

bool CleanDBManager::cleans(sDataBase const& db, sCleanDB const& settings)
{
    return !db.userName.isEmpty() && settings.isActive == 1;
}

QString CleanDBManager::login()
{
    return QStringLiteral("DB_CLEANER");
}

void CleanDBManager::initBase(sDataBase db, sCleanDB settings)
{
    if (!cleans(db, settings))
        return;
    QSharedPointer<CleanDBPeer> peer(new CleanDBPeer());
    const QString dir = m_log.logPath() + QStringLiteral("/cleanDB/") + QString::number(db.port);
    QDir().mkpath(dir);
    QSharedPointer<Log> peerLog(new Log());
    peerLog->setLogPath(dir);
    peerLog->setLogLevel(m_log.logLevel());
    peerLog->setLogFileName(QString());
    peer->setSpLog(peerLog);

    // Cleaning always logs in as its own account, whatever user the settings give the base.
    db.userName = login();
    db.userPassword = Credentials::value(QString::fromLatin1(Credentials::DbCleanerPassword));
    peer->setDataBase(db);
    peer->setSettings(settings);
    m_log.add(QStringLiteral("CleanDBManager::initBase endDate:%1 Time between '%2' and '%3'")
                  .arg(settings.endDate.toString(QStringLiteral("dd.MM.yyyy")),
                       settings.startTime.toString(Qt::TextDate), settings.endTime.toString(Qt::TextDate)));
    peer->start(QThread::InheritPriority);
    m_peers.append(peer);
}

QList<QSharedPointer<CleanDBPeer>> const& CleanDBManager::peers() const
{
    return m_peers;
}
