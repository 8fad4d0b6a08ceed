// Documents between a real till base and a real server base: export as document JSON, import one
// document per transaction, write-back of the server ids; a failing document lands nowhere, a
// document sent twice lands once and keeps what the server base decided, malformed document JSON is
// refused, a document changed on the till while it travels is not marked sent, and ids of any size
// come back exact.
#include "Replication/ReplSql/sqlclient.h"
#include "Replication/ReplSql/sqlserver.h"

#include "Ambrisk/recordjson.h"
#include "fbconnection.h"
#include "fbtestdb.h"
#include "replsqltest.h"

#include <QJsonDocument>
#include <QMap>
#include <QScopedPointer>
#include <QSignalSpy>
#include <QtTest>

#include <thread>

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

// Line counts of the due documents as the till data gives them: 101 has 1001 and 1002, 102 has
// 1003 to 1005, 103 has none, 104 has 1006 and 105 has 1007 and 1008. The keys are texts because
// exported ids are compared as JSON strings. Documents 106 and 107 are not keys, so checks that
// look them up skip them.
const QMap<QString, int> linesPerDocument{{"101", 2}, {"102", 3}, {"103", 0}, {"104", 1}, {"105", 2}};

// client id -> server id of the import answer, documents and lines alike.
QMap<qint64, qint64> answeredIds(QJsonObject const& answer, bool lines)
{
    // Each client id becomes a key. If an id appears twice, QMap::insert keeps only the last pair.
    QMap<qint64, qint64> ids;
    // Walks every entry of the answer's document list. Each entry holds the pair for one document
    // and, under Docrecs, the pairs for its lines.
    for (const QJsonValue& document : records(answer)) {
        const QJsonObject d = document.toObject();
        if (!lines) {
            ids.insert(qint64(d.value(QLatin1String("clientDocumentId")).toDouble()),
                       qint64(d.value(QLatin1String("serverDocumentId")).toDouble()));
            continue;
        }
        // When lines are asked for, the document's own pair is left out. A document without
        // Docrecs gives an empty array from toArray and adds nothing.
        for (const QJsonValue& line : d.value(QLatin1String("Docrecs")).toArray())
            ids.insert(qint64(line.toObject().value(QLatin1String("clientDocrecId")).toDouble()),
                       qint64(line.toObject().value(QLatin1String("serverDocrecId")).toDouble()));
    }
    // Both sides are built as qint64, so the map can be compared directly with serverDocuments()
    // or serverLines().
    return ids;
}

// The document JSON with `field` of its second document, or of that document's first line, set to `value`;
// an undefined value removes the field.
QJsonObject withSecondDocument(QJsonObject json, QString const& field, bool line, QJsonValue const& value)
{
    // The lambda captures field and value by reference. An undefined value removes the field,
    // which lets callers build JSON with a field missing as well as JSON with a wrong value.
    const auto set = [&](QJsonObject& record) {
        if (value.isUndefined())
            record.remove(field);
        else
            record.insert(field, value);
    };
    // Qt JSON containers are values. Every edited level therefore has to be put back into its
    // parent: the line into its lines, the lines into the document, the document into the list,
    // and the list into json.
    QJsonArray documents = records(json);
    // Index 1 requires at least two documents. With the standard till data this is document 102.
    QJsonObject second = documents.at(1).toObject();
    // With line set, only the first line of the second document changes; the document's own fields
    // stay as exported.
    if (line) {
        QJsonArray lines = second.value(QLatin1String("Docrecs")).toArray();
        QJsonObject first = lines.at(0).toObject();
        set(first);
        // Without replace and the insert that follows, the edit would stay in the local copy and
        // the returned JSON would be unchanged.
        lines.replace(0, first);
        second.insert(QStringLiteral("Docrecs"), lines);
    } else {
        set(second);
    }
    // The edited document goes back at the same position, so the document order the importer sees
    // stays 101 to 105.
    documents.replace(1, second);
    // Inserting under Records replaces the whole list, which is the list records() read at the
    // top.
    json.insert(QStringLiteral("Records"), documents);
    // json was taken by value, so the caller's export is untouched unless the caller assigns the
    // result.
    return json;
}

// Both sides of an exchange: the till's object and the server base's object working for till 12.
struct Exchange
{
    // Declared first, so it is constructed before till and server and destroyed after them. The
    // log it hands to both Init calls therefore outlives the objects that write to it.
    TestLogFile logFile;
    // The till side: it exports due documents and writes the server ids back.
    sqlClient till;
    // The server side: it imports documents for the kassa id set in open().
    sqlServer server;
};
}

// A Qt test that runs each private slot against two Firebird bases. Before every test function and
// data row, init() reloads the till documents and empties the server documents. The helpers read
// ids back through observer connections that are separate from the objects under test.
class TestDocExchange : public QObject
{
    Q_OBJECT

    QScopedPointer<FbTestDb> m_till;
    // The server base, built once from the server schema files.
    QScopedPointer<FbTestDb> m_server;
    // An observer attached to the till base. It reads rows and counts open transactions, so
    // noOpenTransactions can tell whether a test left one behind.
    TestObserver m_tillRows;
    // The same kind of observer, attached to the server base.
    TestObserver m_serverRows;
    // A plain connection to the till. Tests use it to change rows behind the objects under test
    // and to read rows as "a|b" texts.
    QScopedPointer<FbConnection> m_tillSql;
    // A plain connection to the server base, used to apply changes of its own and to read rows
    // back as texts.
    QScopedPointer<FbConnection> m_serverSql;
    // Counts role names handed out so far; each call to nextRole increments it.
    int m_role = 0;

    // Gives d1, d2 and so on, so that no two Init calls in one run share a role name.
    QString nextRole() { return QStringLiteral("d%1").arg(++m_role); }

    // The id pairs as the bases hold them: on the server by kassa id, on the till by store id.
    QMap<qint64, qint64> serverIds(QString const& sql)
    {
        // Reads columns K and S as texts and converts them with toLongLong, which stays exact for
        // 64-bit ids, unlike the double route in answeredIds. A text that is not a number becomes
        // 0.
        QMap<qint64, qint64> ids;
        // The rows come from the server observer, outside the connections of the sqlServer under
        // test.
        for (const QJsonValue& row : m_serverRows.rows(sql))
            ids.insert(row.toObject().value(QLatin1String("K")).toString().toLongLong(),
                       row.toObject().value(QLatin1String("S")).toString().toLongLong());
        // A repeated K keeps only its last S, so each kassa id maps to one server id.
        return ids;
    }

    // Reads the same K/S pairs as serverIds, but on the till through its observer. Callers name
    // the store id column as S, so the map reads till id to server id.
    QMap<qint64, qint64> tillIds(QString const& sql)
    {
        // The map is built from the observer's rows, not from the sqlClient being tested.
        QMap<qint64, qint64> ids;
        for (const QJsonValue& row : m_tillRows.rows(sql))
            ids.insert(row.toObject().value(QLatin1String("K")).toString().toLongLong(),
                       row.toObject().value(QLatin1String("S")).toString().toLongLong());
        // Keyed by the till id, so the result compares directly with serverDocuments() and
        // serverLines().
        return ids;
    }

    // Only documents of kassa 12 count. Documents stored for till 13 in sentTwiceLandsOnce, for
    // example, stay out.
    QMap<qint64, qint64> serverDocuments()
    {
        // kassa_doc_id is the till's document id and document_id is the id the server base gave
        // it.
        return serverIds(QStringLiteral("select kassa_doc_id k, document_id s from documents where kassa_id = 12"));
    }

    // Lines carry no kassa of their own, so they are limited to kassa 12 through their documents.
    QMap<qint64, qint64> serverLines()
    {
        // kassa_dr_id is the till's line id and docrec_id is the server line id.
        return serverIds(QStringLiteral("select r.kassa_dr_id k, r.docrec_id s from docrec r join documents d "
                                        "on d.document_id = r.document_id where d.kassa_id = 12"));
    }

