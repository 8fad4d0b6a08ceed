// Database side of the online-shop export: shop settings, the goods to send, the export stamp.
#pragma once

#include "Ambrisk/log.h"
#include "Ambrisk/sdatabase.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QString>

class DBClient : public QObject
{
    Q_OBJECT
public:
    explicit DBClient(QObject* parent = nullptr);
    // Closes and unregisters both connections, so that no later user of the same names
    // reads through them.
    ~DBClient() override;

    // 1 when the reading and the writing connection are open, 0 otherwise.
    virtual int Init(const sDataBase& db, Log const& log, const QString& suffix);

    bool isConnected() const { return connected; }
    void setIsConnected(bool value) { connected = value; }

    // Members of the "horoshop_" rows of t_inetshops_cfg, without the prefix.
    QJsonObject getConfig();
    // One product per row of ps_horoshop_nomens; empty when the goods could not all be read.
    QJsonArray getNomens();
    // Records the export of the goods of the last getNomens.
    void setTS();
    void setLastId(const int& id);

    int lastId() const { return m_lastId; }
    // The export's stamp: the base's clock when reading starts, less 1 ms (the goods are read by a change after
    // it), held back before a transaction still open, but no more than this many seconds.
    int lateCommitWindow = 600;
    QDateTime ts() const { return m_ts; }

    // The product object of one row of ps_horoshop_nomens.
    static QJsonObject product(const QSqlRecord& row);

private:
    void logErrors(const QSqlQuery& query, const QSqlDatabase& database);

    bool connected = false;
    Log log;
    QSqlDatabase readDatabase;
    QSqlDatabase writeDatabase;
    QDateTime m_ts;
    int m_lastId = 0;
};
