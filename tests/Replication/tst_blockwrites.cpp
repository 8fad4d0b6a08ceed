// Writes that carry many rows to a statement: whatever the number of rows, the commit points, the place of a
// failing row and the columns' types, the rows stored, the counts, the log and every report (signal, error row)
// are those of the per-row path; which statement each row ran in is seen by a trigger of the destination.
#include "Replication/ReplSql/sqlblockwriter.h"

#include "Ambrisk/db.h"
#include "Replication/ReplSql/sqlrsbase.h"
#include "fbtestdb.h"
#include "replsqltest.h"

#include <QScopedPointer>
#include <QSignalSpy>
#include <QSqlDriver>
#include <QSqlQuery>
#include <QtTest>

namespace {
const QString insertAll = goodsInsert(QStringLiteral("till_goods_copy"));

// Every row written to till_goods_copy or all_types_copy notes, in a transaction of its own (so also when its
// statement is undone), how many rows the statement it ran in carries: one per ";" of a block's text. A row of
// till_goods_copy whose id is in slow_rows takes a second and a half.
const char* const runsSchema = R"(
CREATE TABLE row_runs (seq INTEGER, id INTEGER, rows_in_statement INTEGER);
CREATE SEQUENCE row_runs_seq;
CREATE TABLE all_types (id INTEGER NOT NULL PRIMARY KEY, si SMALLINT, i INTEGER, bi BIGINT, n152 NUMERIC(15,2),
    n184 NUMERIC(18,4), d93 DECIMAL(9,3), f FLOAT, dp DOUBLE PRECISION, c CHAR(10), v VARCHAR(100),
    o CHAR(16) CHARACTER SET OCTETS, vo VARCHAR(256) CHARACTER SET OCTETS, dt DATE, tm TIME, ts TIMESTAMP,
    bt BLOB SUB_TYPE TEXT, bb BLOB SUB_TYPE BINARY, b BOOLEAN);
CREATE TABLE all_types_copy (id INTEGER NOT NULL PRIMARY KEY, si SMALLINT, i INTEGER, bi BIGINT, n152 NUMERIC(15,2),
    n184 NUMERIC(18,4), d93 DECIMAL(9,3), f FLOAT, dp DOUBLE PRECISION, c CHAR(10), v VARCHAR(100),
    o CHAR(16) CHARACTER SET OCTETS, vo VARCHAR(256) CHARACTER SET OCTETS, dt DATE, tm TIME, ts TIMESTAMP,
    bt BLOB SUB_TYPE TEXT, bb BLOB SUB_TYPE BINARY, b BOOLEAN);
SET TERM ^ ;
CREATE PROCEDURE note_run (id INTEGER) AS
    DECLARE t BLOB SUB_TYPE TEXT;
BEGIN
    IN AUTONOMOUS TRANSACTION DO
    BEGIN
        SELECT FIRST 1 s.mon$sql_text FROM mon$statements s
        WHERE s.mon$attachment_id = CURRENT_CONNECTION AND s.mon$state = 1 INTO :t;
        INSERT INTO row_runs VALUES (NEXT VALUE FOR row_runs_seq, :id,
            MAXVALUE(1, CHAR_LENGTH(:t) - CHAR_LENGTH(REPLACE(:t, ';', ''))));
    END
END^
CREATE TRIGGER till_goods_copy_runs FOR till_goods_copy AFTER INSERT AS
BEGIN
    EXECUTE PROCEDURE note_run(NEW.id);
END^
CREATE TRIGGER all_types_copy_runs FOR all_types_copy AFTER INSERT AS
BEGIN
    EXECUTE PROCEDURE note_run(NEW.id);
END^
CREATE TABLE slow_rows (id INTEGER)^
CREATE TRIGGER till_goods_copy_slow FOR till_goods_copy BEFORE INSERT AS
    DECLARE t0 TIMESTAMP;
BEGIN
    IF (EXISTS (SELECT 1 FROM slow_rows WHERE id = NEW.id)) THEN
    BEGIN
        t0 = CAST('NOW' AS TIMESTAMP);
        WHILE (DATEDIFF(MILLISECOND FROM t0 TO CAST('NOW' AS TIMESTAMP)) < 1500) DO t0 = t0;
    END
END^
SET TERM ; ^
COMMIT;
)";

