// Starts one direct-replication thread for every base that is neither served over tcp nor without a user.
#pragma once

#include "Ambrisk/log.h"
#include "Ambrisk/sdatabase.h"
#include "Ambrisk/sgen.h"
#include "replicator_server/directconnection/directconnectionpeer.h"

#include <QList>
#include <QObject>
#include <QSharedPointer>
#include <QTimer>

#include <functional>

class DirectConnectionManager : public QObject
{
    Q_OBJECT
public:
    DirectConnectionManager(sGen const& gen, Log& log, QObject* parent = nullptr);
    // Stops every peer; a run in progress ends at its next commit.
    ~DirectConnectionManager() override;

    // Creates the log folders and a peer for each qualifying rep base, then each slv base.
    void start();
    // kind: 0 for a base of the rep list, 1 for one of the slv list.
    void initBase(sDataBase const& db, int const& kind);
    // Whether a peer of this manager serves `db`: the HTTP service serves a tcp base, and a base without a user
    // is not replicated.
    static bool serves(sDataBase const& db);

    // The started peers, in start order; the list is their only owner.
    QList<QSharedPointer<DirectConnectionPeer>> const& peers() const;

    // Seam for tests: called on every new peer before its thread starts.
    void setPeerSetUp(std::function<void(DirectConnectionPeer&)> const& setUp);

private:
    sGen m_gen;
    Log m_log;
    QTimer m_rotation;
    QList<QSharedPointer<DirectConnectionPeer>> m_peers;
    std::function<void(DirectConnectionPeer&)> m_peerSetUp;
};
