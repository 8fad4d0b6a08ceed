// Documents between a real till base and a real server base: export as document JSON, import one
// document per transaction, write-back of the server ids; a failing document lands nowhere, a
// document sent twice lands once, and malformed document JSON is refused.
#include "Replication/ReplSql/sqlclient.h"
#include "Replication/ReplSql/sqlserver.h"

#include "fbtestdb.h"
#include "replsqltest.h"

#include <QMap>
#include <QScopedPointer>
#include <QSignalSpy>
#include <QtTest>

namespace {
// Documents 101-105 are due; 106 was sent already and 107 came from the server base.
const char* const tillDocuments = R"(
DELETE FROM t_doc_rec;
DELETE FROM t_documents;
INSERT INTO t_documents (document_id, doc_date, doc_num, typedoc_id, doc_sum, user_name, time_cr, ts)
VALUES (101, '2024-03-01', 'Чек 1', 1, 12.50, 'Касир', '08:00:01.250', '2024-03-01 08:00:01.001');
INSERT INTO t_documents (document_id, doc_date, doc_num, typedoc_id, doc_sum, user_name)
VALUES (102, '2024-03-01', 'Чек 2', 1, 30.00, 'Касир');
INSERT INTO t_documents (document_id, doc_date, doc_num, typedoc_id, doc_sum) VALUES (103, '2024-03-02', 'Повернення', 2, NULL);
INSERT INTO t_documents (document_id, doc_date, doc_num, typedoc_id, doc_sum) VALUES (104, '2024-03-02', 'Чек 4', 1, NULL);
INSERT INTO t_documents (document_id, doc_date, doc_num, typedoc_id, doc_sum) VALUES (105, '2024-03-03', 'Чек 5', 1, 7.00);
INSERT INTO t_documents (document_id, doc_date, doc_num, typedoc_id, store_doc_id) VALUES (106, '2024-02-01', 'old', 1, 555);
INSERT INTO t_documents (document_id, doc_date, doc_num, typedoc_id, is_from_store) VALUES (107, '2024-02-01', 'srv', 1, 1);
INSERT INTO t_doc_rec (docrec_id, document_id, nomen_id, kilk, price, user_cr) VALUES (1001, 101, 7, 1.500, 5.00, 'Касир');
INSERT INTO t_doc_rec (docrec_id, document_id, nomen_id, kilk, price) VALUES (1002, 101, 8, 1, 5.00);
INSERT INTO t_doc_rec (docrec_id, document_id, nomen_id, kilk, price) VALUES (1003, 102, 7, 2, 5.00);
INSERT INTO t_doc_rec (docrec_id, document_id, nomen_id, kilk, price) VALUES (1004, 102, 9, 1, 10.00);
INSERT INTO t_doc_rec (docrec_id, document_id, nomen_id, kilk, price) VALUES (1005, 102, 8, 2, 5.00);
INSERT INTO t_doc_rec (docrec_id, document_id, nomen_id, kilk, price) VALUES (1006, 104, 9, 2, 3.25);
INSERT INTO t_doc_rec (docrec_id, document_id, nomen_id, kilk, price) VALUES (1007, 105, 7, 1, 5.00);
INSERT INTO t_doc_rec (docrec_id, document_id, nomen_id, kilk, price) VALUES (1008, 105, 8, 0.400, 5.00);
)";

const QMap<QString, int> linesPerDocument{{"101", 2}, {"102", 3}, {"103", 0}, {"104", 1}, {"105", 2}};

// client id -> server id of the import answer, documents and lines alike.
QMap<qint64, qint64> answeredIds(QJsonObject const& answer, bool lines)
{
    QMap<qint64, qint64> ids;
    for (const QJsonValue& document : records(answer)) {
        const QJsonObject d = document.toObject();
        if (!lines) {
            ids.insert(qint64(d.value(QLatin1String("clientDocumentId")).toDouble()),
                       qint64(d.value(QLatin1String("serverDocumentId")).toDouble()));
            continue;
        }
        for (const QJsonValue& line : d.value(QLatin1String("Docrecs")).toArray())
            ids.insert(qint64(line.toObject().value(QLatin1String("clientDocrecId")).toDouble()),
                       qint64(line.toObject().value(QLatin1String("serverDocrecId")).toDouble()));
    }
    return ids;
}

