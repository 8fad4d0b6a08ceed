/*
 * Builds named Qt SQL connections from an sDataBase description, one per thread, role and name,
 * and derives where a port's local kasa database file lives. initSQLDatabase first lets go of the
 * connection the handle held. It then either reuses a connection already registered under the new
 * name or registers a new one with the description's settings.
 */
#include "Ambrisk/db.h"

#include <QSqlDriver>
#include <QThread>
#include <QVariant>

DB::DB(QObject* parent)
    : QObject(parent)
{
}

void DB::initSQLDatabase(sDataBase const& db, QSqlDatabase& database, bool const& readOnly, QString const& name)
{
    // The old name is read before the handle is reset, so this copy no longer holds the connection
    // when it is removed.
    const QString previous = database.connectionName();
    database.close();
    database = QSqlDatabase();
    if (!previous.isEmpty())
        QSqlDatabase::removeDatabase(previous);

    // The thread address keeps the connections of different threads apart. It is appended,
    // not filled into a "%1" placeholder, so a "%" in the database name stays as it is.
    const QString connectionName = db.databaseName + (readOnly ? QStringLiteral("_Read") : QString()) + name
        + QString::number(reinterpret_cast<quintptr>(QThread::currentThread()), 16);

    // Example: database "main", read-only, name "X", thread at 0x7f10 gives "main_ReadX7f10". A
    // registered name is opened and reused as it is, and none of the settings below are applied
    // again.
    if (QSqlDatabase::contains(connectionName)) {
        database = QSqlDatabase::database(connectionName, true);
        return;
    }

    // A new connection is only configured here and left closed.
    database = QSqlDatabase::addDatabase(db.driverName, connectionName);
    if (!db.hostName.isEmpty())
        database.setHostName(db.hostName);
    database.setDatabaseName(db.databaseName);
    database.setUserName(db.userName);
    database.setPassword(db.userPassword);
    if (db.driverName == QLatin1String("QFIREBIRD")) {
        database.setConnectOptions(QStringLiteral("CHARSET=WIN1251"));
        if (readOnly)
            database.driver()->setProperty("Transaction",
                                           QStringLiteral("TAM=amRead, TIL=ilReadCommitted, TLR=lrNoWait, TFF=0"));
    }
}

QString DB::kasaDBsDir(QString const& applicationDir)
{
    return applicationDir + QStringLiteral("/kasa_dbs");
}

QString DB::kasaDBFile(QString const& applicationDir, int port)
{
    return kasaDBsDir(applicationDir) + QStringLiteral("/%1/kassa.fdb").arg(port);
}
