// sqlBase writes against a real server: record JSON copied row by row with batched commits, batches
// of value lists, parameterised selects, bytes copied exactly, the database's reason in a failed row's
// report, and no transaction left open by a failure.
#include "Replication/ReplSql/sqlbase.h"

#include "Ambrisk/Network/convertation.h"
#include "Replication/ReplSql/sqlrsbase.h"
#include "Replication/ReplSql/sqltransaction.h"
#include "fbtestdb.h"
#include "replsqltest.h"

#include <QRandomGenerator>
#include <QScopedPointer>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QUuid>
#include <QtTest>

namespace {
// Insert statement that goodsInsert builds for till_goods_copy; tests compare `sql` against it to
// decide whether a full copy must match the source, and its failure report gives sqlParamCount:10.
const QString insertAll = goodsInsert(QStringLiteral("till_goods_copy"));
// Ordered by id so that row positions in the copy line up with the source rows, which are also
// read in id order.
const QString copyRows = QStringLiteral("select * from till_goods_copy order by id");

// Writes raw bytes as a SQL hex literal so the script can insert zero bytes and 0xFF without
// quoting; for example the bytes 00 FF become x'00ff', since toHex writes lowercase.
QString hexLiteral(QByteArray const& bytes)
{
    return QStringLiteral("x'%1'").arg(QString::fromLatin1(bytes.toHex()));
}

// Refuses the commit of any transaction that inserted a row with id 7 into till_goods_copy or till_users,
// as a base refuses what a deferred check or a commit trigger refuses; gone with the object.
struct CommitRefusal
{
    // The script empties till_users so the refused id 7 and the unique passwords start fresh.
    // runSql fills `error` with its output; on success that text is cleared, so a non-empty
    // `error` means setup failed, which callers check. The after-insert triggers only set a
    // transaction-scoped flag, and the commit trigger raises e_commit_refused when it sees that
    // flag, so the next transaction starts without it.
    explicit CommitRefusal(FbTestDb& db) : db(db)
    {
        if (db.runSql(QStringLiteral(R"(
DELETE FROM till_users;
CREATE EXCEPTION e_commit_refused 'commit refused';
SET TERM ^ ;
CREATE TRIGGER till_goods_copy_poison FOR till_goods_copy AFTER INSERT AS
BEGIN
    IF (NEW.id = 7) THEN RDB$SET_CONTEXT('USER_TRANSACTION', 'REFUSE_COMMIT', '1');
END^
CREATE TRIGGER till_users_poison FOR till_users AFTER INSERT AS
BEGIN
    IF (NEW.id = 7) THEN RDB$SET_CONTEXT('USER_TRANSACTION', 'REFUSE_COMMIT', '1');
END^
CREATE TRIGGER refuse_commit ON TRANSACTION COMMIT AS
BEGIN
    IF (RDB$GET_CONTEXT('USER_TRANSACTION', 'REFUSE_COMMIT') = '1') THEN EXCEPTION e_commit_refused;
END^
SET TERM ; ^
COMMIT;
)"),
                      &error))
            error.clear();
    }
    // The commit trigger is dropped before the exception it raises, then till_users is emptied
    // again for the next test; the result of runSql is not checked here.
    ~CommitRefusal()
    {
        db.runSql(QStringLiteral("DROP TRIGGER refuse_commit;\nDROP TRIGGER till_goods_copy_poison;\n"
                                 "DROP TRIGGER till_users_poison;\nDROP EXCEPTION e_commit_refused;\nCOMMIT;\n"
                                 "DELETE FROM till_users;\nCOMMIT;\n"));
    }
    // Copying is deleted because each copy's destructor would drop the triggers and exception a
    // second time.
    CommitRefusal(CommitRefusal const&) = delete;
    CommitRefusal& operator=(CommitRefusal const&) = delete;

    // Held by reference, so the FbTestDb has to outlive this guard; the tests pass *m_db, which
    // lives for the whole test case.
    FbTestDb& db;
    // Empty after a successful setup; otherwise it holds runSql's output.
    QString error;
};
}

// The object under test writes through its own attachment, and a separate observer attachment
// reads the results. Each test checks counts, the text of lastError, log lines and
// lastErrorChanged signals, and ends with no transaction left open on any other user attachment.
class TestSqlBaseWrites : public QObject
{
    Q_OBJECT

    QScopedPointer<FbTestDb> m_db;
    // Log of the observer connection, kept apart from the per-test log files that the assertions
    // read.
    TestLogFile m_observerLog;
    // Separate attachment used for every read; openTransactions leaves out this attachment through
    // current_connection.
    QScopedPointer<sqlBase> m_observer;
    // Opens the objects under test; cleanup() clears them after each test so their attachments do
    // not carry over.
    TestObjects m_objects;

    // countToCommit sets how many records make one batch; a null return means opening failed, and
    // every caller QVERIFYs it.
    sqlBase* openObject(TestLogFile& logFile, int countToCommit = 500)
    {
        return m_objects.open(m_db->description(), logFile.log, countToCommit);
    }

    // The bool from jsonFromSql is dropped, so a failed read shows up later as a mismatch in a
    // comparison.
    QJsonObject observe(QString const& sql)
    {
        QJsonObject json;
        m_observer->jsonFromSql(sql, json);
        return json;
    }

    // QString::toInt gives 0 for text it cannot parse, so a failed count query reads as an empty
    // table.
    int copyCount()
    {
        QString count;
        m_observer->queryLine(QStringLiteral("select count(*) from till_goods_copy"), count);
        return count.toInt();
    }

