// Keeps a local kasa database, made from the etalon database, for every rep base and starts its replication thread.
#pragma once

#include "Ambrisk/log.h"
#include "Ambrisk/sdatabase.h"
#include "Ambrisk/sgen.h"
#include "replicator_server/directconnection/directconnectionpeer.h"

#include <QList>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QTimer>

#include <functional>

class CleanKasaDirectConnectionManager : public QObject
{
    Q_OBJECT
public:
    CleanKasaDirectConnectionManager(sGen const& gen, Log const& log, QObject* parent = nullptr);

    // Makes the folders, resets the local kasa databases when the etalon is newer, then serves each rep base.
    void start();
    // Replaces every rep base's local kasa database by a fresh copy of the etalon when the etalon version is above
    // the one they were made from. Nothing is touched while the etalon is missing or the version cannot be recorded.
    void resetAllDBsIfNeeded();
    // Makes the base's local kasa database from the etalon when it is missing and starts its peer.
    void initBase(sDataBase const& db);

    // The started peers, in start order; the list is their only owner.
    QList<QSharedPointer<DirectConnectionPeer>> const& peers() const;

    // Seams for tests; production keeps the defaults (the program's folder, the database server's account).
    void setApplicationDir(QString const& dir);
    void setOwner(QString const& user, QString const& group);
    // Called on every new peer before its thread starts.
    void setPeerSetUp(std::function<void(DirectConnectionPeer&)> const& setUp);

private:
    // The copy is made under a temporary name beside `file`, given its owner and only then renamed over it, so that
    // `file` is either the complete copy or what it was before.
    bool copyEtalon(QString const& etalon, QString const& file);
    // The etalon's path when it exists; a missing one is logged once per start.
    QString etalonFile();

    sGen m_gen;
    Log m_log;
    QTimer m_rotation;
    QString m_kasaDBsDir;
    QList<QSharedPointer<DirectConnectionPeer>> m_peers;
    QString m_applicationDir;
    QString ownerUser = QStringLiteral("firebird");
    QString ownerGroup = QStringLiteral("firebird");
    std::function<void(DirectConnectionPeer&)> m_peerSetUp;
    bool m_etalonMissingLogged = false;
};

// Gives `file` the owner `user` and the group `group`, both by name; a name that is not found is reported on the
// debug output and leaves that part as it is.
void do_chown(char const* file, char const* user, char const* group);
