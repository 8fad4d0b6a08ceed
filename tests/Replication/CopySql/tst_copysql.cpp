// The statement texts of a table copy, built without a server: the columns both tables share, the read with its
// time-stamp condition and order for stored queries of every shape, and the write. The copy tests prove them
// against real bases.
#include "Replication/CopySql/copysql.h"

#include <QtTest>

namespace {
// The read of goods by `tsField`, with the generated column list when the stored query has none.
CopySql::Read goodsRead(QString const& selectQuery, bool byTs, QString const& tsField)
{
    // Only the fields the read tests vary are set here; each caller then fills tsKnown, tsValue,
    // tsBefore and the late-row fields itself.
    CopySql::Read read;
    read.selectQuery = selectQuery;
    read.parts = CopySql::parseQuery(selectQuery);
    // A select part of at most seven characters, which is what the empty stored query of the
    // no-stored-query rows leaves, is replaced by the fixed list those rows expect; a real stored
    // select keeps its own items.
    if (read.parts.select.size() <= 7)
        read.parts.select = QStringLiteral("select G.\"ID\", G.\"TS\"");
    // The expected texts use the source table to qualify a plain time-stamp column and to supply
    // the from clause when the stored query has none.
    read.sourceTable = QStringLiteral("goods");
    read.byTs = byTs;
    read.tsField = tsField;
    return read;
}
}

// Each test slot reads its rows from the _data slot of the same name, and QCOMPARE checks the
// built text character for character, so the doubled and tripled blanks in the expected strings
// must match too.
class TestCopySql : public QObject
{
    Q_OBJECT

private slots:
    void columnLists_data()
    {
        QTest::addColumn<QStringList>("local");
        QTest::addColumn<QStringList>("remote");
        QTest::addColumn<QString>("notTransferable");
        QTest::addColumn<QString>("selectList");
        QTest::addColumn<QString>("insertList");

        // The two lists differ in order and case, and each has one column the other lacks, so one
        // row shows both how columns are matched and which order is taken.
        const QStringList local{"ID", "NAME", "PRICE", "ONLY_LOCAL"};
        const QStringList remote{"only_remote", "id", "Price", "NAME"};
        // Shared columns follow the local list, are matched without regard to case and keep the
        // local spelling; only the select list carries the alias prefix.
        QTest::newRow("shared columns in the local order, names in any case")
            << local << remote << "" << "G.\"ID\", G.\"NAME\", G.\"PRICE\"" << "\"ID\", \"NAME\", \"PRICE\"";
        // The not-transferable text is split on commas, each entry is trimmed and compared without
        // case, and empty entries are skipped: removing PRICE and NAME from ID, NAME, PRICE leaves
        // only ID.
        QTest::newRow("not transferable, mixed case, blanks and empty entries")
            << local << remote << " price,Only_Local ,, NaMe " << "G.\"ID\"" << "\"ID\"";
        // No shared column gives two empty lists and a count of zero.
        QTest::newRow("nothing shared") << local << QStringList{"OTHER"} << "" << "" << "";
        // Each name is double-quoted whole, so a blank inside it survives.
        QTest::newRow("a name with a quote-less blank stays quoted")
            << QStringList{"MY COL"} << QStringList{"my col"} << "" << "G.\"MY COL\"" << "\"MY COL\"";
    }

    void columnLists()
    {
        QFETCH(QStringList, local);
        QFETCH(QStringList, remote);
        QFETCH(QString, notTransferable);
        QFETCH(QString, selectList);
        QFETCH(QString, insertList);
        QString selectOut;
        QString insertOut;
        const int count = CopySql::columnLists(local, remote, notTransferable, QStringLiteral("G"), selectOut, insertOut);
        QCOMPARE(selectOut, selectList);
        QCOMPARE(insertOut, insertList);
        // The count is checked against the insert list as commas plus one: two commas give 3, and
        // an empty list gives 0.
        QCOMPARE(count, insertList.isEmpty() ? 0 : insertList.count(QLatin1Char(',')) + 1);
    }