// Statement sizes as "<rows in statement>x<rows written so>", runs of one size joined: "64x128 1x1".
using Runs = QList<QPair<int, int>>;
QString runsText(Runs const& runs)
{
    Runs joined;
    for (auto const& run : runs) {
        if (run.second == 0)
            continue;
        if (!joined.isEmpty() && joined.last().first == run.first)
            joined.last().second += run.second;
        else
            joined << run;
    }
    QStringList parts;
    for (auto const& run : joined)
        parts << QStringLiteral("%1x%2").arg(run.first).arg(run.second);
    return parts.join(QLatin1Char(' '));
}

// What one write leaves: its answer, the rows of the destination, its log, its reports and the error rows.
struct Outcome
{
    bool result = false;
    int count = 0;
    QStringList rows;
    QStringList log;
    QStringList reports;
    QStringList books;
    // Lock waits the server counted for the writing connection; asked for only when the write has a lock timeout.
    qint64 lockWaits = -1;

    bool operator==(Outcome const& o) const
    {
        return result == o.result && count == o.count && rows == o.rows && log == o.log && reports == o.reports
            && books == o.books;
    }
};

char* describe(Outcome const& o)
{
    return QTest::toString(QStringLiteral("result %1, count %2, %3 rows, %7 lock waits\nlog:\n%4\nreports:\n%5\nbooks:\n%6")
                               .arg(o.result)
                               .arg(o.count)
                               .arg(o.rows.size())
                               .arg(o.log.join('\n'), o.reports.join('\n'), o.books.join('\n'))
                               .arg(o.lockWaits));
}
}

class TestBlockWrites : public QObject
{
    Q_OBJECT

    QScopedPointer<FbTestDb> m_db;
    TestObserver m_rows;
    TestObjects m_objects;
    int m_perBlock = 0;

    void exec(QString const& sql)
    {
        QString out;
        QVERIFY2(m_db->runSql(sql + QStringLiteral("\nCOMMIT;\n"), &out), qPrintable(out));
    }

    QString runs()
    {
        Runs found;
        for (const QJsonValue& row : m_rows.rows(QStringLiteral("select rows_in_statement from row_runs order by seq")))
            found << qMakePair(row.toObject().value(QLatin1String("ROWS_IN_STATEMENT")).toString().toInt(), 1);
        return runsText(found);
    }

    // Writes `json` with `sql` on a fresh object, in blocks or one row per statement, from an empty destination:
    // as record JSON, or (`asBatch`) as value lists. `lockTimeout` > 0 makes its lock waits that short.
    Outcome write(QJsonObject const& json, QString const& sql, int countToCommit, int skipLimit, bool inBlocks,
                  bool asBatch = false, int lockTimeout = 0)
    {
        exec(QStringLiteral("DELETE FROM till_goods_copy;\nDELETE FROM all_types_copy;\nDELETE FROM row_runs;\n"
                            "DELETE FROM t_rep_errors;"));
        Outcome outcome;
        TestLogFile logFile;
        sqlBase* object = m_objects.open(m_db->description(), logFile.log, countToCommit);
        sqlRSBase books;
        if (!object || !books.Init(m_db->description(), logFile.log, 500, m_objects.role()))
            return outcome;
        object->skipErrorLimit = skipLimit;
        object->writeInBlocks = inBlocks;
        if (lockTimeout > 0)
            object->writeDB.driver()->setProperty("Transaction", QStringLiteral("TLT=%1").arg(lockTimeout));
        QObject::connect(object, &sqlBase::lastErrorChanged, &books, &sqlRSBase::insOrUpdErrorSlot);
        {
            QSignalSpy spy(object, &sqlBase::lastErrorChanged);
            logFile.clear();
            if (asBatch) {
                QList<QVariantList> lists;
                for (const QVariantList& row : sqlBase::genListOfQVariantList(json)) {
                    lists.reserve(row.size());
                    for (int i = 0; i < row.size(); ++i) {
                        if (lists.size() <= i)
                            lists << QVariantList();
                        lists[i] << row.at(i);
                    }
                }
                outcome.result = object->execBatchUpdQuery(sql, lists, 0, -1);
            } else {
                outcome.result = object->execUpdQueryFromJson(json, sql, outcome.count, 0, -1);
            }
            outcome.log = logFile.lines();
            for (const QList<QVariant>& signal : spy)
                outcome.reports << signal.at(1).toString() + QStringLiteral("|") + signal.at(2).toString();
        }
        if (lockTimeout > 0) {
            QSqlQuery waits(object->writeDB);
            if (waits.exec(QStringLiteral("select r.mon$record_waits from mon$attachments a join mon$record_stats r "
                                          "on r.mon$stat_id = a.mon$stat_id where a.mon$attachment_id = current_connection"))
                && waits.next())
                outcome.lockWaits = waits.value(0).toLongLong();
        }
        for (const QJsonValue& row : m_rows.rows(QStringLiteral("select * from till_goods_copy order by id")))
            outcome.rows << QString::fromUtf8(QJsonDocument(row.toObject()).toJson(QJsonDocument::Compact));
        for (const QJsonValue& row : m_rows.rows(QStringLiteral(
                 "select status, error_count, run_place, update_query, err_message from t_rep_errors order by id")))
            outcome.books << QString::fromUtf8(QJsonDocument(row.toObject()).toJson(QJsonDocument::Compact));
        m_objects.clear();
        return outcome;
    }

