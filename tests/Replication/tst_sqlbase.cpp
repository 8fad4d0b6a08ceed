// sqlBase against a real server: connections, error reports, record JSON and the query text utilities.
#include "Replication/ReplSql/sqlbase.h"

#include "fbconnection.h"
#include "fbtestdb.h"
#include "replsqltest.h"

#include <QJsonDocument>
#include <QScopedPointer>
#include <QSignalSpy>
#include <QtTest>

namespace {
// Built once in initTestCase. In sample, row 1 holds a value in every column and row 2 sets only
// id, so all its other columns are NULL. The stock rows give tableTS and queryLine known
// timestamps, and stock row 2 has a NULL changed. The procedure numbers(n) returns k = 1..n, one
// row per SUSPEND. The tests use it for row caps and, through 10 / (k - 3), for a division by zero
// on the third row. SET TERM lets the procedure body, with its own semicolons, pass through the
// script runner as one statement.
const char* const sampleTable = R"(
CREATE TABLE sample (
    id    INTEGER,
    ts    TIMESTAMP,
    d     DATE,
    t     TIME,
    n2    NUMERIC(15,2),
    n4    NUMERIC(18,4),
    i     INTEGER,
    bi    BIGINT,
    si    SMALLINT,
    dbl   DOUBLE PRECISION,
    txt   VARCHAR(40),
    memo  BLOB SUB_TYPE TEXT
);
INSERT INTO sample VALUES (1, '2023-11-17 10:20:30.5', '2023-11-17', '08:05', 12.5, -1234.5678, 42,
    9007199254740993, -7, 0.25, 'Привет, мир', 'Длинный текст: ёЁ');
INSERT INTO sample (id) VALUES (2);
CREATE TABLE stock (id INTEGER, store_id INTEGER, ts TIMESTAMP, changed TIMESTAMP);
INSERT INTO stock VALUES (1, 1, '2024-03-01 08:00:01.001', '2024-01-01 00:00:00');
INSERT INTO stock VALUES (2, 2, '2024-03-02 09:00:00', NULL);
CREATE TABLE empty_stock (id INTEGER, ts TIMESTAMP);
CREATE TABLE times (id INTEGER, t TIME, ts TIMESTAMP);
CREATE TABLE times_copy (id INTEGER, t TIME, ts TIMESTAMP);
COMMIT;
SET TERM ^ ;
CREATE PROCEDURE numbers (n INTEGER) RETURNS (k INTEGER)
AS
BEGIN
    k = 0;
    WHILE (k < n) DO
    BEGIN
        k = k + 1;
        SUSPEND;
    END
END^
SET TERM ; ^
COMMIT;
)";
}

// Every slot gets its objects from openObject, and cleanup clears them after each test function.
// The database and its sample data are made once for all functions.
class TestSqlBase : public QObject
{
    Q_OBJECT

    QScopedPointer<FbTestDb> m_db;
    // Holds the sqlBase objects made by openObject; cleanup clears it after every test function.
    TestObjects m_objects;

    // Returns a null pointer when opening fails, which is why each caller follows it with
    // QVERIFY(object). The object writes to the given log file, so a test can read back exactly
    // what that object logged.
    sqlBase* openObject(TestLogFile& logFile) { return m_objects.open(m_db->description(), logFile.log); }

private slots:
    // Each later slot depends on these tables and the procedure. A failed step stops the whole
    // run, with the database error or the script output as the message.
    void initTestCase()
    {
        FB_REQUIRE_SERVER();
        m_db.reset(new FbTestDb(FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("sqlbase")));
        QVERIFY2(m_db->isValid(), qPrintable(m_db->error()));
        QString out;
        // runSql reports into out, which becomes the failure text when the script does not run.
        QVERIFY2(m_db->runSql(QString::fromUtf8(sampleTable), &out), qPrintable(out));
    }

    // Runs after every test function, data rows included, so the next one starts with no open
    // objects.
    void cleanup() { m_objects.clear(); }

    // Runs after cleanup of the last function, so the database goes only once the objects are
    // cleared.
    void cleanupTestCase() { m_db.reset(); }

    // An object that is only constructed must leave the connection registry and the log untouched.
    // After Init it must hold two separately named connections. Both names must leave the registry
    // when the object is destroyed.
    void connectionsLiveWithTheObject()
    {
        TestLogFile logFile;
        const QStringList before = QSqlDatabase::connectionNames();
        {
            // The inner scope destroys the object before the registry and the log are compared
            // with their earlier state.
            sqlBase never(nullptr);
        }
        QCOMPARE(QSqlDatabase::connectionNames(), before);
        QCOMPARE(logFile.lines(), QStringList());

        QString readName;
        QString writeName;
        {
            sqlBase object(nullptr);
            // The third argument is passed through unchanged, and the role comes from the test
            // helper; Init returns true only when both connections opened.
            QVERIFY(object.Init(m_db->description(), logFile.log, 500, m_objects.role()));
            QVERIFY(object.isConnected());
            QVERIFY(object.readDB.isOpen() && object.writeDB.isOpen());
            readName = object.readDB.connectionName();
            writeName = object.writeDB.connectionName();
            // Read and write need distinct connection names. One shared name would make both
            // members the same registry entry.
            QVERIFY(readName != writeName);
            QVERIFY(QSqlDatabase::connectionNames().contains(readName));
            // These are the exact and only log lines of a successful Init.
            QCOMPARE(logFile.lines(), (QStringList{"Init DB", "Connect to bases: OK"}));
        }
        // Checked after the scope, so both connections are shown to be removed by destruction and
        // not by an explicit close.
        QVERIFY(!QSqlDatabase::connectionNames().contains(readName));
        QVERIFY(!QSqlDatabase::connectionNames().contains(writeName));
    }

