#include "fbconnection.h"

#include "logtext.h"

#include <QAtomicInt>
#include <QRegularExpression>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {
QString uniqueName()
{
    static QAtomicInt counter;
    return QStringLiteral("fbtest_%1").arg(counter.fetchAndAddRelaxed(1));
}
}

FbConnection::FbConnection(FbTestDb const& base, QString const& options, QString const& transaction)
    : FbConnection(base.path(), FbTestDb::user(), FbTestDb::password(), FbTestDb::host(), QStringLiteral("QFIREBIRD"),
                   options)
{
    if (!transaction.isNull())
        m_db.driver()->setProperty("Transaction", transaction);
}

FbConnection::FbConnection(QString const& path, QString const& user, QString const& password, QString const& host,
                           QString const& driver, QString const& options)
    : m_db(QSqlDatabase::addDatabase(driver, uniqueName()))
{
    m_db.setHostName(host);
    m_db.setDatabaseName(path);
    m_db.setUserName(user);
    m_db.setPassword(password);
    m_db.setConnectOptions(options);
}

FbConnection::~FbConnection()
{
    const QString name = m_db.connectionName();
    m_db.close();
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(name);
}

bool FbConnection::open()
{
    return m_db.isOpen() || m_db.open();
}

QString FbConnection::exec(QStringList const& statements)
{
    const QString failed = hold(statements);
    if (failed.isEmpty())
        m_db.commit();
    return failed;
}

QString FbConnection::hold(QStringList const& statements)
{
    if (!open())
        return QStringLiteral("not open: ") + m_db.lastError().text();
    m_db.transaction();
    for (QString const& sql : statements) {
        QSqlQuery q(m_db);
        if (!q.exec(sql)) {
            const QString error = sql + QStringLiteral(": ") + q.lastError().text();
            q.finish();
            m_db.rollback();
            return error;
        }
    }
    return QString();
}

void FbConnection::rollback()
{
    m_db.rollback();
}

QString FbConnection::commit()
{
    return m_db.commit() ? QString() : m_db.lastError().text();
}

QStringList FbConnection::rows(QString const& sql)
{
    if (!open())
        return {QStringLiteral("error: not open: ") + m_db.lastError().text()};
    QStringList rows;
    m_db.transaction();
    QSqlQuery q(m_db);
    if (!q.exec(sql))
        rows << QStringLiteral("error: ") + q.lastError().text();
    rows << queryRows(q);
    q.finish();
    m_db.commit();
    return rows;
}

QString FbConnection::value(QString const& sql)
{
    const QStringList all = rows(sql);
    return all.isEmpty() ? QString() : all.first();
}

qint64 driverCalls(QSqlDatabase const& db, QString const& key)
{
    QVariantMap counts;
    if (db.driver() == nullptr
        || !QMetaObject::invokeMethod(db.driver(), "callCounts", Qt::DirectConnection,
                                      Q_RETURN_ARG(QVariantMap, counts)))
        return -1;
    return counts.value(key, -1).toLongLong();
}

QString isqlValue(FbTestDb const& base, QString const& expression, QString const& table)
{
    QString out;
    const bool ok = base.runSql(QStringLiteral("SET LIST ON;\nSELECT %1 AS X FROM %2;\n").arg(expression, table), &out);
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("^X +(.*)$"), QRegularExpression::MultilineOption).match(out);
    return ok && m.hasMatch() ? m.captured(1) : QStringLiteral("?") + out;
}