    // The server side always gets a count of 500; only the till gets the caller's countToCommit.
    // Because of &&, the server's Init does not run if the till's fails.
    bool open(Exchange& exchange, int countToCommit = 500)
    {
        // Set before Init. 12 is the kassa id that every server-side query of this test filters
        // on.
        exchange.server.kasa_id = 12;
        // Each side gets its own fresh role, and both write into the one log of the exchange.
        return exchange.till.Init(m_till->description(), exchange.logFile.log, countToCommit, nextRole())
            && exchange.server.Init(m_server->description(), exchange.logFile.log, 500, nextRole());
    }

    // Called at the end of tests that went through a failure path, to show that no transaction was
    // left open on either base.
    void noOpenTransactions()
    {
        // The observer counts transactions of other attachments; an exchange that finished leaves
        // zero.
        QCOMPARE(m_tillRows.openTransactions(), 0);
        // The server base has to be clear too, including after a document that failed on import.
        QCOMPARE(m_serverRows.openTransactions(), 0);
    }

    // One upload: export, import, write-back; the number of documents written back, -1 when a step failed.
    static int upload(Exchange& exchange, QJsonObject* sent = nullptr)
    {
        // The export written by the till, passed on to the server's import.
        QJsonObject json;
        // Filled by the import and read by the write-back.
        QJsonObject answer;
        // The import's running total; upload does not report it.
        int count = 0;
        // Set by the write-back to the number of documents it marked.
        int written = 0;
        // read is the number of documents exported. A negative value is treated as failure below.
        const int read = exchange.till.jsonDocuments(json);
        // With nothing due the import is never called. roundTrip shows that an empty export lacks
        // the line names and would be refused.
        if (read == 0)
            return 0;
        // The short-circuit fixes the order: import only after a successful export, write-back
        // only after the import returned 1. Any other result gives -1.
        if (read < 0 || exchange.server.insDocuments(json, answer, count) != 1
            || exchange.till.setServerIdFromJson(answer, written) != 1)
            return -1;
        // The exported JSON is handed out only when all three steps succeeded.
        if (sent != nullptr)
            *sent = json;
        // The write-back's count, which can be lower than read when some documents were left
        // unmarked.
        return written;
    }

    // The till's documents without a server id.
    QStringList due()
    {
        // Goes through the test's own till connection. It leaves out documents that already have a
        // store id and documents that came from the server base; the ids come back as texts in
        // ascending order.
        return m_tillSql->rows(QStringLiteral("select document_id from t_documents where store_doc_id is null and "
                                              "is_from_store = 0 order by 1"));
    }

private slots:
    // Both bases and all helper connections are made once per run; every later slot relies on
    // them.
    void initTestCase()
    {
        FB_REQUIRE_SERVER();
        // The till base is built from the kasa schema files.
        m_till.reset(new FbTestDb(FbTestDb::schemaFiles(QStringLiteral("kasa")), QStringLiteral("till")));
        // A base that failed to build stops the run with its error text.
        QVERIFY2(m_till->isValid(), qPrintable(m_till->error()));
        // The server base is built from the server schema files.
        m_server.reset(new FbTestDb(FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("docsrv")));
        QVERIFY2(m_server->isValid(), qPrintable(m_server->error()));
        // Each observer attaches under a role of its own, so its transactions stay apart from
        // those of the objects under test.
        QVERIFY(m_tillRows.open(m_till->description(), QStringLiteral("tillobserver")));
        QVERIFY(m_serverRows.open(m_server->description(), QStringLiteral("srvobserver")));
        // A connection that outlives every test function, unlike the Exchange objects each test
        // makes.
        m_tillSql.reset(new FbConnection(*m_till));
        m_serverSql.reset(new FbConnection(*m_server));
    }

    // Runs before every test function and every data row, so each starts from the same till rows
    // and an empty server base.
    void init()
    {
        QString out;
        // The till data carries no COMMIT of its own, so one is appended here. The lines are
        // deleted before their documents.
        QVERIFY2(m_till->runSql(QString::fromUtf8(tillDocuments) + QStringLiteral("COMMIT;\n"), &out), qPrintable(out));
        // Both generators are set back to 0, so server ids start over in every test.
        // idsBeyondDoubles moves them again after this.
        QVERIFY2(m_server->runSql(QStringLiteral("DELETE FROM docrec;\nDELETE FROM documents;\n"
                                                 "SET GENERATOR gen_document_id TO 0;\nSET GENERATOR gen_docrec_id TO 0;\n"
                                                 "COMMIT;\n"),
                                  &out),
                 qPrintable(out));
    }

    // Observers and connections are closed before the bases they attach to are released.
    void cleanupTestCase()
    {
        m_tillRows.close();
        m_serverRows.close();
        m_tillSql.reset();
        m_serverSql.reset();
        // The bases go last, after nothing is attached to them any more.
        m_till.reset();
        m_server.reset();
    }

    // countToCommit is what the till's Init gets. commitLines is how many "Commited :" lines the
    // write-back must log: one per document (5) when the count is 1, and none when commits happen
    // only at the end.
    void roundTrip_data()
    {
        QTest::addColumn<int>("countToCommit");
        QTest::addColumn<int>("commitLines");
        QTest::newRow("one commit at the end") << 500 << 0;
        // A count of 1 means the write-back commits after each of the five documents.
        QTest::newRow("a commit per document") << 1 << 5;
        QTest::newRow("countToCommit 0 commits at the end") << 0 << 0;
        // Like 0, a negative count is expected to commit once at the end.
        QTest::newRow("negative countToCommit commits at the end") << -1 << 0;
    }