    // A path to a file that does not exist makes the first open fail. The report must then hold
    // one error, and lastErrorChanged must fire once.
    void initFailureReportsOnce()
    {
        TestLogFile logFile;
        sqlBase object(nullptr);
        QSignalSpy spy(&object, &sqlBase::lastErrorChanged);
        sDataBase description = m_db->description();
        // Appending ".missing" to the real path gives a database file that cannot exist.
        description.databaseName = m_db->path() + QStringLiteral(".missing");
        QVERIFY(!object.Init(description, logFile.log, 500, QStringLiteral("bad")));
        QVERIFY(!object.isConnected());
        QVERIFY(!object.readDB.isOpen());
        QVERIFY(!object.writeDB.isOpen());
        // Exactly one signal: a failed Init must not report again for the connection it never
        // tried.
        QCOMPARE(spy.count(), 1);
        // The read connection's error only: the write connection was never opened.
        const QStringList lines = object.lastError.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // A single Description line shows that only one connection's error was added.
        QCOMPARE(object.lastError.count(QStringLiteral("Description: ")), 1);
        // Header form: Error! followed by the quoted source file and method joined by "::", then
        // ", line:" and a number. The dots are escaped so they match only literal dots.
        QVERIFY2(QRegularExpression(QStringLiteral("^Error! '\\.\\./\\.\\./src/Replication/ReplSql/sqlBase\\.cpp::Init', "
                                                   "line:\\d+$"))
                     .match(lines.at(0))
                     .hasMatch(),
                 qPrintable(lines.at(0)));
        // Second line: the fixed host prefix followed by the database name exactly as passed in
        // description.
        QCOMPARE(lines.at(1), QStringLiteral("DB: 127.0.0.1:") + description.databaseName);
        QVERIFY(lines.at(2).startsWith(QLatin1String("Description: ")));
        // Only the first two log lines are compared, and the second must equal the header of
        // lastError. The Description text comes from the server, so it is left out.
        QCOMPARE(logFile.lines().mid(0, 2), (QStringList{"Init DB", lines.at(0)}));
    }

    // Each row picks one addErrorToLog overload through form. It gives the sources of the expected
    // Description lines in order, how many signals must fire, and whether lastQuery must change.
    void reportForms_data()
    {
        QTest::addColumn<QString>("form");
        QTest::addColumn<QStringList>("descriptions");
        QTest::addColumn<int>("signalCount");
        QTest::addColumn<bool>("setsLastQuery");

        // The text overload adds no Description in either form; its bool alone decides whether the
        // signal fires.
        QTest::newRow("text, no signal") << "text" << QStringList() << 0 << false;
        QTest::newRow("text, signal") << "textSignal" << QStringList() << 1 << false;
        // The pair overload signals even when neither error is valid. It writes a Description only
        // for each valid error, so with just the second set, only that text appears.
        QTest::newRow("pair, neither set") << "pairNone" << QStringList() << 1 << false;
        QTest::newRow("pair, both set") << "pairBoth" << QStringList{"first", "second"} << 1 << false;
        QTest::newRow("pair, second only") << "pairSecond" << QStringList{"second"} << 1 << false;
        QTest::newRow("query") << "query" << QStringList{"query"} << 1 << true;
        // The overload taking two healthy connections still writes the header and signals once,
        // but has no error text to add.
        QTest::newRow("two connections, no error") << "connections" << QStringList() << 1 << false;
    }

    void reportForms()
    {
        QFETCH(QString, form);
        QFETCH(QStringList, descriptions);
        QFETCH(int, signalCount);
        QFETCH(bool, setsLastQuery);

        TestLogFile logFile;
        sqlBase* object = openObject(logFile);
        QVERIFY(object);
        // An earlier query-form report: its lines must go, its query must stay unless replaced.
        QSqlQuery earlier(object->readDB);
        QVERIFY(!earlier.exec(QStringLiteral("SELECT nothing FROM earlier_missing")));
        object->addErrorToLog(object->readDB, earlier, QStringLiteral("EARLIER"));
        QCOMPARE(object->lastQuery, QStringLiteral("SELECT nothing FROM earlier_missing"));
        logFile.clear();

        QSignalSpy spy(object, &sqlBase::lastErrorChanged);
        const QString position = QStringLiteral("'here', line:1");
        const QSqlError first(QStringLiteral("first failure"), QString(), QSqlError::ConnectionError);
        const QSqlError second(QStringLiteral("second failure"), QString(), QSqlError::StatementError);
        // Declared outside the branches so that, in the query row, its lastError can be read when
        // the expected Description is built.
        QSqlQuery failing(object->readDB);
        if (form == QLatin1String("text"))
            object->addErrorToLog(position, false);
        else if (form == QLatin1String("textSignal"))
            object->addErrorToLog(position, true);
        else if (form == QLatin1String("pairNone"))
            object->addErrorToLog(QSqlError(), QSqlError(), position);
        else if (form == QLatin1String("pairBoth"))
            object->addErrorToLog(first, second, position);
        else if (form == QLatin1String("pairSecond"))
            object->addErrorToLog(QSqlError(), second, position);
        else if (form == QLatin1String("query")) {
            QVERIFY(!failing.exec(QStringLiteral("SELECT nothing FROM later_missing")));
            object->addErrorToLog(object->readDB, failing, position);
        } else
            object->addErrorToLog(object->readDB, object->writeDB, position);

        // Every report starts with these two lines. A Description line follows for each listed
        // source, and "query" stands for the failing query's own error.
        QStringList expected{QStringLiteral("Error! ") + position,
                             QStringLiteral("DB: 127.0.0.1:") + m_db->path()};
        for (const QString& which : descriptions) {
            const QSqlError error = which == QLatin1String("first") ? first
                : which == QLatin1String("second")                  ? second
                                                                    : failing.lastError();
            expected << QStringLiteral("Description: ") + error.text();
        }
        // lastError ends with a newline after its last line, while the log holds the same lines
        // without that ending.
        QCOMPARE(object->lastError, expected.join(QLatin1Char('\n')) + QLatin1Char('\n'));
        QCOMPARE(logFile.lines().join(QLatin1Char('\n')), expected.join(QLatin1Char('\n')));
        // Only the query overload replaces lastQuery. Every other form leaves the earlier report's
        // query in place.
        QCOMPARE(object->lastQuery, setsLastQuery ? QStringLiteral("SELECT nothing FROM later_missing")
                                                  : QStringLiteral("SELECT nothing FROM earlier_missing"));
        QCOMPARE(spy.count(), signalCount);
        if (signalCount) {
            const QList<QVariant> args = spy.first();
            // The signal carries the write connection, even in the forms given the read
            // connection, followed by lastError and lastQuery as they are after the report.
            QCOMPARE(args.at(0).value<QSqlDatabase>().connectionName(), object->writeDB.connectionName());
            QCOMPARE(args.at(1).toString(), object->lastError);
            QCOMPARE(args.at(2).toString(), object->lastQuery);
        }
    }