// Both sides of an exchange: the till's object and the server base's object working for till 12.
struct Exchange
{
    TestLogFile logFile;
    sqlClient till;
    sqlServer server;
};
}

class TestDocExchange : public QObject
{
    Q_OBJECT

    QScopedPointer<FbTestDb> m_till;
    QScopedPointer<FbTestDb> m_server;
    TestObserver m_tillRows;
    TestObserver m_serverRows;
    int m_role = 0;

    QString nextRole() { return QStringLiteral("d%1").arg(++m_role); }

    // The id pairs as the bases hold them: on the server by kassa id, on the till by store id.
    QMap<qint64, qint64> serverIds(QString const& sql)
    {
        QMap<qint64, qint64> ids;
        for (const QJsonValue& row : m_serverRows.rows(sql))
            ids.insert(row.toObject().value(QLatin1String("K")).toString().toLongLong(),
                       row.toObject().value(QLatin1String("S")).toString().toLongLong());
        return ids;
    }

    QMap<qint64, qint64> tillIds(QString const& sql)
    {
        QMap<qint64, qint64> ids;
        for (const QJsonValue& row : m_tillRows.rows(sql))
            ids.insert(row.toObject().value(QLatin1String("K")).toString().toLongLong(),
                       row.toObject().value(QLatin1String("S")).toString().toLongLong());
        return ids;
    }

    QMap<qint64, qint64> serverDocuments()
    {
        return serverIds(QStringLiteral("select kassa_doc_id k, document_id s from documents where kassa_id = 12"));
    }

    QMap<qint64, qint64> serverLines()
    {
        return serverIds(QStringLiteral("select r.kassa_dr_id k, r.docrec_id s from docrec r join documents d "
                                        "on d.document_id = r.document_id where d.kassa_id = 12"));
    }

    bool open(Exchange& exchange, int countToCommit = 500)
    {
        exchange.server.kasa_id = 12;
        return exchange.till.Init(m_till->description(), exchange.logFile.log, countToCommit, nextRole())
            && exchange.server.Init(m_server->description(), exchange.logFile.log, 500, nextRole());
    }

    void noOpenTransactions()
    {
        QCOMPARE(m_tillRows.openTransactions(), 0);
        QCOMPARE(m_serverRows.openTransactions(), 0);
    }

private slots:
    void initTestCase()
    {
        FB_REQUIRE_SERVER();
        m_till.reset(new FbTestDb(FbTestDb::schemaFiles(QStringLiteral("kasa")), QStringLiteral("till")));
        QVERIFY2(m_till->isValid(), qPrintable(m_till->error()));
        m_server.reset(new FbTestDb(FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("docsrv")));
        QVERIFY2(m_server->isValid(), qPrintable(m_server->error()));
        QVERIFY(m_tillRows.open(m_till->description(), QStringLiteral("tillobserver")));
        QVERIFY(m_serverRows.open(m_server->description(), QStringLiteral("srvobserver")));
    }

    void init()
    {
        QString out;
        QVERIFY2(m_till->runSql(QString::fromUtf8(tillDocuments) + QStringLiteral("COMMIT;\n"), &out), qPrintable(out));
        QVERIFY2(m_server->runSql(QStringLiteral("DELETE FROM docrec;\nDELETE FROM documents;\nCOMMIT;\n"), &out),
                 qPrintable(out));
    }

    void cleanupTestCase()
    {
        m_tillRows.close();
        m_serverRows.close();
        m_till.reset();
        m_server.reset();
    }

    void roundTrip_data()
    {
        QTest::addColumn<int>("countToCommit");
        QTest::addColumn<int>("commitLines");
        QTest::newRow("one commit at the end") << 500 << 0;
        QTest::newRow("a commit per document") << 1 << 5;
        QTest::newRow("countToCommit 0 commits at the end") << 0 << 0;
        QTest::newRow("negative countToCommit commits at the end") << -1 << 0;
    }