    // The due documents travel with their lines; both bases end up knowing each other's ids.
    void roundTrip()
    {
        // Drives the till's Init through open().
        QFETCH(int, countToCommit);
        // The expected number of per-document commit lines.
        QFETCH(int, commitLines);

        Exchange exchange;
        // The count only reaches the till, which affects the write-back's commits but not the
        // import's.
        QVERIFY(open(exchange, countToCommit));
        TestLogFile& logFile = exchange.logFile;
        sqlClient& till = exchange.till;
        sqlServer& server = exchange.server;
        // Every error report emits lastErrorChanged. Both spies must end at zero.
        QSignalSpy tillErrors(&till, &sqlBase::lastErrorChanged);
        QSignalSpy serverErrors(&server, &sqlBase::lastErrorChanged);

        QJsonObject json;
        // Documents 101 to 105 are due. 106 already has a store id and 107 came from the server
        // base.
        QCOMPARE(till.jsonDocuments(json), 5);
        // 34 header fields and 24 line fields are named in the export.
        QCOMPARE(json.value(QLatin1String("FieldsCount")).toInt(), 34);
        QCOMPARE(json.value(QLatin1String("DocrecFieldsCount")).toInt(), 24);
        // Exported field names carry an O prefix: ODOCUMENT_ID comes first and OUUID last.
        QCOMPARE(json.value(QLatin1String("FieldsNames")).toArray().first().toString(), QStringLiteral("ODOCUMENT_ID"));
        QCOMPARE(json.value(QLatin1String("FieldsNames")).toArray().last().toString(), QStringLiteral("OUUID"));
        QCOMPARE(json.value(QLatin1String("DocrecFieldsNames")).toArray().first().toString(),
                 QStringLiteral("ODOCREC_ID"));
        QStringList order;
        // Collects the exported ids in their order and checks each document's shape.
        for (const QJsonValue& document : records(json)) {
            const QJsonObject d = document.toObject();
            order << d.value(QLatin1String("ODOCUMENT_ID")).toString();
            // 35 keys are the 34 header fields plus Docrecs.
            QCOMPARE(d.size(), 35);
            // The line count of each document has to match the till data; 103 has an empty
            // Docrecs.
            QCOMPARE(d.value(QLatin1String("Docrecs")).toArray().size(), linesPerDocument.value(order.last()));
            // A textual UUID is 36 characters: 32 hex digits and 4 hyphens.
            QCOMPARE(d.value(QLatin1String("OUUID")).toString().size(), 36);
        }
        // The export is in ascending id order.
        QCOMPARE(order, QStringList({"101", "102", "103", "104", "105"}));
        const QJsonObject first = records(json).first().toObject();
        // Every value travels as a text: NULL becomes IS_NULL, a timestamp gets a T between date
        // and time, and a time keeps its fraction.
        const QJsonObject expectedFirst{{"ODOC_NUM", "Чек 1"},          {"ODOC_DATE", "2024-03-01"},
                                        {"ODOC_SUM", "12.50"},          {"ODOC_MARK", "IS_NULL"},
                                        {"OTIME_CR", "08:00:01.250"},   {"OTS", "2024-03-01T08:00:01.001"},
                                        {"OUSER_NAME", "Касир"},        {"OSTORE_DOC_ID", "IS_NULL"}};
        // Only the listed keys are checked; the rest of the 35 may hold anything.
        for (auto it = expectedFirst.begin(); it != expectedFirst.end(); ++it)
            QCOMPARE(first.value(it.key()), it.value());
        // The first line of 101 is 1001.
        const QJsonObject firstLine = first.value(QLatin1String("Docrecs")).toArray().first().toObject();
        // 24 fields and no nested key.
        QCOMPARE(firstLine.size(), 24);
        QCOMPARE(firstLine.value(QLatin1String("ODOCREC_ID")).toString(), QStringLiteral("1001"));
        // The quantity keeps three decimals, so 1.5 arrives as 1.500.
        QCOMPARE(firstLine.value(QLatin1String("OKILK")).toString(), QStringLiteral("1.500"));
        QCOMPARE(firstLine.value(QLatin1String("OUSER_CR")).toString(), QStringLiteral("Касир"));

        // The import keeps the caller's count and adds one per committed document.
        QJsonObject answer{{"Kept", "x"}};
        // Starting at 3, five committed documents must bring it to 8.
        int count = 3;
        QCOMPARE(server.insDocuments(json, answer, count), 1);
        QCOMPARE(count, 8);
        // The import adds Records next to Kept without clearing the object.
        QCOMPARE(answer.value(QLatin1String("Kept")).toString(), QStringLiteral("x"));
        // The server base's own view, keyed by till id.
        const QMap<qint64, qint64> documents = serverDocuments();
        QCOMPARE(documents.keys(), QList<qint64>({101, 102, 103, 104, 105}));
        // The ids in the answer must be the ids the base really stored, for documents and lines
        // alike.
        QCOMPARE(answeredIds(answer, false), documents);
        QCOMPARE(answeredIds(answer, true), serverLines());
        QCOMPARE(serverLines().keys(), QList<qint64>({1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008}));
        // Till fields land under server names: nomen_id as goods_id and kilk as quantity.
        QCOMPARE(m_serverRows.rows(QStringLiteral("select r.kassa_dr_id, r.goods_id, r.quantity, r.price from docrec r "
                                                  "where r.kassa_dr_id = 1001")),
                 QJsonArray({QJsonObject{{"KASSA_DR_ID", "1001"}, {"GOODS_ID", "7"}, {"QUANTITY", "1.500"},
                                         {"PRICE", "5.00"}}}));
        // The close procedure ran: a document without a sum of its own has that of its lines.
        QCOMPARE(m_serverRows.column(QStringLiteral("select doc_num || ':' || coalesce(summa, '-') s from documents "
                                                    "order by kassa_doc_id"),
                                     QStringLiteral("S")),
                 QStringList({"Чек 1:12.50", "Чек 2:30.00", "Повернення:-", "Чек 4:6.50", "Чек 5:7.00"}));
        // One Commit line per document, which shows the import commits each document on its own.
        QCOMPARE(logFile.linesStartingWith(QStringLiteral("        Commit: ")).size(), 5);

        // Starts at 9 and must become 5: unlike the import's count, it is replaced, not added to.
        int written = 9;
        QCOMPARE(till.setServerIdFromJson(answer, written), 1);
        QCOMPARE(written, 5);
        // Documents 106 and 107 are left out: 106 keeps its earlier store id 555 and 107 came from
        // the server base.
        QCOMPARE(tillIds(QStringLiteral("select document_id k, store_doc_id s from t_documents "
                                        "where is_from_store = 0 and document_id < 106")),
                 documents);
        // Every till line now holds the server id of its line.
        QCOMPARE(tillIds(QStringLiteral("select docrec_id k, store_dr_id s from t_doc_rec")), serverLines());
        // Per-document commit lines appear only with a count of 1.
        const QStringList commits = logFile.linesStartingWith(QStringLiteral("       Commited :"));
        QCOMPARE(commits.size(), commitLines);
        // The first such line names document 101 and its new server id.
        if (commitLines)
            QCOMPARE(commits.first(),
                     QStringLiteral("       Commited :1 doc_id:101 store_doc_id:%1").arg(documents.value(101)));
        // Every marked document logs one doc_id line, whatever the commit count.
        QCOMPARE(logFile.linesStartingWith(QStringLiteral("       doc_id:")).size(), 5);

        // Nothing is due any more: no lines, so no line names, and the import refuses such JSON.
        QJsonObject again;
        // Everything is marked now, so nothing is due.
        QCOMPARE(till.jsonDocuments(again), 0);
        // With no lines exported, the Docrec keys are absent. malformedDocumentJson shows the
        // import refuses that.
        QCOMPARE(again.keys(), QStringList({"FieldsCount", "FieldsNames", "Records"}));
        // Neither side reported an error during the whole round trip.
        QCOMPARE(tillErrors.count(), 0);
        QCOMPARE(serverErrors.count(), 0);
        noOpenTransactions();
    }

    // The times of a receipt and its lines travel to the tenth of a millisecond that Firebird keeps.
    void timesToATenthOfAMillisecond()
    {
        // Sets values at the edges: the last tenth of a millisecond of a day, the smallest and
        // largest dates, and a fraction of 0.0017 seconds. exec returns an empty text on success.
        QCOMPARE(m_tillSql->exec({QStringLiteral("update t_documents set time_cr = '23:59:59.9999', "
                                                 "ts = '1900-01-01 00:00:00.0001', lock_date = '9999-12-31 23:59:59.9999', "
                                                 "time_fix = '0001-01-01 00:00:00.0001' where document_id = 101"),
                                  QStringLiteral("update t_doc_rec set time_cr = '00:00:00.0001', "
                                                 "ts = '2024-03-01 08:00:01.0017' where docrec_id = 1001")}),
                 QString());
        Exchange exchange;
        QVERIFY(open(exchange));
        QJsonObject json;
        // All five documents are still due, and the changed ones come first.
        QCOMPARE(exchange.till.jsonDocuments(json), 5);
        // Document 101, which now holds the edge values.
        const QJsonObject first = records(json).first().toObject();
        const QJsonObject line = first.value(QLatin1String("Docrecs")).toArray().first().toObject();
        // The four-digit fractions must come through unchanged, and timestamps keep the T
        // separator.
        QCOMPARE(QStringList({first.value(QLatin1String("OTIME_CR")).toString(),
                              first.value(QLatin1String("OTS")).toString(),
                              first.value(QLatin1String("OLOCK_DATE")).toString(),
                              first.value(QLatin1String("OTIME_FIX")).toString(),
                              line.value(QLatin1String("OTIME_CR")).toString(),
                              line.value(QLatin1String("OTS")).toString()}),
                 QStringList({"23:59:59.9999", "1900-01-01T00:00:00.0001", "9999-12-31T23:59:59.9999",
                              "0001-01-01T00:00:00.0001", "00:00:00.0001", "2024-03-01T08:00:01.0017"}));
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
        // The first import stores the five documents.
        QCOMPARE(server.insDocuments(json, first, count), 1);
        // The second import reuses the same count, so 0 + 5 + 5 = 10: a resend still counts each
        // document it commits.
        QCOMPARE(server.insDocuments(json, second, count), 1);
        QCOMPARE(count, 10);
        // An identical answer means the resent documents kept their first server ids.
        QCOMPARE(second, first);
        // Still five documents and eight lines for kassa 12, not ten and sixteen.
        QCOMPARE(serverDocuments().size(), 5);
        QCOMPARE(serverLines().size(), 8);
        // Another till's document of the same client id is a document of its own.
        server.kasa_id = 13;
        // The same JSON, now imported for kassa 13.
        QJsonObject third;
        QCOMPARE(server.insDocuments(json, third, count), 1);
        // Ten rows in all, five per kassa, because the document is identified by its kassa as well
        // as its till id.
        QCOMPARE(m_serverRows.value(QStringLiteral("select count(*) from documents")), QStringLiteral("10"));
    }

