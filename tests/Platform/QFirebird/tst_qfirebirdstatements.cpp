// Statements through QFIREBIRD: binding, fetching, counts, batches, procedures, transactions
// and the errors that come back.
#include "fbconnection.h"

#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSqlResult>
#include <QtTest>

#include <memory>

namespace {
// Script run once through isql by initTestCase. SET TERM switches the statement terminator so the
// procedure bodies can contain semicolons. T is refilled before every test. U gets one committed
// row so that inserting the same text again fails on the unique key. D has one column per type
// checked by inputDescription. R tells the directly inserted row (1) from the one written by an
// EXECUTE BLOCK (2).
const char schema[] = R"(
CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, S VARCHAR(40), N NUMERIC(15,2));
CREATE TABLE U (S VARCHAR(20) NOT NULL UNIQUE);
CREATE TABLE D (R INTEGER, SI SMALLINT, I INTEGER, BI BIGINT, N41 NUMERIC(4,1), N92 NUMERIC(9,2), N152 NUMERIC(15,2),
                D32 DECIMAL(3,2), F FLOAT, DP DOUBLE PRECISION, C CHAR(5), V VARCHAR(60), VU VARCHAR(10) CHARACTER SET UTF8,
                O CHAR(16) CHARACTER SET OCTETS, VN VARCHAR(7) CHARACTER SET NONE, DT DATE, TM TIME, TS TIMESTAMP,
                BT BLOB SUB_TYPE TEXT, BB BLOB SUB_TYPE BINARY, B BOOLEAN);
CREATE EXCEPTION E_BAD 'Плохо';
SET TERM ^ ;
CREATE PROCEDURE P_ADD (A INTEGER, B INTEGER) RETURNS (S INTEGER, T VARCHAR(20)) AS
BEGIN
  S = A + B;
  T = 'сумма ' || S;
END^
CREATE PROCEDURE P_RANGE (N INTEGER) RETURNS (I INTEGER, SQ BIGINT) AS
BEGIN
  I = 1;
  WHILE (I <= N) DO
  BEGIN
    SQ = I * I;
    SUSPEND;
    I = I + 1;
  END
END^
CREATE PROCEDURE P_TOUCH (A INTEGER) AS
BEGIN
  UPDATE T SET N = N + 1 WHERE ID <= :A;
END^
CREATE PROCEDURE P_FAIL AS
BEGIN
  EXCEPTION E_BAD 'Плохо: ' || 'всё';
END^
SET TERM ; ^
INSERT INTO U VALUES ('дубль');
COMMIT;
)";

// Returns -1 when the query fails or yields no row, so a broken query shows up as a count
// mismatch. The optional clause is appended after "FROM T ", so it must start with WHERE or be
// empty.
int count(QSqlDatabase& db, QString const& where = QString())
{
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM T ") + where) || !q.next())
        return -1;
    return q.value(0).toInt();
}

// T holds ids 1..10 with S "строка <id>" and N = id * 1.5.
bool fill(QSqlDatabase& db)
{
    QSqlQuery q(db);
    if (!db.transaction() || !q.exec(QStringLiteral("DELETE FROM T")))
        return false;
    QVariantList ids, texts, numbers;
    for (int i = 1; i <= 10; ++i) {
        ids << i;
        texts << QStringLiteral("строка %1").arg(i);
        numbers << i * 1.5;
    }
    if (!q.prepare(QStringLiteral("INSERT INTO T (ID, S, N) VALUES (?, ?, ?)")))
        return false;
    q.addBindValue(ids);
    q.addBindValue(texts);
    q.addBindValue(numbers);
    return q.execBatch() && db.commit();
}
}

// m_base owns the test database and m_conn is the main connection on it. Every test uses m_conn
// through db(). Some tests also open a second FbConnection on m_base to see what other attachments
// observe.
class TestQFirebirdStatements : public QObject
{
    Q_OBJECT
    std::unique_ptr<FbTestDb> m_base;
    // Declared after m_base, so by default it is destroyed first; cleanupTestCase resets both in
    // that same order.
    std::unique_ptr<FbConnection> m_conn;

    QSqlDatabase& db() { return m_conn->db(); }

private slots:
    void initTestCase()
    {
        FB_REQUIRE_SERVER();
        m_base.reset(new FbTestDb(QStringList(), QStringLiteral("statements")));
        QVERIFY2(m_base->isValid(), qPrintable(m_base->error()));
        QString out;
        // The script is decoded from UTF-8 because it holds Cyrillic literals. isql's output goes
        // into out and is shown if the run fails.
        QVERIFY2(m_base->runSql(QString::fromUtf8(schema), &out), qPrintable(out));
        m_conn.reset(new FbConnection(*m_base));
        QVERIFY2(db().open(), qPrintable(db().lastError().text()));
    }
    // Runs before every test function and every data row, so each starts from exactly ids 1..10.
    // The expected counts (10, 12, 210 and so on) rely on that.
    void init() { QVERIFY(fill(db())); }
    void cleanupTestCase()
    {
        // The connection goes first so it is closed before the FbTestDb it was built on is
        // destroyed.
        m_conn.reset();
        m_base.reset();
    }