    // Every encoding of record JSON, from real rows: row 1 holds values, row 2 NULLs.
    void recordEncoding_data()
    {
        QTest::addColumn<QString>("column");
        QTest::addColumn<QString>("text");

        // Timestamps come as ISO text with "T" and three fraction digits, so the stored .5 becomes
        // .500.
        QTest::newRow("timestamp with ms") << "TS" << "2023-11-17T10:20:30.500";
        QTest::newRow("date") << "D" << "2023-11-17";
        // A TIME stored as 08:05 comes out with its seconds and milliseconds filled in.
        QTest::newRow("time") << "T" << "08:05:00.000";
        // NUMERIC keeps its scale: 12.5 in NUMERIC(15,2) reads as "12.50".
        QTest::newRow("numeric(15,2)") << "N2" << "12.50";
        QTest::newRow("numeric(18,4)") << "N4" << "-1234.5678";
        QTest::newRow("integer") << "I" << "42";
        // A double cannot hold this value exactly; going through one would change its last digit.
        // The text must come straight from the stored BIGINT.
        QTest::newRow("bigint beyond double") << "BI" << "9007199254740993";
        QTest::newRow("smallint") << "SI" << "-7";
        QTest::newRow("double") << "DBL" << "0.25";
        QTest::newRow("cyrillic varchar") << "TXT" << "Привет, мир";
        QTest::newRow("cyrillic blob text") << "MEMO" << "Длинный текст: ёЁ";
        // The alias column takes the name given in the select, upper-cased like the table's own
        // columns.
        QTest::newRow("alias") << "ALIAS_ID" << "1";
    }

    // Every value arrives as a JSON string. FieldsCount is 13, the twelve sample columns plus the
    // alias, and the alias is the 13th name. NULL is written as the text IS_NULL.
    void recordEncoding()
    {
        QFETCH(QString, column);
        QFETCH(QString, text);

        TestLogFile logFile;
        sqlBase* object = openObject(logFile);
        QVERIFY(object);
        QSignalSpy spy(object, &sqlBase::lastErrorChanged);
        QJsonObject out;
        QVERIFY(object->jsonFromSql(QStringLiteral("select s.*, s.id as alias_id from sample s order by s.id"), out));
        // A successful read must not emit lastErrorChanged.
        QCOMPARE(spy.count(), 0);
        QCOMPARE(out.value(QLatin1String("FieldsCount")).toInt(), 13);
        QCOMPARE(out.value(QLatin1String("FieldsNames")).toArray().at(12).toString(), QStringLiteral("ALIAS_ID"));
        const QJsonArray records = out.value(QLatin1String("Records")).toArray();
        QCOMPARE(records.size(), 2);
        QCOMPARE(records.at(0).toObject().value(column).toString(), text);
        // Skipped for the alias, because on row 2 it repeats id = 2, which is not NULL.
        if (column != QLatin1String("ALIAS_ID"))
            QCOMPARE(records.at(1).toObject().value(column).toString(), QStringLiteral("IS_NULL"));
    }

    void timesToATenthOfAMillisecond_data()
    {
        QTest::addColumn<QString>("time");
        QTest::addColumn<QString>("stamp");
        QTest::addColumn<QString>("timeText");
        QTest::addColumn<QString>("stampText");
        // What Firebird stores from the texts cut to milliseconds, as a peer reading them with Qt sends them back.
        QTest::addColumn<QString>("fromPeer");
        // Firebird keeps the fourth fraction digit, so .9999 reads back unchanged. Qt's ISO
        // parsing keeps milliseconds only, so the peer sends .999 for the time and .000 for the
        // stamp. These are stored as .9990 and .0000.
        QTest::newRow("a tenth of a millisecond") << "23:59:59.9999" << "1900-01-01 00:00:00.0001" << "23:59:59.9999"
                                                  << "1900-01-01T00:00:00.0001"
                                                  << "23:59:59.9990|1900-01-01 00:00:00.0000";
        QTest::newRow("the extremes") << "00:00:00.0001" << "9999-12-31 23:59:59.9999" << "00:00:00.0001"
                                      << "9999-12-31T23:59:59.9999" << "00:00:00.0000|9999-12-31 23:59:59.9990";
        // When the fourth digit is zero the JSON text has three fraction digits: .25 is stored as
        // .2500 and reads as .250.
        QTest::newRow("milliseconds keep their form") << "08:05:00.25" << "0001-01-01 10:20:30.5" << "08:05:00.250"
                                                      << "0001-01-01T10:20:30.500"
                                                      << "08:05:00.2500|0001-01-01 10:20:30.5000";
    }

