// sqlRSBase against a real server: errors recorded in the server base through the family's
// procedure, open error rows closed per step, and the tolerated failed rows per scenario.
#include "Replication/ReplSql/sqlrsbase.h"

#include "fbconnection.h"
#include "fbtestdb.h"
#include "replsqltest.h"

#include <QScopedPointer>
#include <QSignalSpy>
#include <QtTest>

namespace {
// Opens the protected parts for the checks.
class RSBase : public sqlRSBase
{
public:
    using sqlRSBase::errorDB;
    using sqlRSBase::isClient;
};

// Template for reading either error table: %1 is that table's own client column, aliased to client
// so rows from both tables compare under one key, and %2 is the table; ordering by id gives the
// checks a stable row order.
const char* const errorColumns = "select %1 as client, scenario_id, step_id, status, error_count, run_place, "
                                 "remote_base, remote_user, update_query, err_message from %2 order by id";
}

// All tests share one database built once in initTestCase, and init() empties both error tables
// before every test function and every data row. Rows are read back only through m_observer, a
// connection separate from the object under test.
class TestSqlRSBase : public QObject
{
    Q_OBJECT

    QScopedPointer<FbTestDb> m_db;
    TestLogFile m_observerLog;
    // Opened on the same database as the tested objects but used only to read tables back, so the
    // checks never run on a connection they are checking.
    QScopedPointer<sqlBase> m_observer;
    TestObjects m_roles;

    // The value returned here is passed as the last Init argument. connectionsOfTheBooks shows
    // that this argument becomes part of the connection names ("SRV" gives an error connection
    // containing "SRV_error").
    QString nextRole() { return m_roles.role(); }

    // Runs sql through the observer and returns its "Records" array. The expected objects below
    // show the keys arrive as upper-case column names and the values as strings, so a number is
    // compared as "12". If there is no "Records" key, toArray yields an empty array.
    QJsonArray rows(QString const& sql)
    {
        QJsonObject json;
        m_observer->jsonFromSql(sql, json);
        return json.value(QLatin1String("Records")).toArray();
    }

    // Type 0 reads t_rep_errors keyed by rep_kassa_id; every other value, -1 included, reads
    // t_slv_errors keyed by slv_db_id.
    QJsonArray errorRows(int type)
    {
        const QString columns = QString::fromLatin1(errorColumns);
        return type == 0 ? rows(columns.arg(QStringLiteral("rep_kassa_id"), QStringLiteral("t_rep_errors")))
                         : rows(columns.arg(QStringLiteral("slv_db_id"), QStringLiteral("t_slv_errors")));
    }

    // Empties both tables and commits in one script through the test database, not the observer. A
    // failure prints the script output and, being a QVERIFY2 inside a helper, fails the current
    // test.
    void clearErrors()
    {
        QString out;
        QVERIFY2(m_db->runSql(QStringLiteral("DELETE FROM t_rep_errors;\nDELETE FROM t_slv_errors;\nCOMMIT;\n"), &out),
                 qPrintable(out));
    }

private slots:
    // Builds the "server" schema database named rsbase, then the observer. The observer must be
    // ready before any test, because every check reads through it.
    void initTestCase()
    {
        FB_REQUIRE_SERVER();
        m_db.reset(new FbTestDb(FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("rsbase")));
        QVERIFY2(m_db->isValid(), qPrintable(m_db->error()));
        m_observer.reset(new sqlBase(nullptr));
        QVERIFY(m_observer->Init(m_db->description(), m_observerLog.log, 500, QStringLiteral("observer")));
    }

    // Qt calls this before each test function and before each data row, so error rows from an
    // earlier case never count toward a later one.
    void init() { clearErrors(); }

    // Releases the observer's connection before the database object it was opened on.
    void cleanupTestCase()
    {
        m_observer.reset();
        m_db.reset();
    }

    // Expected counts: a books object (sqlRSBase) returns 1 for scenario 1 or less, negative
    // included, whatever the limit. For scenario 2 or 3 it returns the limit, e.g. scenario 3 with
    // limit 7 gives 7. A plain sqlBase returns the limit even for scenario 0.
    void skipErrorCount_data()
    {
        QTest::addColumn<bool>("books");
        QTest::addColumn<int>("scenario");
        QTest::addColumn<int>("limit");
        QTest::addColumn<int>("count");

        QTest::newRow("scenario 0") << true << 0 << 100 << 1;
        QTest::newRow("scenario 1") << true << 1 << 100 << 1;
        QTest::newRow("negative scenario") << true << -5 << 100 << 1;
        QTest::newRow("scenario 2") << true << 2 << 100 << 100;
        QTest::newRow("changed limit") << true << 3 << 7 << 7;
        QTest::newRow("plain object ignores the scenario") << false << 0 << 100 << 100;
    }

