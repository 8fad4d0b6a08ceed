// The generic table copy between a real server base and a till: column lists, not-transferable columns, copies by
// time stamp with and without an object id, matching keys, quotes in values pasted into SQL, and the row cap.
#include "replicatortest.h"

#include <QScopedPointer>
#include <QThread>

namespace {
struct CopyCase
{
    QString local; // the server's table: columns, then rows
    QStringList localRows;
    QString remote; // the till's table
    QStringList remoteRows;
};
}

class TestTableCopy : public QObject
{
    Q_OBJECT

    QScopedPointer<TestBase> m_server;
    // The till side of every case, created once for the whole test class next to the server base;
    // each test function adds its own pair of tables to the two bases.
    QScopedPointer<TestBase> m_kasa;
    // Replaced in init() before every test function and every data row, so the checks on its lines
    // only see what the current run wrote.
    QScopedPointer<TestLogFile> m_log;
    // Grows by one per createTables call, so that every case gets table names that no earlier case
    // used. Tables are never dropped while the class runs, so reusing a name would make the create
    // statement fail.
    int m_serial = 0;
    QString m_local;
    QString m_remote;

    // "{L}" and "{R}" stand for this case's server and till tables.
    QString named(QString text) const
    {
        // Each replace edits the copy taken by value and returns it, so the two calls chain. For
        // example, "select * from {L}" with m_local set to cp_l3 becomes "select * from cp_l3".
        // Text without either token comes back unchanged, so empty queries stay empty.
        return text.replace(QLatin1String("{L}"), m_local).replace(QLatin1String("{R}"), m_remote);
    }

    // Takes the list by value and rewrites each entry through the single-string overload, leaving
    // the caller's list as it was.
    QStringList named(QStringList texts) const
    {
        for (QString& text : texts)
            text = named(text);
        return texts;
    }

    // Fresh tables of this case on both sides.
    void createTables(QString const& localColumns, QStringList const& localRows, QString const& remoteColumns,
                      QStringList const& remoteRows)
    {
        // The counter is bumped before the names are built, so the first case works on cp_l1 and
        // cp_r1, the second on cp_l2 and cp_r2.
        ++m_serial;
        m_local = QStringLiteral("cp_l%1").arg(m_serial);
        m_remote = QStringLiteral("cp_r%1").arg(m_serial);
        // Column definitions and row values are pasted into the SQL as they stand. A quote inside
        // a row value must therefore already be doubled, as in 'O''Brien'.
        PROBE_EXEC(m_server->probe, QStringLiteral("create table %1 (%2)").arg(m_local, localColumns));
        PROBE_EXEC(m_kasa->probe, QStringLiteral("create table %1 (%2)").arg(m_remote, remoteColumns));
        for (const QString& row : localRows)
            PROBE_EXEC(m_server->probe, QStringLiteral("insert into %1 values (%2)").arg(m_local, row));
        for (const QString& row : remoteRows)
            PROBE_EXEC(m_kasa->probe, QStringLiteral("insert into %1 values (%2)").arg(m_remote, row));
    }

    // A replicator whose two sides are open, as inside a step.
    bool open(TestReplicator& replicator)
    {
        // The error-table checks expect run_place to read "copy->baseFromTo()", so this value
        // starts what a failing copy records.
        replicator.runPlace = QStringLiteral("copy");
        // Because of &&, the till side is not opened when the server side fails to open, and the
        // caller's QVERIFY stops the test.
        return replicator.server.Init(m_server->db.description(), m_log->log, 500, QStringLiteral("SRV"))
            && replicator.client.Init(m_kasa->db.description(), m_log->log, 500, QStringLiteral("db1"));
    }

private slots:
    void initTestCase()
    {
        FB_REQUIRE_SERVER();
        TEST_BASE(m_server, "server", "cpysrv");
        TEST_BASE(m_kasa, "kasa", "cpyk");
    }

    void init()
    {
        // Also clears t_rep_errors, because the copy and row-cap tests judge success by whether
        // that table is empty after the call.
        m_log.reset(new TestLogFile);
        PROBE_EXEC(m_server->probe, QStringLiteral("delete from t_rep_errors"));
    }

    void cleanupTestCase()
    {
        // Releases the server base first, then the till.
        m_server.reset();
        m_kasa.reset();
    }

