// Sets up the named database connections of every thread and role, and knows where a base's
// local kasa database lives.
#pragma once

#include "Ambrisk/sdatabase.h"

#include <QObject>
#include <QSqlDatabase>
#include <QString>

class DB : public QObject
{
    Q_OBJECT
public:
    explicit DB(QObject* parent = nullptr);

    // Points `database` at the connection "<databaseName>[_Read]<name><thread address>",
    // reusing (and opening) a registered one, else adding it closed with the description's
    // settings; QFIREBIRD connections get "CHARSET=WIN1251" and, read-only, the read
    // transaction parameters.
    static void initSQLDatabase(sDataBase const& db, QSqlDatabase& database, bool const& readOnly,
                                QString const& name);
    // <applicationDir>/kasa_dbs: the local kasa databases, one folder per port.
    static QString kasaDBsDir(QString const& applicationDir);
    // <applicationDir>/kasa_dbs/<port>/kassa.fdb
    static QString kasaDBFile(QString const& applicationDir, int port);
};