    // Transactions open on the other attachments of the test database.
    int openTransactions()
    {
        QString count;
        // mon$system_flag = 0 leaves out the server's own attachments, and current_connection
        // leaves out the observer, whose query always runs in a transaction. A result of 0
        // therefore means the object under test holds no open transaction.
        m_observer->queryLine(QStringLiteral("select count(*) from mon$transactions t join mon$attachments a "
                                             "on a.mon$attachment_id = t.mon$attachment_id "
                                             "where a.mon$system_flag = 0 and t.mon$attachment_id <> current_connection"),
                              count);
        return count.toInt();
    }

private slots:
    void initTestCase()
    {
        FB_REQUIRE_SERVER();
        // Creates the test database from the "server" schema files under the name "writes".
        m_db.reset(new FbTestDb(FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("writes")));
        QVERIFY2(m_db->isValid(), qPrintable(m_db->error()));
        QString out;
        // till_ids and its copy hold raw bytes in an OCTETS char and a binary blob. The unique
        // password constraint on till_users makes failures whose messages quote a key value.
        // goods_put and till_user_put are executable procedures; till_user_add is selectable and
        // returns oid. fill_goods(1001) supplies the 1001 source rows that the first data row
        // copies.
        QVERIFY2(m_db->runSql(goodsSchema() + QStringLiteral(R"(
CREATE TABLE till_ids (id INTEGER NOT NULL PRIMARY KEY, uuid CHAR(16) CHARACTER SET OCTETS,
                       sign BLOB SUB_TYPE BINARY);
CREATE TABLE till_ids_copy (id INTEGER NOT NULL PRIMARY KEY, uuid CHAR(16) CHARACTER SET OCTETS,
                            sign BLOB SUB_TYPE BINARY);
CREATE TABLE till_users (id INTEGER NOT NULL PRIMARY KEY, user_name VARCHAR(30),
                         user_password VARCHAR(300) CONSTRAINT till_users_password UNIQUE);
SET TERM ^ ;
CREATE PROCEDURE goods_put (id INTEGER, name VARCHAR(100), price NUMERIC(15,2))
AS
BEGIN
    INSERT INTO till_goods_copy (id, name, price) VALUES (:id, :name, :price);
END^
CREATE PROCEDURE till_user_put (id INTEGER, user_name VARCHAR(30), user_password VARCHAR(300))
AS
BEGIN
    INSERT INTO till_users VALUES (:id, :user_name, :user_password);
END^
CREATE PROCEDURE till_user_add (id INTEGER, user_name VARCHAR(30), user_password VARCHAR(300))
RETURNS (oid INTEGER)
AS
BEGIN
    INSERT INTO till_users VALUES (:id, :user_name, :user_password);
    oid = id;
    SUSPEND;
END^
SET TERM ; ^
EXECUTE PROCEDURE fill_goods(1001);
COMMIT;
)"),
                              &out),
                 qPrintable(out));
        // The observer opens with a batch size of 500 and the name "observer"; Init must succeed
        // or the whole case stops.
        m_observer.reset(new sqlBase(nullptr));
        QVERIFY(m_observer->Init(m_db->description(), m_observerLog.log, 500, QStringLiteral("observer")));
    }

    void init()
    {
        QString out;
        // A transaction left open by a faulty write would hold these rows: fail instead of waiting.
        QVERIFY2(m_db->runSql(QStringLiteral("SET TRANSACTION LOCK TIMEOUT 5;\nDELETE FROM till_goods_copy;\nCOMMIT;\n"), &out),
                 qPrintable(out));
    }

    // Closing the objects after each test keeps their attachments out of the next test's
    // openTransactions.
    void cleanup() { m_objects.clear(); }

    void cleanupTestCase()
    {
        // The observer's attachment is released before the database object it was opened on.
        m_observer.reset();
        m_db.reset();
    }

    void execUpdQueryFromJson_data()
    {
        // records is the source row count with ids 1..records; failing lists source indices that
        // withFailingRows breaks; countIn is the counter's starting value; count, rows and reports
        // are the expected counter, rows in the copy and error reports; commits lists the numbers
        // expected on each "Commited" log line.
        QTest::addColumn<int>("records");
        QTest::addColumn<QList<int>>("failing");
        QTest::addColumn<int>("skipLimit");
        QTest::addColumn<int>("countToCommit");
        QTest::addColumn<int>("countIn");
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("to");
        QTest::addColumn<QString>("sql");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("reports");
        QTest::addColumn<QList<int>>("commits");

        // Indices 0..149, so every one of 150 rows fails.
        QList<int> all;
        for (int i = 0; i < 150; ++i)
            all << i;
        // Binds only fields 0 and 1 (ID, NAME), which is paired with to = 2, an exclusive end.
        const QString idName = QStringLiteral("insert into till_goods_copy (id, name) values (?, ?)");
        // The statement computes the id itself, so its two placeholders take NAME and ARTICLE,
        // fields 1 and 2 when from = 1 and to = 3.
        const QString nextId = QStringLiteral("insert into till_goods_copy (id, name, article) values "
                                              "((select coalesce(max(id), 0) + 1 from till_goods_copy), ?, ?)");

        // Batch boundaries at records 500 and 1000 give two logged commits; record 1001 is
        // committed at the end and no "Commited" line is expected for it.
        QTest::newRow("1001 rows in batches of 500")
            << 1001 << QList<int>() << 100 << 500 << 0 << 0 << -1 << insertAll << 1001 << 1001 << 0
            << QList<int>{500, 1000};
        // With no records the counter keeps its starting 3 and nothing is written.
        QTest::newRow("no records") << 0 << QList<int>() << 100 << 500 << 3 << 0 << -1 << insertAll << 3 << 0 << 0
                                    << QList<int>();
        // Each of the 150 rows fails; after 100 tolerated reports the loop stops, so the counter
        // stays 0.
        QTest::newRow("every row fails, 100 tolerated")
            << 150 << all << 100 << 500 << 0 << 0 << -1 << insertAll << 0 << 0 << 100 << QList<int>();
        // The method adds to the counter it is given: 10 + 5 written = 15.
        QTest::newRow("count accumulates") << 5 << QList<int>() << 100 << 500 << 10 << 0 << -1 << insertAll << 15 << 5
                                           << 0 << QList<int>();
        // Indices 4 and 9 fail: 20 - 2 = 18 rows written, with 2 reports.
        QTest::newRow("failed rows skipped") << 20 << QList<int>{4, 9} << 100 << 500 << 0 << 0 << -1 << insertAll << 18
                                             << 18 << 2 << QList<int>();
        // With a tolerance of 1, rows 0 to 2 are written, row 3 fails and ends the loop, so row 5
        // is never reached: count 3, one report.
        QTest::newRow("one tolerated failure stops the loop")
            << 10 << QList<int>{3, 5} << 1 << 500 << 0 << 0 << -1 << insertAll << 3 << 3 << 1 << QList<int>();
        // A tolerance of 0 runs no row and makes no report.
        QTest::newRow("none tolerated runs nothing")
            << 10 << QList<int>() << 0 << 500 << 0 << 0 << -1 << insertAll << 0 << 0 << 0 << QList<int>();
        // Batches of 4 count processed records, failed ones included. Records 0 to 3 leave 3
        // written and log "3"; records 4 to 7 bring it to 7. The trailing records 8 and 9 get no
        // line.
        QTest::newRow("failed rows count toward a batch")
            << 10 << QList<int>{1} << 100 << 4 << 0 << 0 << -1 << insertAll << 9 << 9 << 1 << QList<int>{3, 7};
        // countToCommit 0 writes all 20 rows with no "Commited" line.
        QTest::newRow("countToCommit 0 commits once")
            << 20 << QList<int>() << 100 << 0 << 0 << 0 << -1 << insertAll << 20 << 20 << 0 << QList<int>();
        // to = 2 binds ID and NAME only; the check after the call finds ARTICLE NULL.
        QTest::newRow("to limits the fields") << 5 << QList<int>() << 100 << 500 << 0 << 0 << 2 << idName << 5 << 5 << 0
                                              << QList<int>();
        // A `to` past the last field name binds every field, the same as -1.
        QTest::newRow("to beyond the names binds all")
            << 5 << QList<int>() << 100 << 500 << 0 << 0 << 40 << insertAll << 5 << 5 << 0 << QList<int>();
        // A negative `from` binds from field 0.
        QTest::newRow("negative from counts as 0")
            << 5 << QList<int>() << 100 << 500 << 0 << -3 << -1 << insertAll << 5 << 5 << 0 << QList<int>();
        // from = 1 and to = 3 bind NAME and ARTICLE into nextId.
        QTest::newRow("from skips leading fields") << 5 << QList<int>() << 100 << 500 << 0 << 1 << 3 << nextId << 5 << 5
                                                   << 0 << QList<int>();
    }