    // The rows of a test that writes record JSON and value lists alike.
    static void asRecordsAndAsBatch()
    {
        QTest::addColumn<bool>("asBatch");
        QTest::newRow("record JSON") << false;
        QTest::newRow("value lists") << true;
    }

    QJsonObject goods(int records, QList<int> const& failing = QList<int>())
    {
        QJsonObject source;
        TestLogFile logFile;
        sqlBase* reader = m_objects.open(m_db->description(), logFile.log);
        if (reader)
            reader->jsonFromSql(QStringLiteral("select * from till_goods where id <= %1 order by id").arg(records), source);
        m_objects.clear();
        return withFailingRows(source, failing);
    }

private slots:
    void initTestCase()
    {
        FB_REQUIRE_SERVER();
        m_db.reset(new FbTestDb(FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("blocks")));
        QVERIFY2(m_db->isValid(), qPrintable(m_db->error()));
        exec(goodsSchema() + QString::fromUtf8(runsSchema) + QStringLiteral("EXECUTE PROCEDURE fill_goods(400);"));
        QVERIFY(m_rows.open(m_db->description(), QStringLiteral("observer")));

        // The rows of a full block for the goods copy, as the writer works it out.
        TestLogFile logFile;
        sqlBase* object = m_objects.open(m_db->description(), logFile.log);
        QVERIFY(object);
        object->writeDB.transaction();
        QSqlQuery query(object->writeDB);
        QVERIFY(query.prepare(insertAll));
        m_perBlock = sqlBlockWriter(object->writeDB, {insertAll}, {&query}, 1000).rowsPerBlock();
        QVERIFY2(m_perBlock >= 16, qPrintable(QString::number(m_perBlock)));
        object->writeDB.rollback();
        m_objects.clear();
    }

    void cleanupTestCase()
    {
        m_objects.clear();
        m_rows.close();
        m_db.reset();
    }

    void withVariables_data()
    {
        QTest::addColumn<QString>("statement");
        QTest::addColumn<QString>("block");
        QTest::addColumn<int>("count");

        QTest::newRow("placeholders") << "insert into t (a, b) values (?, ?)"
                                      << "insert into t (a, b) values (:\"P7\", :\"P8\")" << 2;
        QTest::newRow("literals, quoted names and comments keep theirs")
            << "update t set \"a?\" = '?''?', b = ? /* ? */ where c = ? -- ?\n and d = '?'"
            << "update t set \"a?\" = '?''?', b = :\"P7\" /* ? */ where c = :\"P8\" -- ?\n and d = '?'" << 2;
        QTest::newRow("no placeholder") << "delete from t" << "delete from t" << 0;
        QTest::newRow("a named placeholder is not carried") << "update t set a = :a where b = ?" << "" << 0;
        QTest::newRow("a q-literal is not carried") << "update t set a = q'{it's}' where b = ?" << "" << 0;
    }