    void genSelectLine_data()
    {
        // 1 asks for server to till, 0 for till to server.
        QTest::addColumn<int>("direction");
        QTest::addColumn<QString>("notTransferable");
        QTest::addColumn<QString>("selectList");
        QTest::addColumn<QString>("insertList");

        // Only columns that both tables have are listed. The select list is qualified by the
        // source table; the insert list is not. Names are quoted in upper case, and the order is
        // ID, NAME, PRICE in both directions, even though the till's table lists price before
        // name.
        QTest::newRow("server to till") << 1 << "" << "{L}.\"ID\", {L}.\"NAME\", {L}.\"PRICE\""
                                        << "\"ID\", \"NAME\", \"PRICE\"";
        QTest::newRow("till to server") << 0 << "" << "{R}.\"ID\", {R}.\"NAME\", {R}.\"PRICE\""
                                        << "\"ID\", \"NAME\", \"PRICE\"";
        // Entries of the not-transferable list match whatever their case, with blanks around them
        // trimmed and the empty entry ignored. That removes NAME and PRICE and leaves only ID.
        QTest::newRow("not transferable, mixed case and blanks")
            << 1 << " price,Only_Local ,, NaMe " << "{L}.\"ID\"" << "\"ID\"";
    }

    void genSelectLine()
    {
        QFETCH(int, direction);
        QFETCH(QString, notTransferable);
        QFETCH(QString, selectList);
        QFETCH(QString, insertList);
        createTables(QStringLiteral("id integer not null primary key, name varchar(20), price numeric(9,2), "
                                    "only_local integer"),
                     {},
                     QStringLiteral("only_remote integer, id integer not null primary key, price numeric(9,2), "
                                    "name varchar(20)"),
                     {});
        TestReplicator replicator(*m_log);
        QVERIFY(open(replicator));
        QString selectOut;
        QString insertOut;

        // The return value is compared with the number of entries in the insert list.
        const int count = replicator.genSelectLine(m_local, m_remote, notTransferable, direction, selectOut, insertOut);

        QCOMPARE(selectOut, named(selectList));
        QCOMPARE(insertOut, insertList);
        // Counts entries by commas. Three names hold two commas, giving 3; the single "ID" gives
        // 1.
        QCOMPARE(count, insertList.count(QLatin1Char(',')) + 1);
    }