    // The due documents travel with their lines; both bases end up knowing each other's ids.
    void roundTrip()
    {
        QFETCH(int, countToCommit);
        QFETCH(int, commitLines);

        Exchange exchange;
        QVERIFY(open(exchange, countToCommit));
        TestLogFile& logFile = exchange.logFile;
        sqlClient& till = exchange.till;
        sqlServer& server = exchange.server;
        QSignalSpy tillErrors(&till, &sqlBase::lastErrorChanged);
        QSignalSpy serverErrors(&server, &sqlBase::lastErrorChanged);

        QJsonObject json;
        QCOMPARE(till.jsonDocuments(json), 5);
        QCOMPARE(json.value(QLatin1String("FieldsCount")).toInt(), 34);
        QCOMPARE(json.value(QLatin1String("DocrecFieldsCount")).toInt(), 24);
        QCOMPARE(json.value(QLatin1String("FieldsNames")).toArray().first().toString(), QStringLiteral("ODOCUMENT_ID"));
        QCOMPARE(json.value(QLatin1String("FieldsNames")).toArray().last().toString(), QStringLiteral("OUUID"));
        QCOMPARE(json.value(QLatin1String("DocrecFieldsNames")).toArray().first().toString(),
                 QStringLiteral("ODOCREC_ID"));
        QStringList order;
        for (const QJsonValue& document : records(json)) {
            const QJsonObject d = document.toObject();
            order << d.value(QLatin1String("ODOCUMENT_ID")).toString();
            QCOMPARE(d.size(), 35);
            QCOMPARE(d.value(QLatin1String("Docrecs")).toArray().size(), linesPerDocument.value(order.last()));
            QCOMPARE(d.value(QLatin1String("OUUID")).toString().size(), 36);
        }
        QCOMPARE(order, QStringList({"101", "102", "103", "104", "105"}));
        const QJsonObject first = records(json).first().toObject();
        const QJsonObject expectedFirst{{"ODOC_NUM", "Чек 1"},          {"ODOC_DATE", "2024-03-01"},
                                        {"ODOC_SUM", "12.50"},          {"ODOC_MARK", "IS_NULL"},
                                        {"OTIME_CR", "08:00:01.250"},   {"OTS", "2024-03-01T08:00:01.001"},
                                        {"OUSER_NAME", "Касир"},        {"OSTORE_DOC_ID", "IS_NULL"}};
        for (auto it = expectedFirst.begin(); it != expectedFirst.end(); ++it)
            QCOMPARE(first.value(it.key()), it.value());
        const QJsonObject firstLine = first.value(QLatin1String("Docrecs")).toArray().first().toObject();
        QCOMPARE(firstLine.size(), 24);
        QCOMPARE(firstLine.value(QLatin1String("ODOCREC_ID")).toString(), QStringLiteral("1001"));
        QCOMPARE(firstLine.value(QLatin1String("OKILK")).toString(), QStringLiteral("1.500"));
        QCOMPARE(firstLine.value(QLatin1String("OUSER_CR")).toString(), QStringLiteral("Касир"));

        // The import keeps the caller's count and adds one per committed document.
        QJsonObject answer{{"Kept", "x"}};
        int count = 3;
        QCOMPARE(server.insDocuments(json, answer, count), 1);
        QCOMPARE(count, 8);
        QCOMPARE(answer.value(QLatin1String("Kept")).toString(), QStringLiteral("x"));
        const QMap<qint64, qint64> documents = serverDocuments();
        QCOMPARE(documents.keys(), QList<qint64>({101, 102, 103, 104, 105}));
        QCOMPARE(answeredIds(answer, false), documents);
        QCOMPARE(answeredIds(answer, true), serverLines());
        QCOMPARE(serverLines().keys(), QList<qint64>({1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008}));
        QCOMPARE(m_serverRows.rows(QStringLiteral("select r.kassa_dr_id, r.goods_id, r.quantity, r.price from docrec r "
                                                  "where r.kassa_dr_id = 1001")),
                 QJsonArray({QJsonObject{{"KASSA_DR_ID", "1001"}, {"GOODS_ID", "7"}, {"QUANTITY", "1.500"},
                                         {"PRICE", "5.00"}}}));
        // The close procedure ran: a document without a sum of its own has that of its lines.
        QCOMPARE(m_serverRows.column(QStringLiteral("select doc_num || ':' || coalesce(summa, '-') s from documents "
                                                    "order by kassa_doc_id"),
                                     QStringLiteral("S")),
                 QStringList({"Чек 1:12.50", "Чек 2:30.00", "Повернення:-", "Чек 4:6.50", "Чек 5:7.00"}));
        QCOMPARE(logFile.linesStartingWith(QStringLiteral("        Commit: ")).size(), 5);

        int written = 9;
        QCOMPARE(till.setServerIdFromJson(answer, written), 1);
        QCOMPARE(written, 5);
        QCOMPARE(tillIds(QStringLiteral("select document_id k, store_doc_id s from t_documents "
                                        "where is_from_store = 0 and document_id < 106")),
                 documents);
        QCOMPARE(tillIds(QStringLiteral("select docrec_id k, store_dr_id s from t_doc_rec")), serverLines());
        const QStringList commits = logFile.linesStartingWith(QStringLiteral("       Commited :"));
        QCOMPARE(commits.size(), commitLines);
        if (commitLines)
            QCOMPARE(commits.first(),
                     QStringLiteral("       Commited :1 doc_id:101 store_doc_id:%1").arg(documents.value(101)));
        QCOMPARE(logFile.linesStartingWith(QStringLiteral("       doc_id:")).size(), 5);

        // Nothing is due any more: no lines, so no line names, and the import refuses such JSON.
        QJsonObject again;
        QCOMPARE(till.jsonDocuments(again), 0);
        QCOMPARE(again.keys(), QStringList({"FieldsCount", "FieldsNames", "Records"}));
        QCOMPARE(tillErrors.count(), 0);
        QCOMPARE(serverErrors.count(), 0);
        noOpenTransactions();
    }