    void binding_data()
    {
        QTest::addColumn<QString>("sql");
        // An empty entry uses addBindValue, "#1" binds by zero-based position 1, and ":hi" binds
        // by name. Entry i of places pairs with entry i of values.
        QTest::addColumn<QStringList>("places"); // "" addBindValue, "#i" position i, ":name" a name
        QTest::addColumn<QVariantList>("values");
        QTest::addColumn<QVariant>("expected");

        QTest::newRow("positional, added") << "SELECT COUNT(*) FROM T WHERE ID >= ? AND ID <= ?"
                                           << QStringList{"", ""} << QVariantList{3, 5} << QVariant(3);
        // 5 goes to position 1, the upper bound, and 3 to position 0, so the range is again 3..5,
        // which is 3 rows.
        QTest::newRow("positional, by index out of order") << "SELECT COUNT(*) FROM T WHERE ID >= ? AND ID <= ?"
                                                           << QStringList{"#1", "#0"} << QVariantList{5, 3} << QVariant(3);
        QTest::newRow("named, out of order") << "SELECT COUNT(*) FROM T WHERE ID >= :lo AND ID <= :hi"
                                             << QStringList{":hi", ":lo"} << QVariantList{5, 3} << QVariant(3);
        // A name used twice takes one value: id 4 matches ID 4 and ID 4 + 1 = 5, giving 2 rows.
        QTest::newRow("named, used twice") << "SELECT COUNT(*) FROM T WHERE ID = :id OR ID = :id + 1"
                                           << QStringList{":id"} << QVariantList{4} << QVariant(2);
        QTest::newRow("named cyrillic text") << "SELECT ID FROM T WHERE S = :s" << QStringList{":s"}
                                             << QVariantList{QStringLiteral("строка 7")} << QVariant(7);
        // ':x' inside quotes must stay text and not become a parameter. No S equals ':x', so only
        // ID <= 2 counts, giving 2.
        QTest::newRow("colon inside a literal is text") << "SELECT COUNT(*) FROM T WHERE S <> ':x' AND ID <= :n"
                                                        << QStringList{":n"} << QVariantList{2} << QVariant(2);
        // The string "4.50" is bound to a NUMERIC parameter. Only row 3 has N = 4.5, so the query
        // returns ID 3.
        QTest::newRow("numeric compared exactly") << "SELECT ID FROM T WHERE N = ?" << QStringList{""}
                                                  << QVariantList{"4.50"} << QVariant(3);
    }

    void binding()
    {
        QFETCH(QString, sql);
        QFETCH(QStringList, places);
        QFETCH(QVariantList, values);
        QFETCH(QVariant, expected);

        QSqlQuery q(db());
        QVERIFY2(q.prepare(sql), qPrintable(q.lastError().text()));
        // Twice: a prepared statement runs again with fresh values.
        for (int round = 0; round < 2; ++round) {
            // Binding the same values again in the second round must give the same result. That
            // shows the prepared statement takes fresh values on each exec.
            for (int i = 0; i < places.size(); ++i) {
                if (places.at(i).isEmpty())
                    q.addBindValue(values.at(i));
                else if (places.at(i).startsWith(QLatin1Char('#')))
                    q.bindValue(places.at(i).mid(1).toInt(), values.at(i));
                else
                    q.bindValue(places.at(i), values.at(i));
            }
            QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
            QVERIFY(q.next());
            // Comparing as int covers both row shapes here, a COUNT(*) and a selected ID.
            QCOMPARE(q.value(0).toInt(), expected.toInt());
        }
    }