    void execUpdQueryFromJson()
    {
        QFETCH(int, records);
        QFETCH(QList<int>, failing);
        QFETCH(int, skipLimit);
        QFETCH(int, countToCommit);
        QFETCH(int, countIn);
        QFETCH(int, from);
        QFETCH(int, to);
        QFETCH(QString, sql);
        QFETCH(int, count);
        QFETCH(int, rows);
        QFETCH(int, reports);
        QFETCH(QList<int>, commits);

        const QString sourceRows = QStringLiteral("select * from till_goods where id <= %1 order by id").arg(records);
        const QJsonObject source = observe(sourceRows);
        // Guards the premise: fill_goods must have produced at least `records` rows.
        QCOMPARE(::records(source).size(), records);
        TestLogFile logFile;
        sqlBase* object = openObject(logFile, countToCommit);
        QVERIFY(object);
        // Tolerated failures per call; the report gives this value as SkipErrorCount.
        object->skipErrorLimit = skipLimit;
        // Drops the lines written while opening, so the first remaining line is the method's Begin
        // line.
        logFile.clear();
        QSignalSpy spy(object, &sqlBase::lastErrorChanged);

        // Starts from countIn because the method adds to the counter instead of resetting it.
        int counted = countIn;
        // True is expected even when rows fail; failures show only as reports.
        QVERIFY(object->execUpdQueryFromJson(withFailingRows(source, failing), sql, counted, from, to));
        QCOMPARE(counted, count);
        QCOMPARE(copyCount(), rows);
        QCOMPARE(spy.count(), reports);
        // Each report also writes one log line starting with "Error! SQL: ", so both counts must
        // agree.
        QCOMPARE(logFile.linesStartingWith(QStringLiteral("Error! SQL: ")).size(), reports);
        if (reports) {
            // lastError holds the latest report, and its ErrorCount is the running total; for
            // "failed rows skipped" that reads SkipErrorCount:100, ErrorCount:2.
            QVERIFY2(object->lastError.contains(QStringLiteral("SkipErrorCount:%1, ErrorCount:%2\n").arg(skipLimit).arg(reports)),
                     qPrintable(object->lastError));
        }

        const QStringList lines = logFile.lines();
        QCOMPARE(lines.first(), QStringLiteral("       Begin: sqlBase::execUpdQueryFromJson"));
        // The End line gives the final counter, and res:1 matches the true result.
        QCOMPARE(lines.last(), QStringLiteral("       End: sqlBase::execUpdQueryFromJson record_count:%1 res:1").arg(count));
        QStringList expectedCommits;
        int record = 0;
        // Each batch adds countToCommit to the record position, and the logged TS is that of the
        // batch's last source record: for 1001 rows, the commit logged as 500 carries the TS of
        // record index 499, and 1000 that of index 999.
        for (int c : commits) {
            record += countToCommit;
            expectedCommits << QStringLiteral("       Commited: %1 TS: %2")
                                   .arg(c)
                                   .arg(::records(source).at(record - 1).toObject().value(QLatin1String("TS")).toString());
        }
        QCOMPARE(logFile.linesStartingWith(QStringLiteral("       Commited")), expectedCommits);

        // The exact copy is checked only when every field was bound and no row failed, so copy row
        // i must equal source row i.
        if (sql == insertAll && failing.isEmpty()) {
            // Every value arrives exactly as it left.
            QCOMPARE(::records(observe(copyRows)), ::records(observe(QStringLiteral("select * from till_goods where id <= %1 order by id")
                                                                        .arg(rows))));
        }
        // Field ARTICLE lies beyond `to`, so it is bound as NULL, which jsonFromSql gives as
        // "IS_NULL".
        if (to == 2) {
            const QJsonObject first = ::records(observe(copyRows)).at(0).toObject();
            QCOMPARE(first.value(QLatin1String("NAME")).toString(), QStringLiteral("Товар №1"));
            QCOMPARE(first.value(QLatin1String("ARTICLE")).toString(), QStringLiteral("IS_NULL"));
        }
        // The second copied row comes from source record 2: its NAME and ARTICLE arrive while its
        // id is computed by the statement.
        if (from == 1) {
            const QJsonObject second = ::records(observe(copyRows)).at(1).toObject();
            QCOMPARE(second.value(QLatin1String("NAME")).toString(), QStringLiteral("Товар №2"));
            QCOMPARE(second.value(QLatin1String("ARTICLE")).toString(), QStringLiteral("А-2"));
        }
        QCOMPARE(openTransactions(), 0);
    }

    // A field the record lacks (or holds as a non-text) binds NULL; the fields after it keep their places.
    void missingFieldBindsNull()
    {
        // Three source rows, each altered in one way: ARTICLE removed, NAME removed, and ARTICLE
        // turned into the number 5.
        QJsonObject json = observe(QStringLiteral("select * from till_goods where id <= 3 order by id"));
        QJsonArray rows = records(json);
        QJsonObject lacksArticle = rows.at(0).toObject();
        lacksArticle.remove(QStringLiteral("ARTICLE"));
        QJsonObject lacksName = rows.at(1).toObject();
        lacksName.remove(QStringLiteral("NAME"));
        QJsonObject numericArticle = rows.at(2).toObject();
        numericArticle.insert(QStringLiteral("ARTICLE"), 5);
        // Replaces the records while keeping the field names and count read from till_goods.
        json.insert(QStringLiteral("Records"), QJsonArray{lacksArticle, lacksName, numericArticle});

        TestLogFile logFile;
        sqlBase* object = openObject(logFile);
        QVERIFY(object);
        QSignalSpy spy(object, &sqlBase::lastErrorChanged);
        int count = 0;
        QVERIFY(object->execUpdQueryFromJson(json, insertAll, count, 0, -1));
        // Only the row without NAME is expected to fail, so 2 rows count and one report is sent.
        QCOMPARE(count, 2);
        QCOMPARE(spy.count(), 1);

        const QJsonArray copied = records(observe(copyRows));
        QCOMPARE(copied.size(), 2);
        for (int i : {0, 1}) {
            const QJsonObject row = copied.at(i).toObject();
            // Copied rows 0 and 1 come from source rows 0 and 2, because source row 1 failed; both
            // have ARTICLE NULL, from the absent key and from the non-text value.
            const QJsonObject original = rows.at(i * 2).toObject();
            QCOMPARE(row.value(QLatin1String("ARTICLE")).toString(), QStringLiteral("IS_NULL"));
            for (const char* field : {"ID", "NAME", "BARCODE", "PRICE", "TS"})
                QCOMPARE(row.value(QLatin1String(field)), original.value(QLatin1String(field)));
        }
        // The failed row's report names the absent field and lists the ones after it.
        const QString record = Convertation::jsonObjectToString(lacksName);
        QVERIFY2(object->lastError.contains(QStringLiteral("REC:") + record + QLatin1Char('\n')), qPrintable(object->lastError));
        // In the FIELDS list the absent NAME is marked with the failed check and the record, and
        // ARTICLE still follows it with its own value.
        QVERIFY2(object->lastError.contains(QStringLiteral("FIELDS:ID:2\n\tNAME:!rec.contains(fieldName):") + record
                                            + QStringLiteral("\n\tARTICLE:А-2\n\t")),
                 qPrintable(object->lastError));
        // The report opens with the statement, the first bound field index and the statement's
        // parameter count.
        QVERIFY(object->lastError.startsWith(QStringLiteral("Error! SQL: ") + insertAll
                                             + QStringLiteral("\nFROM_FIELD_NUM:0\nsqlParamCount:10\nREC:")));
    }