    // A document sent again (its write-back lost) updates what it made the first time.
    void sentTwiceLandsOnce()
    {
        Exchange exchange;
        QVERIFY(open(exchange));
        sqlClient& till = exchange.till;
        sqlServer& server = exchange.server;
        QJsonObject json;
        QCOMPARE(till.jsonDocuments(json), 5);
        QJsonObject first;
        QJsonObject second;
        int count = 0;
        QCOMPARE(server.insDocuments(json, first, count), 1);
        QCOMPARE(server.insDocuments(json, second, count), 1);
        QCOMPARE(count, 10);
        QCOMPARE(second, first);
        QCOMPARE(serverDocuments().size(), 5);
        QCOMPARE(serverLines().size(), 8);
        // Another till's document of the same client id is a document of its own.
        server.kasa_id = 13;
        QJsonObject third;
        QCOMPARE(server.insDocuments(json, third, count), 1);
        QCOMPARE(m_serverRows.value(QStringLiteral("select count(*) from documents")), QStringLiteral("10"));
    }

    void failedDocumentLandsNowhere_data()
    {
        QTest::addColumn<QString>("breakage");
        QTest::addColumn<QString>("failedQuery");
        QTest::addColumn<bool>("sectionMissing");

        const QString lineImport = QStringLiteral("select odocrec_id from kas_sync_imp_doc_rec_v4(");
        QTest::newRow("its second line fails") << "line" << lineImport << false;
        QTest::newRow("no Docrecs") << "no docrecs" << lineImport << true;
        QTest::newRow("Docrecs not an array") << "docrecs text" << lineImport << true;
        QTest::newRow("its header fails") << "header" << "select odocument_id from kas_sync_imp_document_v3(" << false;
    }