    // Prepared once, run many times, inside an explicit transaction and on its own; each run
    // outside a transaction commits at once (another connection sees it).
    void preparedOnceRunMany()
    {
        // A separate attachment that sees only committed data. It shows when each insert becomes
        // visible.
        FbConnection other(*m_base);
        QVERIFY(other.db().open());
        QSqlQuery q(db());
        QVERIFY(q.prepare(QStringLiteral("INSERT INTO T (ID, S, N) VALUES (?, ?, ?)")));
        QVERIFY(db().transaction());
        for (int i = 100; i < 300; ++i) {
            q.addBindValue(i);
            q.addBindValue(QStringLiteral("запись %1").arg(i));
            // The NUMERIC value is bound as text such as "100.25", so it is converted exactly,
            // with no double rounding.
            q.addBindValue(QStringLiteral("%1.25").arg(i));
            QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
            QCOMPARE(q.numRowsAffected(), 1);
        }
        // Inside the explicit transaction, the 200 inserts stay invisible to the other attachment
        // until the commit.
        QCOMPARE(count(other.db()), 10);
        QVERIFY(db().commit());
        QCOMPARE(count(other.db()), 210);
        for (int i = 300; i < 320; ++i) {
            q.addBindValue(i);
            // A null typed string and an invalid QVariant both have to arrive as NULL. COUNT(S) =
            // 200 and the exact sum below check that.
            q.addBindValue(QVariant(QVariant::String));
            q.addBindValue(QVariant());
            QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
            // With no transaction open, each exec commits by itself. After id 300 the other
            // attachment sees 211 = 211 + 300 - 300, and the count grows by one per run.
            QCOMPARE(count(other.db()), 211 + i - 300);
        }
        QSqlQuery sum(db());
        QVERIFY(sum.exec(QStringLiteral("SELECT SUM(N), COUNT(S) FROM T WHERE ID >= 100")) && sum.next());
        // Sum over ids 100..299 of (i + 0.25) is 39900 + 200 * 0.25 = 39950. The rows 300..319
        // hold NULL N and add nothing.
        QCOMPARE(sum.value(0).toString(), QStringLiteral("39950.00"));
        QCOMPARE(sum.value(1).toInt(), 200);
    }

    void scrolling_data()
    {
        QTest::addColumn<bool>("forwardOnly");
        QTest::newRow("forward only") << true;
        QTest::newRow("scrollable") << false;
    }