    void readQuery_data()
    {
        QTest::addColumn<QString>("selectQuery");
        QTest::addColumn<bool>("byTs");
        QTest::addColumn<QString>("tsField");
        QTest::addColumn<bool>("tsKnown");
        QTest::addColumn<QString>("tsValue");
        QTest::addColumn<QString>("tsBefore");
        QTest::addColumn<QString>("query");

        // The same list that goodsRead puts in place of an empty stored query.
        const QString columns = QStringLiteral("select G.\"ID\", G.\"TS\"");
        // A known time stamp gives a >= condition, so rows at the newest stamp already copied are
        // read again; the run of blanks stands for the parts left empty.
        QTest::newRow("no stored query, from the newest time stamp on")
            << "" << true << "ts" << true << "2024-01-01 10:00:00"
            << "" << columns + " from goods where ts >= '2024-01-01 10:00:00'   order by ts";
        // An unknown time stamp drops the condition but keeps the order by the time-stamp field.
        QTest::newRow("no stored query, first copy: all rows") << "" << true << "ts" << false << ""
                                                               << "" << columns + " from goods    order by ts";
        // Without byTs neither a condition nor an order is written, and the time-stamp value is
        // ignored.
        QTest::newRow("no stored query, not by time stamp") << "" << false << "ts" << true << "x"
                                                            << "" << columns + " from goods   ";
        // The value goes in as a quoted literal with each single quote doubled, so it's becomes
        // 'it''s'.
        QTest::newRow("the time stamp value is a literal") << "" << true << "ts" << true << "it's"
                                                           << "" << columns + " from goods where ts >= 'it''s'   order by ts";
        // The select item aliased as tsField supplies the expression: g.changed ts makes G.CHANGED
        // the column of both condition and order, the condition joins the existing where with and,
        // and the stored text comes back in upper case with its string literal untouched.
        QTest::newRow("stored query: its own time-stamp expression, its where kept")
            << "select g.id, g.changed ts from goods g where g.kind = 'a''b'" << true << "ts" << true << "2024-01-01"
            << "" << "SELECT G.ID, G.CHANGED TS  FROM GOODS G  WHERE G.KIND = 'a''b' and G.CHANGED >= '2024-01-01'   "
               "order by G.CHANGED";
        // With no alias matching, tsField is taken as a column of the source table and prefixed
        // with it in the case given, here goods.TS.
        QTest::newRow("stored query: a plain time-stamp column is qualified by the table")
            << "select id, ts from goods where id > 0" << true << "TS" << true << "2024-01-01"
            << "" << "SELECT ID, TS  FROM GOODS  WHERE ID > 0 and goods.TS >= '2024-01-01'   order by goods.TS";
        // A stored query lacking from gets from goods appended in lower case, and the time stamp
        // stays unqualified in the order.
        QTest::newRow("stored query without from or where")
            << "select g.id, g.ts" << true << "ts" << false << "" << "" << "SELECT G.ID, G.TS from goods    order by ts";
        // A grouped read keeps its group by and, not being by time stamp, gets no order.
        QTest::newRow("stored query with all parts, not by time stamp")
            << "select kind, max(ts) from goods where id > 0 group by kind" << false << "ts" << false << ""
            << "" << "SELECT KIND, MAX(TS)  FROM GOODS  WHERE ID > 0  GROUP BY KIND ";
        // Without a where the group by still appears only once, after an empty where slot.
        QTest::newRow("stored query grouped without a where: one group by")
            << "select kind, max(ts) from goods group by kind" << false << "ts" << false << ""
            << "" << "SELECT KIND, MAX(TS)  FROM GOODS   GROUP BY KIND ";
        // The bound adds a strict upper limit, so rows stamped exactly at the bound are left for a
        // later read.
        QTest::newRow("bounded: from the newest time stamp up to the bound")
            << "" << true << "ts" << true << "2024-01-01 10:00:00" << "2024-01-01 10:05:00.123"
            << columns
                   + " from goods where ts >= '2024-01-01 10:00:00' and ts < '2024-01-01 10:05:00.123'   order by ts";
        // With no known stamp only the upper limit remains, opened with where.
        QTest::newRow("bounded, first copy: up to the bound only")
            << "" << true << "ts" << false << "" << "2024-01-01 10:05:00.123"
            << columns + " from goods where ts < '2024-01-01 10:05:00.123'   order by ts";
        // Both limits use the stored query's own expression and follow its where.
        QTest::newRow("bounded stored query: its expression, after its where")
            << "select g.id, g.changed ts from goods g where g.kind = 1" << true << "ts" << true << "2024-01-01"
            << "2024-01-02"
            << "SELECT G.ID, G.CHANGED TS  FROM GOODS G  WHERE G.KIND = 1 and G.CHANGED >= '2024-01-01' and "
               "G.CHANGED < '2024-01-02'   order by G.CHANGED";
        QTest::newRow("bounded, a plain column qualified by the table")
            << "select id, ts from goods where id > 0" << true << "TS" << false << "" << "2024-01-02"
            << "SELECT ID, TS  FROM GOODS  WHERE ID > 0 and goods.TS < '2024-01-02'   order by goods.TS";
        // The bound, like the value, is ignored when the read is not by time stamp.
        QTest::newRow("not by time stamp: no bound") << "" << false << "ts" << true << "x" << "2024-01-02"
                                                     << columns + " from goods   ";
    }