    // A failure reaches the books while the loop runs; by then the earlier batch is committed.
    void batchesAreCommittedAsTheyGo()
    {
        // All 1001 rows, with index 700 broken so that its report arrives partway through the
        // second batch.
        const QJsonObject json = withFailingRows(observe(QStringLiteral("select * from till_goods order by id")), {700});
        TestLogFile logFile;
        sqlBase* object = openObject(logFile, 500);
        QVERIFY(object);
        QList<int> seen;
        // Counts the copy when the report arrives. The observer sees only committed rows, so 500
        // proves the first batch was committed and the second had not yet been.
        QObject::connect(object, &sqlBase::lastErrorChanged, this, [&] { seen << copyCount(); });
        int count = 0;
        QVERIFY(object->execUpdQueryFromJson(json, insertAll, count, 0, -1));
        QCOMPARE(seen, QList<int>{500});
        // 1001 rows minus the one that failed.
        QCOMPARE(count, 1000);
        QCOMPARE(copyCount(), 1000);
    }

    // The commit of the second batch is refused: its rows are gone, so they neither count nor come back as
    // answers; the batches before and after it stay.
    void refusedCommitKeepsNothingOfItsBatch()
    {
        CommitRefusal refusal(*m_db);
        QVERIFY2(refusal.error.isEmpty(), qPrintable(refusal.error));
        QString out;

        TestLogFile logFile;
        // Batches of 5 over ids 1 to 12: ids 1 to 5, 6 to 10 (this batch holds the refused id 7)
        // and 11 to 12.
        sqlBase* object = openObject(logFile, 5);
        QVERIFY(object);
        QSignalSpy spy(object, &sqlBase::lastErrorChanged);
        int count = 0;
        QVERIFY(object->execUpdQueryFromJson(observe(QStringLiteral("select * from till_goods where id <= 12 order by id")),
                                             insertAll, count, 0, -1));
        // 5 + 2: the refused batch's 5 rows are neither kept nor counted.
        QCOMPARE(count, 7);
        QCOMPARE(copyCount(), 7);
        QCOMPARE(spy.count(), 1);
        QVERIFY2(object->lastError.contains(QLatin1String("commit refused")), qPrintable(object->lastError));
        // The refused commit is only reported; the method still ends with res:1.
        QCOMPARE(logFile.lines().last(),
                 QStringLiteral("       End: sqlBase::execUpdQueryFromJson record_count:7 res:1"));

        // Ids are text, as in record JSON read from the database.
        QJsonArray users;
        for (int id = 1; id <= 12; ++id)
            users.append(QJsonObject{{"ID", QString::number(id)}, {"USER_NAME", QStringLiteral("u%1").arg(id)},
                                     {"USER_PASSWORD", QStringLiteral("p%1").arg(id)}});
        // Same layout that jsonFromSql produces: FieldsCount, FieldsNames and Records.
        const QJsonObject params{{"FieldsCount", 3},
                                 {"FieldsNames", QJsonArray{"ID", "USER_NAME", "USER_PASSWORD"}},
                                 {"Records", users}};
        QJsonObject result;
        // The last argument, 1, adds ParamRec0ID to each answer row. The select method sets the
        // counter rather than adding to it, so 7 is expected again and is not 7 + 7.
        QVERIFY(object->selectUpdQueryFromJson(params, QStringLiteral("select oid from till_user_add(?, ?, ?)"), result,
                                               count, 0, -1, 1));
        QCOMPARE(count, 7);
        QStringList answered;
        for (const QJsonValue& row : records(result))
            answered << row.toObject().value(QLatin1String("ParamRec0ID")).toString();
        // Users 6 to 10 went with the refused batch, so their answers are dropped as well.
        QCOMPARE(answered, (QStringList{"1", "2", "3", "4", "5", "11", "12"}));
        // queryLine returns 0 on success and -1 on failure, as the failure tests also expect.
        QCOMPARE(m_observer->queryLine(QStringLiteral("select count(*) from till_users"), out), 0);
        QCOMPARE(out, QStringLiteral("7"));
        QCOMPARE(openTransactions(), 0);
    }

    // The guard of the SQL layer: a transaction it leaves uncommitted is rolled back, and one whose commit the
    // base refuses is rolled back at once, so the connection can begin the next.
    void transactionGuard()
    {
        CommitRefusal refusal(*m_db);
        QVERIFY2(refusal.error.isEmpty(), qPrintable(refusal.error));
        TestLogFile logFile;
        sqlBase* object = openObject(logFile);
        QVERIFY(object);
        // Runs straight on the object's write connection, inside whatever transaction
        // sqlTransaction has begun.
        const auto insert = [&](int id) {
            return QSqlQuery(object->writeDB).exec(
                QStringLiteral("insert into till_goods_copy (id, name) values (%1, 'g%1')").arg(id));
        };
        {
            // Leaving this scope without commit has to roll back the insert of id 1.
            sqlTransaction transaction(object->writeDB);
            QVERIFY(insert(1));
        }
        QCOMPARE(copyCount(), 0);
        QCOMPARE(openTransactions(), 0);

        sqlTransaction transaction(object->writeDB);
        // Id 7 makes the commit trigger refuse this transaction's commit.
        QVERIFY(insert(7));
        QVERIFY(!transaction.commit());
        QVERIFY2(transaction.error().text().contains(QLatin1String("commit refused")),
                 qPrintable(transaction.error().text()));
        // The refused transaction must already be rolled back; otherwise begin() below would fail
        // on the still-open one.
        QCOMPARE(openTransactions(), 0);
        transaction.begin();
        QVERIFY(insert(2));
        QVERIFY(transaction.commit());
        QCOMPARE(copyCount(), 1);
        QCOMPARE(openTransactions(), 0);
    }