    void copy_data()
    {
        // rows holds the expected output of check, one string per row with fields joined by '|',
        // NULL for a null field and numerics with their two decimals. records and errors are the
        // expected recordCount and error count of the copy.
        QTest::addColumn<QString>("local");
        QTest::addColumn<QStringList>("localRows");
        QTest::addColumn<QString>("remote");
        QTest::addColumn<QStringList>("remoteRows");
        QTest::addColumn<int>("direction");
        QTest::addColumn<QString>("selectQuery");
        QTest::addColumn<int>("byTs");
        QTest::addColumn<QString>("tsField");
        QTest::addColumn<QString>("matching");
        QTest::addColumn<QString>("notTransferable");
        QTest::addColumn<QString>("objectIdField");
        QTest::addColumn<QString>("objectIdQuery");
        QTest::addColumn<QString>("check");
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<int>("records");
        QTest::addColumn<int>("errors");

        const QString goodsL = QStringLiteral("id integer not null primary key, name varchar(20), price numeric(9,2), "
                                              "only_local integer");
        const QString goodsR = QStringLiteral("only_remote integer, id integer not null primary key, "
                                              "price numeric(9,2), name varchar(20)");
        // The doubled quote stores O'Brien, so the copy has to quote that value again before it
        // can paste it into its own SQL.
        const QStringList goodsRows{QStringLiteral("1, 'O''Brien', 1.5, 7"), QStringLiteral("2, 'b', 2, 7")};
        const QString goodsCheck = QStringLiteral("select id, name, price, only_remote from {R} order by id");
        // only_remote stays NULL because only common columns move. Both rows count as records.
        QTest::newRow("common columns, a quote in a value")
            << goodsL << goodsRows << goodsR << QStringList() << 1 << "" << 0 << "" << "" << "" << "" << ""
            << goodsCheck << QStringList{"1|O'Brien|1.50|NULL", "2|b|2.00|NULL"} << 2 << 0;
        // The rows still arrive, but only with their id, so name and price stay NULL in the till.
        QTest::newRow("not transferable in mixed case")
            << goodsL << goodsRows << goodsR << QStringList() << 1 << "" << 0 << "" << "" << " Price ,NAME" << ""
            << "" << goodsCheck << QStringList{"1|NULL|NULL|NULL", "2|NULL|NULL|NULL"} << 2 << 0;
        // The query is only a where clause; 1.5 is not greater than 1.5, so just row 2 travels.
        QTest::newRow("a query of only a where clause")
            << goodsL << goodsRows << goodsR << QStringList() << 1 << " where price > 1.5" << 0 << "" << "" << ""
            << "" << "" << goodsCheck << QStringList{"2|b|2.00|NULL"} << 1 << 0;
        QTest::newRow("a grouped query without a where")
            << goodsL << goodsRows << goodsR << QStringList() << 1
            << "select id, name, price from {L} group by id, name, price" << 0 << "" << "" << "" << "" << ""
            << goodsCheck << QStringList{"1|O'Brien|1.50|NULL", "2|b|2.00|NULL"} << 2 << 0;
        // The till row puts 5 in only_remote, 3 in id, 9.99 in price and 'c' in name. On the
        // server it lands as 3|c|9.99 with only_local NULL.
        QTest::newRow("till to server")
            << goodsL << QStringList() << goodsR << QStringList{"5, 3, 9.99, 'c'"} << 0 << "" << 0 << "" << "" << ""
            << "" << "" << "select id, name, price, only_local from {L}" << QStringList{"3|c|9.99|NULL"} << 1 << 0;
        // With no column to copy, nothing reaches the till, and the case expects one error
        // together with a row in t_rep_errors.
        QTest::newRow("no common column")
            << goodsL << goodsRows << "only_remote integer" << QStringList() << 1 << "" << 0 << "" << "" << "" << ""
            << "" << "select count(*) from {R}" << QStringList{"0"} << 0 << 1;

        const QString stamped = QStringLiteral("id integer not null primary key, name varchar(20), ts timestamp");
        const QString stampedCheck = QStringLiteral("select id, name from {R} order by id");
        QTest::newRow("by ts into an empty table")
            << stamped << QStringList{"1, 'a', '2024-01-01'", "2, 'b', '2024-01-02'"} << stamped << QStringList() << 1
            << "" << 1 << "ts" << "" << "" << "" << "" << stampedCheck << QStringList{"1|a", "2|b"} << 2 << 0;
        // The till's newest stamp is 2024-01-02. Server row 1, stamped a day earlier, is left out,
        // so the till keeps 'old'. Row 2, whose stamp equals the newest, is copied along with row
        // 3, giving 2 records. The field name in upper case still finds column ts.
        QTest::newRow("by ts from the till's newest row")
            << stamped << QStringList{"1, 'new', '2024-01-01'", "2, 'b', '2024-01-02'", "3, 'c', '2024-01-03'"}
            << stamped << QStringList{"1, 'old', '2024-01-02'"} << 1 << "" << 1 << "TS" << "" << "" << "" << ""
            << stampedCheck << QStringList{"1|old", "2|b", "3|c"} << 2 << 0;
        // The server table has no ts column; the query aliases changed as ts. Only row 2
        // (2024-01-03) is newer than the till's 2024-01-02, so 1 record.
        QTest::newRow("by an aliased ts expression")
            << "id integer not null primary key, name varchar(20), changed timestamp"
            << QStringList{"1, 'new', '2024-01-01'", "2, 'b', '2024-01-03'"} << stamped
            << QStringList{"1, 'old', '2024-01-02'"} << 1
            << "select {L}.id, {L}.name, {L}.changed ts from {L} where {L}.id > 0" << 1 << "ts" << "" << "" << ""
            << "" << stampedCheck << QStringList{"1|old", "2|b"} << 1 << 0;
        // The stamp field is a varchar here. The till's newest value v'2 contains a quote, and the
        // case expects only v'3 to travel: v'1 sorts below v'2, and v'3 sorts above it.
        QTest::newRow("a quote in the newest time stamp")
            << "id integer not null primary key, ver varchar(10)" << QStringList{"1, 'v''1'", "3, 'v''3'"}
            << "id integer not null primary key, ver varchar(10)" << QStringList{"2, 'v''2'"} << 1 << "" << 1 << "ver"
            << "" << "" << "" << "" << "select id, ver from {R} order by id" << QStringList{"2|v'2", "3|v'3"} << 1
            << 0;

        // Till to server, the time stamp looked up among the rows of the till's own object only.
        const QString sales = QStringLiteral("shop varchar(10) not null, id integer not null, ts timestamp, "
                                             "primary key (shop, id)");
        // Expected on the server after the copy, ordered by shop and id.
        const QString salesCheck = QStringLiteral("select shop, id from {L} order by shop, id");
        // The server's x row is newer than every till row. If the lookup did not keep to shop O'K,
        // that stamp would hold back both till rows.
        const QStringList serverSales{"'x', 1, '2024-05-01'", "'O''K', 1, '2024-01-01'"};
        const QStringList tillSales{"'O''K', 5, '2024-02-01'", "'O''K', 6, '2023-12-01'"};
        // Restricted to shop O'K, the server's newest stamp is 2024-01-01. Till row 5 (2024-02-01)
        // is newer and travels; row 6 (2023-12-01) is older and stays behind, so 1 record.
        QTest::newRow("object id restriction")
            << sales << serverSales << sales << tillSales << 0 << "" << 1 << "ts" << "shop, id" << "" << "shop"
            << "select 'O''K' from rdb$database" << salesCheck << QStringList{"O'K|1", "O'K|5", "x|1"} << 1 << 0;
        // With a NULL object id, nothing travels, and the case counts neither records nor errors.
        QTest::newRow("object id query answers NULL")
            << sales << serverSales << sales << tillSales << 0 << "" << 1 << "ts" << "shop, id" << "" << "shop"
            << "select cast(null as varchar(10)) from rdb$database" << salesCheck << QStringList{"O'K|1", "x|1"} << 0
            << 0;

        const QString keyed = QStringLiteral("code varchar(10) not null primary key, name varchar(20)");
        const QString unkeyed = QStringLiteral("code varchar(10), name varchar(20)");
        const QString keyedCheck = QStringLiteral("select code, name from {R} order by code");
        // The till table has no primary key, so the matching column code decides which row to
        // update: A becomes new and B is added.
        QTest::newRow("matching keys without a primary key")
            << keyed << QStringList{"'A', 'new'", "'B', 'b'"} << unkeyed << QStringList{"'A', 'old'"} << 1 << "" << 0
            << "" << "code" << "" << "" << "" << keyedCheck << QStringList{"A|new", "B|b"} << 2 << 0;
        // Without matching keys, the till's primary key on code still lets A be updated.
        QTest::newRow("primary key, no matching keys")
            << keyed << QStringList{"'A', 'new'", "'B', 'b'"} << keyed << QStringList{"'A', 'old'"} << 1 << "" << 0
            << "" << "" << "" << "" << "" << keyedCheck << QStringList{"A|new", "B|b"} << 2 << 0;
        // With neither, nothing is written: A stays old and one error is expected.
        QTest::newRow("neither matching keys nor a primary key")
            << keyed << QStringList{"'A', 'new'"} << unkeyed << QStringList{"'A', 'old'"} << 1 << "" << 0 << "" << ""
            << "" << "" << "" << keyedCheck << QStringList{"A|old"} << 0 << 1;
    }