    // Both objects are built so the reference can pick either. scenario_id is set on rs even in
    // the plain row, where it must not matter.
    void skipErrorCount()
    {
        QFETCH(bool, books);
        QFETCH(int, scenario);
        QFETCH(int, limit);
        QFETCH(int, count);

        sqlRSBase rs;
        sqlBase plain(nullptr);
        rs.scenario_id = scenario;
        // The call below goes through a sqlBase reference, so a books row returning 1 shows that
        // sqlRSBase's count is reached through the base type.
        sqlBase& object = books ? static_cast<sqlBase&>(rs) : plain;
        object.skipErrorLimit = limit;
        QCOMPARE(object.skipErrorCount(), count);
    }

    // A batched write of a books object stops at its first failed row while the scenario id is 1 or less.
    void batchedWriteHonoursTheScenarioLimit()
    {
        TestLogFile logFile;
        sqlRSBase object;
        QVERIFY(object.Init(m_db->description(), logFile.log, 500, nextRole()));
        // Two records with the single field N: with a limit of one failed row the batch stops
        // after "x", otherwise both rows are tried.
        const QJsonObject json{{"FieldsCount", 1},
                               {"FieldsNames", QJsonArray{"N"}},
                               {"Records", QJsonArray{QJsonObject{{"N", "x"}}, QJsonObject{{"N", "y"}}}}};
        QSignalSpy spy(&object, &sqlBase::lastErrorChanged);
        int count = 0;
        // rep_kassa_id is NOT NULL: every row fails.
        const QString sql = QStringLiteral("insert into t_rep_errors (remote_user, rep_kassa_id) values (?, null)");
        // The scenario id is left at its initial value here, so only one row is tried: one error
        // signal. The call still returns true although the row failed.
        QVERIFY(object.execUpdQueryFromJson(json, sql, count, 0, -1));
        QCOMPARE(spy.count(), 1);
        object.scenario_id = 2;
        // With scenario 2 both rows are tried and both fail, adding two signals for 3 in all.
        // count stays 0 because no row was written.
        QVERIFY(object.execUpdQueryFromJson(json, sql, count, 0, -1));
        QCOMPARE(spy.count(), 3);
        QCOMPARE(count, 0);
    }

    // A books object keeps three distinct connections (read, write, error). The block scope ends
    // the object's life, and the loop then checks that its destructor removed all three names from
    // Qt's connection registry.
    void connectionsOfTheBooks()
    {
        TestLogFile logFile;
        QStringList names;
        {
            RSBase object;
            QVERIFY(object.Init(m_db->description(), logFile.log, 500, QStringLiteral("SRV")));
            QVERIFY(object.errorDB.isOpen());
            names << object.readDB.connectionName() << object.writeDB.connectionName()
                  << object.errorDB.connectionName();
            QCOMPARE(QSet<QString>(names.begin(), names.end()).size(), 3);
            QVERIFY(object.errorDB.connectionName().contains(QLatin1String("SRV_error")));
        }
        for (const QString& name : names)
            QVERIFY(!QSqlDatabase::connectionNames().contains(name));
    }

    // Every SQL error of either side reaches the server base through the slot, under the family's names.
    void errorRowLands_data()
    {
        QTest::addColumn<int>("type");
        QTest::newRow("rep base") << 0;
        QTest::newRow("slv base") << 1;
        QTest::newRow("type -1 uses the slv names") << -1;
    }