    // Documents 1, 3, 4 and 5 land whole, document 2 not at all, and stays due on the till.
    void failedDocumentLandsNowhere()
    {
        QFETCH(QString, breakage);
        QFETCH(QString, failedQuery);
        QFETCH(bool, sectionMissing);

        Exchange exchange;
        QVERIFY(open(exchange));
        TestLogFile& logFile = exchange.logFile;
        sqlClient& till = exchange.till;
        sqlServer& server = exchange.server;
        QJsonObject json;
        QCOMPARE(till.jsonDocuments(json), 5);
        QJsonArray documents = records(json);
        QJsonObject second = documents.at(1).toObject();
        if (breakage == QLatin1String("line")) {
            QJsonArray lines = second.value(QLatin1String("Docrecs")).toArray();
            QJsonObject line = lines.at(1).toObject();
            line.insert(QStringLiteral("OKILK"), QStringLiteral("two"));
            lines.replace(1, line);
            second.insert(QStringLiteral("Docrecs"), lines);
        } else if (breakage == QLatin1String("no docrecs")) {
            second.remove(QStringLiteral("Docrecs"));
        } else if (breakage == QLatin1String("docrecs text")) {
            second.insert(QStringLiteral("Docrecs"), QStringLiteral("[]"));
        } else {
            second.insert(QStringLiteral("ODOC_DATE"), QStringLiteral("yesterday"));
        }
        documents.replace(1, second);
        json.insert(QStringLiteral("Records"), documents);

        QSignalSpy spy(&server, &sqlBase::lastErrorChanged);
        QJsonObject answer;
        int count = 0;
        QCOMPARE(server.insDocuments(json, answer, count), 1);
        QCOMPARE(count, 4);
        QCOMPARE(spy.count(), 1);
        QVERIFY2(server.lastQuery.startsWith(failedQuery), qPrintable(server.lastQuery));
        QVERIFY(server.lastError.startsWith(
            QStringLiteral("Error! '../../src/Replication/ReplSql/sqlServer.cpp::insDocuments', line:")));
        QCOMPARE(logFile.linesStartingWith(QStringLiteral("ERROR! Section 'Docrecs' not found")).size(),
                 sectionMissing ? 1 : 0);
        QCOMPARE(answeredIds(answer, false).keys(), QList<qint64>({101, 103, 104, 105}));
        QCOMPARE(serverDocuments().keys(), QList<qint64>({101, 103, 104, 105}));
        QCOMPARE(serverLines().keys(), QList<qint64>({1001, 1002, 1006, 1007, 1008}));
        QCOMPARE(answeredIds(answer, true), serverLines());

        int written = 0;
        QCOMPARE(till.setServerIdFromJson(answer, written), 1);
        QCOMPARE(written, 4);
        QJsonObject due;
        QCOMPARE(till.jsonDocuments(due), 1);
        QCOMPARE(records(due).first().toObject().value(QLatin1String("ODOCUMENT_ID")).toString(),
                 QStringLiteral("102"));
        noOpenTransactions();
    }

    void malformedDocumentJson_data()
    {
        QTest::addColumn<QJsonObject>("json");

        const QJsonObject good{{"FieldsCount", 1},
                               {"FieldsNames", QJsonArray{"ODOCUMENT_ID"}},
                               {"DocrecFieldsCount", 1},
                               {"DocrecFieldsNames", QJsonArray{"ODOCREC_ID"}},
                               {"Records", QJsonArray{QJsonObject{{"ODOCUMENT_ID", "1"}, {"Docrecs", QJsonArray()}}}}};
        const auto without = [&](QString const& key) {
            QJsonObject json = good;
            json.remove(key);
            return json;
        };
        const auto with = [&](QString const& key, QJsonValue const& value) {
            QJsonObject json = good;
            json.insert(key, value);
            return json;
        };
        QTest::newRow("no FieldsCount") << without("FieldsCount");
        QTest::newRow("DocrecFieldsCount as text") << with("DocrecFieldsCount", "1");
        QTest::newRow("no DocrecFieldsNames: an export of nothing") << without("DocrecFieldsNames");
        QTest::newRow("FieldsNames not an array") << with("FieldsNames", "ODOCUMENT_ID");
        QTest::newRow("Records not an array") << with("Records", QJsonObject());
        QTest::newRow("empty object") << QJsonObject();
        QTest::newRow("thirty million fields, one name") << with("FieldsCount", 30000000);
        QTest::newRow("more line fields than names") << with("DocrecFieldsCount", 2);
        QTest::newRow("fewer fields than names") << with("FieldsCount", 0);
        QTest::newRow("negative count") << with("DocrecFieldsCount", -1);
        QTest::newRow("count not whole") << with("FieldsCount", 1.5);
    }

    void malformedDocumentJson()
    {
        QFETCH(QJsonObject, json);

        TestLogFile logFile;
        sqlServer server;
        QVERIFY(server.Init(m_server->description(), logFile.log, 500, nextRole()));
        QSignalSpy spy(&server, &sqlBase::lastErrorChanged);
        QJsonObject answer{{"Kept", "x"}};
        int count = 2;
        QCOMPARE(server.insDocuments(json, answer, count), 0);
        QCOMPARE(count, 2);
        QCOMPARE(answer, QJsonObject({{"Kept", "x"}, {"Records", QJsonArray()}}));
        QCOMPARE(spy.count(), 1);
        QVERIFY(server.lastError.startsWith(
            QStringLiteral("Error! '../../src/Replication/ReplSql/sqlServer.cpp::insDocuments', line:")));
        QVERIFY(server.lastError.contains(QStringLiteral("\nBAD FILE FORMAT\n")));
        QCOMPARE(serverDocuments().size(), 0);
        noOpenTransactions();
    }

