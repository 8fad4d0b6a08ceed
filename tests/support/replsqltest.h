// Shared pieces of the replication SQL layer tests: the goods tables, record JSON, a log file in a temporary
// folder, the SQL objects of one test case and readers of a test base.
#pragma once

#include "Ambrisk/log.h"
#include "Replication/ReplSql/sqlbase.h"
#include "fbtestdb.h"
#include "logtext.h"

#include <QList>
#include <QScopedPointer>

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

// The goods tables of the tests and the benchmark (UTF-8 text; runSql hands it over in WIN1251).
inline QString goodsSchema()
{
    QFile file(QStringLiteral(FERROLT_SOURCE_DIR "/tests/Replication/goods.sql"));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

// The insert of a goods row into `table` (till_goods or till_goods_copy), its values bound in column order.
inline QString goodsInsert(QString const& table)
{
    return QStringLiteral("insert into %1 (id, name, article, barcode, price, quantity, unit_id, group_id, changed, "
                          "ts) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .arg(table);
}

inline QJsonArray records(QJsonObject const& json)
{
    return json.value(QLatin1String("Records")).toArray();
}

// Makes the records at `failing` violate NOT NULL of NAME.
inline QJsonObject withFailingRows(QJsonObject json, QList<int> const& failing)
{
    QJsonArray rows = records(json);
    for (int i : failing) {
        QJsonObject row = rows.at(i).toObject();
        row.insert(QStringLiteral("NAME"), QStringLiteral("IS_NULL"));
        rows.replace(i, row);
    }
    json.insert(QStringLiteral("Records"), rows);
    return json;
}

// "NAME value" per column and row as isql lists them; isql shows OCTETS values in hexadecimal.
inline QStringList isqlList(FbTestDb const& db, QString const& select)
{
    QString out;
    if (!db.runSql(QStringLiteral("SET LIST ON;\n%1;\n").arg(select), &out))
        return QStringList{QStringLiteral("?") + out};
    QStringList lines;
    static const QRegularExpression line(QStringLiteral("^(\\w+) +(.*)$"), QRegularExpression::MultilineOption);
    for (auto it = line.globalMatch(out); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        lines << m.captured(1) + QLatin1Char(' ') + m.captured(2);
    }
    return lines;
}

// A Log that writes into a file of its own; lines() gives the lines without their time stamps.
class TestLogFile
{
public:
    TestLogFile()
    {
        log.setLogPath(m_dir.path());
        log.setLogFileName(QStringLiteral("replsql.log"));
    }

    QStringList lines() const { return logFileLines(m_dir.filePath(QStringLiteral("replsql.log"))); }

    // Lines that begin with `prefix`.
    QStringList linesStartingWith(QString const& prefix) const
    {
        QStringList found;
        for (const QString& line : lines())
            if (line.startsWith(prefix))
                found << line;
        return found;
    }

    void clear() { QFile::remove(m_dir.filePath(QStringLiteral("replsql.log"))); }

private:
    QTemporaryDir m_dir;

public:
    Log log;
};

// The SQL objects of one test case, each under a role of its own. clear() closes their connections,
// which also ends whatever a faulty operation left open, so later cases never wait on it.
class TestObjects
{
public:
    TestObjects() = default;
    TestObjects(TestObjects const&) = delete;
    TestObjects& operator=(TestObjects const&) = delete;
    ~TestObjects() { clear(); }

    sqlBase* open(sDataBase const& db, Log& log, int countToCommit = 500)
    {
        auto* object = new sqlBase(nullptr);
        m_objects << object;
        return object->Init(db, log, countToCommit, role()) ? object : nullptr;
    }

    QString role() { return QStringLiteral("o%1").arg(++m_role); }

    void clear()
    {
        qDeleteAll(m_objects);
        m_objects.clear();
    }

private:
    QList<sqlBase*> m_objects;
    int m_role = 0;
};

// Reads a test base through a plain SQL object of its own, to check what the objects under test wrote.
class TestObserver
{
public:
    bool open(sDataBase const& db, QString const& role)
    {
        m_object.reset(new sqlBase(nullptr));
        return m_object->Init(db, m_log.log, 500, role);
    }

    QJsonArray rows(QString const& sql)
    {
        QJsonObject json;
        m_object->jsonFromSql(sql, json);
        return records(json);
    }

    // Column `column` of each row, in order.
    QStringList column(QString const& sql, QString const& column)
    {
        QStringList values;
        for (const QJsonValue& row : rows(sql))
            values << row.toObject().value(column.toUpper()).toString();
        return values;
    }

    QString value(QString const& sql)
    {
        QString value;
        m_object->queryLine(sql, value);
        return value;
    }

    // Transactions open on the other attachments of the base: a failed operation must leave none.
    int openTransactions()
    {
        return value(QStringLiteral("select count(*) from mon$transactions t join mon$attachments a "
                                    "on a.mon$attachment_id = t.mon$attachment_id "
                                    "where a.mon$system_flag = 0 and t.mon$attachment_id <> current_connection"))
            .toInt();
    }

    void close() { m_object.reset(); }

private:
    TestLogFile m_log;
    QScopedPointer<sqlBase> m_object;
};