    void readQuery()
    {
        QFETCH(QString, selectQuery);
        QFETCH(bool, byTs);
        QFETCH(QString, tsField);
        QFETCH(bool, tsKnown);
        QFETCH(QString, tsValue);
        QFETCH(QString, tsBefore);
        QFETCH(QString, query);

        // goodsRead leaves the time-stamp fields to the caller, so they are set after it.
        CopySql::Read read = goodsRead(selectQuery, byTs, tsField);
        read.tsKnown = tsKnown;
        read.tsValue = tsValue;
        read.tsBefore = tsBefore;
        QCOMPARE(CopySql::readQuery(read), query);
    }

    void readAgainQuery_data()
    {
        QTest::addColumn<QString>("selectQuery");
        QTest::addColumn<QList<qint64>>("listed");
        QTest::addColumn<qint64>("since");
        QTest::addColumn<QString>("query");

        const QString columns = QStringLiteral("select G.\"ID\", G.\"TS\"");
        // lateFrom moves the lower limit back; inside that window a row is read if it is newer
        // than the stamp, was written by a listed transaction (7 or 9), or by one numbered at or
        // above since (12).
        QTest::newRow("the rows of the transactions named and of those begun since, below the mark")
            << "" << QList<qint64>{7, 9} << qint64(12)
            << columns + " from goods where ts >= '2024-01-01 09:50:00.000' and (ts >= '2024-01-01 10:00:00' or "
                         "RDB$RECORD_VERSION in (7, 9) or RDB$RECORD_VERSION >= 12) and ts < '2024-01-01 10:05:00.123'   "
                         "order by ts";
        // An empty list and a since of zero leave no alternatives, so the whole window below the
        // bound is read.
        QTest::newRow("every row of the window below the mark")
            << "" << QList<qint64>() << qint64(0)
            << columns + " from goods where ts >= '2024-01-01 09:50:00.000' and ts < '2024-01-01 10:05:00.123'   "
                         "order by ts";
        // The record version is qualified with the alias of the table the time-stamp expression
        // reads, G here.
        QTest::newRow("a stored query: the transactions of the table its time stamp comes from")
            << "select g.id, g.changed ts from goods g where g.kind = 1" << QList<qint64>() << qint64(7)
            << "SELECT G.ID, G.CHANGED TS  FROM GOODS G  WHERE G.KIND = 1 and G.CHANGED >= '2024-01-01 09:50:00.000' "
               "and (G.CHANGED >= '2024-01-01 10:00:00' or G.RDB$RECORD_VERSION >= 7) and G.CHANGED < "
               "'2024-01-01 10:05:00.123'   order by G.CHANGED";
        // A plain time stamp takes the source table both for itself and for the record version,
        // and the case of tsField, ts, is kept.
        QTest::newRow("a stored query's plain time stamp is its table's")
            << "select id, ts from goods where id > 0" << QList<qint64>{7} << qint64(0)
            << "SELECT ID, TS  FROM GOODS  WHERE ID > 0 and goods.ts >= '2024-01-01 09:50:00.000' and (goods.ts >= "
               "'2024-01-01 10:00:00' or goods.RDB$RECORD_VERSION in (7)) and goods.ts < '2024-01-01 10:05:00.123'   "
               "order by goods.ts";
        // An expression over one table leaves the record version unqualified, and since the stored
        // query has no where, one is added in lower case.
        QTest::newRow("a time stamp of an expression: the transactions of the one table it reads")
            << "select id, changed + 0 ts from goods" << QList<qint64>{7} << qint64(8)
            << "SELECT ID, CHANGED + 0 TS  FROM GOODS where CHANGED + 0 >= '2024-01-01 09:50:00.000' and (CHANGED + 0 >= "
               "'2024-01-01 10:00:00' or RDB$RECORD_VERSION in (7) or RDB$RECORD_VERSION >= 8) and CHANGED + 0 < "
               "'2024-01-01 10:05:00.123'   order by CHANGED + 0";
    }

    // The read of a copy by time stamp that also takes again, below its mark, the rows written by transactions
    // that were still active at the last read or began after it.
    void readAgainQuery()
    {
        QFETCH(QString, selectQuery);
        QFETCH(QList<qint64>, listed);
        QFETCH(qint64, since);
        QFETCH(QString, query);

        // Stamp, bound and window start are the same in every row, so only the stored query and
        // the late transactions vary.
        CopySql::Read read = goodsRead(selectQuery, true, QStringLiteral("ts"));
        read.tsKnown = true;
        read.tsValue = QStringLiteral("2024-01-01 10:00:00");
        read.tsBefore = QStringLiteral("2024-01-01 10:05:00.123");
        read.lateFrom = QStringLiteral("2024-01-01 09:50:00.000");
        read.lateListed = listed;
        read.lateSince = since;
        QCOMPARE(CopySql::readQuery(read), query);
    }