    // TIME and TIMESTAMP read into record JSON and written from it keep what Firebird keeps, a tenth of a
    // millisecond; the texts read with Qt's ISO parsing give milliseconds, which are written as they come.
    void timesToATenthOfAMillisecond()
    {
        QFETCH(QString, time);
        QFETCH(QString, stamp);
        QFETCH(QString, timeText);
        QFETCH(QString, stampText);
        QFETCH(QString, fromPeer);
        // A separate connection to the same database. It sets up and checks rows without going
        // through the object under test.
        FbConnection probe(*m_db);
        // exec returns an empty string when every statement succeeds. The insert-select copies row
        // 1 as row 2, so both rows hold the same stored values.
        QCOMPARE(probe.exec({QStringLiteral("delete from times"), QStringLiteral("delete from times_copy"),
                             QStringLiteral("insert into times values (1, '%1', '%2')").arg(time, stamp),
                             QStringLiteral("insert into times select 2, t, ts from times")}),
                 QString());
        TestLogFile logFile;
        sqlBase* object = openObject(logFile);
        QVERIFY(object);
        QJsonObject json;
        QVERIFY(object->jsonFromSql(QStringLiteral("select id, t, ts from times order by id"), json));
        QJsonObject row = records(json).first().toObject();
        QCOMPARE(row.value(QLatin1String("T")).toString(), timeText);
        QCOMPARE(row.value(QLatin1String("TS")).toString(), stampText);

        const QString insert = QStringLiteral("insert into times_copy values (?, ?, ?)");
        int count = 0;
        // Two rows: they go in one block.
        QVERIFY(object->execUpdQueryFromJson(json, insert, count, 0, -1));
        // count reports the rows written, here both rows of the read JSON.
        QCOMPARE(count, 2);
        // The join matches each copied row to its source on t and ts. A count of 2 shows both
        // values kept their tenth of a millisecond through reading and writing.
        QCOMPARE(probe.value(QStringLiteral("select count(*) from times c join times s on s.id = c.id and s.t = c.t "
                                            "and s.ts = c.ts")),
                 QStringLiteral("2"));

        // Round-tripping through Qt's ISO-with-milliseconds parser, as a peer would, drops the
        // fourth digit. "23:59:59.9999" becomes "23:59:59.999".
        row.insert(QStringLiteral("T"), QTime::fromString(timeText, Qt::ISODateWithMs).toString(Qt::ISODateWithMs));
        row.insert(QStringLiteral("TS"), QDateTime::fromString(stampText, Qt::ISODateWithMs).toString(Qt::ISODateWithMs));
        // The single edited row replaces Records, so the second write inserts one row.
        json.insert(QStringLiteral("Records"), QJsonArray{row});
        QCOMPARE(probe.exec({QStringLiteral("delete from times_copy")}), QString());
        QVERIFY(object->execUpdQueryFromJson(json, insert, count, 0, -1));
        // Firebird's own cast to text: four fraction digits and a space between date and time.
        QCOMPARE(probe.value(QStringLiteral("select t || '|' || ts from times_copy")), fromPeer);
    }

    // A fieldsCount of -1 means the output object stays empty. A records value of -1 means
    // FieldsCount and FieldsNames are filled but no Records key is added.
    void jsonFromSqlEdges_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<int>("fieldsCount");
        QTest::addColumn<int>("records");
        QTest::addColumn<int>("signalCount");
        QTest::addColumn<bool>("cut");

