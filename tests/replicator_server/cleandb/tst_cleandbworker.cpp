// The cleaning steps on a real base: a whole cleaning, small portions resumed by new workers, failures
// that must neither finish a step nor leave flags on data in use, and single rows that a base refuses,
// which are reported and passed over without holding back the rest.
#include "replicator_server/cleandb/cleandbworker.h"

#include "cleandbtest.h"

#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

namespace {
const QString refusedException = QStringLiteral(
    "CREATE EXCEPTION clean_test_refused 'refused by the test';\n"
    "GRANT USAGE ON EXCEPTION clean_test_refused TO {login};\nCOMMIT;\n");

// A trigger that raises whenever `condition` holds for an update of `table`.
QString refusal(QString const& table, QString const& condition)
{
    return refusedException
        + QStringLiteral("SET TERM ^ ;\nCREATE TRIGGER clean_test_refuse FOR %1 BEFORE UPDATE AS\nBEGIN\n"
                         "  IF (%2) THEN EXCEPTION clean_test_refused;\nEND^\nSET TERM ; ^\nCOMMIT;\n")
              .arg(table, condition);
}

const QString noRefusal = QStringLiteral("DROP TRIGGER clean_test_refuse;\nCOMMIT;\n");
}

class TestCleanDBWorker : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    Log log;
    CleanerAccount account;

    bool cleanOnce(sDataBase const& base, QDate const& date, int rows = 30000, int batches = 5)
    {
        CleanDBWorker worker(log);
        worker.setRowsPerBatch(rows);
        worker.setBatchesPerCall(batches);
        return worker.doClean(base, date);
    }

    // Fresh workers, as the peer makes them, until one reports the end: the number of calls, or
    // -1 when there was none within `limit`.
    int cleanToTheEnd(sDataBase const& base, int limit = 10)
    {
        for (int call = 1; call <= limit; ++call)
            if (cleanOnce(base, CleanTest::endDate()))
                return call;
        return -1;
    }