    void withVariables()
    {
        QFETCH(QString, statement);
        QFETCH(QString, block);
        QFETCH(int, count);

        int found = -1;
        QCOMPARE(sqlBlockWriter::withVariables(statement, 7, &found), block);
        if (!block.isEmpty())
            QCOMPARE(found, count);
    }

    void blockText()
    {
        QList<int> lines;
        QCOMPARE(sqlBlockWriter::blockText({QStringLiteral("update a set x = ? where id = ?"),
                                            QStringLiteral("delete from b\nwhere id = ? -- gone")},
                                           {{QStringLiteral("INTEGER"), QStringLiteral("BIGINT")},
                                            {QStringLiteral("VARCHAR(5) CHARACTER SET WIN1251")}},
                                           2, &lines),
                 QStringLiteral("EXECUTE BLOCK (\"P1\" SMALLINT = ?, \"P2\" INTEGER = ?, \"P3\" BIGINT = ?, "
                                "\"P4\" VARCHAR(5) CHARACTER SET WIN1251 = ?, \"P5\" SMALLINT = ?, \"P6\" INTEGER = ?, "
                                "\"P7\" BIGINT = ?, \"P8\" VARCHAR(5) CHARACTER SET WIN1251 = ?) AS BEGIN\n"
                                "IF (:\"P1\" = 0) THEN update a set x = :\"P2\" where id = :\"P3\";\n"
                                "ELSE IF (:\"P1\" = 1) THEN delete from b\nwhere id = :\"P4\" -- gone\n;\n"
                                "IF (:\"P5\" = 0) THEN update a set x = :\"P6\" where id = :\"P7\";\n"
                                "ELSE IF (:\"P5\" = 1) THEN delete from b\nwhere id = :\"P8\" -- gone\n;\n"
                                "END"));
        QCOMPARE(lines, QList<int>({2, 6}));
    }

    void sameAsPerRow_data()
    {
        QTest::addColumn<int>("records");
        QTest::addColumn<QList<int>>("failing");
        QTest::addColumn<int>("skipLimit");
        QTest::addColumn<int>("countToCommit");
        QTest::addColumn<QString>("runs");

        const int k = m_perBlock;
        const QList<int> none;
        QTest::newRow("K-1 rows: one block") << k - 1 << none << 100 << 500 << runsText({{k - 1, k - 1}});
        QTest::newRow("K rows") << k << none << 100 << 500 << runsText({{k, k}});
        QTest::newRow("K+1 rows: a tail of one goes alone") << k + 1 << none << 100 << 500 << runsText({{k, k}, {1, 1}});
        QTest::newRow("2K+1 rows") << 2 * k + 1 << none << 100 << 500 << runsText({{k, 2 * k}, {1, 1}});
        QTest::newRow("a tail of many") << k + 10 << none << 100 << 500 << runsText({{k, k}, {10, 10}});
        QTest::newRow("commit points smaller than a block") << 120 << none << 100 << 50
                                                            << runsText({{50, 100}, {20, 20}});
        QTest::newRow("commit points cut blocks") << 2 * (k + k / 2) + 5 << none << 100 << k + k / 2
                                                  << runsText({{k, k}, {k / 2, k / 2}, {k, k}, {k / 2, k / 2}, {5, 5}});
        QTest::newRow("failing row inside a block")
            << 2 * k + 1 << QList<int>{10} << 100 << 500 << runsText({{k, 10}, {1, k - 1}, {k, k}, {1, 1}});
        QTest::newRow("failing first row of a block")
            << 2 * k + 1 << QList<int>{k} << 100 << 500 << runsText({{k, k}, {1, k - 1}, {1, 1}});
        QTest::newRow("failing last row of a block")
            << 2 * k + 1 << QList<int>{k - 1} << 100 << 500 << runsText({{k, k - 1}, {1, k - 1}, {k, k}, {1, 1}});
        QTest::newRow("failing first row") << k << QList<int>{0} << 100 << 500 << runsText({{1, k - 1}});
        QTest::newRow("failing row of the tail") << 2 * k + 1 << QList<int>{2 * k} << 100 << 500 << runsText({{k, 2 * k}});
        QTest::newRow("two failing rows in one block")
            << 2 * k << QList<int>{3, k / 2} << 100 << 500 << runsText({{k, 3}, {1, k - 2}, {k, k}});
        QTest::newRow("one tolerated failure stops inside a block")
            << 2 * k << QList<int>{10} << 1 << 500 << runsText({{k, 10}, {1, 10}});
        QTest::newRow("the tolerated failures run out in a later block")
            << 3 * k << QList<int>{5, k + 5, k + 6} << 3 << 500 << runsText({{k, 5}, {1, k - 1}, {k, 5}, {1, 5}});
        QTest::newRow("every row fails, 100 tolerated") << 150 << [] {
            QList<int> all;
            for (int i = 0; i < 150; ++i)
                all << i;
            return all;
        }() << 100 << 500 << QString();
        QTest::newRow("failing row before a commit point")
            << 120 << QList<int>{49} << 100 << 50 << runsText({{50, 49}, {1, 49}, {50, 50}, {20, 20}});
        QTest::newRow("countToCommit 0: one commit at the end") << k + 3 << none << 100 << 0 << runsText({{k, k}, {3, 3}});
    }