    // Both objects connect their lastErrorChanged to the server's slot, so the client's failure is
    // written by the server using the server's kasa_id, scenario_id and step_id. signalErrorCount
    // is read on the server, the receiver.
    void errorRowLands()
    {
        QFETCH(int, type);

        TestLogFile logFile;
        sqlRSBase server;
        sqlRSBase client;
        QVERIFY(server.Init(m_db->description(5001, type), logFile.log, 500, nextRole()));
        QVERIFY(client.Init(m_db->description(5001, type), logFile.log, 500, nextRole()));
        server.kasa_id = 12;
        server.scenario_id = 3;
        server.step_id = 7;
        QObject::connect(&server, &sqlBase::lastErrorChanged, &server, &sqlRSBase::insOrUpdErrorSlot);
        QObject::connect(&client, &sqlBase::lastErrorChanged, &server, &sqlRSBase::insOrUpdErrorSlot);

        QString value;
        QCOMPARE(client.queryLine(QStringLiteral("select 'Ошибка' from no_such_table"), value), -1);
        QCOMPARE(server.signalErrorCount, 1);
        QJsonArray got = errorRows(type == 0 ? 0 : 1);
        QCOMPARE(got.size(), 1);
        const QJsonObject row = got.at(0).toObject();
        // STATUS "1" marks the row open. RUN_PLACE is built from the server's fields in the order
        // step, kasa, scenario. ERR_MESSAGE must equal the client's whole lastError.
        const QJsonObject expected{{"CLIENT", "12"},
                                   {"SCENARIO_ID", "3"},
                                   {"STEP_ID", "7"},
                                   {"STATUS", "1"},
                                   {"ERROR_COUNT", "1"},
                                   {"RUN_PLACE", "st_id=7;kas_id=12;sc_id=3;"},
                                   {"REMOTE_BASE", QStringLiteral("127.0.0.1:") + m_db->path()},
                                   {"REMOTE_USER", "SYSDBA"},
                                   {"UPDATE_QUERY", "select 'Ошибка' from no_such_table"},
                                   {"ERR_MESSAGE", client.lastError}};
        QCOMPARE(row, expected);
        // lastError spans at least four lines, so the comparison above proves a multi-line message
        // is stored intact.
        QVERIFY(client.lastError.count(QLatin1Char('\n')) >= 3);
        // The other family's table stays empty: a type picks exactly one table.
        QCOMPARE(errorRows(type == 0 ? 1 : 0).size(), 0);

        // Later failures of the same step and base, also the server's own, update the open row.
        QCOMPARE(client.queryLine(QStringLiteral("select 'Ошибка' from no_such_table"), value), -1);
        // The server's own failure also goes through its slot. Together with the client's second
        // failure that makes 3 slot calls.
        QVERIFY(!server.execUpdQuery(QStringLiteral("delete from no_such_table")));
        QCOMPARE(server.signalErrorCount, 3);
        // Still one row: failures of the same step on the same base raise ERROR_COUNT and replace
        // UPDATE_QUERY and ERR_MESSAGE with the latest failure instead of adding rows.
        got = errorRows(type == 0 ? 0 : 1);
        QCOMPARE(got.size(), 1);
        QCOMPARE(got.at(0).toObject().value(QLatin1String("ERROR_COUNT")).toString(), QStringLiteral("3"));
        QCOMPARE(got.at(0).toObject().value(QLatin1String("UPDATE_QUERY")).toString(),
                 QStringLiteral("delete from no_such_table"));
        QCOMPARE(got.at(0).toObject().value(QLatin1String("ERR_MESSAGE")).toString(), server.lastError);
    }

    // A report quoting binary values (one character per byte) still lands; what WIN1251 lacks
    // becomes '?', the Cyrillic stays.
    void reportOutsideTheCodePageLands()
    {
        // The run place is passed as a ready string here rather than built from the object's
        // fields.
        TestLogFile logFile;
        sqlRSBase server;
        QVERIFY(server.Init(m_db->description(5001, 0), logFile.log, 500, nextRole()));
        const QString message = QStringLiteral("uuid: ") + QString::fromLatin1("\xC3\xFF\xA0", 3)
            + QStringLiteral(" \u4E2D Ошибка");
        server.insOrUpdError(QStringLiteral("base"), QStringLiteral("user"), QStringLiteral("q"),
                             QStringLiteral("st_id=1;kas_id=2;sc_id=3;"), message);
        // One row proves the insert did not fail on conversion. The expected text shows each
        // character the table's code page cannot hold stored as '?', while the Cyrillic word
        // survives.
        const QJsonArray got = errorRows(0);
        QCOMPARE(got.size(), 1);
        QCOMPARE(got.at(0).toObject().value(QLatin1String("ERR_MESSAGE")).toString(),
                 QStringLiteral("uuid: ??\u00A0 ? Ошибка"));
    }