    void execProcedureFromJson()
    {
        // The three fields match the three parameters of goods_put.
        QJsonObject json = observe(QStringLiteral("select id, name, price from till_goods where id <= 3 order by id"));
        TestLogFile logFile;
        sqlBase* object = openObject(logFile);
        QVERIFY(object);
        int count = 0;
        // Index 2, the third row, fails; the first two are written.
        QVERIFY(object->execProcedureFromJson(withFailingRows(json, {2}), QStringLiteral("goods_put"), count, 0, -1));
        QCOMPARE(count, 2);
        // One placeholder per field in the generated call.
        QVERIFY(object->lastError.startsWith(QStringLiteral("Error! SQL: execute procedure goods_put(?, ?, ?)\n")));
        QCOMPARE(records(observe(QStringLiteral("select id, name, price from till_goods_copy order by id"))),
                 (QJsonArray{records(json).at(0), records(json).at(1)}));
    }

    void selectUpdQueryFromJson_data()
    {
        // params is a query whose JSON result is the input, and sql runs once per record. count is
        // the expected number of runs, rows the total answer rows, and signalCount the expected
        // reports.
        QTest::addColumn<QString>("params");
        QTest::addColumn<QString>("sql");
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("to");
        QTest::addColumn<int>("addFirstParam");
        QTest::addColumn<int>("countToCommit");
        QTest::addColumn<int>("count");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<int>("rows");
        QTest::addColumn<QStringList>("paramIds");
        QTest::addColumn<int>("signalCount");

        // Two records, ids 3 and 4, with the fields ID and GROUP_ID.
        const QString twoIds = QStringLiteral("select id, group_id from till_goods where id in (3, 4) order by id");
        const QString byId = QStringLiteral("select name, price from till_goods where id = ?");
        // to = 1 binds only ID; addFirstParam copies field 0 into each answer row as ParamRec0ID.
        QTest::newRow("first parameter added") << twoIds << byId << 0 << 1 << 1 << 500 << 2
                                               << QStringList{"NAME", "PRICE", "ParamRec0ID"} << 2
                                               << QStringList{"3", "4"} << 0;
        QTest::newRow("no first parameter") << twoIds << byId << 0 << 1 << 0 << 500 << 2 << QStringList{"NAME", "PRICE"}
                                            << 2 << QStringList() << 0;
        // Each run returns every good of its group, 201 rows in total, yet the counter counts
        // runs: 2.
        QTest::newRow("several rows per run") << "select group_id from till_goods where id in (1, 2) order by id"
                                              << "select id from till_goods where group_id = ? order by id" << 0 << -1 << 0
                                              << 500 << 2 << QStringList{"ID"} << 201 << QStringList() << 0;
        // from = 1 binds GROUP_ID, but ParamRec0ID still carries field 0, the ID.
        QTest::newRow("from binds later fields, first field added")
            << twoIds << "select count(*) as n from till_goods where group_id = ?" << 1 << -1 << 1 << 500 << 2
            << QStringList{"N", "ParamRec0ID"} << 2 << QStringList{"3", "4"} << 0;
        // Names are bound to an integer id, so each of the 2 runs fails with 2 reports each, 4 in
        // all, and the result stays empty.
        QTest::newRow("every run fails") << "select name from till_goods where id in (1, 2) order by id"
                                         << "select id from till_goods where id = ?" << 0 << -1 << 1 << 500 << 0
                                         << QStringList() << 0 << QStringList() << 4;
        // Batches of 1 log a commit after each run.
        QTest::newRow("commit per run") << twoIds << byId << 0 << 1 << 1 << 1 << 2
                                        << QStringList{"NAME", "PRICE", "ParamRec0ID"} << 2 << QStringList{"3", "4"} << 0;
    }

    void selectUpdQueryFromJson()
    {
        QFETCH(QString, params);
        QFETCH(QString, sql);
        QFETCH(int, from);
        QFETCH(int, to);
        QFETCH(int, addFirstParam);
        QFETCH(int, countToCommit);
        QFETCH(int, count);
        QFETCH(QStringList, names);
        QFETCH(int, rows);
        QFETCH(QStringList, paramIds);
        QFETCH(int, signalCount);

        TestLogFile logFile;
        sqlBase* object = openObject(logFile, countToCommit);
        QVERIFY(object);
        logFile.clear();
        QSignalSpy spy(object, &sqlBase::lastErrorChanged);
        QJsonObject result;
        // A non-zero start shows that the method overwrites the counter.
        int counted = 77;
        QVERIFY(object->selectUpdQueryFromJson(observe(params), sql, result, counted, from, to, addFirstParam));
        QCOMPARE(counted, count);
        QCOMPARE(spy.count(), signalCount);
        if (names.isEmpty()) {
            QVERIFY(result.isEmpty());
        } else {
            // FieldsCount equals the number of answer columns, ParamRec0ID included.
            QCOMPARE(result.value(QLatin1String("FieldsCount")).toInt(), names.size());
            QCOMPARE(result.value(QLatin1String("FieldsNames")).toArray(), QJsonArray::fromStringList(names));
            const QJsonArray got = records(result);
            QCOMPARE(got.size(), rows);
            QStringList ids;
            for (const QJsonValue& row : got) {
                // Only answer rows that carry the added first parameter contribute ids.
                if (row.toObject().contains(QLatin1String("ParamRec0ID")))
                    ids << row.toObject().value(QLatin1String("ParamRec0ID")).toString();
            }
            QCOMPARE(ids, paramIds);
        }
        QStringList commits;
        // One line per full batch of runs, in the select's own format "Commited :n": with batches
        // of 1 and count 2 that is ":1" and ":2"; with 500 there is none.
        for (int c = countToCommit; countToCommit > 0 && c <= count; c += countToCommit)
            commits << QStringLiteral("       Commited :%1").arg(c);
        QCOMPARE(logFile.linesStartingWith(QStringLiteral("       Commited")), commits);
        QCOMPARE(logFile.lines().last(),
                 QStringLiteral("       End: sqlBase::selectUpdQueryFromJson record_count:%1 res:1").arg(count));
        QCOMPARE(openTransactions(), 0);
    }

