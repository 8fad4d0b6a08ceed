// The sync mark of a real till base: row n + 1 of TL_SYNC, inserted or updated, and a failed mark
// that is reported and leaves no transaction open.
#include "Replication/ReplSql/sqlclient.h"

#include "fbtestdb.h"
#include "replsqltest.h"

#include <QScopedPointer>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <climits>

// Each test function opens its own sqlClient on the till base built once here; m_rows is a second
// connection through which the tests read TL_SYNC and count open transactions.
class TestSyncMark : public QObject
{
    Q_OBJECT

    QScopedPointer<FbTestDb> m_till;
    TestObserver m_rows;
    int m_role = 0;

    // Each call gives a role name not used before in this run ("m1", "m2", ...), so every Init in
    // the file gets its own.
    QString nextRole() { return QStringLiteral("m%1").arg(++m_role); }

    QStringList markRows()
    {
        // Rows as "id:sync_no" in id order, e.g. "4:4" after scenario 3; "R" is the alias the
        // select gives the column.
        return m_rows.column(QStringLiteral("select id || ':' || sync_no r from tl_sync order by id"),
                             QStringLiteral("R"));
    }

private slots:
    void initTestCase()
    {
        FB_REQUIRE_SERVER();
        m_till.reset(new FbTestDb(FbTestDb::schemaFiles(QStringLiteral("kasa")), QStringLiteral("mark")));
        QVERIFY2(m_till->isValid(), qPrintable(m_till->error()));
        QVERIFY(m_rows.open(m_till->description(), QStringLiteral("observer")));
    }

    void init()
    {
        QString out;
        // Runs before every data row too, so each row compares only the marks it made itself.
        QVERIFY2(m_till->runSql(QStringLiteral("DELETE FROM TL_SYNC;\nCOMMIT;\n"), &out), qPrintable(out));
    }

    void cleanupTestCase()
    {
        m_rows.close();
        m_till.reset();
    }

    void marks_data()
    {
        QTest::addColumn<QList<int>>("scenarios");
        QTest::addColumn<QStringList>("rows");

        // Scenario n marks row n + 1 with SYNC_NO n + 1, so -1 gives "0:0"; a repeated scenario
        // updates its row, so {2, 2} leaves only "3:3".
        QTest::newRow("scenario 0 marks row 1") << QList<int>{0} << QStringList{"1:1"};
        QTest::newRow("scenario 3 marks row 4") << QList<int>{3} << QStringList{"4:4"};
        QTest::newRow("scenario -1 marks row 0") << QList<int>{-1} << QStringList{"0:0"};
        QTest::newRow("the same scenario twice keeps one row") << QList<int>{2, 2} << QStringList{"3:3"};
        QTest::newRow("scenarios keep rows of their own") << QList<int>{1, 2, 1} << QStringList{"2:2", "3:3"};
    }

    void marks()
    {
        QFETCH(QList<int>, scenarios);
        QFETCH(QStringList, rows);

        TestLogFile logFile;
        sqlClient till;
        QVERIFY(till.Init(m_till->description(), logFile.log, 500, nextRole()));
        QSignalSpy spy(&till, &sqlBase::lastErrorChanged);
        QDateTime previous;
        for (int n : scenarios) {
            // The pause lets the database clock move on, so each mark's time can be checked to be
            // later than the one before.
            QThread::msleep(20);
            QCOMPARE(till.setSyncIsOk(n), 1);
            // The mark carries the database's time of this call.
            const QDateTime ts = QDateTime::fromString(
                m_rows.value(QStringLiteral("select ts from tl_sync where id = %1").arg(n + 1)), Qt::ISODateWithMs);
            QVERIFY(ts.isValid());
            QVERIFY(!previous.isValid() || ts > previous);
            previous = ts;
        }
        QCOMPARE(markRows(), rows);
        QCOMPARE(spy.count(), 0);
    }

    // A mark that fails (ID out of range) is reported and rolled back; the next mark works.
    void failedMark()
    {
        TestLogFile logFile;
        sqlClient till;
        QVERIFY(till.Init(m_till->description(), logFile.log, 500, nextRole()));
        QSignalSpy spy(&till, &sqlBase::lastErrorChanged);
        // INT_MAX as the scenario gives the out-of-range ID: the call returns 0 and
        // lastErrorChanged fires exactly once.
        QCOMPARE(till.setSyncIsOk(INT_MAX), 0);
        QCOMPARE(spy.count(), 1);
        QVERIFY(till.lastError.startsWith(
            QStringLiteral("Error! '../../src/Replication/ReplSql/sqlClient.cpp::setSyncIsOk', line:")));
        QVERIFY(till.lastQuery.startsWith(QStringLiteral("UPDATE OR INSERT INTO TL_SYNC (ID, SYNC_NO, TS) VALUES (")));
        QCOMPARE(m_rows.openTransactions(), 0);
        // Scenario 4 marks row 5, the only row, since init emptied the table and the failed mark
        // wrote nothing.
        QCOMPARE(till.setSyncIsOk(4), 1);
        QCOMPARE(markRows(), QStringList{"5:5"});
    }

    void markOnAnObjectWhoseInitFailed()
    {
        TestLogFile logFile;
        sqlClient till;
        sDataBase missing = m_till->description();
        // A database name that does not exist makes Init fail; a mark on that object must still
        // return 0, report once and write no row.
        missing.databaseName += QStringLiteral(".missing");
        QVERIFY(!till.Init(missing, logFile.log, 500, nextRole()));
        QSignalSpy spy(&till, &sqlBase::lastErrorChanged);
        QCOMPARE(till.setSyncIsOk(0), 0);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(markRows(), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestSyncMark)
#include "tst_syncmark.moc"