    // The step operations' own failures: counted in the result, recorded under their place.
    void insOrUpdErrorOfAnObject()
    {
        // failed supplies the error, and server records it through the overload that takes the
        // failing object and an s_res.
        TestLogFile logFile;
        sqlRSBase server;
        sqlBase failed(nullptr);
        QVERIFY(server.Init(m_db->description(), logFile.log, 500, nextRole()));
        QVERIFY(failed.Init(m_db->description(), logFile.log, 500, nextRole()));
        QVERIFY(!failed.execUpdQuery(QStringLiteral("delete from no_such_table")));

        s_res res;
        const QString place = QStringLiteral("copy goods->baseFromTo()");
        // Each call adds one to res.errorCount. connectionLost follows the state of failed's write
        // connection at that call: 1 while closed, back to 0 after reopening, so it is set, not
        // summed. recordCount stays 0.
        server.insOrUpdError(failed, place, res);
        QCOMPARE(res.errorCount, 1);
        QCOMPARE(res.connectionLost, 0);
        failed.writeDB.close();
        server.insOrUpdError(failed, place, res);
        QCOMPARE(res.errorCount, 2);
        QCOMPARE(res.connectionLost, 1);
        QVERIFY(failed.writeDB.open());
        server.insOrUpdError(failed, place, res);
        QCOMPARE(res.errorCount, 3);
        QCOMPARE(res.connectionLost, 0);
        QCOMPARE(res.recordCount, 0);

        // All three calls land in one row, with the given place as RUN_PLACE, a count of 3, and
        // the query and message taken from failed.
        const QJsonArray got = errorRows(0);
        QCOMPARE(got.size(), 1);
        const QJsonObject row = got.at(0).toObject();
        QCOMPARE(row.value(QLatin1String("RUN_PLACE")).toString(), place);
        QCOMPARE(row.value(QLatin1String("ERROR_COUNT")).toString(), QStringLiteral("3"));
        QCOMPARE(row.value(QLatin1String("ERR_MESSAGE")).toString(), failed.lastError);
        QCOMPARE(row.value(QLatin1String("UPDATE_QUERY")).toString(), QStringLiteral("delete from no_such_table"));
        // Each call writes exactly one End line, so three calls give three lines.
        QCOMPARE(logFile.linesStartingWith(QStringLiteral("       End: sqlServer::insOrUpdError")).size(), 3);
    }

    // When the error cannot be written, the log alone tells it: no row, no signal, lastError untouched.
    void unrecordedErrorGoesToTheLogOnly_data()
    {
        // A client object writes nothing and logs no Description line. A base without the error
        // procedure fails the write, and the log then gains one Description line.
        QTest::addColumn<bool>("client");
        QTest::addColumn<bool>("schema");
        QTest::addColumn<int>("descriptions");

        QTest::newRow("client object") << true << true << 0;
        QTest::newRow("no error procedure in the base") << false << false << 1;
    }

    void unrecordedErrorGoesToTheLogOnly()
    {
        QFETCH(bool, client);
        QFETCH(bool, schema);
        QFETCH(int, descriptions);

        // Without the schema the object runs on a bare database with no tables or procedures.
        QScopedPointer<FbTestDb> bare;
        FbTestDb* db = m_db.data();
        if (!schema) {
            bare.reset(new FbTestDb(QStringList(), QStringLiteral("bare")));
            QVERIFY2(bare->isValid(), qPrintable(bare->error()));
            db = bare.data();
        }
        TestLogFile logFile;
        {
            RSBase object;
            object.isClient = client;
            QVERIFY(object.Init(db->description(), logFile.log, 500, nextRole()));
            // Cleared after Init so only the lines written by the single insOrUpdError call are
            // checked.
            logFile.clear();
            QSignalSpy spy(&object, &sqlBase::lastErrorChanged);
            object.insOrUpdError(QStringLiteral("h:b"), QStringLiteral("U"), QStringLiteral("Q"), QStringLiteral("P"),
                                 QStringLiteral("Ошибка"));
            QCOMPARE(spy.count(), 0);
            QCOMPARE(object.lastError, QString());
            QStringList lines = logFile.lines();
            QCOMPARE(logFile.linesStartingWith(QStringLiteral("Description: ")).size(), descriptions);
            QCOMPARE(lines.takeFirst(), QStringLiteral("       Begin: sqlServer::insOrUpdError"));
            QCOMPARE(lines.takeLast(), QStringLiteral("       End: sqlServer::insOrUpdError"));
            QVERIFY2(lines.takeFirst().startsWith(
                         QStringLiteral("Error! '../../src/Replication/ReplSql/sqlRSBase.cpp::insOrUpdError', line:")),
                     qPrintable(logFile.lines().join('\n')));
            // The log gives the database address, then the five arguments in call order, each with
            // its own label.
            QCOMPARE(lines.mid(0, 6), (QStringList{QStringLiteral("DB: 127.0.0.1:") + db->path(), "remote_base: h:b",
                                                   "remote_user: U", "update_query: Q", "run_placeDB: P",
                                                   "err_message: Ошибка"}));
            if (descriptions)
                QVERIFY(lines.at(6).startsWith(QLatin1String("Description: ")));
            else
                QCOMPARE(lines.size(), 6);
            // The error connection is free again: a later error is recorded normally.
            if (schema) {
                // Clearing isClient lets the same object write. The row read after the block shows
                // the error connection still worked after the logged failure.
                object.isClient = false;
                object.insOrUpdError(QStringLiteral("h:b"), QStringLiteral("U"), QStringLiteral("Q"),
                                     QStringLiteral("P"), QStringLiteral("later"));
            }
        }
        // Checked after the object is gone: the "later" row was committed, not left in an open
        // transaction.
        if (schema) {
            const QJsonArray got = errorRows(0);
            QCOMPARE(got.size(), 1);
            QCOMPARE(got.at(0).toObject().value(QLatin1String("ERR_MESSAGE")).toString(), QStringLiteral("later"));
        }
    }