    void markReadQuery_data()
    {
        QTest::addColumn<QString>("lateFrom");
        QTest::addColumn<QList<qint64>>("listed");
        QTest::addColumn<qint64>("since");
        QTest::addColumn<QString>("query");

        const QString columns = QStringLiteral("select G.\"ID\", G.\"TS\"");
        // With tsValueRead set, the rows at the mark are already copied, so the alternative turns
        // strict (ts > value), while the outer lower limit starts at the mark itself when lateFrom
        // is empty.
        QTest::newRow("at the mark only the late rows, no window below it")
            << "" << QList<qint64>{7, 9} << qint64(12)
            << columns + " from goods where ts >= '2024-01-01 10:00:00' and (ts > '2024-01-01 10:00:00' or "
                         "RDB$RECORD_VERSION in (7, 9) or RDB$RECORD_VERSION >= 12) and ts < '2024-01-01 10:05:00.123'   "
                         "order by ts";
        // A lateFrom widens the window below the mark; the empty list drops the in clause, but
        // since 12 still adds its own alternative.
        QTest::newRow("at the mark and below it only the late rows")
            << "2024-01-01 09:50:00.000" << QList<qint64>() << qint64(12)
            << columns + " from goods where ts >= '2024-01-01 09:50:00.000' and (ts > '2024-01-01 10:00:00' or "
                         "RDB$RECORD_VERSION >= 12) and ts < '2024-01-01 10:05:00.123'   order by ts";
        // With nothing named late there is no alternative, and every row from the mark up to the
        // bound is read.
        QTest::newRow("no late rows named: every row at the mark")
            << "" << QList<qint64>() << qint64(0)
            << columns + " from goods where ts >= '2024-01-01 10:00:00' and ts < '2024-01-01 10:05:00.123'   "
                         "order by ts";
        QTest::newRow("no late rows named, a window below: every row of it")
            << "2024-01-01 09:50:00.000" << QList<qint64>() << qint64(0)
            << columns + " from goods where ts >= '2024-01-01 09:50:00.000' and ts < '2024-01-01 10:05:00.123'   "
                         "order by ts";
    }

    // The read after one that took every row at its mark: of the rows at the mark only those written since.
    void markReadQuery()
    {
        QFETCH(QString, lateFrom);
        QFETCH(QList<qint64>, listed);
        QFETCH(qint64, since);
        QFETCH(QString, query);

        CopySql::Read read = goodsRead(QString(), true, QStringLiteral("ts"));
        read.tsKnown = true;
        read.tsValue = QStringLiteral("2024-01-01 10:00:00");
        read.tsBefore = QStringLiteral("2024-01-01 10:05:00.123");
        read.lateFrom = lateFrom;
        read.lateListed = listed;
        read.lateSince = since;
        read.tsValueRead = true;
        QCOMPARE(CopySql::readQuery(read), query);
    }

    void writeStatement_data()
    {
        QTest::addColumn<QString>("insertList");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("matching");
        QTest::addColumn<QString>("statement");

        // An empty matching list relies on the primary key: no matching clause, one placeholder
        // per counted column, and the trailing blank is part of the text.
        QTest::newRow("by primary key") << "\"ID\", \"NAME\"" << 2 << ""
                                        << "update or insert into t_goods (\"ID\", \"NAME\") values (?, ?) ";
        // A non-empty matching list is appended as matching (...) after the values.
        QTest::newRow("matching keys") << "ID, NAME, KIND" << 3 << "ID, KIND"
                                       << "update or insert into t_goods (ID, NAME, KIND) values (?, ?, ?)  "
                                          "matching (ID, KIND)";
    }

    void writeStatement()
    {
        QFETCH(QString, insertList);
        QFETCH(int, count);
        QFETCH(QString, matching);
        QFETCH(QString, statement);
        QCOMPARE(CopySql::writeStatement(QStringLiteral("t_goods"), insertList, count, matching), statement);
    }

    // A stored select list gives the write's names: the last word of each item, without its table.
    void namesOfAStoredSelect()
    {
        QString names;
        // countParam takes the last word of each select item without its table prefix: G.ID gives
        // ID, G.CHANGED TS gives TS and the cast aliased PRICE gives PRICE, three in all.
        QCOMPARE(CopySql::countParam(QStringLiteral("SELECT G.ID, G.CHANGED TS, CAST(G.P AS INTEGER) PRICE "), names),
                 3);
        QCOMPARE(names, QStringLiteral("ID, TS, PRICE"));
        // Zero placeholders give an empty string, and several are joined by a comma and a blank.
        QCOMPARE(CopySql::placeholders(0), QString());
        QCOMPARE(CopySql::placeholders(1), QStringLiteral("?"));
        QCOMPARE(CopySql::placeholders(3), QStringLiteral("?, ?, ?"));
    }
};

QTEST_GUILESS_MAIN(TestCopySql)
#include "tst_copysql.moc"
