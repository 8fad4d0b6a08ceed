// Starts one cleaning thread for every rep base whose cleaning is switched on.
#pragma once

#include "Ambrisk/log.h"
#include "Ambrisk/scleandb.h"
#include "Ambrisk/sdatabase.h"
#include "Ambrisk/sgen.h"
#include "replicator_server/cleandb/cleandbpeer.h"

#include <QList>
#include <QObject>
#include <QSharedPointer>
#include <QTimer>

class CleanDBManager : public QObject
{
    Q_OBJECT
public:
    CleanDBManager(sGen const& gen, Log const& log, QObject* parent = nullptr);

    // Creates the cleaning log folder and a peer for each rep base that qualifies.
    void start();
    // Starts a peer for the base when it is cleaned.
    void initBase(sDataBase db, sCleanDB settings);
    // A base is cleaned when it has a user name and its cleaning is active (exactly 1).
    static bool cleans(sDataBase const& db, sCleanDB const& settings);
    // The login cleaning uses on every base, whatever user the settings give it.
    static QString login();

    // The started peers, in start order; the list is their only owner.
    QList<QSharedPointer<CleanDBPeer>> const& peers() const;

private:
    sGen m_gen;
    Log m_log;
    QTimer m_rotation;
    QList<QSharedPointer<CleanDBPeer>> m_peers;
};
