/*
 * These are helpers for the cleaning tests on a Firebird base. isDelTable, damage and progress
 * each read through rows(), which runs one query per short-lived connection and commits it. A test
 * compares isDelTable after cleaning with cleanedTable. It checks damage for flags set on data
 * still in use, and it reads finishedSteps from the JSON records in t_clean_db_log. CleanerAccount
 * gives a run its own login. create() must succeed before grants() and description() are of use,
 * and the destructor removes the login only when create() made it.
 */
#include "cleandbtest.h"

#include "Pentrove/service.h"
#include "fbconnection.h"
#include "logtext.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

namespace {
// The prefix is followed by the pid. create() reads that pid back to find logins of ended runs.
const QString loginPrefix = QStringLiteral("FRLTCLEAN");

// The rows of one query as SYSDBA, on a connection of its own that is gone afterwards.
QList<QVariantList> rows(FbTestDb const& db, QString const& sql)
{
    QList<QVariantList> result;
    FbConnection connection(db);
    // A failed open only warns; the query then fails too and returns no rows, so the caller's
    // comparison fails instead of the test stopping.
    if (!connection.open())
        qWarning("cannot read the base: %s", qPrintable(connection.db().lastError().text()));
    QSqlQuery q(connection.db());
    if (!q.exec(sql))
        qWarning("query failed: %s", qPrintable(q.lastError().text()));
    while (q.next()) {
        QVariantList row;
        for (int i = 0; i < q.record().count(); ++i)
            row << q.value(i);
        result << row;
    }
    // The query is finished and its transaction committed before the connection closes.
    q.finish();
    connection.db().commit();
    return result;
}

QStringList texts(QList<QVariantList> const& found)
{
    QStringList list;
    for (const QVariantList& row : found)
        list << row.value(0).toString().trimmed();
    return list;
}

Service administration()
{
    // An administration service on the test host, with the test credentials, used for managing
    // logins.
    return Service(QStringLiteral("QFIREBIRD"), FbTestDb::host(), QString(), FbTestDb::user(), FbTestDb::password());
}
}

QDate CleanTest::endDate()
{
    // The same date as the '2024-06-01' used in damage().
    return QDate(2024, 6, 1);
}

QStringList CleanTest::fixtureFiles()
{
    return FbTestDb::schemaFiles(QStringLiteral("server"))
        << QStringLiteral(FERROLT_SOURCE_DIR "/tests/replicator_server/cleandb/fixture.sql");
}

QStringList CleanTest::isDelTable(FbTestDb const& db)
{
    // Each pair names a table and its id column.
    static const char* const tables[][2] = {
        {"goods", "goods_id"}, {"docgoods", "docgoods_id"}, {"docrec", "docrec_id"}, {"documents", "document_id"}};
    QStringList table;
    for (const auto& t : tables) {
        const QString name = QString::fromLatin1(t[0]);
        for (const QVariantList& row :
             rows(db, QStringLiteral("select %1, is_del from %2 order by %1").arg(QString::fromLatin1(t[1]), name)))
            table << QStringLiteral("%1 %2: %3").arg(name, row.at(0).toString(),
                                                      row.at(1).isNull() ? QStringLiteral("-") : row.at(1).toString());
    }
    return table;
}

QStringList CleanTest::cleanedTable()
{
    return {
        // Only the goods sold in old documents, without rest and below the limit.
        "goods 101: 1", "goods 102: -", "goods 103: -", "goods 104: -", "goods 106: -", "goods 107: -",
        "goods 108: 1", "goods 109: -", "goods 900: -", "goods 950: -",
        "docgoods 3001: 1", "docgoods 3002: 1", "docgoods 3003: -", "docgoods 3004: -", "docgoods 3005: -",
        "docgoods 3006: -", "docgoods 3007: -", "docgoods 3008: -", "docgoods 3009: -", "docgoods 3010: -",
        "docgoods 3011: -", "docgoods 3012: 1", "docgoods 3013: -",
        "docrec 2001: 1", "docrec 2002: 1", "docrec 2003: -", "docrec 2004: -", "docrec 2005: -", "docrec 2006: -",
        "docrec 2007: -", "docrec 2008: -", "docrec 2009: -", "docrec 2010: 1", "docrec 2011: -",
        // 1010 keeps a live line; 1005 is old and empty, 1008 new and empty.
        "documents 1001: 1", "documents 1002: 1", "documents 1003: -", "documents 1004: -", "documents 1005: 1",
        "documents 1006: -", "documents 1007: -", "documents 1008: -", "documents 1009: -", "documents 1010: -",
    };
}