    void scrolling()
    {
        QFETCH(bool, forwardOnly);
        QSqlQuery q(db());
        q.setForwardOnly(forwardOnly);
        QVERIFY(q.exec(QStringLiteral("SELECT ID, S FROM T ORDER BY ID")));
        QVERIFY(q.isSelect());
        // The driver reports -1 for the size of a select instead of counting rows ahead.
        QCOMPARE(q.size(), -1);
        QList<int> ids;
        while (q.next()) {
            ids << q.value(0).toInt();
            QCOMPARE(q.value(1).toString(), QStringLiteral("строка %1").arg(ids.last()));
        }
        QCOMPARE(ids, (QList<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
        // After next() returns false, the query is past the last row and no longer valid.
        QVERIFY(!q.isValid());

        // exec() without arguments runs the last query again, which positions before the first
        // row.
        QVERIFY(q.exec());
        QVERIFY(q.next() && q.next());
        QCOMPARE(q.value(0).toInt(), 2);
        if (forwardOnly) {
            // In forward-only mode, last() has to read forward to the end. at() is zero-based, so
            // row 10 is 9.
            QVERIFY(q.last());
            QCOMPARE(q.value(0).toInt(), 10);
            QCOMPARE(q.value(1).toString(), QStringLiteral("строка 10"));
            QCOMPARE(q.at(), 9);
            QVERIFY(!q.next());
        } else {
            QVERIFY(q.last());
            QCOMPARE(q.value(0).toInt(), 10);
            QVERIFY(q.first());
            QCOMPARE(q.value(0).toInt(), 1);
            // seek is zero-based: 4 is the fifth row, id 5, and previous() then lands on id 4.
            QVERIFY(q.seek(4));
            QCOMPARE(q.value(0).toInt(), 5);
            QVERIFY(q.previous());
            QCOMPARE(q.value(1).toString(), QStringLiteral("строка 4"));
            // Only 10 rows exist, so seek(20) fails. The following seek(9) shows the cursor still
            // positions after the failed call.
            QVERIFY(!q.seek(20));
            QVERIFY(q.seek(9));
            QCOMPARE(q.value(0).toInt(), 10);
        }
    }

    void rowsAffected_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<int>("expected");
        QTest::newRow("insert") << "INSERT INTO T (ID) VALUES (100)" << 1;
        QTest::newRow("update some") << "UPDATE T SET N = 0 WHERE ID <= 4" << 4;
        QTest::newRow("update none") << "UPDATE T SET N = 0 WHERE ID < 0" << 0;
        // Only ids 9 and 10 are greater than 8, so 2 rows are deleted.
        QTest::newRow("delete") << "DELETE FROM T WHERE ID > 8" << 2;
        // Id 1 exists, so the row is updated rather than inserted, and still counts as 1.
        QTest::newRow("update or insert") << "UPDATE OR INSERT INTO T (ID, S) VALUES (1, 'x') MATCHING (ID)" << 1;
        QTest::newRow("insert returning") << "INSERT INTO T (ID) VALUES (101) RETURNING ID" << 1;
        // A select affects no rows and reports -1.
        QTest::newRow("select") << "SELECT * FROM T" << -1;
    }

    // Counted the same inside an explicit transaction and in a statement's own one.
    void rowsAffected()
    {
        QFETCH(QString, sql);
        QFETCH(int, expected);
        QSqlQuery q(db());
        QVERIFY(db().transaction());
        QVERIFY2(q.exec(sql), qPrintable(q.lastError().text()));
        QCOMPARE(q.numRowsAffected(), expected);
        // The rollback undoes the first run, so the second run, in its own transaction, does not
        // collide with it. For example, id 100 is inserted again.
        QVERIFY(db().rollback());
        QVERIFY2(q.exec(sql), qPrintable(q.lastError().text()));
        QCOMPARE(q.numRowsAffected(), expected);
    }

    void record()
    {
        QSqlQuery q(db());
        // The record comes from the prepared statement's description, before any parameter is
        // bound or the statement is executed.
        QVERIFY(q.prepare(QStringLiteral("SELECT ID, S AS NAME, N, CAST(NULL AS TIMESTAMP) AS TS FROM T WHERE ID = ?")));
        // Known from the prepare alone.
        QSqlRecord rec = q.record();
        QCOMPARE(rec.count(), 4);
        const QStringList names{"ID", "NAME", "N", "TS"};
        // NUMERIC columns are reported as String so their decimals stay exact. CAST(NULL AS
        // TIMESTAMP) still carries its type, DateTime.
        const QList<QVariant::Type> types{QVariant::Int, QVariant::String, QVariant::String, QVariant::DateTime};
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(rec.fieldName(i), names.at(i));
            QCOMPARE(rec.field(i).type(), types.at(i));
        }
        // ID is NOT NULL, so it is Required; S allows NULL. The length 40 and the table name T
        // come from the source column behind the alias NAME.
        QCOMPARE(rec.field(0).requiredStatus(), QSqlField::Required);
        QCOMPARE(rec.field(1).requiredStatus(), QSqlField::Optional);
        QCOMPARE(rec.field(1).length(), 40);
        QCOMPARE(rec.field(1).tableName(), QStringLiteral("T"));
        // For NUMERIC(15,2) the precision reported is the scale, 2.
        QCOMPARE(rec.field(2).precision(), 2);

        q.addBindValue(3);
        QVERIFY(q.exec() && q.next());
        rec = q.record();
        QCOMPARE(rec.value("NAME").toString(), QStringLiteral("строка 3"));
        // Row 3 has N = 3 * 1.5, which reads back with both decimals as "4.50".
        QCOMPARE(q.value("N").toString(), QStringLiteral("4.50"));
        // The NULL column is reported as null by name and by index, while ID is not.
        QVERIFY(q.isNull("TS"));
        QVERIFY(q.isNull(3));
        QVERIFY(!q.isNull(0));
    }

