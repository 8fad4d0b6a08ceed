// A named QFIREBIRD connection to a test database that removes itself from Qt's registry.
#pragma once

#include "fbtestdb.h"

#include <QAtomicInt>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QVariant>

// Owns one QFIREBIRD connection, registered under a unique name and unregistered in the
// destructor. It cannot be copied, since two owners would remove the same name.
class FbConnection
{
public:
    explicit FbConnection(FbTestDb const& base, QString const& options = QStringLiteral("CHARSET=WIN1251"),
                          QString const& transaction = QString())
    {
        // Shared by all instances, the atomic counter yields fbtest_0, fbtest_1 and so on, so
        // connections made at the same time, even from several threads, never share a name.
        static QAtomicInt counter;
        m_db = QSqlDatabase::addDatabase(QStringLiteral("QFIREBIRD"),
                                         QStringLiteral("fbtest_%1").arg(counter.fetchAndAddRelaxed(1)));
        m_db.setHostName(FbTestDb::host());
        m_db.setDatabaseName(base.path());
        m_db.setUserName(FbTestDb::user());
        m_db.setPassword(FbTestDb::password());
        m_db.setConnectOptions(options);
        // A null string skips the property; an empty but non-null one still sets it.
        if (!transaction.isNull())
            m_db.driver()->setProperty("Transaction", transaction);
    }
    ~FbConnection()
    {
        // The name is read first and the member handle is emptied before removeDatabase, because
        // Qt warns about a connection still in use while a handle to it exists.
        const QString name = m_db.connectionName();
        m_db.close();
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
    }
    FbConnection(FbConnection const&) = delete;
    FbConnection& operator=(FbConnection const&) = delete;

    QSqlDatabase& db() { return m_db; }

private:
    QSqlDatabase m_db;
};

// The value isql prints for column X of `select <expression> as x from <table>`, or "?" plus
// isql's output when it failed.
inline QString isqlValue(FbTestDb const& base, QString const& expression, QString const& table)
{
    QString out;
    const bool ok = base.runSql(
        QStringLiteral("SET LIST ON;\nSELECT %1 AS X FROM %2;\n").arg(expression, table), &out);
    // SET LIST ON prints each column as its name, spaces, then the value, so a line "X   42"
    // yields "42".
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("^X +(.*)$"),
                                                         QRegularExpression::MultilineOption)
                                          .match(out);
    return ok && m.hasMatch() ? m.captured(1) : QStringLiteral("?") + out;
}