    void failedDocumentLandsNowhere_data()
    {
        // breakage chooses how document 102 is spoiled.
        QTest::addColumn<QString>("breakage");
        // failedQuery is the text the server's last query must begin with.
        QTest::addColumn<QString>("failedQuery");
        // sectionMissing says whether the "Section 'Docrecs' not found" line is expected in the
        // log.
        QTest::addColumn<bool>("sectionMissing");

        // The line import procedure. Both Docrecs breakages also expect the last query to be a
        // line import.
        const QString lineImport = QStringLiteral("select odocrec_id from kas_sync_imp_doc_rec_v4(");
        QTest::newRow("its second line fails") << "line" << lineImport << false;
        QTest::newRow("no Docrecs") << "no docrecs" << lineImport << true;
        // A text that looks like an empty array is still not an array.
        QTest::newRow("Docrecs not an array") << "docrecs text" << lineImport << true;
        // The header of 102 gets a date that is not a date, so its own import procedure fails.
        QTest::newRow("its header fails") << "header" << "select odocument_id from kas_sync_imp_document_v3(" << false;
    }

    // Documents 1, 3, 4 and 5 land whole, document 2 not at all, and stays due on the till.
    void failedDocumentLandsNowhere()
    {
        // Chooses which branch below spoils the document.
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
        // Only document 102 is changed; its siblings stay as exported.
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
            // Stored as the JSON text "[]", not as an empty array.
            second.insert(QStringLiteral("Docrecs"), QStringLiteral("[]"));
        } else {
            // Any other breakage value spoils the header date.
            second.insert(QStringLiteral("ODOC_DATE"), QStringLiteral("yesterday"));
        }
        // Without the replace and the insert, json would still carry the document untouched.
        documents.replace(1, second);
        json.insert(QStringLiteral("Records"), documents);

        QSignalSpy spy(&server, &sqlBase::lastErrorChanged);
        QJsonObject answer;
        int count = 0;
        // The import still returns 1: one failed document does not fail the call, and count rises
        // only for the four that committed.
        QCOMPARE(server.insDocuments(json, answer, count), 1);
        QCOMPARE(count, 4);
        // Exactly one error report, from document 102.
        QCOMPARE(spy.count(), 1);
        // lastQuery names the statement that failed.
        QVERIFY2(server.lastQuery.startsWith(failedQuery), qPrintable(server.lastQuery));
        // The error text starts with the failing function's file and name.
        QVERIFY(server.lastError.startsWith(
            QStringLiteral("Error! '../../src/Replication/ReplSql/sqlServer.cpp::insDocuments', line:")));
        QCOMPARE(logFile.linesStartingWith(QStringLiteral("ERROR! Section 'Docrecs' not found")).size(),
                 sectionMissing ? 1 : 0);
        // 102 is absent from the answer as well as from the base.
        QCOMPARE(answeredIds(answer, false).keys(), QList<qint64>({101, 103, 104, 105}));
        QCOMPARE(serverDocuments().keys(), QList<qint64>({101, 103, 104, 105}));
        QCOMPARE(serverLines().keys(), QList<qint64>({1001, 1002, 1006, 1007, 1008}));
        QCOMPARE(answeredIds(answer, true), serverLines());