    void selectionEdges_data()
    {
        QTest::addColumn<QString>("documentSql");
        QTest::addColumn<QString>("lineSql");
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("reports");
        QTest::addColumn<QStringList>("keys");

        const QString lines = QStringLiteral("select docrec_id from t_doc_rec where document_id = ? order by docrec_id");
        const QStringList all{"DocrecFieldsCount", "DocrecFieldsNames", "FieldsCount", "FieldsNames", "Records"};
        const QStringList noLines{"FieldsCount", "FieldsNames", "Records"};
        QTest::newRow("document query fails") << "select document_id from no_such_table" << lines << 0 << 1
                                              << QStringList();
        QTest::newRow("line query fails for every document")
            << "select document_id from t_documents" << "select x from no_such_procedure(?)" << 0 << 1 << noLines;
        QTest::newRow("no documents") << "select document_id from t_documents where 1 = 0" << lines << 0 << 0
                                      << noLines;
        QTest::newRow("a document without lines") << "select document_id from t_documents where document_id = 103"
                                                  << lines << 1 << 0 << all;
        QTest::newRow("all documents") << "select document_id from t_documents" << lines << 7 << 0 << all;
        // Line 1004 of document 102 fails after 1003 was read: 102 stays out, reported; the others go.
        QTest::newRow("lines of one document fail part-way")
            << "select document_id from t_documents order by document_id"
            << "select docrec_id, 10 / (docrec_id - 1004) q from t_doc_rec where document_id = ?" << 6 << 1 << all;
    }

    void selectionEdges()
    {
        QFETCH(QString, documentSql);
        QFETCH(QString, lineSql);
        QFETCH(int, result);
        QFETCH(int, reports);
        QFETCH(QStringList, keys);

        TestLogFile logFile;
        sqlClient till;
        QVERIFY(till.Init(m_till->description(), logFile.log, 500, nextRole()));
        QSignalSpy spy(&till, &sqlBase::lastErrorChanged);
        QJsonObject json;
        QCOMPARE(till.selectDocuments(documentSql, lineSql, json), result);
        QCOMPARE(spy.count(), reports);
        QCOMPARE(json.keys(), keys);
        QCOMPARE(records(json).size(), result);
        for (const QJsonValue& document : records(json)) {
            const QString id = document.toObject().value(QLatin1String("DOCUMENT_ID")).toString();
            if (linesPerDocument.contains(id))
                QCOMPARE(document.toObject().value(QLatin1String("Docrecs")).toArray().size(), linesPerDocument.value(id));
        }
        if (reports)
            QVERIFY(till.lastError.startsWith(
                QStringLiteral("Error! '../../src/Replication/ReplSql/sqlBase.cpp::selectDocuments', line:")));
        noOpenTransactions();
    }

    void writeBackWithoutRecords_data()
    {
        QTest::addColumn<QJsonObject>("answer");
        QTest::newRow("no Records") << QJsonObject();
        QTest::newRow("empty Records") << QJsonObject{{"Records", QJsonArray()}};
        QTest::newRow("Records not an array") << QJsonObject{{"Records", "x"}};
    }

    void writeBackWithoutRecords()
    {
        QFETCH(QJsonObject, answer);

        TestLogFile logFile;
        sqlClient till;
        QVERIFY(till.Init(m_till->description(), logFile.log, 500, nextRole()));
        const QStringList before = m_tillRows.column(
            QStringLiteral("select rdb$record_version v from t_documents order by document_id"), QStringLiteral("V"));
        logFile.clear();
        int count = 9;
        QCOMPARE(till.setServerIdFromJson(answer, count), 1);
        QCOMPARE(count, 0);
        QCOMPARE(logFile.lines(), QStringList());
        QCOMPARE(m_tillRows.column(QStringLiteral("select rdb$record_version v from t_documents order by document_id"),
                                   QStringLiteral("V")),
                 before);
    }
};

QTEST_GUILESS_MAIN(TestDocExchange)
#include "tst_docexchange.moc"