    // What a prepared statement tells of itself: its kind, and per input parameter the type a PSQL variable
    // holding exactly its values is declared with and the bytes it takes in the input message. The declarations
    // work: an EXECUTE BLOCK whose parameter is declared so stores what the statement itself stores.
    void inputDescription_data()
    {
        QTest::addColumn<QString>("column");
        QTest::addColumn<QString>("declaration");
        QTest::addColumn<int>("length");
        QTest::addColumn<QVariant>("value");

        // Values sit at the edge of each type. -3276.8 at scale 1 is the SMALLINT minimum, and
        // 21474836.47 at scale 2 is the INTEGER maximum.
        QTest::newRow("smallint") << "SI" << "SMALLINT" << 2 << QVariant("-32768");
        QTest::newRow("integer") << "I" << "INTEGER" << 4 << QVariant("2147483647");
        QTest::newRow("bigint") << "BI" << "BIGINT" << 8 << QVariant("-9223372036854775808");
        QTest::newRow("numeric(4,1)") << "N41" << "NUMERIC(4,1)" << 2 << QVariant("-3276.8");
        QTest::newRow("numeric(9,2)") << "N92" << "NUMERIC(9,2)" << 4 << QVariant("21474836.47");
        // A NUMERIC(15,2) parameter is described as NUMERIC(18,2) with 8 bytes. Both take the same
        // 64-bit storage.
        QTest::newRow("numeric(15,2)") << "N152" << "NUMERIC(18,2)" << 8 << QVariant("1234567890123.45");
        QTest::newRow("decimal(3,2) is stored as an integer") << "D32" << "NUMERIC(9,2)" << 4 << QVariant("-9.99");
        QTest::newRow("float") << "F" << "FLOAT" << 4 << QVariant("1.5");
        QTest::newRow("double") << "DP" << "DOUBLE PRECISION" << 8 << QVariant("0.1");
        QTest::newRow("char") << "C" << "CHAR(5) CHARACTER SET WIN1251" << 7 << QVariant("Жёлт");
        // A VARCHAR(60) takes 62 bytes, the text plus a two-byte length. The character set named
        // is the one the parameter arrives in.
        QTest::newRow("varchar") << "V" << "VARCHAR(60) CHARACTER SET WIN1251" << 62 << QVariant("Товар №1");
        // The UTF8 column is described in WIN1251, the set its value is passed in on this
        // connection.
        QTest::newRow("utf8 column through a WIN1251 connection")
            << "VU" << "VARCHAR(10) CHARACTER SET WIN1251" << 12 << QVariant("Ёжик");
        QTest::newRow("octets") << "O" << "CHAR(16) CHARACTER SET OCTETS" << 18
                                << QVariant(QByteArray("\x00\x01\xfe\xff" "abcdefghijkl", 16));
        QTest::newRow("none") << "VN" << "VARCHAR(7) CHARACTER SET NONE" << 9 << QVariant("abc");
        QTest::newRow("date") << "DT" << "DATE" << 4 << QVariant("2024-02-29");
        QTest::newRow("time") << "TM" << "TIME" << 4 << QVariant("23:59:59.999");
        QTest::newRow("timestamp") << "TS" << "TIMESTAMP" << 8 << QVariant("2024-03-01T08:00:01.001");
        // Both blob kinds take 8 bytes in the message, the size of a blob id. The text blob
        // carries a character set; the binary one is declared by sub-type number.
        QTest::newRow("text blob") << "BT" << "BLOB SUB_TYPE TEXT CHARACTER SET WIN1251" << 8 << QVariant("Длинный текст");
        QTest::newRow("binary blob") << "BB" << "BLOB SUB_TYPE 0" << 8 << QVariant(QByteArray("\x00\xff\x10", 3));
        QTest::newRow("boolean") << "B" << "BOOLEAN" << 1 << QVariant(true);
    }

    void inputDescription()
    {
        QFETCH(QString, column);
        QFETCH(QString, declaration);
        QFETCH(int, length);
        QFETCH(QVariant, value);

        QSqlQuery direct(db());
        // D is emptied first so that only rows 1 and 2 of this data row exist when the values are
        // compared.
        QVERIFY(direct.exec(QStringLiteral("DELETE FROM D")));
        QVERIFY(direct.prepare(QStringLiteral("INSERT INTO D (R, %1) VALUES (1, ?)").arg(column)));
        // The driver's handle() gives a map describing the prepared statement: its kind, each
        // input's declaration, and each input's byte length.
        QVariantMap description = direct.result()->handle().toMap();
        QCOMPARE(description.value("statementType").toString(), QStringLiteral("insert"));
        QCOMPARE(description.value("inputTypes").toStringList(), QStringList{declaration});
        QCOMPARE(description.value("inputLengths").toList(), QVariantList{length});
        direct.addBindValue(value);
        QVERIFY2(direct.exec(), qPrintable(direct.lastError().text()));

        QSqlQuery block(db());
        // The parameter name is quoted as "P1" and referenced as :"P1". It is declared with the
        // exact string the driver reported, so the declaration itself is tested.
        QVERIFY2(block.prepare(QStringLiteral("EXECUTE BLOCK (\"P1\" %1 = ?) AS BEGIN "
                                              "INSERT INTO D (R, %2) VALUES (2, :\"P1\"); END")
                                   .arg(declaration, column)),
                 qPrintable(block.lastError().text()));
        // The block's own parameter must be described with the same declaration it was written
        // with.
        QCOMPARE(block.result()->handle().toMap().value("inputTypes").toStringList(), QStringList{declaration});
        block.addBindValue(value);
        QVERIFY2(block.exec(), qPrintable(block.lastError().text()));
        // isql shows a blob's id, so blobs are compared as their bytes.
        const QString shown = declaration.startsWith(QLatin1String("BLOB"))
            ? QStringLiteral("CAST(%1 AS VARCHAR(100) CHARACTER SET OCTETS)").arg(column)
            : column;
        // isqlValue reads the stored value back through isql, independent of the driver. Rows 1
        // and 2 must show the same text.
        const QString stored = isqlValue(*m_base, shown, QStringLiteral("D WHERE R = 1"));
        // A value starting with '?' or reading "<null>" is rejected, so two reads that went wrong
        // alike cannot pass as equal.
        QVERIFY2(!stored.startsWith('?') && stored != QLatin1String("<null>"), qPrintable(stored));
        QCOMPARE(isqlValue(*m_base, shown, QStringLiteral("D WHERE R = 2")), stored);
    }

