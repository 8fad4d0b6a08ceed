// A named connection of its own to a test database, for setting up and reading back around the
// code under test: QFIREBIRD as SYSDBA in WIN1251 unless told otherwise; it opens on first use
// and removes itself from Qt's registry when it goes.
#pragma once

#include "fbtestdb.h"

#include <QAtomicInt>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QString>
#include <QStringList>
#include <QVariant>

class FbConnection
{
public:
    // `transaction` is the driver's "Transaction" property, set before the connection opens.
    explicit FbConnection(FbTestDb const& base, QString const& options = QStringLiteral("CHARSET=WIN1251"),
                          QString const& transaction = QString());
    // Another database file, login, host or driver.
    explicit FbConnection(QString const& path, QString const& user = FbTestDb::user(),
                          QString const& password = FbTestDb::password(), QString const& host = FbTestDb::host(),
                          QString const& driver = QStringLiteral("QFIREBIRD"),
                          QString const& options = QStringLiteral("CHARSET=WIN1251"));
    ~FbConnection();
    FbConnection(FbConnection const&) = delete;
    FbConnection& operator=(FbConnection const&) = delete;

    QSqlDatabase& db() { return m_db; }
    // Opens it unless it is open; false when that fails.
    bool open();

    // Runs the statements in one transaction; the first failure is the answer, empty when all ran.
    QString exec(QStringList const& statements);
    // As exec, but the transaction stays open, its locks held, until `rollback`.
    QString hold(QStringList const& statements);
    void rollback();
    // Commits what `hold` began; the error text, empty when it was committed.
    QString commit();
    // Rows as "col|col|..." (NULL as "NULL"), each query in a transaction of its own; a failure is
    // one "error: ..." row.
    QStringList rows(QString const& sql);
    // The first row of `rows`, empty without one.
    QString value(QString const& sql);

private:
    QSqlDatabase m_db;
};

// The driver's count `key` of the calls of the connection `db` (see its callCounts(): "roundTrips", "prepares",
// "executes", "transactions", ...), -1 when the driver tells none.
qint64 driverCalls(QSqlDatabase const& db, QString const& key);

// The value isql prints for column X of `select <expression> as x from <table>`, or "?" plus
// isql's output when it failed.
QString isqlValue(FbTestDb const& base, QString const& expression, QString const& table);