    // The same rows, counts, "Commited" lines, reports and error rows as one statement per row; the trigger shows
    // which rows went in blocks and that a failed block ran again row by row.
    void sameAsPerRow()
    {
        QFETCH(int, records);
        QFETCH(QList<int>, failing);
        QFETCH(int, skipLimit);
        QFETCH(int, countToCommit);
        QFETCH(QString, runs);

        const QJsonObject source = goods(records, failing);
        QCOMPARE(::records(source).size(), records);

        const Outcome perRow = write(source, insertAll, countToCommit, skipLimit, false);
        QCOMPARE(this->runs(), runsText({{1, perRow.rows.size()}}));
        const Outcome inBlocks = write(source, insertAll, countToCommit, skipLimit, true);
        QCOMPARE(this->runs(), runs);
        QVERIFY2(inBlocks == perRow, describe(inBlocks));
        QCOMPARE(perRow.reports.size(), qMin(failing.size(), skipLimit));
        QCOMPARE(m_rows.openTransactions(), 0);
    }

    // A batch of value lists is all or nothing: a failing row in a block runs the batch again as one, so the
    // report names the row as ever, and nothing of the batch stays.
    void batchSameAsPerRow_data()
    {
        QTest::addColumn<int>("records");
        QTest::addColumn<QList<int>>("failing");
        QTest::addColumn<QString>("runs");

        const int k = m_perBlock;
        QTest::newRow("2K+1 rows") << 2 * k + 1 << QList<int>() << runsText({{k, 2 * k}, {1, 1}});
        QTest::newRow("failing row in the second block")
            << 2 * k + 1 << QList<int>{k + 7} << runsText({{k, k + 7}, {1, k + 7}});
    }

    void batchSameAsPerRow()
    {
        QFETCH(int, records);
        QFETCH(QList<int>, failing);
        QFETCH(QString, runs);

        const QJsonObject source = goods(records, failing);
        const Outcome perRow = write(source, insertAll, 500, 100, false, true);
        const Outcome inBlocks = write(source, insertAll, 500, 100, true, true);
        QCOMPARE(this->runs(), runs);
        QVERIFY2(inBlocks == perRow, describe(inBlocks));
        QCOMPARE(inBlocks.rows.size(), failing.isEmpty() ? records : 0);
        QCOMPARE(m_rows.openTransactions(), 0);
    }