    void statementKinds_data()
    {
        QTest::addColumn<QString>("statement");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QStringList>("inputs");

        QTest::newRow("select") << "SELECT S FROM T WHERE ID = ?" << "select" << QStringList{"INTEGER"};
        QTest::newRow("update") << "UPDATE T SET S = ? WHERE ID = ?" << "update"
                                << QStringList{"VARCHAR(40) CHARACTER SET WIN1251", "INTEGER"};
        QTest::newRow("delete") << "DELETE FROM T WHERE ID = ?" << "delete" << QStringList{"INTEGER"};
        // UPDATE OR INSERT is reported as kind "insert". Its NUMERIC(15,2) parameter again appears
        // as NUMERIC(18,2).
        QTest::newRow("update or insert") << "UPDATE OR INSERT INTO T (ID, N) VALUES (?, ?) MATCHING (ID)" << "insert"
                                          << QStringList{"INTEGER", "NUMERIC(18,2)"};
        QTest::newRow("procedure") << "EXECUTE PROCEDURE P_TOUCH(?)" << "exec_procedure" << QStringList{"INTEGER"};
        // A parameter whose type the statement does not fix is described with an empty
        // declaration.
        QTest::newRow("a parameter of no type") << "DELETE FROM T WHERE ? IS NULL" << "delete" << QStringList{""};
        // DDL only prepares here and is never executed, so the table is not created.
        QTest::newRow("ddl") << "CREATE TABLE NEVER_MADE (A INTEGER)" << "ddl" << QStringList();
    }

    void statementKinds()
    {
        QFETCH(QString, statement);
        QFETCH(QString, kind);
        QFETCH(QStringList, inputs);

        QSqlQuery q(db());
        QVERIFY2(q.prepare(statement), qPrintable(q.lastError().text()));
        const QVariantMap description = q.result()->handle().toMap();
        QCOMPARE(description.value("statementType").toString(), kind);
        QCOMPARE(description.value("inputTypes").toStringList(), inputs);
        // A failed prepare must clear the earlier description, so no stale kind or inputs remain.
        QVERIFY(!q.prepare(QStringLiteral("SELECT * FROM NO_SUCH_TABLE WHERE ID = ?")));
        QCOMPARE(q.result()->handle().toMap().value("statementType").toString(), QString());
        QCOMPARE(q.result()->handle().toMap().value("inputTypes").toStringList(), QStringList());
    }

    void batch_data()
    {
        QTest::addColumn<QVariantList>("ids");
        QTest::addColumn<QVariantList>("texts");
        QTest::addColumn<bool>("inTransaction");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("added"); // rows in T afterwards, less the 10 of fill()

        QVariantList many, manyTexts;
        // Every third text is NULL: i = 0, 3, ..., 999, which is 334 rows.
        for (int i = 0; i < 1000; ++i) {
            many << 1000 + i;
            manyTexts << (i % 3 == 0 ? QVariant() : QVariant(QStringLiteral("пакет %1").arg(i)));
        }
        QTest::newRow("thousand rows with nulls") << many << manyTexts << false << true << "" << 1000;
        QTest::newRow("in a transaction") << many << manyTexts << true << true << "" << 1000;
        // Row 3, id 1, collides with fill()'s id 1. In the batch's own transaction nothing is
        // kept, so nothing is added.
        QTest::newRow("failing row, own transaction: nothing stays")
            << QVariantList{50, 51, 1, 52} << QVariantList{"a", "b", "c", "d"} << false << false
            << "Batch row 3: Unable to execute statement (SQLCODE -803, GDS 335544665)" << 0;
        // In an explicit transaction, the rows before the failing one (50 and 51) survive the
        // commit, which adds 2.
        QTest::newRow("failing row, explicit transaction: rows before stay")
            << QVariantList{50, 51, 1, 52} << QVariantList{"a", "b", "c", "d"} << true << false
            << "Batch row 3: Unable to execute statement" << 2;
        // Rows and parameters are numbered from 1: "x51" is the first parameter of the second row
        // and cannot become an INTEGER.
        QTest::newRow("bad value names row and parameter")
            << QVariantList{50, "x51"} << QVariantList{"a", "b"} << false << false
            << "Batch row 2: Parameter 1 INTEGER: cannot convert \"x51\"" << 0;
        QTest::newRow("lists of different length") << QVariantList{50, 51} << QVariantList{"a"} << false << false
                                                   << "Batch value lists differ in length (2 and 1)" << 0;
    }