    // Bytes travel through record JSON, also as JSON text, and land exactly: every byte value, zero bytes
    // inside and at the end, NULL as NULL.
    void bytesTravelExactly()
    {
        // Random 16-byte UUIDs, of which the first four are changed into edge cases below.
        QList<QByteArray> uuids;
        for (int i = 0; i < 20; ++i)
            uuids << QUuid::createUuid().toRfc4122();
        // A zero byte first and 0xFF inside, trailing zero bytes, all zeros, and all 0xFF.
        uuids[0][0] = '\0';
        uuids[0][7] = char(0xFF);
        uuids[1][14] = uuids[1][15] = '\0';
        uuids[2] = QByteArray(16, '\0');
        uuids[3] = QByteArray(16, char(0xFF));
        // Bytes 0 to 255 in order, used as the first row's sign.
        QByteArray every(256, '\0');
        for (int b = 0; b < 256; ++b)
            every[b] = char(b);

        QString sql = QStringLiteral("DELETE FROM till_ids;\nDELETE FROM till_ids_copy;\n");
        QStringList expected;
        // One row per UUID and then one more, i = 20, which is all NULL.
        for (int i = 0; i < uuids.size() + 1; ++i) {
            const bool null = i == uuids.size();
            // Every other sign is the decimal digits of i followed by three zero bytes, so each
            // ends in zeros.
            const QByteArray sign = i == 0 ? every : QByteArray::number(i) + QByteArray(3, '\0');
            sql += QStringLiteral("INSERT INTO till_ids VALUES (%1, %2, %3);\n")
                       .arg(QString::number(i + 1), null ? QStringLiteral("NULL") : hexLiteral(uuids.at(i)),
                            null ? QStringLiteral("NULL") : hexLiteral(sign));
            // Expected text for each value: uppercase hex, or "<null>" for the NULL row.
            const auto hex = [null](QByteArray const& bytes) {
                return null ? QStringLiteral("<null>") : QString::fromLatin1(bytes.toHex().toUpper());
            };
            expected << QStringLiteral("ID %1").arg(i + 1) << QStringLiteral("UUID ") + hex(uuids.value(i))
                     << QStringLiteral("SIGN ") + hex(sign);
        }
        QString out;
        QVERIFY2(m_db->runSql(sql + QStringLiteral("COMMIT;\n"), &out), qPrintable(out));
        // The blob is cast to an OCTETS varchar so it is listed like the uuid column.
        const QString isqlSelect = QStringLiteral("SELECT id, uuid, CAST(sign AS VARCHAR(256) CHARACTER SET OCTETS) "
                                                  "AS sign FROM %1 ORDER BY id");
        // Checks that the hex-literal script stored the bytes exactly before they travel.
        QCOMPARE(isqlList(*m_db, isqlSelect.arg(QStringLiteral("till_ids"))), expected);

        TestLogFile logFile;
        sqlBase* object = openObject(logFile);
        QVERIFY(object);
        QSignalSpy spy(object, &sqlBase::lastErrorChanged);
        QJsonObject json;
        QVERIFY(object->jsonFromSql(QStringLiteral("select id, uuid, sign from till_ids order by id"), json));
        const QJsonArray rows = records(json);
        QCOMPARE(rows.size(), uuids.size() + 1);
        // Each byte becomes one character, so the 16 bytes give 16 characters.
        QCOMPARE(rows.at(0).toObject().value(QLatin1String("UUID")).toString(),
                 QString::fromLatin1(uuids.at(0).constData(), 16));
        // 256 bytes give 256 characters, the zero bytes included.
        QCOMPARE(rows.at(0).toObject().value(QLatin1String("SIGN")).toString().size(), 256);
        QCOMPARE(rows.last().toObject().value(QLatin1String("UUID")).toString(), QStringLiteral("IS_NULL"));
        // As the replication service carries it: JSON text, zero bytes escaped.
        const QString text = Convertation::jsonObjectToString(json);
        QVERIFY(text.contains(QLatin1String("\\u0000")));
        int count = 0;
        const QString insert = QStringLiteral("insert into till_ids_copy (id, uuid, sign) values (?, ?, ?)");
        // Writes from JSON parsed back from text, so the bytes pass through escaping and parsing.
        QVERIFY(object->execUpdQueryFromJson(Convertation::jsonObjectFromString(text), insert, count, 0, -1));
        QCOMPARE(spy.count(), 0);
        // All 21 rows, the NULL row included, with no report.
        QCOMPARE(count, uuids.size() + 1);
        QCOMPARE(isqlList(*m_db, isqlSelect.arg(QStringLiteral("till_ids_copy"))), expected);
    }

    // A failed row's report tells the database's reason, in the same Description form as the other reports,
    // under the statement that failed; the value of a secret column never shows, not even in that reason.
    // The error row of the books holds the report.
    void failedRowReportGivesTheReason_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("secret");
        QTest::addColumn<QString>("statement");
        QTest::addColumn<QString>("reason");