    // Every column type of record JSON through a block, values at their edges, NULLs, bytes 0..255, Cyrillic
    // text, exact numbers and time stamps with milliseconds: the copy holds what the source holds, as isql shows.
    void everyTypeThroughABlock()
    {
        QByteArray every(256, '\0');
        for (int b = 0; b < 256; ++b)
            every[b] = char(b);
        exec(QStringLiteral(
                 "DELETE FROM all_types;\n"
                 "INSERT INTO all_types VALUES (1, 32767, -2147483648, 9223372036854775807, -9999999999999.99, "
                 "12345678901234.5678, -999999.999, 3.14159, 2.718281828459045, 'Жёлтый', "
                 "'Товар «Ёлка» №1 ''в кавычках'' ? :x', x'00FF7F80000102030405060708090A0B', x'%1', '2024-02-29', "
                 "'23:59:59.999', '2023-11-17 10:20:30.501', 'Длинный текст: ' || '%2', x'00FF10', TRUE);\n"
                 "INSERT INTO all_types (id) VALUES (2);\n"
                 "INSERT INTO all_types VALUES (3, -32768, 0, -9223372036854775808, 0.01, -0.0001, 0.5, -1.5, "
                 "1e308, '', '', x'00000000000000000000000000000000', x'00', '0001-01-01', '00:00:00.000', "
                 "'9999-12-31 23:59:59.999', '', x'', FALSE);\n"
                 "INSERT INTO all_types (id, n152, n184, ts, v) VALUES (4, 0.10, 99999999999999.9999, "
                 "'2024-03-01 08:00:01.001', 'Ґанок, їжак, Ø ≠ ?');")
                 .arg(QString::fromLatin1(every.toHex()), QStringLiteral("ё").repeated(3000)));
        TestLogFile logFile;
        sqlBase* object = m_objects.open(m_db->description(), logFile.log);
        QVERIFY(object);
        QSignalSpy spy(object, &sqlBase::lastErrorChanged);
        QJsonObject json;
        QVERIFY(object->jsonFromSql(QStringLiteral("select * from all_types order by id"), json));
        QCOMPARE(::records(json).size(), 4);
        QCOMPARE(::records(json).at(0).toObject().value(QLatin1String("VO")).toString().size(), 256);
        QCOMPARE(::records(json).at(1).toObject().value(QLatin1String("BB")).toString(), QStringLiteral("IS_NULL"));
        exec(QStringLiteral("DELETE FROM all_types_copy;\nDELETE FROM row_runs;"));
        const QString names = QStringLiteral("id, si, i, bi, n152, n184, d93, f, dp, c, v, o, vo, dt, tm, ts, bt, bb, b");
        int count = 0;
        QVERIFY(object->execUpdQueryFromJson(
            json, QStringLiteral("insert into all_types_copy (%1) values (%2)").arg(names, sqlBase::genInterrogationParam(19)),
            count, 0, -1));
        QCOMPARE(spy.count(), 0);
        QCOMPARE(count, 4);
        QCOMPARE(runs(), runsText({{4, 4}}));
        const QString shown = QStringLiteral("SELECT id, si, i, bi, n152, n184, d93, f, dp, c, v, o, vo, dt, tm, ts, "
                                             "CAST(bt AS VARCHAR(8000)) AS bt, "
                                             "CAST(bb AS VARCHAR(100) CHARACTER SET OCTETS) AS bb, b FROM %1 ORDER BY id");
        const QStringList source = isqlList(*m_db, shown.arg(QStringLiteral("all_types")));
        QCOMPARE(source.size(), 4 * 19);
        QVERIFY(source.contains(QStringLiteral("VO ") + QString::fromLatin1(every.toHex().toUpper())));
        QVERIFY(source.contains(QStringLiteral("TS 2023-11-17 10:20:30.5010")));
        QCOMPARE(isqlList(*m_db, shown.arg(QStringLiteral("all_types_copy"))), source);
    }

    // A row held by another transaction stops the write as it stops the per-row path: the rows before it are
    // written, it is reported once with the server's text, and its lock is waited for once, not again row by row:
    // the server counts the writer's lock waits.
    void heldRowStopsAsPerRow_data() { asRecordsAndAsBatch(); }