    void copy()
    {
        QFETCH(QString, local);
        QFETCH(QStringList, localRows);
        QFETCH(QString, remote);
        QFETCH(QStringList, remoteRows);
        QFETCH(int, direction);
        QFETCH(QString, selectQuery);
        QFETCH(int, byTs);
        QFETCH(QString, tsField);
        QFETCH(QString, matching);
        QFETCH(QString, notTransferable);
        QFETCH(QString, objectIdField);
        QFETCH(QString, objectIdQuery);
        QFETCH(QString, check);
        QFETCH(QStringList, rows);
        QFETCH(int, records);
        QFETCH(int, errors);
        createTables(local, localRows, remote, remoteRows);
        TestReplicator replicator(*m_log);
        QVERIFY(open(replicator));

        // Both directions share one signature, so a pointer to member picks the method and a
        // single call serves every row.
        const auto copy = direction != 0 ? &DirectConnectionReplicator::fromServerToClient
                                         : &DirectConnectionReplicator::fromClientToServer;
        // Only the two queries may hold {L} and {R}; empty ones pass through named unchanged.
        const s_res res = (replicator.*copy)(m_local, m_remote, named(selectQuery), byTs, tsField, matching,
                                             notTransferable, objectIdField, named(objectIdQuery));

        // The rows are checked on the side the data went to: the till for direction 1, the server
        // for 0.
        FbConnection& destination = direction != 0 ? m_kasa->probe : m_server->probe;
        QCOMPARE(destination.rows(named(check)), rows);
        QCOMPARE(res.recordCount, records);
        // As the interpreter weighs it: the copy's own count or the errors the SQL objects signalled.
        QCOMPARE(qMax(res.errorCount, replicator.server.signalErrorCount), errors);
        // t_rep_errors, cleared in init, must hold a row exactly when an error is expected.
        QCOMPARE(m_server->probe.value(QStringLiteral("select count(*) from t_rep_errors")) != QStringLiteral("0"),
                 errors > 0);
    }