private slots:
    void initTestCase()
    {
        FB_REQUIRE_SERVER();
        QVERIFY(dir.isValid());
        log.setLogPath(dir.path());
        QString error;
        QVERIFY2(account.create(&error), qPrintable(error));
    }

    void init()
    {
        log.setLogFileName(QStringLiteral("%1_%2.log").arg(QTest::currentTestFunction(), QTest::currentDataTag()));
    }

    void cleansTheFixtureToItsEnd()
    {
        FB_TEST_DB(db, CleanTest::fixtureFiles(), "clean");
        QVERIFY(db.runSql(account.grants()));
        const sDataBase base = account.description(db);

        QCOMPARE(cleanToTheEnd(base), 3);
        QCOMPARE(CleanTest::isDelTable(db), CleanTest::cleanedTable());

        QMap<int, QString> texts;
        const QMap<int, QJsonObject> records = CleanTest::progress(db, &texts);
        QCOMPARE(records.keys(), (QList<int>{1, 2, 3, 4, 5, 6, 7}));
        for (auto it = records.cbegin(); it != records.cend(); ++it) {
            QCOMPARE(it.value().value(QStringLiteral("isFinished")).toInt(), 1);
            QVERIFY(it.value().value(QStringLiteral("finishTime")).isString());
            // Stored as the indented document, and the cursor is back at 0.
            QCOMPARE(texts.value(it.key()), QString::fromUtf8(QJsonDocument(it.value()).toJson(QJsonDocument::Indented)));
            for (const QString& key : it.value().keys())
                if (key.startsWith(QLatin1String("current")))
                    QCOMPARE(it.value().value(key).toInt(), 0);
        }
        const QJsonObject goods = records.value(1);
        QCOMPARE(goods.value(QStringLiteral("maxGoodsId")).toInt(), 900);
        QCOMPARE(goods.value(QStringLiteral("endDate")).toString(), QStringLiteral("01.06.2024"));
        QCOMPARE(goods.value(QStringLiteral("allRecordCount")).toInt(), 4);

        // A finished cleaning stays finished and touches nothing.
        QVERIFY(cleanOnce(base, CleanTest::endDate()));
        QCOMPARE(CleanTest::isDelTable(db), CleanTest::cleanedTable());
        QMap<int, QString> after;
        CleanTest::progress(db, &after);
        QCOMPARE(after, texts);

        QVERIFY(!CleanTest::logLines(log).join(QLatin1Char('\n')).contains(account.password));
    }

    void resumesInSmallPortions()
    {
        FB_TEST_DB(db, CleanTest::fixtureFiles(), "cleanparts");
        QVERIFY(db.runSql(account.grants()));
        const sDataBase base = account.description(db);

        // Two batches of two rows per call: the first call stops inside step 1.
        QVERIFY(!cleanOnce(base, CleanTest::endDate(), 2, 2));
        const QMap<int, QJsonObject> first = CleanTest::progress(db);
        QCOMPARE(first.keys(), QList<int>{1});
        QCOMPARE(first.value(1).value(QStringLiteral("isFinished")).toInt(), 0);
        QCOMPARE(first.value(1).value(QStringLiteral("currentGoodsId")).toInt(), 108);
        QCOMPARE(first.value(1).value(QStringLiteral("allRecordCount")).toInt(), 4);

        // Each later call is a new worker that goes on from the stored records.
        const QList<QList<int>> expected{{1}, {1, 2, 3}, {1, 2, 3, 5}, {1, 2, 3, 4, 5, 6, 7}};
        QList<QList<int>> finished;
        bool done = false;
        for (int call = 0; call < 10 && !done; ++call) {
            done = cleanOnce(base, CleanTest::endDate(), 2, 2);
            finished << CleanTest::finishedSteps(db);
        }
        QVERIFY(done);
        QCOMPARE(finished, expected);
        QCOMPARE(CleanTest::isDelTable(db), CleanTest::cleanedTable());
    }

    void failuresFinishNothingAndDamageNothing_data()
    {
        QTest::addColumn<QString>("cause");
        QTest::addColumn<QString>("cure");
        QTest::addColumn<QDate>("date");
        QTest::addColumn<QList<int>>("finishedWhileFailing");

        const QDate end = CleanTest::endDate();
        // Flags set on goods are never committed: the batch is selected again at the next call.
        QTest::newRow("commits of flags refused")
            << refusedException
                   + QStringLiteral("SET TERM ^ ;\nCREATE TRIGGER clean_test_mark FOR goods AFTER UPDATE AS\nBEGIN\n"
                                    "  RDB$SET_CONTEXT('USER_TRANSACTION', 'REFUSE_COMMIT', '1');\nEND^\n"
                                    "CREATE TRIGGER clean_test_refuse ON TRANSACTION COMMIT AS\nBEGIN\n"
                                    "  IF (RDB$GET_CONTEXT('USER_TRANSACTION', 'REFUSE_COMMIT') = '1') THEN "
                                    "EXCEPTION clean_test_refused;\nEND^\nSET TERM ; ^\nCOMMIT;\n")
            << QStringLiteral("DROP TRIGGER clean_test_refuse;\nDROP TRIGGER clean_test_mark;\nCOMMIT;\n") << end
            << QList<int>{};
        QTest::newRow("select on document lines revoked")
            << QStringLiteral("REVOKE SELECT ON docrec FROM {login};\nCOMMIT;\n")
            << QStringLiteral("GRANT SELECT ON docrec TO {login};\nCOMMIT;\n") << end << QList<int>{};
        QTest::newRow("progress records unreadable")
            << QStringLiteral("REVOKE SELECT ON t_clean_db_log FROM {login};\nCOMMIT;\n")
            << QStringLiteral("GRANT SELECT ON t_clean_db_log TO {login};\nCOMMIT;\n") << end << QList<int>{};
        // The reading connection alone: progress records cannot be read, but could still be written.
        QTest::newRow("reads refused")
            << refusedException
                   + QStringLiteral("SET TERM ^ ;\nCREATE TRIGGER clean_test_refuse ON TRANSACTION START AS\nBEGIN\n"
                                    "  IF (CURRENT_USER = '{login}' AND RDB$GET_CONTEXT('SYSTEM', 'ISOLATION_LEVEL') = "
                                    "'READ COMMITTED') THEN EXCEPTION clean_test_refused;\nEND^\nSET TERM ; ^\nCOMMIT;\n")
            << noRefusal << end << QList<int>{};
        QTest::newRow("end date not valid") << QString() << QString() << QDate() << QList<int>{};
    }

    void failuresFinishNothingAndDamageNothing()
    {
        QFETCH(QString, cause);
        QFETCH(QString, cure);
        QFETCH(QDate, date);
        QFETCH(QList<int>, finishedWhileFailing);

        FB_TEST_DB(db, CleanTest::fixtureFiles(), "cleanfail");
        QVERIFY(db.runSql(account.grants()));
        const sDataBase base = account.description(db);
        QString out;
        if (!cause.isEmpty())
            QVERIFY2(db.runSql(QString(cause).replace(QStringLiteral("{login}"), account.login), &out), qPrintable(out));

        for (int call = 0; call < 3; ++call) {
            QVERIFY(!cleanOnce(base, date));
            QCOMPARE(CleanTest::finishedSteps(db), finishedWhileFailing);
            const QStringList damaged = CleanTest::damage(db);
            QVERIFY2(damaged.isEmpty(), qPrintable(damaged.join(QLatin1String(", "))));
        }
        if (!date.isValid()) {
            // One line per call, and not even a connection.
            const QStringList lines = CleanTest::logLines(log);
            QCOMPARE(lines.size(), 3);
            for (const QString& line : lines)
                QVERIFY2(line.contains(QLatin1String("end date is not valid")), qPrintable(line));
            QVERIFY(CleanTest::progress(db).isEmpty());
        }

        if (!cure.isEmpty())
            QVERIFY2(db.runSql(QString(cure).replace(QStringLiteral("{login}"), account.login), &out), qPrintable(out));
        QVERIFY(cleanToTheEnd(base) > 0);
        QCOMPARE(CleanTest::isDelTable(db), CleanTest::cleanedTable());
        QCOMPARE(CleanTest::finishedSteps(db), (QList<int>{1, 2, 3, 4, 5, 6, 7}));
    }

    void refusedRowsAreSkipped_data()
    {
        QTest::addColumn<QString>("cause");
        QTest::addColumn<QString>("skipped");  // the line of the refused row, up to the server's text
        QTest::addColumn<QStringList>("kept");  // rows as the table shows them while refused
        QTest::addColumn<bool>("reachesEnd");

        // A flag a row refuses leaves it live, which is safe: the cleaning goes on to its end.
        QTest::newRow("a goods row refuses its flag")
            << refusal(QStringLiteral("goods"), QStringLiteral("new.goods_id = 102 and new.is_del is distinct from old.is_del"))
            << "Step 1: prepeareCleanGoods skips goods_id 102: " << QStringList{"goods 102: -"} << true;
        // A goods that keeps its flag from being set keeps its history with it.
        QTest::newRow("a goods row refuses its flag, its lines stay live")
            << refusal(QStringLiteral("goods"), QStringLiteral("new.goods_id = 101 and new.is_del is distinct from old.is_del"))
            << "Step 1: prepeareCleanGoods skips goods_id 101: "
            << QStringList{"goods 101: -",    "docgoods 3001: -",  "docgoods 3002: -", "docrec 2001: -",
                           "docrec 2002: -",  "documents 1001: -", "documents 1002: -"}
            << true;
        QTest::newRow("a document line refuses its flag")
            << refusal(QStringLiteral("docrec"), QStringLiteral("new.docrec_id = 2002 and new.is_del is distinct from old.is_del"))
            << "Step 2: prepeareCleanDocrecs skips docgoods_id 3002: " << QStringList{"docrec 2002: -"} << true;
        // A flag that cannot be taken back stays on a line in use: the consistency check keeps documents
        // from being flagged over it, and the row is reported at every call.
        QTest::newRow("a document line keeps its flag")
            << refusal(QStringLiteral("docrec"), QStringLiteral("new.docrec_id = 2005 and old.is_del = 1 and new.is_del is null"))
            << "Step 4: unCleanDocrecs skips docrec_id 2005: " << QStringList{"docrec 2005: 1"} << false;
        QTest::newRow("a document-goods line keeps its flag")
            << refusal(QStringLiteral("docgoods"), QStringLiteral("new.docgoods_id = 3005 and old.is_del = 1 and new.is_del is null"))
            << "Step 4: unCleanDocrecs skips docrec_id 2004: " << QStringList{"docgoods 3005: 1"} << false;
    }

    // A row that a trigger or a constraint always refuses does not hold back its batch: it is logged with its
    // id and the server's text, the cursor moves past it and the step finishes.
    void refusedRowsAreSkipped()
    {
        QFETCH(QString, cause);
        QFETCH(QString, skipped);
        QFETCH(QStringList, kept);
        QFETCH(bool, reachesEnd);

        FB_TEST_DB(db, CleanTest::fixtureFiles(), "cleanskip");
        QVERIFY(db.runSql(account.grants()));
        const sDataBase base = account.description(db);
        QString out;
        QVERIFY2(db.runSql(QString(cause).replace(QStringLiteral("{login}"), account.login), &out), qPrintable(out));

        int calls = 0;
        bool done = false;
        while (calls < 6 && !done) {
            done = cleanOnce(base, CleanTest::endDate());
            ++calls;
            const QStringList damaged = CleanTest::damage(db);
            QVERIFY2(damaged.isEmpty(), qPrintable(damaged.join(QLatin1String(", "))));
        }
        QCOMPARE(done, reachesEnd);
        const QStringList table = CleanTest::isDelTable(db);
        for (const QString& row : kept)
            QVERIFY2(table.contains(row), qPrintable(row));
        const QStringList reported = CleanTest::logLines(log).filter(skipped);
        QVERIFY2(!reported.isEmpty() && reported.first().startsWith(skipped)
                     && reported.first().size() > skipped.size(),
                 qPrintable(CleanTest::logLines(log).join('\n')));
        if (reachesEnd) {
            QCOMPARE(CleanTest::finishedSteps(db), (QList<int>{1, 2, 3, 4, 5, 6, 7}));
            return;
        }
        // Met again at every call while it is refused; documents are never flagged over it.
        QCOMPARE(reported.size(), calls);
        QVERIFY(!CleanTest::finishedSteps(db).contains(6));
        QVERIFY2(db.runSql(noRefusal, &out), qPrintable(out));
        QVERIFY(cleanToTheEnd(base) > 0);
        QCOMPARE(CleanTest::isDelTable(db), CleanTest::cleanedTable());
    }

    // A cleaning finished for one end date starts again for a later one, and ends where a
    // cleaning made for the later date alone ends.
    void aNewEndDateStartsANewCleaning()
    {
        // Goods 110 was last sold after the first date and before the second.
        const QString later = QStringLiteral(
            "INSERT INTO goods (goods_id, goods_name, goods_rest) VALUES (110, 'Oil', 0);\n"
            "INSERT INTO documents (document_id, typedoc_id, doc_date) VALUES (1011, 2, '2024-06-15');\n"
            "INSERT INTO docrec (docrec_id, document_id, goods_id) VALUES (2012, 1011, 110);\n"
            "INSERT INTO docgoods (docgoods_id, docrec_id, goods_id) VALUES (3014, 2012, 110);\nCOMMIT;\n");
        const QDate newDate(2024, 7, 1);
        FB_TEST_DB(db, CleanTest::fixtureFiles(), "cleandate");
        FB_TEST_DB(fresh, CleanTest::fixtureFiles(), "cleandatefresh");
        for (FbTestDb* base : {&db, &fresh}) {
            QString out;
            QVERIFY2(base->runSql(later, &out), qPrintable(out));
            QVERIFY(base->runSql(account.grants()));
        }

        QVERIFY(cleanToTheEnd(account.description(db)) > 0);
        QVERIFY(CleanTest::isDelTable(db).contains(QStringLiteral("goods 110: -")));

        QVERIFY(!cleanOnce(account.description(db), newDate));
        QVERIFY2(CleanTest::logLines(log).contains(
                     QStringLiteral("New end date 01.07.2024, the progress was for 01.06.2024: the cleaning starts again")),
                 qPrintable(CleanTest::logLines(log).join('\n')));
        int calls = 1;
        while (calls < 10 && !cleanOnce(account.description(db), newDate))
            ++calls;
        QVERIFY(calls < 10);
        QCOMPARE(CleanTest::progress(db).value(1).value(QStringLiteral("endDate")).toString(), QStringLiteral("01.07.2024"));

        bool done = false;
        for (int call = 0; call < 10 && !done; ++call)
            done = cleanOnce(account.description(fresh), newDate);
        QVERIFY(done);
        QVERIFY(CleanTest::isDelTable(fresh).contains(QStringLiteral("goods 110: 1")));
        QCOMPARE(CleanTest::isDelTable(db), CleanTest::isDelTable(fresh));
        QCOMPARE(CleanTest::finishedSteps(db), (QList<int>{1, 2, 3, 4, 5, 6, 7}));
    }
};

QTEST_GUILESS_MAIN(TestCleanDBWorker)
#include "tst_cleandbworker.moc"