    void updErrorsClosesOnlyTheStepsOpenRows_data()
    {
        QTest::addColumn<int>("type");
        QTest::newRow("rep base") << 0;
        QTest::newRow("slv base") << 1;
    }

    // Each case is one seeded row. Only rows of client 12, scenario 3, step 7 with a non-zero
    // status close: status 2 closes as well as 1. Rows of another step, scenario or client stay
    // open. The second call finds nothing left to close, and neither call emits an error.
    void updErrorsClosesOnlyTheStepsOpenRows()
    {
        QFETCH(int, type);

        const QString table = type == 0 ? QStringLiteral("t_rep_errors") : QStringLiteral("t_slv_errors");
        const QString column = type == 0 ? QStringLiteral("rep_kassa_id") : QStringLiteral("slv_db_id");
        // client, scenario, step, status before, status after updErrors(7) for client 12, scenario 3.
        const QList<QList<int>> cases{{12, 3, 7, 1, 0}, {12, 3, 7, 2, 0},  {12, 3, 8, 1, 1},
                                      {12, 4, 7, 1, 1}, {13, 3, 7, 1, 1}, {12, 3, 7, 0, 0}};
        QString sql;
        // The client column name differs between tables, hence the %2 placeholder.
        for (const QList<int>& c : cases)
            sql += QStringLiteral("INSERT INTO %1 (%2, scenario_id, step_id, status) VALUES (%3, %4, %5, %6);\n")
                       .arg(table, column)
                       .arg(c[0])
                       .arg(c[1])
                       .arg(c[2])
                       .arg(c[3]);
        QString out;
        QVERIFY2(m_db->runSql(sql + QStringLiteral("COMMIT;\n"), &out), qPrintable(out));

        TestLogFile logFile;
        sqlRSBase object;
        QVERIFY(object.Init(m_db->description(5001, type), logFile.log, 500, nextRole()));
        object.kasa_id = 12;
        object.scenario_id = 3;
        QSignalSpy spy(&object, &sqlBase::lastErrorChanged);
        QVERIFY(object.updErrors(7));
        QVERIFY(object.updErrors(7));
        QCOMPARE(spy.count(), 0);
        const QJsonArray got = rows(QStringLiteral("select status from %1 order by id").arg(table));
        QCOMPARE(got.size(), cases.size());
        for (int i = 0; i < cases.size(); ++i)
            QCOMPARE(got.at(i).toObject().value(QLatin1String("STATUS")).toString(), QString::number(cases[i][4]));
    }