    void rowCapWithOneTimeStamp_data()
    {
        // Stamp given to rows 2 to 5; row 1 always has 10:00:00.
        QTest::addColumn<QString>("secondStamp");
        QTest::addColumn<int>("errors");

        // With all five rows on one stamp, a read capped at 3 rows cannot get past it. One second
        // later, the rows read no longer share a single stamp, and no error is expected.
        QTest::newRow("one time stamp throughout") << "2024-01-01 10:00:00" << 1;
        QTest::newRow("time stamps move on") << "2024-01-01 10:00:01" << 0;
    }

    void rowCapWithOneTimeStamp()
    {
        QFETCH(QString, secondStamp);
        QFETCH(int, errors);
        QStringList rows;
        for (int id = 1; id <= 5; ++id)
            rows << QStringLiteral("%1, '%2'")
                        .arg(id)
                        .arg(id <= 1 ? QStringLiteral("2024-01-01 10:00:00") : secondStamp);
        const QString table = QStringLiteral("id integer not null primary key, ts timestamp");
        createTables(table, rows, table, {});
        TestReplicator replicator(*m_log);
        QVERIFY(open(replicator));
        // Limits each read to three rows.
        replicator.setMaxRecords(3);

        const s_res res = replicator.fromServerToClient(m_local, m_remote, QString(), 1, QStringLiteral("ts"),
                                                        QString(), QString(), QString(), QString());

        // Three rows are copied either way; only the error differs.
        QCOMPARE(res.recordCount, 3);
        QCOMPARE(res.errorCount, errors);
        // The stamp in the message carries a T and milliseconds.
        const QString message = QStringLiteral("ERROR! 3 rows of %1 read, all with ts = 2024-01-01T10:00:00.000: "
                                               "the copy cannot move past this time stamp")
                                    .arg(m_local);
        // In the log the message follows seven blanks.
        QCOMPARE(m_log->lines().contains(QStringLiteral("       ") + message), errors > 0);
        // The error row pairs the run place set in open() with the same message, after the
        // "->baseFromTo()" step name.
        QCOMPARE(m_server->probe.rows(QStringLiteral("select run_place, err_message from t_rep_errors")),
                 errors > 0 ? QStringList{QStringLiteral("copy->baseFromTo()|") + message} : QStringList());
    }

    void rowCapWithoutTimeStamps_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("errors");

