/*
 * Runs one export: init connects the base, reads the shop settings and sets up the shop client,
 * and sendData reads the goods, imports them and stamps the base. A process-wide atomic flag lets
 * stopExports, called from any thread, make the shop client give up its waits.
 */
#include "replicator_server/horoshop/horoshop.h"

#include <QDebug>

#include <algorithm>
#include <atomic>

namespace {
// Atomic because it is written by one thread and read by the exchange on another.
std::atomic<bool> stopped{false};
}

void Horoshop::stopExports()
{
    stopped = true;
}

bool Horoshop::exportsStopped()
{
    return stopped;
}

Horoshop::Horoshop(QObject* parent) : QObject(parent)
{
    // The stop check is in place from construction, before any init.
    client.setStopCheck(&Horoshop::exportsStopped);
}

int Horoshop::init(const sDataBase& db, Log const& log)
{
    qDebug() << "Horoshop::init()";
    dataBase = db;
    this->log.copy(log);
    this->log.add(QStringLiteral("Horoshop: start connection."));
    if (dbClient.Init(dataBase, this->log, QString()) == 0)
        return 0;
    const QJsonObject config = dbClient.getConfig();
    // Without settings, the shop client is left unset and 0 is returned.
    if (config.isEmpty())
        return 0;
    client.setUser(config.value(QStringLiteral("user")).toString());
    client.setPassword(config.value(QStringLiteral("password")).toString());
    client.Init(config.value(QStringLiteral("url")).toString(), this->log);
    // UniqueConnection keeps repeated init calls from connecting the slot more than once.
    connect(&client, &HoroshopClient::error, this, &Horoshop::onError, Qt::UniqueConnection);
    const int minutes = config.value(QStringLiteral("job_timeout")).toString().toInt(nullptr, 10);
    this->log.add(QStringLiteral("Horoshop: Job timeout = %1").arg(minutes));
    // "45" gives 45, while "0" or a non-number gives the default of 30; larger values are capped
    // at maxJobTimeout.
    m_jobTimeout = minutes > 0 ? std::min(minutes, maxJobTimeout) : defaultJobTimeout;
    return 1;
}

void Horoshop::sendData()
{
    qDebug() << "Horoshop::sendData()";
    const QJsonArray products = dbClient.getNomens();
    qDebug().noquote() << HoroshopClient::debugText(products);
    if (!products.isEmpty()) {
        const JsonView result = client.importGoods(products);
        qDebug().noquote() << HoroshopClient::debugText(result);
        // Stamping only after checkResult succeeds means goods not confirmed go again on the next
        // run.
        if (result.isObject() && client.checkResult(result, products))
            dbClient.setTS();
    }
    log.add(QStringLiteral("Horoshop: Done."));
}

void Horoshop::onError(int socketError, const QString& message)
{
    qDebug() << "Error:" << socketError << message;
    log.add(QStringLiteral("Horoshop error:%1 %2").arg(QString::number(socketError), message));
}