    void heldRowStopsAsPerRow()
    {
        QFETCH(bool, asBatch);
        const int lockTimeout = 2;
        const int held = m_perBlock + 10;
        const QJsonObject source = goods(3 * m_perBlock);
        QSqlDatabase holder;
        DB::initSQLDatabase(m_db->description(), holder, false, QStringLiteral("holder"));
        QVERIFY(holder.open() && holder.transaction());
        QSqlQuery hold(holder);
        QVERIFY(hold.exec(QStringLiteral("insert into till_goods_copy (id, name) values (%1, 'held')").arg(held)));

        const Outcome perRow = write(source, insertAll, 500, 100, false, asBatch, lockTimeout);
        const Outcome inBlocks = write(source, insertAll, 500, 100, true, asBatch, lockTimeout);
        // The texts tell the whole seconds waited, which the server's lock manager and the machine's load vary.
        const auto waitedAnyTime = [](Outcome o) {
            static const QRegularExpression waited(QStringLiteral("after waiting \\d+ s"));
            for (QStringList* texts : {&o.log, &o.reports, &o.books})
                texts->replaceInStrings(waited, QStringLiteral("after waiting N s"));
            return o;
        };
        holder.rollback();
        hold.clear();

        QVERIFY2(perRow.lockWaits == 1, describe(perRow));
        QVERIFY2(inBlocks.lockWaits == 1, describe(inBlocks));
        QVERIFY2(waitedAnyTime(inBlocks) == waitedAnyTime(perRow), describe(inBlocks));
        QCOMPARE(inBlocks.rows.size(), asBatch ? 0 : held - 1);
        QCOMPARE(inBlocks.reports.size(), 1);
        QVERIFY2(inBlocks.reports.first().contains(QStringLiteral("after waiting")), qPrintable(inBlocks.reports.first()));
        QVERIFY(!inBlocks.reports.first().contains(QStringLiteral("At block")));
        if (!asBatch)
            QVERIFY(inBlocks.log.contains(QStringLiteral("       Stopped: the rows after it wait for the next run")));
        QCOMPARE(m_rows.openTransactions(), 0);
    }

    // A key committed long ago is a plain failing row however long its block took: a block slowed by a trigger to
    // well past half the lock timeout meets it, and the row is booked and passed over as the per-row path does,
    // the rows after it written in the same run. Nothing waited for a lock.
    void committedDuplicateInASlowBlockAsPerRow_data() { asRecordsAndAsBatch(); }

    void committedDuplicateInASlowBlockAsPerRow()
    {
        QFETCH(bool, asBatch);
        const int k = m_perBlock;
        // Commit points at the blocks' ends: record 3 is committed when the second block meets its key again.
        QJsonObject source = goods(2 * k);
        QJsonArray rows = records(source);
        const int duplicate = k + 20;
        QJsonObject row = rows.at(duplicate).toObject();
        row.insert(QStringLiteral("ID"), rows.at(3).toObject().value(QStringLiteral("ID")));
        rows.replace(duplicate, row);
        source.insert(QStringLiteral("Records"), rows);
        exec(QStringLiteral("INSERT INTO slow_rows VALUES (%1);").arg(k + 10));

        const Outcome perRow = write(source, insertAll, k, 100, false, asBatch, 2);
        const Outcome inBlocks = write(source, insertAll, k, 100, true, asBatch, 2);
        exec(QStringLiteral("DELETE FROM slow_rows;"));

        QVERIFY2(inBlocks == perRow, describe(inBlocks));
        QCOMPARE(inBlocks.lockWaits, 0);
        QCOMPARE(inBlocks.reports.size(), 1);
        QVERIFY2(inBlocks.reports.first().contains(QStringLiteral("violation of PRIMARY or UNIQUE KEY")),
                 qPrintable(inBlocks.reports.first()));
        QVERIFY2(!inBlocks.reports.first().contains(QStringLiteral("after waiting")), qPrintable(inBlocks.reports.first()));
        QCOMPARE(inBlocks.rows.size(), asBatch ? 0 : 2 * k - 1);
        QCOMPARE(m_rows.openTransactions(), 0);
    }
};

QTEST_GUILESS_MAIN(TestBlockWrites)
#include "tst_blockwrites.moc"