        // Five rows against a cap of 3 leave two behind and raise an error. Exactly 3 fit in one
        // read and raise none.
        QTest::newRow("more rows than one read takes") << 5 << 1;
        QTest::newRow("exactly as many") << 3 << 0;
    }

    // Every run of a copy without time stamps reads from the start: rows beyond the cap would never travel.
    void rowCapWithoutTimeStamps()
    {
        QFETCH(int, rows);
        QFETCH(int, errors);
        QStringList values;
        for (int id = 1; id <= rows; ++id)
            values << QStringLiteral("%1, 'n%1'").arg(id);
        const QString table = QStringLiteral("id integer not null primary key, name varchar(10)");
        createTables(table, values, table, {});
        TestReplicator replicator(*m_log);
        QVERIFY(open(replicator));
        replicator.setMaxRecords(3);

        // Without time stamps, id serves as the matching key, and the where clause holds no table
        // token, so named leaves it as it is.
        const s_res res = replicator.fromServerToClient(m_local, m_remote, named(QStringLiteral("where id > 0")), 0,
                                                        QStringLiteral("ts"), QStringLiteral("id"), QString(),
                                                        QString(), QString());

        QCOMPARE(res.recordCount, 3);
        QCOMPARE(res.errorCount, errors);
        const QStringList recorded =
            m_server->probe.rows(QStringLiteral("select run_place, err_message from t_rep_errors"));
        QCOMPARE(recorded.size(), errors);
        if (errors > 0)
            QVERIFY2(recorded.first().startsWith(QStringLiteral("copy->baseFromTo()|ERROR! 3 rows of ") + m_local)
                         && recorded.first().contains(QLatin1String("(3)")),
                     qPrintable(recorded.first()));
    }

    // Literals of a stored select keep their letters: a condition on a lower-case value finds its rows, and an
    // upper-case one still finds its own.
    void literalsKeepTheirCase()
    {
        const QString table = QStringLiteral("id integer not null primary key, kind varchar(10), shelf varchar(10)");
        // Rows 1 and 3 differ only in the case of kind, and row 2 is the only one the filter
        // rejects.
        createTables(table, {"1, 'sale', 'Top'", "2, 'return', 'top'", "3, 'SALE', 'Low'"}, table, {});
        TestReplicator replicator(*m_log);
        QVERIFY(open(replicator));

        const s_res res = replicator.fromServerToClient(
            m_local, m_remote, named(QStringLiteral("select id, kind, 'Moved ' || shelf shelf from {L} "
                                                    "where kind in ('sale', 'SALE')")),
            0, QStringLiteral("ts"), QStringLiteral("id"), QString(), QString(), QString());

        // Errors from either source would fail the case.
        QCOMPARE(res.errorCount + replicator.server.signalErrorCount, 0);
        // The computed shelf keeps its mixed-case literal "Moved ", and both cases of kind pass
        // the filter.
        QCOMPARE(m_kasa->probe.rows(named(QStringLiteral("select id, kind, shelf from {R} order by id"))),
                 (QStringList{"1|sale|Moved Top", "3|SALE|Moved Low"}));
    }

    // A copy whose thread is asked to stop ends after a commit: the batches before it stay, and the
    // next copy carries on from what the destination holds.
    void stopsAtACommit()
    {
        QStringList rows;
        // Each row is one second later than the row before, so no two rows share a stamp.
        for (int id = 1; id <= 25; ++id)
            rows << QStringLiteral("%1, dateadd(%1 second to timestamp '2024-01-01 10:00:00')").arg(id);
        const QString table = QStringLiteral("id integer not null primary key, ts timestamp");
        createTables(table, rows, table, {});
        const QString copied = QStringLiteral("select id from {R} order by id");
        // The same by-stamp copy serves both runs, so the second run starts from what the first
        // one left in the till.
        const auto copy = [this](TestReplicator& replicator) {
            return replicator.fromServerToClient(m_local, m_remote, QString(), 1, QStringLiteral("ts"), QString(),
                                                 QString(), QString(), QString());
        };

        s_res stopped;
        bool opened = false;
        // The replicator is built and run inside the thread, so the interruption requested there
        // applies to the thread that runs the copy.
        QScopedPointer<QThread> thread(QThread::create([&] {
            TestReplicator replicator(*m_log);
            opened = open(replicator);
            // A commit after every 10 rows makes the first commit the point where the stop takes
            // effect.
            replicator.client.countToCommit = 10;
            // The stop is requested before the copy starts, so the copy ends at its first commit.
            QThread::currentThread()->requestInterruption();
            if (opened)
                stopped = copy(replicator);
        }));
        thread->start();
        // wait returns false if the thread has not ended within 60 seconds.
        QVERIFY(thread->wait(60000));
        QVERIFY(opened);
        // Only the first batch of 10 rows is copied and kept.
        QCOMPARE(stopped.recordCount, 10);
        QCOMPARE(stopped.errorCount, 0);
        QCOMPARE(m_kasa->probe.rows(named(copied)).size(), 10);
        QVERIFY(m_log->lines().contains(QStringLiteral("       Stop requested: the rest is left to the next run")));

        // A fresh replicator on the main thread is not interrupted, so it carries the remaining
        // rows over.
        TestReplicator replicator(*m_log);
        QVERIFY(open(replicator));
        const s_res rest = copy(replicator);
        QCOMPARE(rest.errorCount, 0);
        // After the second run, the till holds every server id, 1 to 25.
        QCOMPARE(m_kasa->probe.rows(named(copied)), m_server->probe.rows(named(QStringLiteral("select id from {L} order by id"))));
        QCOMPARE(m_server->probe.value(QStringLiteral("select count(*) from t_rep_errors")), QStringLiteral("0"));
    }
};

QTEST_GUILESS_MAIN(TestTableCopy)
#include "tst_tablecopy.moc"