        const QString insert = QStringLiteral("insert into till_users (id, user_name, user_password) values (?, ?, ?)");
        // Same constraint name as in till_users.
        const QString unique = QStringLiteral("violation of PRIMARY or UNIQUE KEY constraint \"TILL_USERS_PASSWORD\"");
        // The server cuts a long key value short with "...".
        const QString longSecret = QStringLiteral("Пароль-").repeated(40) + QStringLiteral("конец");
        // Id 2 is new, but the password equals the seeded user's, so the unique key fails.
        QTest::newRow("insert, unique key") << "exec" << "2" << "Tajna-42" << insert << unique;
        QTest::newRow("insert, long secret in the key") << "exec" << "2" << longSecret << insert << unique;
        // Id 1 is the seeded user's; the key has a system-generated name, so only its prefix is
        // matched.
        QTest::newRow("insert, primary key") << "exec" << "1" << "Tajna-43"
                                             << insert << "violation of PRIMARY or UNIQUE KEY constraint \"INTEG_";
        // The id cannot be converted to INTEGER, so the driver refuses the row.
        QTest::newRow("insert, value the driver refuses")
            << "exec" << "x1" << "Tajna-42" << insert << "Parameter 1 INTEGER: cannot convert \"x1\"";
        QTest::newRow("procedure, unique key") << "procedure" << "2" << "Tajna-42"
                                               << "execute procedure till_user_put(?, ?, ?)" << unique;
        QTest::newRow("selectable procedure, unique key") << "select" << "2" << "Tajna-42"
                                                          << "select oid from till_user_add(?, ?, ?)" << unique;
    }

    void failedRowReportGivesTheReason()
    {
        QFETCH(QString, operation);
        QFETCH(QString, id);
        QFETCH(QString, secret);
        QFETCH(QString, statement);
        QFETCH(QString, reason);

        QString out;
        // Seeds user 1 with the same secret and empties the error table, so exactly one error row
        // can be checked.
        QVERIFY2(m_db->runSql(QStringLiteral("DELETE FROM till_users;\nDELETE FROM t_rep_errors;\n"
                                             "INSERT INTO till_users VALUES (1, 'anna', '%1');\nCOMMIT;\n")
                                  .arg(secret),
                              &out),
                 qPrintable(out));
        const QJsonObject record{{"ID", id}, {"USER_NAME", "boris"}, {"USER_PASSWORD", secret}};
        const QJsonObject json{{"FieldsCount", 3},
                               {"FieldsNames", QJsonArray{"ID", "USER_NAME", "USER_PASSWORD"}},
                               {"Records", QJsonArray{record}}};

        TestLogFile logFile;
        sqlBase* object = openObject(logFile);
        QVERIFY(object);
        sqlRSBase books;
        // Opened with the same role as the objects under test.
        QVERIFY(books.Init(m_db->description(), logFile.log, 500, m_objects.role()));
        // Each report goes to the books, which should write it to t_rep_errors.
        QObject::connect(object, &sqlBase::lastErrorChanged, &books, &sqlRSBase::insOrUpdErrorSlot);
        QSignalSpy spy(object, &sqlBase::lastErrorChanged);
        // A report before leaves its statement behind.
        QString value;
        // A failed query first sets lastQuery; the check after the write proves that the failed
        // row's statement replaced it.
        QCOMPARE(object->queryLine(QStringLiteral("select x from no_such_table"), value), -1);
        spy.clear();

        int count = 0;
        QJsonObject result;
        if (operation == QLatin1String("exec"))
            QVERIFY(object->execUpdQueryFromJson(json, statement, count, 0, -1));
        else if (operation == QLatin1String("procedure"))
            QVERIFY(object->execProcedureFromJson(json, QStringLiteral("till_user_put"), count, 0, -1));
        else
            QVERIFY(object->selectUpdQueryFromJson(json, statement, result, count, 0, -1, 1));
        QCOMPARE(count, 0);
        // A failing selectable run sends two reports; the others send one.
        QCOMPARE(spy.count(), operation == QLatin1String("select") ? 2 : 1);
        QCOMPARE(object->lastQuery, statement);

        // The report keeps its lines and ends with the reason.
        const QString report = object->lastError;
        // The password is masked as "***" in the FIELDS list.
        const QString fields = QStringLiteral("FIELDS:ID:%1\n\tUSER_NAME:boris\n\tUSER_PASSWORD:***").arg(id);
        // A select report opens with the FIELDS line only. Others also give the first field index,
        // the parameter count, the masked record and the error counts; the default tolerance is
        // 100.
        const QString opening = operation == QLatin1String("select")
            ? fields + QStringLiteral("\n")
            : QStringLiteral("FROM_FIELD_NUM:0\nsqlParamCount:3\nREC:{\"ID\":\"%1\",\"USER_NAME\":\"boris\","
                             "\"USER_PASSWORD\":\"***\"}\n")
                      .arg(id)
                + fields + QStringLiteral("SkipErrorCount:100, ErrorCount:1\n\nDB: ");
        QVERIFY2(report.startsWith(QStringLiteral("Error! SQL: ") + statement + QLatin1Char('\n') + opening),
                 qPrintable(report));
        QCOMPARE(report.count(QStringLiteral("\nDescription: ")), 1);
        // Everything from the Description line to the end of the report.
        const QString description = report.mid(report.indexOf(QStringLiteral("\nDescription: ")) + 1);
        QVERIFY2(description.contains(reason) && description.endsWith(QLatin1Char('\n')), qPrintable(report));
        // The Description's first line also reaches the log.
        QVERIFY(logFile.lines().contains(description.section(QLatin1Char('\n'), 0, 0)));
        // The server quotes the key value in this message; it must arrive masked.
        if (reason.contains(QLatin1String("TILL_USERS_PASSWORD")))
            QVERIFY2(description.contains(QStringLiteral("(\"USER_PASSWORD\" = '***")), qPrintable(description));
        QCOMPARE(records(observe(QStringLiteral("select id from till_users"))).size(), 1);

        // The secret nowhere: report, log, signal, books; not even a long secret's first part.
        const QString part = secret.left(16);
        // Checks the second and third arguments of every report signal.
        for (const QList<QVariant>& signal : spy) {
            QVERIFY(!signal.at(1).toString().contains(part));
            QVERIFY(!signal.at(2).toString().contains(part));
        }
        QVERIFY2(!logFile.lines().join(QLatin1Char('\n')).contains(part), qPrintable(logFile.lines().join('\n')));
        // The books must have one error row holding the whole report and the failed statement.
        const QJsonArray errors =
            records(observe(QStringLiteral("select update_query, err_message from t_rep_errors")));
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.at(0).toObject().value(QLatin1String("ERR_MESSAGE")).toString(), report);
        QCOMPARE(errors.at(0).toObject().value(QLatin1String("UPDATE_QUERY")).toString(), statement);
        QCOMPARE(openTransactions(), 0);
    }

    void execBatchUpdQuery_data()
    {
        QTest::addColumn<QString>("sql");
        // One list per placeholder, holding that placeholder's value for every row.
        QTest::addColumn<QVariantList>("lists");
        QTest::addColumn<int>("from");
        QTest::addColumn<int>("to");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("copied");

        const QString idName = QStringLiteral("insert into till_goods_copy (id, name) values (?, ?)");
        // Ids 1 to 3 and names a to c give the rows "1a 2b 3c".
        const QVariantList three{QVariantList{1, 2, 3}, QVariantList{"a", "b", "c"}};
        QTest::newRow("all lists") << idName << three << 0 << -1 << true << "1a 2b 3c";
        QTest::newRow("negative from counts as 0") << idName << three << -2 << -1 << true << "1a 2b 3c";
        // to = 1 keeps only the id list; the name is fixed in the statement.
        QTest::newRow("to drops later lists") << "insert into till_goods_copy (id, name) values (?, 'x')" << three << 0 << 1
                                              << true << "1x 2x 3x";
        // from = 1 drops the id list; the id is fixed in the statement.
        QTest::newRow("from drops leading lists") << "insert into till_goods_copy (id, name) values (9, ?)"
                                                  << QVariantList{QVariantList{1}, QVariantList{"n"}} << 1 << -1 << true
                                                  << "9n";
        // The third row repeats id 1, and the whole batch must roll back, leaving the copy empty.
        QTest::newRow("a failing row rolls the batch back")
            << idName << QVariantList{QVariantList{1, 2, 1}, QVariantList{"a", "b", "c"}} << 0 << -1 << false << "";
        QTest::newRow("bad statement") << "insert into no_such_table values (?)" << QVariantList{QVariantList{1}} << 0
                                       << -1 << false << "";
    }

    void execBatchUpdQuery()
    {
        QFETCH(QString, sql);
        QFETCH(QVariantList, lists);
        QFETCH(int, from);
        QFETCH(int, to);
        QFETCH(bool, ok);
        QFETCH(QString, copied);

        TestLogFile logFile;
        sqlBase* object = openObject(logFile);
        QVERIFY(object);
        QSignalSpy spy(object, &sqlBase::lastErrorChanged);
        QList<QVariantList> values;
        for (const QVariant& list : lists)
            values << list.toList();
        QCOMPARE(object->execBatchUpdQuery(sql, values, from, to), ok);
        QCOMPARE(spy.count(), ok ? 0 : 1);
        QStringList got;
        // id || name gives one comparable string per row.
        for (const QJsonValue& row : records(observe(QStringLiteral("select id || name as v from till_goods_copy order by id"))))
            got << row.toObject().value(QLatin1String("V")).toString();
        QCOMPARE(got.join(QLatin1Char(' ')), copied);
        QCOMPARE(openTransactions(), 0);
    }

    // A failed operation ends its transaction: nothing stays open, and a later commit on the same
    // connection carries nothing of the failure.
    void failedOperationsLeaveNoTransaction_data()
    {
        QTest::addColumn<QString>("operation");
        for (const char* op : {"execUpdQuery", "execBatchUpdQuery", "execUpdQueryFromJson", "selectUpdQueryFromJson",
                               "queryLine", "jsonFromSql", "fieldsList"})
            QTest::newRow(op) << op;
    }

    void failedOperationsLeaveNoTransaction()
    {
        QFETCH(QString, operation);

        TestLogFile logFile;
        sqlBase* object = openObject(logFile);
        QVERIFY(object);
        QSignalSpy spy(object, &sqlBase::lastErrorChanged);
        const QJsonObject json = observe(QStringLiteral("select id, name from till_goods where id <= 2"));
        int count = 0;
        QJsonObject out;
        QString value;
        if (operation == QLatin1String("execUpdQuery")) {
            // Expected to fail, and to end its transaction.
            QVERIFY(!object->execUpdQuery(QStringLiteral("insert into till_goods_copy (id, name) values (1, NULL)")));
        } else if (operation == QLatin1String("execBatchUpdQuery")) {
            // The duplicate id 1 fails the batch.
            QVERIFY(!object->execBatchUpdQuery(QStringLiteral("insert into till_goods_copy (id, name) values (?, 'x')"),
                                               {QVariantList{1, 2, 1}}, 0, -1));
        } else if (operation == QLatin1String("execUpdQueryFromJson")) {
            // The table does not exist; the method still returns true and only reports.
            QVERIFY(object->execUpdQueryFromJson(json, QStringLiteral("insert into no_such_table values (?, ?)"), count, 0, -1));
        } else if (operation == QLatin1String("selectUpdQueryFromJson")) {
            // Arguments: to = 1 and no added first parameter.
            QVERIFY(object->selectUpdQueryFromJson(json, QStringLiteral("select x from no_such_table where id = ?"), out,
                                                   count, 0, 1, 0));
        } else if (operation == QLatin1String("queryLine")) {
            QCOMPARE(object->queryLine(QStringLiteral("select x from no_such_table"), value), -1);
        } else if (operation == QLatin1String("jsonFromSql")) {
            // jsonFromSql is expected to return true even here; only the report and the
            // transaction state are checked.
            QVERIFY(object->jsonFromSql(QStringLiteral("select x from no_such_table"), out));
        } else {
            // fieldsList also writes a warning, which is ignored so the test does not fail on it.
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^fieldsList ERROR ")));
            QCOMPARE(object->fieldsList(QStringLiteral("no_such_table")), QStringList());
        }
        QCOMPARE(spy.count(), 1);
        QCOMPARE(openTransactions(), 0);
        // Exactly one row afterwards shows that the later commit carried nothing of the failed
        // operation.
        QVERIFY(object->execUpdQuery(QStringLiteral("insert into till_goods_copy (id, name) values (999, 'later')")));
        QCOMPARE(copyCount(), 1);
    }

    // The connection stays open but its transaction does not begin (the base refuses that one start): the write
    // runs no statement, so nothing is committed one row at a time, and it reports why; the next write works.
    void failedBeginRunsNoStatement_data()
    {
        QTest::addColumn<QString>("operation");
        for (const char* op : {"execUpdQuery", "execBatchUpdQuery", "execUpdQueryFromJson"})
            QTest::newRow(op) << op;
    }

    void failedBeginRunsNoStatement()
    {
        QFETCH(QString, operation);
        QString out;
        // The start trigger clears the session flag before it raises, so only one transaction
        // start is refused. USER_SESSION is scoped to the attachment, so only the connection that
        // set the flag is affected.
        QVERIFY2(m_db->runSql(QStringLiteral(R"(
CREATE EXCEPTION e_start_refused 'transaction start refused';
SET TERM ^ ;
CREATE TRIGGER refuse_start ON TRANSACTION START AS
BEGIN
    IF (RDB$GET_CONTEXT('USER_SESSION', 'REFUSE_START') = '1') THEN
    BEGIN
        RDB$SET_CONTEXT('USER_SESSION', 'REFUSE_START', NULL);
        EXCEPTION e_start_refused;
    END
END^
SET TERM ; ^
COMMIT;
)"),
                              &out),
                 qPrintable(out));
        TestLogFile logFile;
        sqlBase* object = openObject(logFile);
        bool refused = false;
        if (object) {
            // Sets the flag on the object's write connection, so its next transaction start is
            // refused.
            QSqlQuery refuse(object->writeDB);
            refused = refuse.exec(QStringLiteral("select rdb$set_context('USER_SESSION', 'REFUSE_START', '1') "
                                                 "from rdb$database"));
            // Reads the whole result so the select has run completely.
            while (refuse.next()) {
            }
        }
        QSignalSpy spy(object, &sqlBase::lastErrorChanged);
        const QJsonObject json = observe(QStringLiteral("select id, name from till_goods where id <= 3"));
        int count = 0;
        bool result = false;
        if (operation == QLatin1String("execUpdQuery")) {
            result = object->execUpdQuery(QStringLiteral("insert into till_goods_copy (id, name) values (1, 'x')"));
        } else if (operation == QLatin1String("execBatchUpdQuery")) {
            result = object->execBatchUpdQuery(QStringLiteral("insert into till_goods_copy (id, name) values (?, 'x')"),
                                               {QVariantList{1, 2, 3}}, 0, -1);
        } else {
            // Failed rows and a failed start are reported; only an exception makes the answer false.
            result = !object->execUpdQueryFromJson(json, QStringLiteral("insert into till_goods_copy (id, name) values (?, ?)"),
                                                   count, 0, -1);
        }
        // Captures the state, closes the objects and drops the trigger before asserting, so a
        // failed check, which returns early, cannot leave the trigger behind for later tests.
        const int written = copyCount();
        const QString lastError = object ? object->lastError : QString();
        m_objects.clear();
        QVERIFY(m_db->runSql(QStringLiteral("DROP TRIGGER refuse_start;\nDROP EXCEPTION e_start_refused;\nCOMMIT;\n")));

        QVERIFY(refused);
        QVERIFY(!result);
        // No row ran, so the counter stays 0.
        QCOMPARE(count, 0);
        QCOMPARE(written, 0);
        QCOMPARE(spy.count(), 1);
        QVERIFY2(lastError.contains(QStringLiteral("transaction start refused")), qPrintable(lastError));
        QCOMPARE(openTransactions(), 0);
    }
};

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TestSqlBaseWrites)
#include "tst_sqlbasewrites.moc"
