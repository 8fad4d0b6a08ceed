// Shared pieces of the replication SQL layer tests: the goods tables, a log file in a temporary folder
// and the SQL objects of one test case.
#pragma once

#include "Ambrisk/log.h"
#include "Replication/ReplSql/sqlbase.h"

#include <QList>

#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <QTextStream>

// The goods tables of the tests and the benchmark (UTF-8 text; runSql hands it over in WIN1251).
inline QString goodsSchema()
{
    QFile file(QStringLiteral(FERROLT_SOURCE_DIR "/tests/Replication/goods.sql"));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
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

    QStringList lines() const
    {
        static const QRegularExpression stamp(QStringLiteral("^\\d\\d\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d "));
        QFile file(m_dir.filePath(QStringLiteral("replsql.log")));
        QStringList result;
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            return result;
        QTextStream in(&file);
        in.setCodec("UTF-8");
        while (!in.atEnd()) {
            QString line = in.readLine();
            result << line.remove(stamp);
        }
        return result;
    }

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
