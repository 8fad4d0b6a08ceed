// One export run of the goods of one rep base to the online shop.
#pragma once

#include "Ambrisk/log.h"
#include "Ambrisk/sdatabase.h"
#include "replicator_server/horoshop/dbclient.h"
#include "replicator_server/horoshop/horoshopclient.h"

#include <QObject>
#include <QString>

#include <limits>

class Horoshop : public QObject
{
    Q_OBJECT
public:
    static constexpr int defaultJobTimeout = 30;
    // The timer takes the period in milliseconds as an int.
    static constexpr int maxJobTimeout = std::numeric_limits<int>::max() / 60000;

    explicit Horoshop(QObject* parent = nullptr);

    // 1 when the base is connected and has shop settings; 0 otherwise.
    int init(const sDataBase& db, Log const& log);
    // Reads the goods, imports them and stamps the base only when the shop took every item.
    void sendData();

    // From any thread (the signal watcher's): from now on every wait for the shop gives way, no exchange begins
    // and nothing is stamped that the shop has not confirmed.
    static void stopExports();
    static bool exportsStopped();
    // Seconds a transaction may stay open without the export stamp passing what it changes.
    void setLateCommitWindow(int seconds) { dbClient.lateCommitWindow = seconds; }
    // Minutes until the next run, 1 to maxJobTimeout; valid after a successful init.
    int jobTimeout() const { return m_jobTimeout; }

    // The shop client, for its port and time-outs.
    HoroshopClient& shopClient() { return client; }

public slots:
    void onError(int socketError, const QString& message);

private:
    sDataBase dataBase;
    Log log;
    HoroshopClient client;
    DBClient dbClient;
    int m_jobTimeout = defaultJobTimeout;
};