QMap<int, QJsonObject> CleanTest::progress(FbTestDb const& db, QMap<int, QString>* texts)
{
    QMap<int, QJsonObject> records;
    // Text that is not valid JSON gives an empty object, but its raw text still goes to `texts`.
    for (const QVariantList& row : rows(db, QStringLiteral("select id, json_text from t_clean_db_log order by id"))) {
        const QString text = row.at(1).toString();
        records.insert(row.at(0).toInt(), QJsonDocument::fromJson(text.toUtf8()).object());
        if (texts)
            texts->insert(row.at(0).toInt(), text);
    }
    return records;
}

QList<int> CleanTest::finishedSteps(FbTestDb const& db)
{
    QList<int> steps;
    const QMap<int, QJsonObject> records = progress(db);
    // A step counts as finished only when isFinished is 1; a missing key reads as 0.
    for (auto it = records.cbegin(); it != records.cend(); ++it)
        if (it.value().value(QStringLiteral("isFinished")).toInt() == 1)
            steps << it.key();
    return steps;
}

QStringList CleanTest::damage(FbTestDb const& db)
{
    // Joins each document line and its goods lines to the document, whose date decides old or new.
    const QString lineJoins = QStringLiteral(
        "from docgoods dg join docrec dr on dr.docrec_id = dg.docrec_id join documents d on d.document_id = "
        "dr.document_id ");
    // Each of these queries lists flags on rows that must stay: lines and documents dated on or
    // after the cut-off.
    QStringList found = texts(rows(db, QStringLiteral("select 'docgoods ' || dg.docgoods_id ") + lineJoins
                                          + QStringLiteral("where d.doc_date >= '2024-06-01' and dg.is_del = 1")));
    found << texts(rows(db, QStringLiteral("select 'docrec ' || dr.docrec_id ") + lineJoins
                                + QStringLiteral("where d.doc_date >= '2024-06-01' and dr.is_del = 1")));
    found << texts(rows(db, QStringLiteral("select 'documents ' || document_id from documents where doc_date >= "
                                           "'2024-06-01' and is_del = 1")));
    // Goods that are flagged although their rest lies outside ±0.002 or they appear in a new
    // document.
    found << texts(rows(db, QStringLiteral("select 'goods ' || g.goods_id from goods g where g.is_del = 1 and "
                                           "(g.goods_rest not between -0.002 and 0.002 or exists(select 1 ")
                                + lineJoins
                                + QStringLiteral("where dg.goods_id = g.goods_id and d.doc_date >= '2024-06-01'))")));
    // Only after step 3: flagged goods lines whose document line is still live.
    if (finishedSteps(db).contains(3))
        found << texts(rows(db, QStringLiteral("select 'docgoods ' || dg.docgoods_id from docgoods dg join docrec dr on "
                                               "dr.docrec_id = dg.docrec_id where dg.is_del = 1 and dr.is_del is null")));
    return found;
}

QStringList CleanTest::logLines(Log const& log)
{
    return logFileLines(log.logPath() + QLatin1Char('/') + log.logFileName());
}

// The password is "c" plus a number below 10,000,000.
CleanerAccount::CleanerAccount()
    : login(loginPrefix + QString::number(QCoreApplication::applicationPid()))
    , password(QStringLiteral("c") + QString::number(QRandomGenerator::global()->generate() % 10000000))
{
}

bool CleanerAccount::create(QString* error)
{
    Service service = administration();
    for (const QString& name : service.getUsersNames()) {
        bool isNumber = false;
        const qint64 pid = name.mid(loginPrefix.size()).toLongLong(&isNumber);
        // "FRLTCLEAN123" is removed only when /proc/123 is missing, so logins of runs still going
        // survive.
        if (name.startsWith(loginPrefix) && isNumber && !QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)))
            service.backend->removeUser(name);
    }
    service.addUser(login, password);
    *error = service.errorText;
    created = !service.isError;
    return created;
}

CleanerAccount::~CleanerAccount()
{
    // Only a login this object made is removed, never one of another run.
    if (created)
        administration().backend->removeUser(login);
}

QString CleanerAccount::grants() const
{
    QString sql;
    for (const char* table : {"goods", "docgoods", "docrec", "documents"})
        sql += QStringLiteral("GRANT SELECT, UPDATE ON %1 TO %2;\n").arg(QString::fromLatin1(table), login);
    // The log table also needs INSERT for new progress records.
    sql += QStringLiteral("GRANT SELECT, INSERT, UPDATE ON t_clean_db_log TO %1;\nCOMMIT;\n").arg(login);
    return sql;
}

sDataBase CleanerAccount::description(FbTestDb const& db) const
{
    // The base's own description, with only the user and password replaced.
    sDataBase d = db.description();
    d.userName = login;
    d.userPassword = password;
    return d;
}