    void batch()
    {
        QFETCH(QVariantList, ids);
        QFETCH(QVariantList, texts);
        QFETCH(bool, inTransaction);
        QFETCH(bool, succeeds);
        QFETCH(QString, message);
        QFETCH(int, added);

        QSqlQuery q(db());
        QVERIFY(q.prepare(QStringLiteral("INSERT INTO T (ID, S) VALUES (?, ?)")));
        q.addBindValue(ids);
        q.addBindValue(texts);
        if (inTransaction)
            QVERIFY(db().transaction());
        // Each bound list supplies one column, and row k takes element k of every list.
        QCOMPARE(q.execBatch(), succeeds);
        // contains() lets the explicit-transaction row give only the message prefix.
        if (!succeeds)
            QVERIFY2(q.lastError().text().contains(message), qPrintable(q.lastError().text()));
        // The commit comes after execBatch even when it failed, which keeps the rows written
        // before the failure.
        if (inTransaction)
            QVERIFY(db().commit());
        QCOMPARE(count(db()), 10 + added);
        // The 10 rows from fill() have text, so every NULL S comes from the batch: 334.
        if (succeeds)
            QCOMPARE(count(db(), QStringLiteral("WHERE S IS NULL")), 334);
    }

    void procedures()
    {
        // Procedures are checked with both cursor kinds, because an EXECUTE PROCEDURE with outputs
        // yields one row that has to be fetched in either mode.
        for (bool forwardOnly : {true, false}) {
            QSqlQuery q(db());
            q.setForwardOnly(forwardOnly);
            QVERIFY(q.prepare(QStringLiteral("EXECUTE PROCEDURE P_ADD(?, ?)")));
            q.addBindValue(2);
            // "40" is bound as text and converted to the INTEGER input: 2 + 40 = 42.
            q.addBindValue("40");
            QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
            QVERIFY(q.isSelect());
            QCOMPARE(q.record().fieldName(1), QStringLiteral("T"));
            QVERIFY(q.next());
            QCOMPARE(q.value(0), QVariant(42));
            QCOMPARE(q.value("T").toString(), QStringLiteral("сумма 42"));
            // An executable procedure gives exactly one row of outputs.
            QVERIFY(!q.next());

            // A selectable procedure returns one row per SUSPEND: 5 rows for N = 5, with SQ = I *
            // I.
            QVERIFY(q.prepare(QStringLiteral("SELECT I, SQ FROM P_RANGE(?)")));
            q.addBindValue(5);
            QVERIFY(q.exec());
            QList<qlonglong> squares;
            while (q.next())
                squares << q.value(1).toLongLong();
            QCOMPARE(squares, (QList<qlonglong>{1, 4, 9, 16, 25}));
        }
        QSqlQuery q(db());
        QVERIFY(q.exec(QStringLiteral("EXECUTE PROCEDURE P_TOUCH(3)")));
        // A procedure without outputs is not a select and has no row to fetch.
        QVERIFY(!q.isSelect());
        QVERIFY(!q.next());
        QVERIFY(q.exec(QStringLiteral("SELECT SUM(N) FROM T WHERE ID <= 3")) && q.next());
        // Ids 1..3 hold 1.5 + 3.0 + 4.5 = 9.00; P_TOUCH(3) adds 1 to each, giving 12.00.
        QCOMPARE(q.value(0).toString(), QStringLiteral("12.00"));
        // INSERT ... RETURNING gives a row like a select, and the row is also stored.
        QVERIFY(q.exec(QStringLiteral("INSERT INTO T (ID, S) VALUES (77, 'ret') RETURNING ID, S")));
        QVERIFY(q.next());
        QCOMPARE(q.value(1).toString(), QStringLiteral("ret"));
        QCOMPARE(count(db(), QStringLiteral("WHERE ID = 77")), 1);
    }

