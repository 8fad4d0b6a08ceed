// Shared pieces of the direct-connection tests: a replicator with its parts open to the checks, a probe
// connection per test base and the client-list rows that point a server base at its client bases.
#pragma once

#include "replicator_server/directconnection/directconnectionreplicator.h"

#include "fbconnection.h"
#include "fbtestdb.h"
#include "replsqltest.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

// The replicator of one run, writing into the test's log folder; the process output file lies there too.
class TestReplicator : public DirectConnectionReplicator
{
public:
    explicit TestReplicator(TestLogFile& logFile, int countToCommit = 500)
        : TestReplicator(logFile, settingsOf(countToCommit))
    {
    }

    TestReplicator(TestLogFile& logFile, sSettings const& settings)
        : DirectConnectionReplicator(settings, logFile.log)
    {
        setOutFile(logFile.log.logPath() + QStringLiteral("/ferrolt.log"));
    }

    using DirectConnectionReplicator::client;
    using DirectConnectionReplicator::runLogLevel;
    using DirectConnectionReplicator::runPlace;
    using DirectConnectionReplicator::server;

private:
    static sSettings settingsOf(int countToCommit)
    {
        sSettings settings;
        settings.recordCountToCommit = countToCommit;
        return settings;
    }
};

// A test base of one schema family, dropped at the end, and its probe.
struct TestBase
{
    TestBase(QString const& family, QString const& tag) : db(FbTestDb::schemaFiles(family), tag), probe(db) { }

    FbTestDb db;
    FbConnection probe;
};

#define TEST_BASE(var, family, tag)                                                                                    \
    do {                                                                                                               \
        (var).reset(new TestBase(QStringLiteral(family), QStringLiteral(tag)));                                        \
        QVERIFY2((var)->db.isValid(), qPrintable((var)->db.error()));                                                  \
    } while (0)

// Runs the given statements when it goes out of scope: test objects made in a base are removed again.
class Undo
{
public:
    Undo(FbConnection& probe, QStringList const& statements) : m_probe(probe), m_statements(statements) { }
    ~Undo() { m_probe.exec(m_statements); }
    Undo(Undo const&) = delete;
    Undo& operator=(Undo const&) = delete;

private:
    FbConnection& m_probe;
    QStringList m_statements;
};

#define PROBE_EXEC(probe, ...)                                                                                         \
    do {                                                                                                               \
        const QString failed__ = (probe).exec(QStringList{__VA_ARGS__});                                               \
        QVERIFY2(failed__.isEmpty(), qPrintable(failed__));                                                            \
    } while (0)

inline QString sqlText(QString text)
{
    return QLatin1Char('\'') + text.replace(QLatin1Char('\''), QStringLiteral("''")) + QLatin1Char('\'');
}

// A client-list row (rep or slv family) that reaches `client` as SYSDBA.
inline QString clientRow(QString const& table, int id, FbTestDb const& client, QString const& uuid = QString(),
                         QString const& more = QString(), QString const& moreValues = QString())
{
    return QStringLiteral("insert into %1 (id, connection_string, user_name, user_password, is_active, uuid%2) "
                          "values (%3, %4, %5, %6, 1, %7%8)")
        .arg(table, more.isEmpty() ? QString() : QStringLiteral(", ") + more, QString::number(id),
             sqlText(client.connectString()), sqlText(FbTestDb::user()), sqlText(FbTestDb::password()),
             uuid.isEmpty() ? QStringLiteral("NULL") : QStringLiteral("char_to_uuid('%1')").arg(uuid),
             moreValues.isEmpty() ? QString() : QStringLiteral(", ") + moreValues);
}

// A step row of a scenario: the columns named in `columns` ("step_id, run_object, ...") with their SQL values.
inline QString stepRow(QString const& table, int scenario, QString const& columns, QString const& values)
{
    return QStringLiteral("insert into %1 (scenario_id, %2) values (%3, %4)")
        .arg(table, columns, QString::number(scenario), values);
}

// The numbers of the "STEP SYNC RECORD COUNT" lines of a run, per client base in run order ("<kasa>:<n>").
inline QStringList stepRecordCounts(QStringList const& lines)
{
    QString kasa;
    QStringList counts;
    static const QString header = QStringLiteral("       KAS/DB=");
    static const QString count = QStringLiteral("       STEP SYNC RECORD COUNT: ");
    for (const QString& line : lines) {
        if (line.startsWith(header))
            kasa = line.mid(header.size()).section(QLatin1Char(' '), 0, 0);
        else if (line.startsWith(count))
            counts << kasa + QLatin1Char(':') + line.mid(count.size());
    }
    return counts;
}