    // After the books were read once, a step's rows are closed only where some were open then, or anywhere once
    // the object booked an error since (the error procedure picks its row); without that read, always.
    void closeErrorsRunsOnlyWhereRowsMayBeOpen_data()
    {
        QTest::addColumn<bool>("read");
        QTest::addColumn<bool>("booked");
        QTest::addColumn<int>("step");
        QTest::addColumn<bool>("statement");
        QTest::addColumn<QString>("statuses");
        QTest::newRow("a step with open rows") << true << false << 7 << true << "0 0 1";
        QTest::newRow("a step whose rows are closed") << true << false << 8 << false << "1 0 1";
        QTest::newRow("a step opened by a booking since") << true << true << 9 << true << "1 0 1 0";
        QTest::newRow("a step without rows, the books not read") << false << false << 8 << true << "1 0 1";
    }

    void closeErrorsRunsOnlyWhereRowsMayBeOpen()
    {
        QFETCH(bool, read);
        QFETCH(bool, booked);
        QFETCH(int, step);
        QFETCH(bool, statement);
        QFETCH(QString, statuses);

        QString out;
        QVERIFY2(m_db->runSql(QStringLiteral("INSERT INTO t_rep_errors (rep_kassa_id, scenario_id, step_id, status) "
                                             "VALUES (12, 3, 7, 1);\n"
                                             "INSERT INTO t_rep_errors (rep_kassa_id, scenario_id, step_id, status) "
                                             "VALUES (12, 3, 8, 0);\n"
                                             "INSERT INTO t_rep_errors (rep_kassa_id, scenario_id, step_id, status) "
                                             "VALUES (13, 3, 7, 1);\nCOMMIT;\n"),
                              &out),
                 qPrintable(out));
        TestLogFile logFile;
        RSBase object;
        QVERIFY(object.Init(m_db->description(), logFile.log, 500, nextRole()));
        object.kasa_id = 12;
        object.scenario_id = 3;
        // Taking the reading of open rows is what lets closeErrors skip steps it knows are closed.
        if (read)
            QVERIFY(object.readOpenErrors());
        // The run place carries step 9, the step later passed to closeErrors.
        if (booked)
            object.insOrUpdError(QStringLiteral("h:b"), QStringLiteral("U"), QStringLiteral("Q"),
                                 QStringLiteral("st_id=9;kas_id=12;sc_id=3;"), QStringLiteral("failed"));
        // Counted after the booking, so only statements run by closeErrors enter the difference of
        // 1 or 0.
        const qint64 executed = driverCalls(object.errorDB, QStringLiteral("executes"));
        QVERIFY(object.closeErrors(step));
        QCOMPARE(driverCalls(object.errorDB, QStringLiteral("executes")) - executed, qint64(statement ? 1 : 0));
        // Row count first, so a missing or extra row is reported separately from a status
        // mismatch.
        QCOMPARE(rows(QStringLiteral("select status from t_rep_errors order by id")).size(),
                 statuses.split(QLatin1Char(' ')).size());
        QStringList got;
        for (const QJsonValue& row : rows(QStringLiteral("select status from t_rep_errors order by id")))
            got << row.toObject().value(QLatin1String("STATUS")).toString();
        QCOMPARE(got.join(QLatin1Char(' ')), statuses);
    }

    // On a bare base the update has no table. updErrors still returns true; the failure shows only
    // as one lastErrorChanged signal and in lastError and lastQuery.
    void updErrorsFailureIsReported()
    {
        FbTestDb bare(QStringList(), QStringLiteral("bare"));
        QVERIFY2(bare.isValid(), qPrintable(bare.error()));
        TestLogFile logFile;
        RSBase object;
        QVERIFY(object.Init(bare.description(), logFile.log, 500, nextRole()));
        QSignalSpy spy(&object, &sqlBase::lastErrorChanged);
        QVERIFY(object.updErrors(7));
        QCOMPARE(spy.count(), 1);
        QVERIFY(object.lastError.startsWith(QStringLiteral("Error! '../../src/Replication/ReplSql/sqlRSBase.cpp::updErrors', line:")));
        QVERIFY(object.lastQuery.startsWith(QStringLiteral("update t_rep_errors re set re.status = 0")));
        // Rolled back: the error connection takes a new transaction for the next statement.
        QSqlQuery query(object.errorDB);
        // Starting a transaction succeeds only because the failed update left none open on the
        // error connection.
        QVERIFY(object.errorDB.transaction());
        QVERIFY(query.exec(QStringLiteral("select 1 from rdb$database")));
        QVERIFY(object.errorDB.commit());
    }
};

// Builds main with a non-GUI application object. The class is declared in this .cpp, so the moc
// output is included right below.
QTEST_GUILESS_MAIN(TestSqlRSBase)
#include "tst_sqlrsbase.moc"