    void transactions()
    {
        FbConnection other(*m_base);
        QVERIFY(other.db().open());
        QSqlQuery q(db());

        // Nothing is seen before the commit; a failed statement does not spoil the transaction.
        QVERIFY(db().transaction());
        // A second transaction() while one is open fails.
        QVERIFY(!db().transaction());
        QVERIFY(q.exec(QStringLiteral("INSERT INTO T (ID) VALUES (200)")));
        // The duplicate of id 1 fails, yet 200 and 201 still commit, so the other attachment goes
        // from 10 to 12.
        QVERIFY(!q.exec(QStringLiteral("INSERT INTO T (ID) VALUES (1)")));
        QVERIFY(q.exec(QStringLiteral("INSERT INTO T (ID) VALUES (201)")));
        QCOMPARE(count(other.db()), 10);
        QVERIFY(db().commit());
        QCOMPARE(count(other.db()), 12);
        // With no transaction open, commit() fails.
        QVERIFY(!db().commit());

        QVERIFY(db().transaction());
        QVERIFY(q.exec(QStringLiteral("DELETE FROM T")));
        QVERIFY(db().rollback());
        QCOMPARE(count(db()), 12);

        // A cursor open at the commit ends with it; the statement runs again afterwards.
        QVERIFY(db().transaction());
        // A forward-only cursor, so next() after the commit must fail rather than be served from
        // rows already read.
        q.setForwardOnly(true);
        QVERIFY(q.exec(QStringLiteral("SELECT ID FROM T ORDER BY ID")));
        QVERIFY(q.next());
        QVERIFY(db().commit());
        QVERIFY(!q.next());
        QVERIFY(q.exec());
        int rows = 0;
        while (q.next())
            ++rows;
        // Run again after the commit, the query reads all 12 rows from the start.
        QCOMPARE(rows, 12);
        // A query left half-read keeps its own transaction until it is finished.
        const QString transactionsOfThisConnection = QStringLiteral(
            "SELECT COUNT(*) FROM MON$TRANSACTIONS WHERE MON$ATTACHMENT_ID = CURRENT_CONNECTION");
        // Run without an explicit transaction and left after its first row, the query keeps its
        // own transaction open.
        QVERIFY(q.exec());
        QVERIFY(q.next());
        QSqlQuery mon(db());
        QVERIFY(mon.exec(transactionsOfThisConnection) && mon.next());
        // While q is half-read, this attachment has 2 transactions open; finish() ends q's,
        // leaving 1.
        QCOMPARE(mon.value(0).toInt(), 2);
        q.finish();
        QVERIFY(mon.exec(transactionsOfThisConnection) && mon.next());
        QCOMPARE(mon.value(0).toInt(), 1);
    }

    void errors_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("driverText");
        QTest::addColumn<QString>("databaseText");
        QTest::addColumn<QString>("code");

        // driverText names the step that failed, prepare or execute, with the SQLCODE and GDS
        // code. nativeErrorCode is that GDS number as a string.
        QTest::newRow("syntax") << "SELEC 1 FROM RDB$DATABASE"
                                << "Unable to prepare statement (SQLCODE -104, GDS 335544569)"
                                << "Dynamic SQL Error\nSQL error code = -104\nToken unknown - line 1, column 1\nSELEC"
                                << "335544569";
        QTest::newRow("unknown table") << "SELECT * FROM NO_SUCH"
                                       << "Unable to prepare statement (SQLCODE -204, GDS 335544569)"
                                       << "Table unknown\nNO_SUCH" << "335544569";
        QTest::newRow("primary key") << "INSERT INTO T (ID) VALUES (1)"
                                     << "Unable to execute statement (SQLCODE -803, GDS 335544665)"
                                     << "violation of PRIMARY or UNIQUE KEY constraint" << "335544665";
        // The key value in the server's message must come back as the same Cyrillic text that was
        // inserted.
        QTest::newRow("cyrillic key value") << "INSERT INTO U VALUES ('дубль')"
                                            << "Unable to execute statement (SQLCODE -803, GDS 335544665)"
                                            << "Problematic key value is (\"S\" = 'дубль')" << "335544665";
        // A user exception's message includes the text built in P_FAIL, the exception name, and
        // its number in the database.
        QTest::newRow("exception from a procedure") << "EXECUTE PROCEDURE P_FAIL"
                                                    << "Unable to execute statement (SQLCODE -836, GDS 335544517)"
                                                    << "exception 1\nE_BAD\nПлохо: всё" << "335544517";
    }

    // The statement's error carries Firebird's whole status text and codes.
    void errors()
    {
        QFETCH(QString, sql);
        QFETCH(QString, driverText);
        QFETCH(QString, databaseText);
        QFETCH(QString, code);
        QSqlQuery q(db());
        QVERIFY(!q.exec(sql));
        const QSqlError e = q.lastError();
        QCOMPARE(e.type(), QSqlError::StatementError);
        QCOMPARE(e.driverText(), driverText);
        // Only a part of the server's multi-line status text is checked, using contains().
        QVERIFY2(e.databaseText().contains(databaseText), qPrintable(e.databaseText()));
        QCOMPARE(e.nativeErrorCode(), code);
        // After the error, the connection stays open and the same query object runs a new
        // statement.
        QVERIFY(db().isOpen());
        QVERIFY(q.exec(QStringLiteral("SELECT 1 FROM RDB$DATABASE")) && q.next());
    }
};

// Builds main() with a QCoreApplication and runs every private slot, each data row in turn.
QTEST_GUILESS_MAIN(TestQFirebirdStatements)
#include "tst_qfirebirdstatements.moc"