        QTest::newRow("no rows") << "select id, ts from empty_stock" << 2 << 0 << 0 << false;
        // numbers(60001) yields one row more than the cap. Only 60000 rows are kept and
        // lastReadCut turns true. With exactly 60000 rows it stays false.
        QTest::newRow("60001 rows capped at 60000") << "select k from numbers(60001)" << 1 << 60000 << 0 << true;
        QTest::newRow("exactly 60000") << "select k from numbers(60000)" << 1 << 60000 << 0 << false;
        // A statement that does not parse leaves the output empty. The call still returns true,
        // signals once, and stores the statement in lastQuery.
        QTest::newRow("syntax error") << "selec k from numbers(3)" << -1 << -1 << 1 << false;
        // Row 3 fails while it is fetched: the rows before it are not a complete answer.
        QTest::newRow("row fails while fetched") << "select 10 / (k - 3) as q from numbers(5)" << 1 << -1 << 1
                                                 << false;
    }

    void jsonFromSqlEdges()
    {
        QFETCH(QString, sql);
        QFETCH(int, fieldsCount);
        QFETCH(int, records);
        QFETCH(int, signalCount);
        QFETCH(bool, cut);

        TestLogFile logFile;
        sqlBase* object = openObject(logFile);
        QVERIFY(object);
        logFile.clear();
        QSignalSpy spy(object, &sqlBase::lastErrorChanged);
        QJsonObject out;
        // Preset to the opposite of the expected value, so the comparison below proves that the
        // call sets the flag in both directions.
        object->lastReadCut = !cut;
        // Asserted for every row: the return value stays true even when the statement fails or a
        // row fails while fetched.
        QVERIFY(object->jsonFromSql(sql, out));
        QCOMPARE(spy.count(), signalCount);
        QCOMPARE(object->lastReadCut, cut);
        if (fieldsCount < 0) {
            QVERIFY(out.isEmpty());
            QCOMPARE(object->lastQuery, sql);
        } else {
            QCOMPARE(out.value(QLatin1String("FieldsCount")).toInt(), fieldsCount);
            QCOMPARE(out.value(QLatin1String("FieldsNames")).toArray().size(), fieldsCount);
            if (records < 0) {
                QVERIFY(!out.contains(QLatin1String("Records")));
            } else {
                QVERIFY(out.value(QLatin1String("Records")).isArray());
                QCOMPARE(out.value(QLatin1String("Records")).toArray().size(), records);
            }
        }
        const QStringList lines = logFile.lines();
        // Every call logs these Begin and End lines. The End count is 0 when no Records array is
        // produced, hence the qMax with -1.
        QCOMPARE(lines.first(), QStringLiteral("       Begin: sqlBase::jsonFromSql: ") + sql);
        QCOMPARE(lines.last(), QStringLiteral("       End: sqlBase::jsonFromSql record_count:%1 res:1")
                                   .arg(qMax(records, 0)));
    }

    // Both columns are named X. FieldsNames lists both, but the row object keeps one key. It holds
    // "12", the later column (store_id 2 + 10), so the later value replaces the earlier.
    void duplicateColumnNames()
    {
        TestLogFile logFile;
        sqlBase* object = openObject(logFile);
        QVERIFY(object);
        QJsonObject out;
        QVERIFY(object->jsonFromSql(QStringLiteral("select id as x, store_id + 10 as x from stock where id = 2"), out));
        QCOMPARE(out.value(QLatin1String("FieldsNames")).toArray(), QJsonArray({"X", "X"}));
        const QJsonObject row = out.value(QLatin1String("Records")).toArray().at(0).toObject();
        QCOMPARE(row.size(), 1);
        QCOMPARE(row.value(QLatin1String("X")).toString(), QStringLiteral("12"));
    }

    // displayValue looks the field up upper-cased. Only the exact text IS_NULL counts as NULL. A
    // missing key or a non-string value also gives the default and sets the null flag. An empty
    // string is an ordinary value.
    void recordValues_data()
    {
        QTest::addColumn<QString>("row");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("isNull");

        QTest::newRow("lower-case name") << R"({"NAME": "Хлеб"})" << "name" << "Хлеб" << false;
        QTest::newRow("IS_NULL gives the default") << R"({"NAME": "IS_NULL"})" << "NAME" << "def" << true;
        QTest::newRow("is_null in lower case is a text") << R"({"NAME": "is_null"})" << "NAME" << "is_null" << false;
        QTest::newRow("missing") << R"({"OTHER": "1"})" << "NAME" << "def" << true;
        QTest::newRow("not a text") << R"({"NAME": 5})" << "NAME" << "def" << true;
        QTest::newRow("empty text") << R"({"NAME": ""})" << "NAME" << "" << false;
    }

    // The flag starts opposite to the expected result, so the comparison shows that the call
    // writes it. The overload without a flag must give the same text.
    void recordValues()
    {
        QFETCH(QString, row);
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(bool, isNull);

        const QJsonObject object = QJsonDocument::fromJson(row.toUtf8()).object();
        bool null = !isNull;
        QCOMPARE(sqlBase::displayValue(object, field, null, QStringLiteral("def")), value);
        QCOMPARE(null, isNull);
        QCOMPARE(sqlBase::displayValue(object, field, QStringLiteral("def")), value);
        // The bind value of the same text: only "IS_NULL" binds NULL.
        const QJsonValue text = object.value(field.toUpper());
        if (text.isString()) {
            const QVariant bind = sqlBase::toBindValue(text.toString());
            QCOMPARE(bind.isNull(), text.toString() == QLatin1String("IS_NULL"));
            // Even the NULL bind value keeps type String, so it binds as a null text parameter.
            QCOMPARE(bind.type(), QVariant::String);
        }
    }

    // Each row is one expected map, printed as NAME=value pairs joined by ';'. A FieldsCount that
    // is not a number, a missing Records key, or FieldsNames that is not an array gives no rows.
    // Names are upper-cased. Missing or non-text fields are left out of fieldNames. A record that
    // is not an object still gives an empty row. Only as many names are used as the smaller of
    // FieldsCount and the FieldsNames array.
    void genListOfStringMap_data()
    {
        QTest::addColumn<QString>("recordJson");
        QTest::addColumn<QStringList>("rows");

        QTest::newRow("rows in order, names upper-cased")
            << R"({"FieldsCount": 2, "FieldsNames": ["id", "Name"],
                  "Records": [{"id": "1", "Name": "Молоко"}, {"id": "2", "Name": "IS_NULL"}]})"
            << QStringList{"ID=1;NAME=Молоко", "ID=2;NAME=IS_NULL"};
        QTest::newRow("FieldsCount as text") << R"({"FieldsCount": "2", "FieldsNames": ["ID"], "Records": [{"ID": "1"}]})"
                                             << QStringList();
        QTest::newRow("Records missing") << R"({"FieldsCount": 1, "FieldsNames": ["ID"]})" << QStringList();
        QTest::newRow("FieldsNames not an array") << R"({"FieldsCount": 1, "FieldsNames": "ID", "Records": []})"
                                                  << QStringList();
        QTest::newRow("missing and non-text fields skipped")
            << R"({"FieldsCount": 3, "FieldsNames": ["ID", "NAME", "PRICE"], "Records": [{"ID": "1", "PRICE": 2}]})"
            << QStringList{"ID=1"};
        QTest::newRow("record not an object") << R"({"FieldsCount": 1, "FieldsNames": ["ID"], "Records": [5, {"ID": "7"}]})"
                                              << QStringList{"", "ID=7"};
        QTest::newRow("repeated name listed twice")
            << R"({"FieldsCount": 2, "FieldsNames": ["X", "X"], "Records": [{"X": "9"}]})" << QStringList{"X=9;X=9"};
        QTest::newRow("FieldsCount beyond the names")
            << R"({"FieldsCount": 3, "FieldsNames": ["ID"], "Records": [{"ID": "1"}]})"
            << QStringList{"ID=1"};
        QTest::newRow("FieldsCount below the names")
            << R"({"FieldsCount": 1, "FieldsNames": ["ID", "NAME"], "Records": [{"ID": "1", "NAME": "x"}]})"
            << QStringList{"ID=1"};
    }

    void genListOfStringMap()
    {
        QFETCH(QString, recordJson);
        QFETCH(QStringList, rows);

        const QJsonObject object = QJsonDocument::fromJson(recordJson.toUtf8()).object();
        QVERIFY(!object.isEmpty());
        const QList<StringMap> maps = sqlBase::genListOfStringMap(object);
        QStringList got;
        for (const StringMap& map : maps) {
            QStringList pairs;
            for (const QString& name : map.fieldNames)
                pairs << name + QLatin1Char('=') + map.values.value(name);
            got << pairs.join(QLatin1Char(';'));
        }
        QCOMPARE(got, rows);
        // The bind-value rows follow the same shape rules.
        const QList<QVariantList> lists = sqlBase::genListOfQVariantList(object);
        QCOMPARE(lists.size(), maps.size());
        for (int r = 0; r < lists.size(); ++r) {
            QCOMPARE(lists.at(r).size(), maps.at(r).fieldNames.size());
            for (int c = 0; c < lists.at(r).size(); ++c)
                QCOMPARE(lists.at(r).at(c).isNull(), maps.at(r).isNull(c));
        }
    }

    // The four outputs are the SELECT, FROM, WHERE and GROUP BY parts, upper-cased except inside
    // quotes. An output whose keyword is absent is left untouched. Each part runs from its keyword
    // to the next keyword in that order, but only if that keyword comes later; otherwise it runs
    // to the end of the text. ORDER BY has no part of its own and stays in whichever part precedes
    // it.
    void parseQuery_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("parts");

        QTest::newRow("order by stays in where") << "select a from t where x = 1 order by a"
                                                 << QStringList{"SELECT A ", "FROM T ", "WHERE X = 1 ORDER BY A", "keep"};
        // Keywords are matched inside names too. FROM is found at the start of from_date, so the
        // select part ends there and the from part begins with the column name.
        QTest::newRow("keyword inside a column name") << "select from_date from t"
                                                      << QStringList{"SELECT ", "FROM_DATE FROM T", "keep", "keep"};
        QTest::newRow("all four parts")
            << "select g.id, sum(d.s) from goods g where g.id > 0 group by g.id order by 1"
            << QStringList{"SELECT G.ID, SUM(D.S) ", "FROM GOODS G ", "WHERE G.ID > 0 ", "GROUP BY G.ID ORDER BY 1"};
        QTest::newRow("no keyword at all") << "update t set a = 1" << QStringList{"keep", "keep", "keep", "keep"};
        // FROM comes before SELECT, so the select part runs to the end. The from part finds no
        // WHERE, so it also runs to the end.
        QTest::newRow("bounding keyword first") << "from t select a"
                                                << QStringList{"SELECT A", "FROM T SELECT A", "keep", "keep"};
        // Literals and quoted names keep their letters, and a keyword inside them is no keyword.
        QTest::newRow("keyword inside a literal") << "select 'where' from t"
                                                  << QStringList{"SELECT 'where' ", "FROM T", "keep", "keep"};
        QTest::newRow("upper-case keyword inside a literal")
            << "select a from t where b = 'FROM WHERE GROUP BY' order by a"
            << QStringList{"SELECT A ", "FROM T ", "WHERE B = 'FROM WHERE GROUP BY' ORDER BY A", "keep"};
        QTest::newRow("literal keeps its case") << "select id from sales where kind = 'sale' and code = 'Ab'"
                                                << QStringList{"SELECT ID ", "FROM SALES ",
                                                               "WHERE KIND = 'sale' AND CODE = 'Ab'", "keep"};
        QTest::newRow("upper-case literal stays") << "select id from sales where kind = 'SALE'"
                                                  << QStringList{"SELECT ID ", "FROM SALES ", "WHERE KIND = 'SALE'",
                                                                 "keep"};
        // A doubled quote does not end the literal, so the "from" after it stays inside it and is
        // not taken as a keyword.
        QTest::newRow("doubled quote inside a literal")
            << "select id from t where n = 'it''s from here' group by id"
            << QStringList{"SELECT ID ", "FROM T ", "WHERE N = 'it''s from here' ", "GROUP BY ID"};
        QTest::newRow("quoted name keeps its spelling")
            << "select t.\"Name\", t.\"from\" x from t where t.\"Kind\" = 1"
            << QStringList{"SELECT T.\"Name\", T.\"from\" X ", "FROM T ", "WHERE T.\"Kind\" = 1", "keep"};
        // The from part ends at WHERE and skips the earlier GROUP BY. The where part finds no
        // later GROUP BY and runs to the end. The group part runs to the end as well.
        QTest::newRow("group by before where") << "select a from t group by a where"
                                               << QStringList{"SELECT A ", "FROM T GROUP BY A ", "WHERE",
                                                              "GROUP BY A WHERE"};
    }

    void parseQuery()
    {
        QFETCH(QString, query);
        QFETCH(QStringList, parts);

        // "keep" in every slot shows which outputs parseQuery writes and which it leaves alone.
        QStringList got{"keep", "keep", "keep", "keep"};
        sqlBase::parseQuery(query, got[0], got[1], got[2], got[3]);
        QCOMPARE(got, parts);
    }

    // The list is split on commas and a leading SELECT is dropped. Each piece gives its last word,
    // without any prefix before a dot. Names of one letter and empty or blank pieces are dropped,
    // and the rest are joined with ", " in their own case. "a.ID, b.NAME n, c.X" keeps only ID,
    // since n and X have one letter.
    void countParam_data()
    {
        QTest::addColumn<QString>("selectList");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("names");

        QTest::newRow("one-letter names dropped") << "a.ID, b.NAME n, c.X" << 1 << "ID";
        QTest::newRow("aliases and prefixes") << "SELECT R.ID, cast(x as varchar(30)) TS, g.name" << 3 << "ID, TS, name";
        QTest::newRow("empty") << "" << 0 << "";
        QTest::newRow("empty pieces") << "ID,,PRICE," << 2 << "ID, PRICE";
        QTest::newRow("blank pieces") << " , ID" << 1 << "ID";
    }

    void countParam()
    {
        QFETCH(QString, selectList);
        QFETCH(int, count);
        QFETCH(QString, names);

        // Preset so the comparison shows the output is overwritten, even with an empty text.
        QString got = QStringLiteral("preset");
        QCOMPARE(sqlBase::countParam(selectList, got), count);
        QCOMPARE(got, names);
    }

    // n placeholders joined by ", "; zero or a negative count gives an empty text.
    void genInterrogationParam_data()
    {
        QTest::addColumn<int>("n");
        QTest::addColumn<QString>("text");

        QTest::newRow("negative") << -2 << "";
        QTest::newRow("zero") << 0 << "";
        QTest::newRow("one") << 1 << "?";
        QTest::newRow("three") << 3 << "?, ?, ?";
    }

    void genInterrogationParam()
    {
        QFETCH(int, n);
        QFETCH(QString, text);
        QCOMPARE(sqlBase::genInterrogationParam(n), text);
    }

    // The list always starts with -1000, followed by the chosen field's text from each record in
    // order. IS_NULL, non-text and missing values are skipped, while lower-case is_null counts as
    // a text. The field is picked by name, or by index into FieldsNames. An empty name, an index
    // out of range or a negative index picks the first name. With no FieldsNames at all, only
    // -1000 is left.
    void genIdList_data()
    {
        QTest::addColumn<QString>("recordJson");
        QTest::addColumn<QVariant>("field");
        QTest::addColumn<QString>("list");

        const char* twoIds = R"({"FieldsCount": 2, "FieldsNames": ["ID", "STORE"],
                                 "Records": [{"ID": "17", "STORE": "3"}, {"ID": "18", "STORE": "IS_NULL"}]})";
        QTest::newRow("by name") << twoIds << QVariant("ID") << "-1000, 17, 18";
        QTest::newRow("IS_NULL skipped") << twoIds << QVariant("STORE") << "-1000, 3";
        QTest::newRow("empty name takes the first field") << twoIds << QVariant("") << "-1000, 17, 18";
        QTest::newRow("by number") << twoIds << QVariant(1) << "-1000, 3";
        QTest::newRow("number beyond the names takes the first") << twoIds << QVariant(5) << "-1000, 17, 18";
        QTest::newRow("negative number takes the first") << twoIds << QVariant(-1) << "-1000, 17, 18";
        QTest::newRow("no records") << R"({"FieldsCount": 1, "FieldsNames": ["ID"], "Records": []})" << QVariant("ID")
                                    << "-1000";
        QTest::newRow("no names, no field") << R"({"Records": [{"ID": "1"}]})" << QVariant("") << "-1000";
        QTest::newRow("non-text and lower-case is_null")
            << R"({"FieldsNames": ["ID"], "Records": [{"ID": 4}, {"ID": "is_null"}, {}]})" << QVariant("ID")
            << "-1000, is_null";
    }

    void genIdList()
    {
        QFETCH(QString, recordJson);
        QFETCH(QVariant, field);
        QFETCH(QString, list);

        const QJsonObject object = QJsonDocument::fromJson(recordJson.toUtf8()).object();
        QVERIFY(!object.isEmpty());
        // The QVariant type decides whether the int or the QString overload is called.
        if (field.type() == QVariant::Int)
            QCOMPARE(sqlBase::genIdList(object, field.toInt()), list);
        else
            QCOMPARE(sqlBase::genIdList(object, field.toString()), list);
    }

    // queryLine returns 0 with the last row's value, 1 when any fetched row was NULL, and -1 on
    // failure. With no rows or a failure, an empty preset becomes "now" and a non-empty one is
    // kept. In "NULL then a value" the NULL comes first: the result is still 1, but the text is
    // the later row's timestamp.
    void queryLine_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("preset");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("value");

        QTest::newRow("no rows, empty preset") << "select ts from empty_stock" << "" << 0 << "now";
        QTest::newRow("no rows, preset kept") << "select ts from empty_stock" << "x" << 0 << "x";
        QTest::newRow("last row wins") << "select id from stock order by id" << "" << 0 << "2";
        QTest::newRow("NULL") << "select changed from stock where id = 2" << "" << 1 << "null";
        QTest::newRow("NULL then a value") << "select changed from stock order by id desc" << "" << 1
                                           << "2024-01-01T00:00:00.000";
        QTest::newRow("bad query") << "select nothing from stock" << "" << -1 << "now";
        // Rows 1 and 2 come, row 3 fails: not an answer of -10, and the preset stays.
        QTest::newRow("row fails while fetched") << "select 10 / (k - 3) from numbers(5)" << "" << -1 << "now";
        QTest::newRow("row fails while fetched, preset kept") << "select 10 / (k - 3) from numbers(5)" << "x" << -1
                                                              << "x";
    }

    void queryLine()
    {
        QFETCH(QString, sql);
        QFETCH(QString, preset);
        QFETCH(int, result);
        QFETCH(QString, value);

        TestLogFile logFile;
        sqlBase* object = openObject(logFile);
        QVERIFY(object);
        QSignalSpy spy(object, &sqlBase::lastErrorChanged);
        QString got = preset;
        QCOMPARE(object->queryLine(sql, got), result);
        // Timestamp results are compared as QDateTime, since the returned text need not have the
        // milliseconds that the expected value spells out.
        if (value.contains(QLatin1Char('T')) && value != QLatin1String("now"))
            QCOMPARE(QDateTime::fromString(got, Qt::ISODate), QDateTime::fromString(value, Qt::ISODateWithMs));
        else
            QCOMPARE(got, value);
        // The error signal fires only for failures, not for an empty result or a NULL.
        QCOMPARE(spy.count(), result < 0 ? 1 : 0);
    }

    // A bare table name reads its TS column, and "table.column" names the column. The where filter
    // applies only when both field and value are non-empty. The result is 0 with the newest value,
    // 1 with "null" when there is none, and -1 with "now" on error. The atLeast value never
    // changes which value comes back: even from a point past every row, the newest is returned.
    void tableTS_data()
    {
        QTest::addColumn<QString>("tableAndColumn");
        QTest::addColumn<QString>("whereField");
        QTest::addColumn<QString>("whereValue");
        QTest::addColumn<QString>("atLeast");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("ts");

        // Output is in Firebird's text form, with a space separator and four fraction digits.
        QTest::newRow("newest TS") << "stock" << "" << "" << "" << 0 << "2024-03-02 09:00:00.0000";
        QTest::newRow("named column") << "stock.changed" << "" << "" << "" << 0 << "2024-01-01 00:00:00.0000";
        QTest::newRow("one object's rows") << "stock" << "store_id" << "1" << "" << 0 << "2024-03-01 08:00:01.0010";
        QTest::newRow("where needs both texts") << "stock" << "store_id" << "" << "" << 0 << "2024-03-02 09:00:00.0000";
        QTest::newRow("no such object") << "stock" << "store_id" << "3" << "" << 1 << "null";
        QTest::newRow("only NULLs") << "stock.changed" << "store_id" << "2" << "" << 1 << "null";
        QTest::newRow("empty table") << "empty_stock" << "" << "" << "" << 1 << "null";
        QTest::newRow("missing table") << "missing_stock" << "" << "" << "" << -1 << "now";
        // From a value the column held on: the newest all the same, also where no row is left from it on.
        QTest::newRow("from a value below") << "stock" << "" << "" << "2024-03-01 08:00:01.0010" << 0
                                            << "2024-03-02 09:00:00.0000";
        QTest::newRow("from the newest") << "stock" << "" << "" << "2024-03-02 09:00:00.0000" << 0
                                         << "2024-03-02 09:00:00.0000";
        QTest::newRow("none left from it") << "stock" << "" << "" << "2024-05-01 00:00:00.0000" << 0
                                           << "2024-03-02 09:00:00.0000";
        QTest::newRow("none of the object from it") << "stock" << "store_id" << "1" << "2024-03-02 09:00:00.0000"
                                                    << 0 << "2024-03-01 08:00:01.0010";
        QTest::newRow("the object's from it") << "stock" << "store_id" << "2" << "2024-03-01 08:00:01.0010" << 0
                                              << "2024-03-02 09:00:00.0000";
        QTest::newRow("empty table from a value") << "empty_stock" << "" << "" << "2024-05-01 00:00:00.0000" << 1
                                                  << "null";
    }

    void tableTS()
    {
        QFETCH(QString, tableAndColumn);
        QFETCH(QString, whereField);
        QFETCH(QString, whereValue);
        QFETCH(QString, atLeast);
        QFETCH(int, result);
        QFETCH(QString, ts);

        TestLogFile logFile;
        sqlBase* object = openObject(logFile);
        QVERIFY(object);
        logFile.clear();
        QSignalSpy spy(object, &sqlBase::lastErrorChanged);
        // Preset so every row proves that the output is overwritten, including with "null" and
        // "now".
        QString got = QStringLiteral("preset");
        QCOMPARE(object->tableTS(tableAndColumn, got, whereField, whereValue, atLeast), result);
        QCOMPARE(got, ts);
        QCOMPARE(spy.count(), result < 0 ? 1 : 0);
        const QStringList lines = logFile.lines();
        // Begin logs the table, field and value separated by spaces. End logs the returned text
        // and the result code.
        QCOMPARE(lines.first(),
                 QStringLiteral("       Begin: sqlBase::tableTS: %1 %2 %3").arg(tableAndColumn, whereField, whereValue));
        QCOMPARE(lines.last(), QStringLiteral("       End: sqlBase::tableTS: %1, isInserting:%2").arg(ts).arg(result));
    }

    // Column names come upper-cased in table order, also from an empty table. A missing table
    // gives an empty list, one signal, a warning, and the query text kept in lastQuery.
    void fieldsList()
    {
        TestLogFile logFile;
        sqlBase* object = openObject(logFile);
        QVERIFY(object);
        QCOMPARE(object->fieldsList(QStringLiteral("stock")), (QStringList{"ID", "STORE_ID", "TS", "CHANGED"}));
        QCOMPARE(object->fieldsList(QStringLiteral("empty_stock")), (QStringList{"ID", "TS"}));

        QSignalSpy spy(object, &sqlBase::lastErrorChanged);
        // The pattern ties the warning to the exact failing query text followed by "false".
        // DotMatchesEverythingOption lets the error text in between span several lines.
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^fieldsList ERROR .*SELECT first\\(1\\) \\* FROM "
                                                               "no_such_table false$"),
                                                QRegularExpression::DotMatchesEverythingOption));
        QCOMPARE(object->fieldsList(QStringLiteral("no_such_table")), QStringList());
        QCOMPARE(spy.count(), 1);
        QCOMPARE(object->lastQuery, QStringLiteral("SELECT first(1) * FROM no_such_table"));
        QVERIFY(object->lastError.contains(QLatin1String("sqlBase.cpp::fieldsList', line:")));
    }
};

// Runs the tests under a QCoreApplication with no GUI. The moc include that follows is needed
// because the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestSqlBase)
#include "tst_sqlbase.moc"