        int written = 0;
        // Only the four imported documents can be marked.
        QCOMPARE(till.setServerIdFromJson(answer, written), 1);
        QCOMPARE(written, 4);
        QJsonObject due;
        // 102 has no store id, so the next export carries it alone.
        QCOMPARE(till.jsonDocuments(due), 1);
        QCOMPARE(records(due).first().toObject().value(QLatin1String("ODOCUMENT_ID")).toString(),
                 QStringLiteral("102"));
        noOpenTransactions();
    }

    void malformedDocumentJson_data()
    {
        // Each row is one JSON object that the import must refuse whole.
        QTest::addColumn<QJsonObject>("json");

        // A minimal valid shape: one field with one name, one line field with one name, and one
        // document with empty Docrecs. Each row breaks a single thing in it.
        const QJsonObject good{{"FieldsCount", 1},
                               {"FieldsNames", QJsonArray{"ODOCUMENT_ID"}},
                               {"DocrecFieldsCount", 1},
                               {"DocrecFieldsNames", QJsonArray{"ODOCREC_ID"}},
                               {"Records", QJsonArray{QJsonObject{{"ODOCUMENT_ID", "1"}, {"Docrecs", QJsonArray()}}}}};
        // Gives a copy of good without one key.
        const auto without = [&](QString const& key) {
            QJsonObject json = good;
            json.remove(key);
            return json;
        };
        // Gives a copy of good with one key set or replaced.
        const auto with = [&](QString const& key, QJsonValue const& value) {
            QJsonObject json = good;
            json.insert(key, value);
            return json;
        };
        QTest::newRow("no FieldsCount") << without("FieldsCount");
        // A count as a text instead of a number.
        QTest::newRow("DocrecFieldsCount as text") << with("DocrecFieldsCount", "1");
        // This is the shape the till exports when nothing is due, as roundTrip shows.
        QTest::newRow("no DocrecFieldsNames: an export of nothing") << without("DocrecFieldsNames");
        QTest::newRow("FieldsNames not an array") << with("FieldsNames", "ODOCUMENT_ID");
        QTest::newRow("Records not an array") << with("Records", QJsonObject());
        QTest::newRow("empty object") << QJsonObject();
        // A count that disagrees with the one name given.
        QTest::newRow("thirty million fields, one name") << with("FieldsCount", 30000000);
        QTest::newRow("more line fields than names") << with("DocrecFieldsCount", 2);
        // Zero fields against one name.
        QTest::newRow("fewer fields than names") << with("FieldsCount", 0);
        QTest::newRow("negative count") << with("DocrecFieldsCount", -1);
        // 1.5 is not a whole count.
        QTest::newRow("count not whole") << with("FieldsCount", 1.5);
        QTest::newRow("a document not an object") << with("Records", QJsonArray{"1"});
        // The document is an object, but its line is a plain text.
        QTest::newRow("a line not an object")
            << with("Records", QJsonArray{QJsonObject{{"ODOCUMENT_ID", "1"}, {"Docrecs", QJsonArray{"1"}}}});
    }

    // Runs only the server side; refusing malformed JSON needs no till.
    void malformedDocumentJson()
    {
        QFETCH(QJsonObject, json);

        TestLogFile logFile;
        sqlServer server;
        // A fresh role per row.
        QVERIFY(server.Init(m_server->description(), logFile.log, 500, nextRole()));
        QSignalSpy spy(&server, &sqlBase::lastErrorChanged);
        QJsonObject answer{{"Kept", "x"}};
        int count = 2;
        // Returns 0, and the count stays at 2 because nothing committed.
        QCOMPARE(server.insDocuments(json, answer, count), 0);
        QCOMPARE(count, 2);
        // The answer keeps Kept and gets an empty Records.
        QCOMPARE(answer, QJsonObject({{"Kept", "x"}, {"Records", QJsonArray()}}));
        // Exactly one error report per refused JSON.
        QCOMPARE(spy.count(), 1);
        QVERIFY(server.lastError.startsWith(
            QStringLiteral("Error! '../../src/Replication/ReplSql/sqlServer.cpp::insDocuments', line:")));
        // BAD FILE FORMAT appears on a line of its own in the error.
        QVERIFY(server.lastError.contains(QStringLiteral("\nBAD FILE FORMAT\n")));
        // Nothing was stored.
        QCOMPARE(serverDocuments().size(), 0);
        noOpenTransactions();
    }

    void selectionEdges_data()
    {
        // selectDocuments is fed free SQL: the document query and the line query.
        QTest::addColumn<QString>("documentSql");
        QTest::addColumn<QString>("lineSql");
        // result is the number of documents the call returns.
        QTest::addColumn<int>("result");
        // reports is the number of lastErrorChanged emissions.
        QTest::addColumn<int>("reports");
        // keys are the top-level keys expected in the JSON.
        QTest::addColumn<QStringList>("keys");

        // The line query takes the document id as its one parameter.
        const QString lines = QStringLiteral("select docrec_id from t_doc_rec where document_id = ? order by docrec_id");
        const QStringList all{"DocrecFieldsCount", "DocrecFieldsNames", "FieldsCount", "FieldsNames", "Records"};
        const QStringList noLines{"FieldsCount", "FieldsNames", "Records"};
        // The document query fails: 0 documents, one report, and the JSON gets no key at all.
        QTest::newRow("document query fails") << "select document_id from no_such_table" << lines << 0 << 1
                                              << QStringList();
        // Every document is left out, but the failure is reported once, not once per document. The
        // keys look like those of an export with nothing in it.
        QTest::newRow("line query fails for every document")
            << "select document_id from t_documents" << "select x from no_such_procedure(?)" << 0 << 1 << noLines;
        // Nothing selected is no error; the keys are those of an empty export.
        QTest::newRow("no documents") << "select document_id from t_documents where 1 = 0" << lines << 0 << 0
                                      << noLines;
        // 103 counts as a document even without lines, and the line names are present.
        QTest::newRow("a document without lines") << "select document_id from t_documents where document_id = 103"
                                                  << lines << 1 << 0 << all;
        // 7 because this query has no filter: 106 and 107 come too.
        QTest::newRow("all documents") << "select document_id from t_documents" << lines << 7 << 0 << all;
        // Line 1004 of document 102 fails after 1003 was read: 102 stays out, reported; the others go.
        QTest::newRow("lines of one document fail part-way")
            << "select document_id from t_documents order by document_id"
            << "select docrec_id, 10 / (docrec_id - 1004) q from t_doc_rec where document_id = ?" << 6 << 1 << all;
    }

    // Calls the selection step directly, without the due filter that jsonDocuments applies.
    void selectionEdges()
    {
        QFETCH(QString, documentSql);
        QFETCH(QString, lineSql);
        QFETCH(int, result);
        QFETCH(int, reports);
        QFETCH(QStringList, keys);

        TestLogFile logFile;
        sqlClient till;
        // Its own till object and log, with a fresh role.
        QVERIFY(till.Init(m_till->description(), logFile.log, 500, nextRole()));
        QSignalSpy spy(&till, &sqlBase::lastErrorChanged);
        QJsonObject json;
        // The count returned must agree with the Records size checked below.
        QCOMPARE(till.selectDocuments(documentSql, lineSql, json), result);
        QCOMPARE(spy.count(), reports);
        QCOMPARE(json.keys(), keys);
        QCOMPARE(records(json).size(), result);
        for (const QJsonValue& document : records(json)) {
            // Plain DOCUMENT_ID, the column name of documentSql. 106 and 107 are not in
            // linesPerDocument and are skipped.
            const QString id = document.toObject().value(QLatin1String("DOCUMENT_ID")).toString();
            if (linesPerDocument.contains(id))
                QCOMPARE(document.toObject().value(QLatin1String("Docrecs")).toArray().size(), linesPerDocument.value(id));
        }
        // Reports come from selectDocuments.
        if (reports)
            QVERIFY(till.lastError.startsWith(
                QStringLiteral("Error! '../../src/Replication/ReplSql/sqlBase.cpp::selectDocuments', line:")));
        // A failed line query must not leave its transaction open.
        noOpenTransactions();
    }

    void changedWhileSent_data()
    {
        QTest::addColumn<QStringList>("change");
        QTest::addColumn<qint64>("document");
        // reason is the text the log must give for leaving the document unmarked.
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QStringList>("linesAfter"); // on the server base: till line id|quantity|deleted
        // sumAfter is the server's summa after the second upload, with NULL as a text.
        QTest::addColumn<QString>("sumAfter");

        const QString changed = QStringLiteral("changed on the till after it was read, it goes again");
        QTest::newRow("a line added and the sum changed")
            << QStringList{"insert into t_doc_rec (docrec_id, document_id, nomen_id, kilk, price) "
                           "values (1009, 102, 7, 3, 5.00)",
                           "update t_documents set doc_sum = 777.77 where document_id = 102"}
            << qint64(102) << changed
            << QStringList{"1003|2.000|NULL", "1004|1.000|NULL", "1005|2.000|NULL", "1009|3.000|NULL"} << "777.77";
        QTest::newRow("a line's quantity changed")
            << QStringList{"update t_doc_rec set kilk = 5 where docrec_id = 1006"} << qint64(104) << changed
            << QStringList{"1006|5.000|NULL"} << "16.25";
        // 1008 stays on the server, marked deleted with 1. 105 keeps its own sum of 7.00.
        QTest::newRow("a line deleted") << QStringList{"delete from t_doc_rec where docrec_id = 1008"} << qint64(105)
                                        << changed << QStringList{"1007|1.000|NULL", "1008|0.400|1"} << "7.00";
        // The till deletes 103. The server keeps its row, with no lines and no sum.
        QTest::newRow("the document deleted") << QStringList{"delete from t_documents where document_id = 103"}
                                              << qint64(103) << "deleted on the till after it was read"
                                              << QStringList() << "NULL";
    }

    // A document changed on the till between the export and the write-back is not marked sent: it stays due,
    // the log says why, and the next upload brings it whole. The other documents are marked.
    void changedWhileSent()
    {
        // Statements run on the till between the import and the write-back.
        QFETCH(QStringList, change);
        // The till id of the document that changes.
        QFETCH(qint64, document);
        QFETCH(QString, reason);
        QFETCH(QStringList, linesAfter);
        QFETCH(QString, sumAfter);

        Exchange exchange;
        QVERIFY(open(exchange));
        QJsonObject json;
        // All five are exported before the change.
        QCOMPARE(exchange.till.jsonDocuments(json), 5);
        QJsonObject answer;
        int count = 0;
        // All five land on the server.
        QCOMPARE(exchange.server.insDocuments(json, answer, count), 1);
        QCOMPARE(count, 5);
        // The change happens after the export was read and before the write-back.
        QCOMPARE(m_tillSql->exec(change), QString());
        int written = 0;
        // One of the five is left unmarked, so four are written.
        QCOMPARE(exchange.till.setServerIdFromJson(answer, written), 1);
        QCOMPARE(written, 4);

        // The id the server gave the changed document, used to rebuild its log line.
        const qint64 serverId = serverDocuments().value(document);
        const QString named = QStringLiteral("       doc_id:%1 store_doc_id:%2").arg(document).arg(serverId);
        // The changed document has exactly one log line, ending with its reason.
        QCOMPARE(exchange.logFile.linesStartingWith(named), QStringList{named + " not marked: " + reason});
        // The unmarked document still logs a doc_id line, so there are five in all.
        QCOMPARE(exchange.logFile.linesStartingWith(QStringLiteral("       doc_id:")).size(), 5);
        // Deleted rows are told apart by the wording of their reason.
        const bool deleted = reason.startsWith(QLatin1String("deleted"));
        // A changed document stays due. A deleted one no longer exists on the till.
        QCOMPARE(due(), deleted ? QStringList() : QStringList{QString::number(document)});

        // The second upload carries the changed document again, or nothing when it was deleted.
        QCOMPARE(upload(exchange), deleted ? 0 : 1);
        QCOMPARE(due(), QStringList());
        // A document deleted on the till keeps its row on the server, so it is dropped from the
        // expected map.
        QMap<qint64, qint64> marked = serverDocuments();
        if (deleted)
            marked.remove(document);
        QCOMPARE(tillIds(QStringLiteral("select document_id k, store_doc_id s from t_documents "
                                        "where is_from_store = 0 and document_id < 106")),
                 marked);
        // Lines of the document on the server, as kassa line id, quantity and deleted flag.
        QCOMPARE(m_serverSql->rows(QStringLiteral("select r.kassa_dr_id, r.quantity, r.is_del from docrec r join "
                                                  "documents d on d.document_id = r.document_id "
                                                  "where d.kassa_doc_id = %1 order by 1")
                                       .arg(document)),
                 linesAfter);
        // The sum after the resend.
        QCOMPARE(m_serverSql->value(QStringLiteral("select summa from documents where kassa_doc_id = %1").arg(document)),
                 sumAfter);
        // Every till line, including 1009 when it was added, now holds a server id.
        QCOMPARE(m_tillSql->value(QStringLiteral("select count(*) from t_doc_rec where store_dr_id is null")),
                 QStringLiteral("0"));
        // The resend updated the stored document instead of adding one.
        QCOMPARE(serverDocuments().size(), 5);
        noOpenTransactions();
    }

    // A line added to a document while the write-back runs, after it saw the till's rows and before it wrote the
    // document: the document goes again. The write-back is held at the first document's line, which another
    // transaction has locked, while a line is added to the last document.
    void lineAddedWhileMarked()
    {
        // A connection of its own, used to hold a lock.
        FbConnection holder(*m_till);
        QCOMPARE(holder.hold({QStringLiteral("update t_doc_rec set kilk = kilk where docrec_id = 1001")}), QString());
        TestLogFile logFile;
        // Stays -1 if the thread gives up before the write-back.
        int written = -1;
        std::thread till([&]() {
            sqlClient client;
            sqlServer server;
            server.kasa_id = 12;
            // Fixed role names, since nextRole is not called from the thread.
            if (!client.Init(m_till->description(), logFile.log, 500, QStringLiteral("held"))
                || !server.Init(m_server->description(), logFile.log, 500, QStringLiteral("heldsrv")))
                return;
            QJsonObject json;
            QJsonObject answer;
            int count = 0;
            // The write-back runs only after a full export and a successful import.
            if (client.jsonDocuments(json) == 5 && server.insDocuments(json, answer, count) == 1)
                client.setServerIdFromJson(answer, written);
        });
        // Waits up to 60 seconds until another attachment has an active statement whose text
        // contains store_dr_id, which is the write-back at work.
        const bool waits = QTest::qWaitFor(
            [&]() {
                return m_tillSql->value(QStringLiteral("select count(*) from mon$statements s where s.mon$state = 1 "
                                                       "and s.mon$attachment_id <> current_connection "
                                                       "and s.mon$sql_text containing 'store_dr_id'"))
                    != QLatin1String("0");
            },
            60000);
        const QString added = m_tillSql->exec({QStringLiteral("insert into t_doc_rec (docrec_id, document_id, nomen_id, "
                                                              "kilk, price) values (1010, 105, 9, 1, 2.00)")});
        // The rollback releases the lock and leaves 1001 unchanged, so the write-back goes on.
        holder.rollback();
        // Joined before any check. A QVERIFY that failed first would return while the thread was
        // joinable, and destroying a joinable std::thread calls std::terminate.
        till.join();
        QVERIFY(waits);
        QCOMPARE(added, QString());

        // 105 was written but not marked, so four count.
        QCOMPARE(written, 4);
        // Only 105 is due again.
        QCOMPARE(due(), QStringList{"105"});
        const QString named = QStringLiteral("       doc_id:105 store_doc_id:%1").arg(serverDocuments().value(105));
        // 105 logs two lines: its doc_id line, then the reason it is due again.
        QCOMPARE(logFile.linesStartingWith(named),
                 QStringList({named, named + " due again: a line was added on the till while it was marked"}));

        // A fresh exchange uploads what is due.
        Exchange exchange;
        QVERIFY(open(exchange));
        QCOMPARE(upload(exchange), 1);
        QCOMPARE(due(), QStringList());
        QCOMPARE(tillIds(QStringLiteral("select docrec_id k, store_dr_id s from t_doc_rec")), serverLines());
        // Nine lines: the eight of the till data plus 1010.
        QCOMPARE(serverLines().size(), 9);
        noOpenTransactions();
    }

    // A document sent again after its write-back was lost keeps what the server base decided in between: deleted
    // stays deleted, a locked one is left alone, a sum or a line changed there stays, a line deleted there stays
    // deleted. What the till itself changed arrives.
    void resendKeepsCentralDecisions()
    {
        Exchange exchange;
        QVERIFY(open(exchange));
        QJsonObject json;
        QCOMPARE(exchange.till.jsonDocuments(json), 5);
        QJsonObject lost;
        int count = 0;
        // The answer is kept aside, as if it never reached the till.
        QCOMPARE(exchange.server.insDocuments(json, lost, count), 1);
        // Server-side decisions: 101 deleted, 102's sum set, 1003's price changed, 1004 deleted
        // and 105 locked.
        QCOMPARE(m_serverSql->exec({QStringLiteral("update documents set is_del = 1 where kassa_doc_id = 101"),
                                    QStringLiteral("update documents set summa = 31.00 where kassa_doc_id = 102"),
                                    QStringLiteral("update docrec set price = 4.00 where kassa_dr_id = 1003"),
                                    QStringLiteral("update docrec set is_del = 1 where kassa_dr_id = 1004"),
                                    QStringLiteral("update documents set doc_lock = 1 where kassa_doc_id = 105")}),
                 QString());
        // Documents as kassa id, number, sum, deleted flag and lock.
        const QString documents = QStringLiteral("select kassa_doc_id, doc_num, summa, is_del, doc_lock from documents "
                                                 "order by 1");
        const QString lines = QStringLiteral("select kassa_dr_id, quantity, price, is_del from docrec order by 1");
        // A snapshot of the decisions, to compare after the resend.
        const QStringList decided = m_serverSql->rows(documents);
        const QStringList decidedLines = m_serverSql->rows(lines);

        QJsonObject again;
        // Resending the unchanged export gives the same ids and leaves every decision as it was.
        QCOMPARE(exchange.server.insDocuments(json, again, count), 1);
        QCOMPARE(again, lost);
        QCOMPARE(m_serverSql->rows(documents), decided);
        QCOMPARE(m_serverSql->rows(lines), decidedLines);

        // The till changes a sum and a line, and adds a line to the document locked on the server base.
        QCOMPARE(m_tillSql->exec({QStringLiteral("update t_documents set doc_sum = 777.77 where document_id = 102"),
                                  QStringLiteral("update t_doc_rec set kilk = 4 where docrec_id = 1005"),
                                  QStringLiteral("insert into t_doc_rec (docrec_id, document_id, nomen_id, kilk, price) "
                                                 "values (1009, 105, 7, 1, 1.00)")}),
                 QString());
        // Nothing was marked, so all five go again.
        QCOMPARE(upload(exchange), 5);
        // 101 stays deleted and 105 stays locked with its sum. The till's 777.77 replaces the
        // server's 31.00 because the till changed the sum after the server did.
        QCOMPARE(m_serverSql->rows(documents),
                 QStringList({"101|Чек 1|12.50|1|0", "102|Чек 2|777.77|NULL|0", "103|Повернення|NULL|NULL|0",
                              "104|Чек 4|6.50|NULL|0", "105|Чек 5|7.00|NULL|1"}));
        // 1003 keeps price 4.00 and 1004 stays deleted. 1005's quantity 4 arrives. 1009, added to
        // the locked 105, is stored marked deleted.
        QCOMPARE(m_serverSql->rows(lines),
                 QStringList({"1001|1.500|5.00|NULL", "1002|1.000|5.00|NULL", "1003|2.000|4.00|NULL",
                              "1004|1.000|10.00|1", "1005|4.000|5.00|NULL", "1006|2.000|3.25|NULL",
                              "1007|1.000|5.00|NULL", "1008|0.400|5.00|NULL", "1009|1.000|1.00|1"}));
        QCOMPARE(due(), QStringList());
        // Every till line holds the id of its server line.
        QCOMPARE(tillIds(QStringLiteral("select docrec_id k, store_dr_id s from t_doc_rec")), serverLines());
    }

    // Two imports of one till document at once, from outside this process: the unique key of the server base
    // makes the second fail instead of storing the document twice.
    void secondImportOfOneDocumentFails()
    {
        // Document 101's first values, padded with NULL up to the 34 header fields.
        QStringList arguments{"101", "'2024-03-01'", "'Чек 1'", "NULL", "1"};
        while (arguments.size() < 34)
            arguments << QStringLiteral("NULL");
        // The 35th argument is kassa id 12.
        arguments << QStringLiteral("12");
        // One statement that both connections run.
        const QString import =
            QStringLiteral("execute procedure kas_sync_imp_document_v3(%1)").arg(arguments.join(QLatin1String(", ")));
        // A connection with default settings.
        FbConnection first(*m_server);
        // Concurrency isolation with no wait, so a conflict with the uncommitted row fails at once
        // instead of blocking.
        FbConnection second(*m_server, QStringLiteral("CHARSET=WIN1251"),
                            QStringLiteral("TAM=amWrite, TIL=ilConcurrency, TLR=lrNoWait, TFF=0"));
        // The first import stays uncommitted and keeps its row locked.
        QCOMPARE(first.hold({import}), QString());
        const QString refused = second.exec({import});
        // A second import that got through would mean the document was stored twice.
        QVERIFY2(!refused.isEmpty(), "the second import was stored");
        // Once the first commits, the document exists.
        QCOMPARE(first.commit(), QString());
        // Importing it again now succeeds.
        QCOMPARE(second.exec({import}), QString());
        // Only one row exists for 101 of kassa 12 at the end.
        QCOMPARE(m_serverSql->value(QStringLiteral("select count(*) from documents where kassa_doc_id = 101 and "
                                                   "kassa_id = 12")),
                 QStringLiteral("1"));
    }

    void valuesThatAreNotTexts_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<bool>("line");
        // The value put in place of the exported text.
        QTest::addColumn<QJsonValue>("value");

        // The id as a JSON number instead of a text.
        QTest::newRow("the id as a number") << "ODOCUMENT_ID" << false << QJsonValue(102);
        QTest::newRow("the sum as a number") << "ODOC_SUM" << false << QJsonValue(123.45);
        // A JSON null, not the IS_NULL text.
        QTest::newRow("a value null") << "ODOC_MARK" << false << QJsonValue(QJsonValue::Null);
        QTest::newRow("a value true") << "OBLOK" << false << QJsonValue(true);
        QTest::newRow("a line's quantity as a number") << "OKILK" << true << QJsonValue(2);
    }

    // Document JSON carries every value as a text: one that does not is refused whole as malformed, rather than
    // imported with the value dropped.
    void valuesThatAreNotTexts()
    {
        QFETCH(QString, field);
        QFETCH(bool, line);
        QFETCH(QJsonValue, value);

        Exchange exchange;
        QVERIFY(open(exchange));
        QJsonObject json;
        QCOMPARE(exchange.till.jsonDocuments(json), 5);
        // Only document 102 changes.
        json = withSecondDocument(json, field, line, value);

        QJsonObject answer;
        int count = 0;
        // Refused whole: not even 101 is imported.
        QCOMPARE(exchange.server.insDocuments(json, answer, count), 0);
        QCOMPARE(count, 0);
        // The answer holds only an empty Records.
        QCOMPARE(answer, QJsonObject({{"Records", QJsonArray()}}));
        QVERIFY(exchange.server.lastError.contains(QStringLiteral("\nBAD FILE FORMAT\n")));
        // The error names the offending field.
        QVERIFY2(exchange.server.lastError.contains(field + QStringLiteral(" is not a text")),
                 qPrintable(exchange.server.lastError));
        // Nothing was stored on the server.
        QCOMPARE(serverDocuments().size(), 0);
        noOpenTransactions();
    }

    void documentsWithoutIds_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<bool>("line");
        // The text put into the field; an empty text removes it.
        QTest::addColumn<QString>("value");

        QTest::newRow("document id IS_NULL") << "ODOCUMENT_ID" << false << "IS_NULL";
        QTest::newRow("document id not a number") << "ODOCUMENT_ID" << false << "10x";
        // Empty means the id field is removed.
        QTest::newRow("document id missing") << "ODOCUMENT_ID" << false << "";
        QTest::newRow("line id IS_NULL") << "ODOCREC_ID" << true << "IS_NULL";
        QTest::newRow("line id a fraction") << "ODOCREC_ID" << true << "1003.5";
    }

    // A document that does not say its id on the till, or a line of it, could neither be marked there nor known
    // again here, and a resend would store it twice: it is refused, the others are imported.
    void documentsWithoutIds()
    {
        QFETCH(QString, field);
        QFETCH(bool, line);
        QFETCH(QString, value);

        Exchange exchange;
        QVERIFY(open(exchange));
        QJsonObject json;
        QCOMPARE(exchange.till.jsonDocuments(json), 5);
        // An empty value becomes undefined, which withSecondDocument treats as removing the field.
        json = withSecondDocument(json, field, line, value.isEmpty() ? QJsonValue(QJsonValue::Undefined) : value);

        QSignalSpy spy(&exchange.server, &sqlBase::lastErrorChanged);
        QJsonObject answer;
        int count = 0;
        // Unlike malformed JSON, the call returns 1 and imports the other four.
        QCOMPARE(exchange.server.insDocuments(json, answer, count), 1);
        QCOMPARE(count, 4);
        // One error report, for 102.
        QCOMPARE(spy.count(), 1);
        QVERIFY2(exchange.server.lastError.contains(QLatin1String("without an id of the till")),
                 qPrintable(exchange.server.lastError));
        QCOMPARE(answeredIds(answer, false).keys(), QList<qint64>({101, 103, 104, 105}));
        QCOMPARE(serverDocuments().keys(), QList<qint64>({101, 103, 104, 105}));
        // No stored document lacks a till id.
        QCOMPARE(m_serverSql->value(QStringLiteral("select count(*) from documents where kassa_doc_id is null")),
                 QStringLiteral("0"));
        noOpenTransactions();
    }

    // Ids beyond what a double holds exactly travel as texts in the answer and are written back exact.
    void idsBeyondDoubles()
    {
        // The till is reloaded with ids past exact doubles. 9007199254740992 is 2^53, the next is
        // the first integer a double cannot hold, and the line ids are the two largest signed
        // 64-bit values.
        QCOMPARE(m_tillSql->exec({QStringLiteral("delete from t_doc_rec"), QStringLiteral("delete from t_documents"),
                                  QStringLiteral("insert into t_documents (document_id, typedoc_id, doc_sum) "
                                                 "values (9007199254740992, 1, 1.00)"),
                                  QStringLiteral("insert into t_documents (document_id, typedoc_id, doc_sum) "
                                                 "values (9007199254740993, 1, 2.00)"),
                                  QStringLiteral("insert into t_doc_rec (docrec_id, document_id, nomen_id) "
                                                 "values (9223372036854775806, 9007199254740993, 1)"),
                                  QStringLiteral("insert into t_doc_rec (docrec_id, document_id, nomen_id) "
                                                 "values (9223372036854775807, 9007199254740993, 2)")}),
                 QString());
        QString out;
        // The generators start at 2^53 − 1, so the server ids handed out are 2^53 and 2^53 + 1.
        QVERIFY2(m_server->runSql(QStringLiteral("SET GENERATOR gen_document_id TO 9007199254740991;\n"
                                                 "SET GENERATOR gen_docrec_id TO 9007199254740991;\nCOMMIT;\n"),
                                  &out),
                 qPrintable(out));
        Exchange exchange;
        QVERIFY(open(exchange));
        QJsonObject json;
        // Both documents are due.
        QCOMPARE(exchange.till.jsonDocuments(json), 2);
        QJsonObject answer;
        int count = 0;
        QCOMPARE(exchange.server.insDocuments(json, answer, count), 1);
        // Each id must appear in quotes, that is as a JSON text, not as a number.
        const QByteArray text = QJsonDocument(answer).toJson(QJsonDocument::Compact);
        for (const char* id : {"9007199254740992", "9007199254740993", "9223372036854775806", "9223372036854775807"})
            QVERIFY2(text.contains(QByteArray("\"") + id + "\""), text.constData());
        int written = 0;
        // Both documents are marked.
        QCOMPARE(exchange.till.setServerIdFromJson(answer, written), 1);
        QCOMPARE(written, 2);
        // The documents got server ids equal to their till ids, as the generator was set.
        QCOMPARE(m_tillSql->rows(QStringLiteral("select document_id, store_doc_id from t_documents order by 1")),
                 QStringList({"9007199254740992|9007199254740992", "9007199254740993|9007199254740993"}));
        // The lines got server ids 2^53 and 2^53 + 1, with no loss past the double range.
        QCOMPARE(m_tillSql->rows(QStringLiteral("select docrec_id, store_dr_id from t_doc_rec order by 1")),
                 QStringList({"9223372036854775806|9007199254740992", "9223372036854775807|9007199254740993"}));
        QCOMPARE(due(), QStringList());
    }

    void answerIdForms_data()
    {
        QTest::addColumn<QString>("form");
        // The till documents that must still be due after the write-back.
        QTest::addColumn<QStringList>("due");

        QTest::newRow("numbers, as answers have always been") << "numbers" << QStringList();
        QTest::newRow("texts") << "texts" << QStringList();
        // Document 102's server id becomes 7.5.
        QTest::newRow("a document id as a fraction") << "fraction" << QStringList{"102"};
        QTest::newRow("a line id as a number a double may have rounded") << "rounded" << QStringList{"102"};
        // Document 102's client id is removed.
        QTest::newRow("a document id missing") << "missing" << QStringList{"102"};
    }

    // The write-back takes ids as numbers while a double holds them exactly, and as texts; an answer entry
    // without exact ids is not marked, and the log says so.
    void answerIdForms()
    {
        QFETCH(QString, form);
        QFETCH(QStringList, due);

        Exchange exchange;
        QVERIFY(open(exchange));
        QJsonObject json;
        QCOMPARE(exchange.till.jsonDocuments(json), 5);
        QJsonObject answer;
        int count = 0;
        QCOMPARE(exchange.server.insDocuments(json, answer, count), 1);
        QJsonArray documents = records(answer);
        // Every key ending in Id is read with RecordJson::idOf into id, which starts at 0. It is
        // then rewritten as a decimal text for the texts form, or as a double otherwise.
        const auto rewritten = [&](QJsonObject object, bool all) {
            for (const QString& key : object.keys()) {
                if (!key.endsWith(QLatin1String("Id")))
                    continue;
                qint64 id = 0;
                RecordJson::idOf(object.value(key), &id);
                if (form == QLatin1String("texts"))
                    object.insert(key, QString::number(id));
                else if (form == QLatin1String("numbers") || all)
                    object.insert(key, double(id));
            }
            return object;
        };
        // Lines are rewritten before their document, then put back into it.
        for (int i = 0; i < documents.size(); ++i) {
            QJsonObject document = documents.at(i).toObject();
            QJsonArray lines = document.value(QLatin1String("Docrecs")).toArray();
            for (int l = 0; l < lines.size(); ++l)
                lines.replace(l, rewritten(lines.at(l).toObject(), true));
            document = rewritten(document, true);
            // Only the entry for document 102 is spoiled further.
            if (document.value(QLatin1String("clientDocumentId")).toDouble() == 102) {
                if (form == QLatin1String("fraction"))
                    document.insert(QStringLiteral("serverDocumentId"), 7.5);
                if (form == QLatin1String("rounded")) {
                    QJsonObject line = lines.at(0).toObject();
                    // A client line id that a double may have rounded.
                    line.insert(QStringLiteral("clientDocrecId"), 9007199254740992.0);
                    lines.replace(0, line);
                }
                if (form == QLatin1String("missing"))
                    document.remove(QStringLiteral("clientDocumentId"));
            }
            // Without this insert and the replace, the edits would stay in local copies.
            document.insert(QStringLiteral("Docrecs"), lines);
            documents.replace(i, document);
        }
        // The edited list replaces the import's list.
        answer.insert(QStringLiteral("Records"), documents);
        int written = 0;
        QCOMPARE(exchange.till.setServerIdFromJson(answer, written), 1);
        // Each spoiled entry costs one marked document.
        QCOMPARE(written, 5 - due.size());
        QCOMPARE(this->due(), due);
        // One log line per entry left unmarked.
        QCOMPARE(exchange.logFile.linesStartingWith(QStringLiteral("       not marked, the answer holds no exact id")).size(),
                 due.size());
    }

    void writeBackWithoutRecords_data()
    {
        QTest::addColumn<QJsonObject>("answer");
        // An empty answer.
        QTest::newRow("no Records") << QJsonObject();
        // An answer with an empty list.
        QTest::newRow("empty Records") << QJsonObject{{"Records", QJsonArray()}};
        // An answer whose Records is a text.
        QTest::newRow("Records not an array") << QJsonObject{{"Records", "x"}};
    }

    void writeBackWithoutRecords()
    {
        QFETCH(QJsonObject, answer);

        TestLogFile logFile;
        sqlClient till;
        QVERIFY(till.Init(m_till->description(), logFile.log, 500, nextRole()));
        // Record versions of t_documents, to show the write-back changed no row.
        const QStringList before = m_tillRows.column(
            QStringLiteral("select rdb$record_version v from t_documents order by document_id"), QStringLiteral("V"));
        // Cleared after Init, so only the write-back's lines are counted.
        logFile.clear();
        // Starts at 9 and must become 0.
        int count = 9;
        QCOMPARE(till.setServerIdFromJson(answer, count), 1);
        QCOMPARE(count, 0);
        // A write-back with no records logs nothing.
        QCOMPARE(logFile.lines(), QStringList());
        // Unchanged versions mean no row was updated.
        QCOMPARE(m_tillRows.column(QStringLiteral("select rdb$record_version v from t_documents order by document_id"),
                                   QStringLiteral("V")),
                 before);
    }
};

// Builds main with a QCoreApplication rather than a GUI application, and runs every slot of
// TestDocExchange.
QTEST_GUILESS_MAIN(TestDocExchange)
#include "tst_docexchange.moc"
