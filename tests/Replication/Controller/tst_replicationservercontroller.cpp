// The replication controller behind a real replication HTTP service on a real server base: every
// command with its answer and the errors it books, the client look-up by UUID and MAC addresses with
// the caller's texts kept out of the SQL, the ids of the request, an slv base, a base the service
// cannot open, and the connections of each request gone with it.
#include "controllertest.h"

#include "Ambrisk/Network/Server/requestmemorybudget.h"
#include "Ambrisk/Network/convertation.h"
#include "Replication/Controller/replicationservercontroller.h"
#include "Replication/Network/Client/replsimplenetworkclient.h"

#include <QScopeGuard>
#include <QtTest>

#include <memory>

namespace {
// Picks the service of a row: the values index m_services in the order initTestCase starts them.
// Rep is a type 0 base and Slv a type 1 base, both with the right password. WrongPassword is a
// type 0 base whose password is refused.
enum Base { Rep, Slv, WrongPassword };

// A request as the replication client sends it.
QString request(QString const& query, int kasaId = 0, int scenarioId = 0, int stepId = 0)
{
    // The ids default to 0, which is why failures of requests built without ids are booked under
    // "st_id=0;kas_id=0;sc_id=0". request(missing, 5, 2, 3) is booked as
    // "st_id=3;kas_id=5;sc_id=2".
    ReplSimpleNetworkClient client;
    client.kasa_id = kasaId;
    client.scenario_id = scenarioId;
    client.step_id = stepId;
    return client.prepearedQuery(query);
}

// Expected answers are built through the same converter the tests parse answers with, so the
// expected and received texts can be compared as strings.
QString text(QJsonObject const& object)
{
    return Convertation::jsonObjectToString(object);
}

// Record JSON of texts.
QJsonObject records(QStringList const& names, QList<QStringList> const& rows)
{
    // Every value goes in as a text, and each row needs at least as many entries as `names`, since
    // row.at(i) is read for each name. records({"GOODS_ID","GOODS_NAME"}, {{"1","Bread"}}) gives
    // FieldsCount 2 and one record {"GOODS_ID":"1","GOODS_NAME":"Bread"}.
    QJsonArray records;
    for (const QStringList& row : rows) {
        QJsonObject record;
        for (int i = 0; i < names.size(); ++i)
            record.insert(names.at(i), row.at(i));
        records.append(record);
    }
    return {{"FieldsCount", names.size()}, {"FieldsNames", QJsonArray::fromStringList(names)}, {"Records", records}};
}

// The answer of kasa_data: the rows of the client table.
QString clients(QList<QStringList> const& rows)
{
    // The columns are in the order kasa_data answers them. Cases write "IS_NULL" where the row's
    // TS is NULL and "2024-03-01T08:00:00.000" for a set one.
    return text(records({"ID", "TS", "IS_ACTIVE", "STOP_RUNNING", "IS_TURNED_OFF"}, rows));
}

// The names at the positions the import procedures read, the others padded to `count`.
QJsonArray namesAt(QStringList names, int count)
{
    // Padding names carry their own position. namesAt of five names to 34 adds UNUSED5 up to
    // UNUSED33. A list already at `count` or longer is left as it is.
    while (names.size() < count)
        names << QStringLiteral("UNUSED%1").arg(names.size());
    return QJsonArray::fromStringList(names);
}

// Two till documents for the import; the second lacks its document type, which the base refuses.
QString tillDocuments()
{
    // The line's quantity 2 times its price 12.50 gives the 25.00 that the ins_docs case expects
    // as the stored document's summa.
    const QJsonObject line{{"ODOCREC_ID", "1001"}, {"ONOMEN_ID", "1"}, {"OKILK", "2"}, {"OPRICE", "12.50"}};
    const QJsonObject first{{"ODOCUMENT_ID", "101"}, {"ODOC_DATE", "2024-03-01"}, {"ODOC_NUM", "A-1"},
                            {"OTYPEDOC_ID", "1"}, {"Docrecs", QJsonArray{line}}};
    // The copy keeps Docrecs, so both documents carry the same line id 1001. Only the document id,
    // the number and the missing type tell the second document from the first.
    QJsonObject second = first;
    second.insert("ODOCUMENT_ID", "102");
    second.insert("ODOC_NUM", "A-2");
    second.remove("OTYPEDOC_ID");
    // The FieldsCount of 34 and DocrecFieldsCount of 24 are the widths these cases use.
    // booksWhyTheImportDoesNotPrepare raises the line width to 30 to make the import fail.
    return text({{"FieldsCount", 34},
                 {"FieldsNames", namesAt({"ODOCUMENT_ID", "ODOC_DATE", "ODOC_NUM", "ODOC_MARK", "OTYPEDOC_ID"}, 34)},
                 {"DocrecFieldsCount", 24},
                 {"DocrecFieldsNames", namesAt({"ODOCREC_ID", "ONOMEN_ID", "OKILK", "OPRICE"}, 24)},
                 {"Records", QJsonArray{first, second}}});
}

// New goods names, the second record's id not a number.
QJsonObject renames(QJsonObject json)
{
    // `json` is taken by value, so a caller's keys such as update_query stay beside the records
    // added here.
    json.insert("FieldsCount", 2);
    json.insert("FieldsNames", QJsonArray{"GOODS_NAME", "GOODS_ID"});
    // The middle record's "x" cannot fill the numeric id. Under scenario 5 the run continues past
    // it, giving Rye,Oat and a count of 2. Under scenario -1 it stops there, giving Rye,Milk and a
    // count of 1.
    json.insert("Records", QJsonArray{QJsonObject{{"GOODS_NAME", "Rye"}, {"GOODS_ID", "1"}},
                                      QJsonObject{{"GOODS_NAME", "Kefir"}, {"GOODS_ID", "x"}},
                                      QJsonObject{{"GOODS_NAME", "Oat"}, {"GOODS_ID", "2"}}});
    return json;
}

// The two ? take GOODS_NAME and then GOODS_ID, the order renames puts in FieldsNames.
const QString renameGoods = QStringLiteral("update goods set goods_name = ? where goods_id = ?");
// Checks alias their column as v because the observer reads it back as "V": Firebird folds
// unquoted names to upper case.
const QString goodsNames = QStringLiteral("select goods_name v from goods order by goods_id");
const QString missing = QStringLiteral("select * from no_such_table");
const QString uuid = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
// The %1 is a t_rep_kasses id, filled with arg() in each case.
const QString macOf = QStringLiteral("select mac v from t_rep_kasses where id = %1");

// init() runs this before every test row, so each case starts from the same goods, clients and
// logs, with no booked errors. The generators are reset to 0, so the first imported document and
// line get server ids 1. Milk has the later TS and a NULL price. Client 2 shares BB:01 with client
// 3 but is turned off. Client 4 has an empty MAC. Client 5's MAC holds a quote, doubled here for
// SQL. One log is two days old and one is current.
const QString data = QStringLiteral(R"(
DELETE FROM t_rep_errors; DELETE FROM t_slv_errors; DELETE FROM t_rep_logs; DELETE FROM t_slv_logs;
DELETE FROM t_rep_kasses; DELETE FROM t_slv_dbs; DELETE FROM docrec; DELETE FROM documents; DELETE FROM goods;
SET GENERATOR gen_document_id TO 0; SET GENERATOR gen_docrec_id TO 0;
INSERT INTO goods (goods_id, goods_name, goods_price, ts) VALUES (1, 'Bread', 12.50, '2024-03-01 08:00:01.001');
INSERT INTO goods (goods_id, goods_name, goods_price, ts) VALUES (2, 'Milk', NULL, '2024-03-02 09:30:00');
INSERT INTO t_rep_kasses (id, uuid, mac, ts) VALUES (1, CHAR_TO_UUID('%1'), 'AA:01 AA:02', '2024-03-01 08:00:00');
INSERT INTO t_rep_kasses (id, mac, is_turned_off) VALUES (2, 'BB:01', 1);
INSERT INTO t_rep_kasses (id, mac) VALUES (3, 'BB:01 BB:02');
INSERT INTO t_rep_kasses (id, mac) VALUES (4, '');
INSERT INTO t_rep_kasses (id, mac, stop_running) VALUES (5, 'DD''01', 1);
INSERT INTO t_slv_dbs (id, mac) VALUES (7, 'AA:01');
INSERT INTO t_rep_logs (start_ts) VALUES (DATEADD(-2 DAY TO CURRENT_TIMESTAMP));
INSERT INTO t_rep_logs (start_ts) VALUES (CURRENT_TIMESTAMP);
COMMIT;
)").arg(uuid);
}

// Starts one base and three services over it for the whole run. A separate observer connection
// reads what each request left in the base.
class TestReplicationServerController : public QObject
{
    Q_OBJECT

    std::unique_ptr<FbTestDb> m_db;
    // The observer's own attachment is part of m_attachments, so later counts compare with it
    // included.
    TestObserver m_observer;
    // Indexed by Base after casting to size_t; the entries are filled in that order by
    // initTestCase.
    std::vector<std::unique_ptr<ReplTestService>> m_services; // by Base
    // Taken once the observer is open but before any service starts. Each later count must return
    // to it after a request ends.
    int m_attachments = 0;

    // "<place> x<count>" of the booked errors of a family, oldest first.
    QStringList errors(int type)
    {
        // Type 0 reads t_rep_errors and any other type reads t_slv_errors. A place booked twice
        // shows as one entry such as "st_id=0;kas_id=0;sc_id=0; x2".
        return m_observer.column(QStringLiteral("select run_place || ' x' || error_count v from %1 order by id")
                                     .arg(type == 0 ? "t_rep_errors" : "t_slv_errors"),
                                 "V");
    }

private slots:
    void initTestCase()
    {
        // Opens the observer before the baseline count, so the baseline includes the observer.
        // Starts the services in the order of Base so the enum indexes them.
        FB_REQUIRE_SERVER();
        m_db = std::make_unique<FbTestDb>(FbTestDb::schemaFiles("server"), "rsctl");
        QVERIFY2(m_db->isValid(), qPrintable(m_db->error()));
        QVERIFY(m_observer.open(m_db->description(), "observer"));
        m_attachments = attachments(m_observer);
        // Adding a suffix guarantees the third service's password differs from the real one,
        // whatever the real one is.
        const QString wrong = FbTestDb::password() + "-not";
        for (auto params : {serviceParams(*m_db, 0, FbTestDb::password()), serviceParams(*m_db, 1, FbTestDb::password()),
                            serviceParams(*m_db, 0, wrong)}) {
            m_services.push_back(std::make_unique<ReplTestService>(params));
            QVERIFY(m_services.back()->start());
        }
    }

    // A failed load fails the row instead of letting it run on leftovers of the previous row.
    void init() { QVERIFY(m_db->runSql(data)); }

    void cleanupTestCase()
    {
        // The services and the observer go before m_db, so no connection of this test still points
        // at the base when the base object is released.
        m_services.clear();
        m_observer.close();
        m_db.reset();
    }

    void answersCommands_data()
    {
        QTest::addColumn<int>("base");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("answer");
        // These columns describe what a case should leave behind: the errors booked in the base's
        // family, a check statement with its expected V values, a line expected once in the
        // service log, and the reason expected in a failure's "lastError".
        QTest::addColumn<QStringList>("errors"); // booked in the base's family
        QTest::addColumn<QString>("check");      // a statement whose column V the case changes
        QTest::addColumn<QString>("checked");    // its values joined by ","
        QTest::addColumn<QString>("logged");     // in the service log
        QTest::addColumn<QString>("reason");     // in the "lastError" of a failure's answer

        // The kasa_data answer that names no client.
        const QString noRecords = clients({});
        // A from_sql failure is booked twice: once under the request's ids and once under
        // "fromSql".
        const QStringList fromSqlFailed{"st_id=3;kas_id=5;sc_id=2; x1", "fromSql x1"};
        const QString unchanged = "Bread,Milk";
        // withoutReason keeps ") " and then the body without lastError, so "{}" means the body
        // held nothing but the reason.
        const QString failed = "(answered HTTP/1.1 422 Unprocessable Entity) ";
        const QString unknownTable = "NO_SUCH_TABLE";

        QTest::newRow("from_sql") << int(Rep) << "from_sql" << request("select goods_id, goods_name from goods order by 1")
                                  << text(records({"GOODS_ID", "GOODS_NAME"}, {{"1", "Bread"}, {"2", "Milk"}}))
                                  << QStringList() << "" << "" << "" << "";
        QTest::newRow("from_sql failing, booked twice") << int(Rep) << "from_sql" << request(missing, 5, 2, 3)
                                                        << failed + "{}" << fromSqlFailed << "" << "" << ""
                                                        << unknownTable;
        QTest::newRow("exec_sql") << int(Rep) << "exec_sql"
                                  << request("update goods set goods_name = 'Rye' where goods_id = 1")
                                  << "" << QStringList() << goodsNames << "Rye,Milk" << "" << "";
        QTest::newRow("exec_sql failing, booked twice")
            << int(Rep) << "exec_sql" << request("insert into no_such_table values (1)", 5, 2, 3) << failed + "{}"
            << QStringList{"st_id=3;kas_id=5;sc_id=2; x1", "execSql x1"} << "" << "" << "" << unknownTable;
        // With no ids sent the place is all zeros. "Token unknown" is the server's parse error,
        // and goods stay as loaded.
        QTest::newRow("exec_sql misspelt, nothing changed")
            << int(Rep) << "exec_sql" << request("updat goods set goods_name = 'Rye' where goods_id = 1")
            << failed + "{}" << QStringList{"st_id=0;kas_id=0;sc_id=0; x1", "execSql x1"} << goodsNames << unchanged
            << "" << "Token unknown";
        QTest::newRow("query_line") << int(Rep) << "query_line"
                                    << request("select goods_name from goods where goods_id = 2")
                                    << R"({"line":"Milk"})" << QStringList() << "" << "" << "" << "";
        // A NULL value is answered as the text "null", not as an empty line.
        QTest::newRow("query_line NULL") << int(Rep) << "query_line"
                                         << request("select goods_price from goods where goods_id = 2")
                                         << R"({"line":"null"})" << QStringList() << "" << "" << "" << "";
        // A query with no row answers "now". A failing query gives the same value under 422.
        QTest::newRow("query_line no row") << int(Rep) << "query_line"
                                           << request("select goods_name from goods where goods_id = 9")
                                           << R"({"line":"now"})" << QStringList() << "" << "" << "" << "";
        QTest::newRow("query_line failing") << int(Rep) << "query_line" << request(missing) << failed + R"({"line":"now"})"
                                            << QStringList{"st_id=0;kas_id=0;sc_id=0; x1"} << "" << "" << ""
                                            << unknownTable;
        // The table's columns are joined by "+".
        QTest::newRow("fields_list") << int(Rep) << "fields_list" << request("goods")
                                     << R"({"line":"GOODS_ID+GOODS_NAME+GOODS_PRICE+GOODS_REST+IS_DEL+TS"})"
                                     << QStringList() << "" << "" << "" << "";
        QTest::newRow("fields_list missing table") << int(Rep) << "fields_list" << request("no_such_table", 5, 2, 3)
                                                   << failed + R"({"line":""})"
                                                   << QStringList{"st_id=3;kas_id=5;sc_id=2; x1"} << "" << "" << ""
                                                   << unknownTable;
        // Answers the newest TS of the table: Milk's 09:30 beats Bread's 08:00.
        QTest::newRow("table_ts") << int(Rep) << "table_ts" << request("goods")
                                  << R"({"is_inserting":0,"ts":"2024-03-02 09:30:00.0000"})" << QStringList() << ""
                                  << "" << "" << "";
        // "table.column" names the column to read. An empty table gives is_inserting 1 and "null".
        QTest::newRow("table_ts empty table, named column") << int(Rep) << "table_ts" << request("t_slv_logs.start_ts")
                                                            << R"({"is_inserting":1,"ts":"null"})" << QStringList()
                                                            << "" << "" << "" << "";
        QTest::newRow("table_ts missing table") << int(Rep) << "table_ts" << request("no_such_table")
                                                << failed + R"({"is_inserting":-1,"ts":"now"})"
                                                << QStringList{"st_id=0;kas_id=0;sc_id=0; x1"} << "" << "" << ""
                                                << unknownTable;
        QTest::newRow("upd_from_json, scenario 5 skips the failing record")
            << int(Rep) << "upd_from_json" << request(text(renames({{"update_query", renameGoods}})), 5, 5, 3)
            << failed + R"({"sync_record_count":2})" << QStringList{"st_id=3;kas_id=5;sc_id=5; x1"} << goodsNames
            << "Rye,Oat" << "" << "cannot convert \"x\"";
        QTest::newRow("upd_from_json, scenario -1 stops at it")
            << int(Rep) << "upd_from_json" << request(text(renames({{"update_query", renameGoods}})), 5, -1, 3)
            << failed + R"({"sync_record_count":1})" << QStringList{"st_id=3;kas_id=5;sc_id=-1; x1"} << goodsNames
            << "Rye,Milk" << "" << "cannot convert \"x\"";
        // With no update_query nothing runs: the count is 0 and nothing is booked.
        QTest::newRow("upd_from_json without update_query")
            << int(Rep) << "upd_from_json" << request(text(renames({}))) << R"({"sync_record_count":0})"
            << QStringList() << goodsNames << unchanged << "" << "";
        QTest::newRow("upd_from_json, statement that does not prepare")
            << int(Rep) << "upd_from_json"
            << request(text(renames({{"update_query", "update no_such_table set goods_name = ? where goods_id = ?"}})))
            << failed + R"({"sync_record_count":0})" << QStringList{"st_id=0;kas_id=0;sc_id=0; x1"}
            << goodsNames << unchanged << "" << unknownTable;
        // Each record's GOODS_ID fills the ?. With is_add_first_param_to_result, the record's KEY
        // comes back as ParamRec0ID. Answers keep the records' order, k2 before k1.
        QTest::newRow("select_upd_from_json, first parameter added")
            << int(Rep) << "select_upd_from_json"
            << request(text({{"update_query", "select goods_name from goods where goods_id = ?"},
                             {"from_field_num", 1},
                             {"to_field_num", 2},
                             {"is_add_first_param_to_result", 1},
                             {"FieldsCount", 2},
                             {"FieldsNames", QJsonArray{"KEY", "GOODS_ID"}},
                             {"Records", QJsonArray{QJsonObject{{"KEY", "k2"}, {"GOODS_ID", "2"}},
                                                    QJsonObject{{"KEY", "k1"}, {"GOODS_ID", "1"}}}}}))
            << text({{"FieldsCount", 2},
                     {"FieldsNames", QJsonArray{"GOODS_NAME", "ParamRec0ID"}},
                     {"Records", QJsonArray{QJsonObject{{"GOODS_NAME", "Milk"}, {"ParamRec0ID", "k2"}},
                                            QJsonObject{{"GOODS_NAME", "Bread"}, {"ParamRec0ID", "k1"}}}},
                     {"sync_record_count", 2}})
            << QStringList() << "" << "" << "" << "";
        QTest::newRow("select_upd_from_json, statement that does not prepare")
            << int(Rep) << "select_upd_from_json"
            << request(text({{"update_query", "select goods_name from no_such_table where goods_id = ?"},
                             {"FieldsCount", 1},
                             {"FieldsNames", QJsonArray{"GOODS_ID"}},
                             {"Records", QJsonArray{QJsonObject{{"GOODS_ID", "2"}}}}}))
            << failed + R"({"sync_record_count":0})"
            << QStringList{"st_id=0;kas_id=0;sc_id=0; x1"} << "" << "" << ""
            << unknownTable;
        // Only the first document is stored: server ids 1 after the reset generators, kassa_id 5
        // from the request and summa 25.00. Its mapping alone is answered. The failing second
        // document is booked once, under the ids, and its reason names TYPEDOC_ID.
        QTest::newRow("ins_docs, the second document failing")
            << int(Rep) << "ins_docs" << request(tillDocuments(), 5, 2, 3)
            << failed + text({{"Records", QJsonArray{QJsonObject{
                                     {"serverDocumentId", 1},
                                     {"clientDocumentId", 101},
                                     {"Docrecs", QJsonArray{QJsonObject{{"serverDocrecId", 1}, {"clientDocrecId", 1001}}}}}}},
                     {"sync_record_count", 1}})
            << QStringList{"st_id=3;kas_id=5;sc_id=2; x1"}
            << "select doc_num || ':' || kassa_id || ':' || summa v from documents" << "A-1:5:25.00" << "" << "TYPEDOC_ID";
        // A JSON array is not a document object, so it is booked under the ids and under
        // "ins_docs".
        QTest::newRow("ins_docs, not document JSON")
            << int(Rep) << "ins_docs" << request("[1]") << failed + R"({"Records":[],"sync_record_count":0})"
            << QStringList{"st_id=0;kas_id=0;sc_id=0; x1", "ins_docs x1"} << "" << "" << "" << "BAD FILE FORMAT";
        // Only the log started two days ago is removed, leaving the current one.
        QTest::newRow("del_old_data") << int(Rep) << "del_old_data" << request("") << "" << QStringList()
                                      << "select count(*) v from t_rep_logs" << "1" << "" << "";

        // The uuid is read only from the part after "UUID,". The third part does not change which
        // client is found.
        QTest::newRow("kasa_data by UUID") << int(Rep) << "kasa_data" << request("UUID," + uuid + ",ignored")
                                           << clients({{"1", "2024-03-01T08:00:00.000", "1", "0", "0"}})
                                           << QStringList() << "" << "" << "" << "";
        // The quote does not change the statement. The request fails, its place is booked twice
        // and no client rows are answered.
        QTest::newRow("kasa_data, UUID that would rewrite the statement")
            << int(Rep) << "kasa_data" << request("UUID," + uuid + "') or ('a' = 'a") << failed + "{}"
            << QStringList{"st_id=0;kas_id=0;sc_id=0; x2", "fromSql x1"} << "" << "" << "" << "UUID";
        // The check expects the row's MAC to become the sent MACs with empty ones dropped, sorted,
        // and joined by a space. The same rule gives AA:02 ZZ:09 and AA:01 EE:01 in the cases
        // below.
        QTest::newRow("kasa_data, MACs in any order") << int(Rep) << "kasa_data" << request("BB:02,BB:01")
                                                      << clients({{"3", "IS_NULL", "1", "0", "0"}}) << QStringList()
                                                      << macOf.arg(3) << "BB:01 BB:02" << "" << "";
        QTest::newRow("kasa_data, a new MAC joins the list") << int(Rep) << "kasa_data" << request("ZZ:09,AA:02")
                                                             << clients({{"1", "2024-03-01T08:00:00.000", "1", "0", "0"}})
                                                             << QStringList() << macOf.arg(1) << "AA:02 ZZ:09" << "" << "";
        QTest::newRow("kasa_data, no match") << int(Rep) << "kasa_data" << request("EE:01") << noRecords
                                             << QStringList() << "" << "" << "" << "";
        // "UUID" without a comma is taken as a MAC and matches nobody.
        QTest::newRow("kasa_data, UUID alone is a MAC") << int(Rep) << "kasa_data" << request("UUID") << noRecords
                                                        << QStringList() << "" << "" << "" << "";
        // Client 4's empty MAC is neither matched nor removed by an empty list: one such row
        // stays.
        QTest::newRow("kasa_data, empty query matches nothing")
            << int(Rep) << "kasa_data" << request("") << noRecords << QStringList()
            << "select count(*) v from t_rep_kasses where mac = ''" << "1" << "" << "";
        QTest::newRow("kasa_data, only separators") << int(Rep) << "kasa_data" << request(",,") << noRecords
                                                    << QStringList() << "select count(*) v from t_rep_kasses where mac = ''"
                                                    << "1" << "" << "";
        QTest::newRow("kasa_data, empty entry dropped") << int(Rep) << "kasa_data" << request("EE:01,,AA:01")
                                                        << clients({{"1", "2024-03-01T08:00:00.000", "1", "0", "0"}})
                                                        << QStringList() << macOf.arg(1) << "AA:01 EE:01" << "" << "";
        // Matching client 5 shows a MAC holding a quote is compared as a value and does not break
        // the statement.
        QTest::newRow("kasa_data, MAC holding a quote") << int(Rep) << "kasa_data" << request("DD'01")
                                                        << clients({{"5", "IS_NULL", "1", "1", "0"}}) << QStringList()
                                                        << macOf.arg(5) << "DD'01" << "" << "";

        // Ids sent as JSON texts count as 0, while the request itself still runs and fails.
        QTest::newRow("ids as texts are ignored")
            << int(Rep) << "from_sql"
            << R"({"kasa_id":"5","query":"select * from no_such_table","scenario_id":"2","step_id":"3"})"
            << failed + "{}" << QStringList{"st_id=0;kas_id=0;sc_id=0; x1", "fromSql x1"} << "" << "" << ""
            << unknownTable;
        // A fractional kasa_id becomes 0 while the whole-number ids keep their values.
        QTest::newRow("id 5.7 is 0")
            << int(Rep) << "from_sql"
            << R"({"kasa_id":5.7,"query":"select * from no_such_table","scenario_id":2,"step_id":3})"
            << failed + "{}" << QStringList{"st_id=3;kas_id=0;sc_id=2; x1", "fromSql x1"} << "" << "" << ""
            << unknownTable;
        // A command differing only in case is unknown: 404, nothing booked, and the reason names
        // the command as sent.
        QTest::newRow("command names are exact") << int(Rep) << "From_Sql" << request("select 1 from rdb$database")
                                                 << "(answered HTTP/1.1 404 Not Found) {}" << QStringList() << "" << ""
                                                 << "" << "no command 'From_Sql'";
        // The body is a bare statement, not a JSON object: 400, and goods are untouched.
        QTest::newRow("request not a JSON object") << int(Rep) << "exec_sql" << "delete from goods"
                                                   << "(answered HTTP/1.1 400 Bad Request) {}" << QStringList()
                                                   << goodsNames << unchanged << "" << "not a JSON object";

        // An slv base finds the client in t_slv_dbs (id 7) and leaves client 1's MAC list in
        // t_rep_kasses as loaded.
        QTest::newRow("slv: kasa_data") << int(Slv) << "kasa_data" << request("AA:01")
                                        << clients({{"7", "IS_NULL", "1", "0", "0"}}) << QStringList()
                                        << macOf.arg(1) << "AA:01 AA:02" << "" << "";
        // Failures on an slv base are booked in t_slv_errors, the family errors() reads for type
        // 1.
        QTest::newRow("slv: exec_sql failing") << int(Slv) << "exec_sql" << request("delete from no_such_table", 7, 2, 3)
                                               << failed + "{}" << QStringList{"st_id=3;kas_id=7;sc_id=2; x1", "execSql x1"}
                                               << "" << "" << "" << unknownTable;
        // The controller cannot open the base, so the service answers 500 with no reason and books
        // nothing. Only its log shows the init error.
        QTest::newRow("wrong base password") << int(WrongPassword) << "exec_sql" << request("delete from goods")
                                             << serverError << QStringList() << goodsNames << unchanged
                                             << "descriptions: 'RS_CONTROLLER_INIT_ERROR: Error! " << "";
    }

    void answersCommands()
    {
        QFETCH(int, base);
        QFETCH(QString, command);
        QFETCH(QString, request);
        QFETCH(QString, answer);
        QFETCH(QStringList, errors);
        QFETCH(QString, check);
        QFETCH(QString, checked);
        QFETCH(QString, logged);
        QFETCH(QString, reason);

        // The counts below are taken before the request, so only lines this request adds are
        // counted.
        ReplTestService& service = *m_services.at(size_t(base));
        const int loggedBefore = service.logText().count(logged);
        const int failuresBefore = service.logText().count("failed (");
        QString lastError;
        // Commands are served under "/r_s/", and the answer is compared with its reason taken out.
        QCOMPARE(withoutReason(exchange(service.port(), "/r_s/" + command, request), lastError), answer);
        // A failure says why, in its answer and in one line of the service log.
        QVERIFY2(lastError.contains(reason), qPrintable(lastError));
        // contains("") is always true, so this line is what makes a case without a reason fail
        // when a reason appears anyway.
        QCOMPARE(lastError.isEmpty(), reason.isEmpty());
        // QTRY because the log line may be written after the answer arrives. "failed (" is counted
        // as the one log line of a failure.
        QTRY_COMPARE(service.logText().count("failed (") - failuresBefore, reason.isEmpty() ? 0 : 1);
        // WrongPassword serves a type 0 base, so only Slv reads the slv family.
        QCOMPARE(this->errors(base == Slv ? 1 : 0), errors);
        if (!check.isEmpty())
            QCOMPARE(m_observer.column(check, "V").join(','), checked);
        if (!logged.isEmpty())
            QTRY_COMPARE(service.logText().count(logged) - loggedBefore, 1);
        // Nothing of the request stays attached to the base.
        QCOMPARE(attachments(m_observer), m_attachments);
    }

    // A read answers every row or none: one past the row limit fails with a lastError that says so and a
    // booked error, never a shortened answer.
    void readsAreWholeOrFail_data()
    {
        // 60000 rows is the limit itself and must be answered whole; 60001 must fail.
        QTest::addColumn<QString>("command");
        QTest::addColumn<int>("rows");
        QTest::addColumn<QString>("place"); // of the booked failure; empty: none booked
        for (int rows : {60000, 60001}) {
            QTest::addRow("from_sql, %d rows", rows) << "from_sql" << rows << (rows > 60000 ? "fromSql x1" : "");
            QTest::addRow("select_upd_from_json, %d rows", rows)
                << "select_upd_from_json" << rows << (rows > 60000 ? "select_upd_from_json x1" : "");
        }
    }

    void readsAreWholeOrFail()
    {
        QFETCH(QString, command);
        QFETCH(int, rows);
        QFETCH(QString, place);
        // Crossing rdb$types with itself gives more rows than the limit, and "rows %1" cuts the
        // result to the number wanted.
        const QString statement = QStringLiteral("select 1 one from rdb$types a, rdb$types b rows %1").arg(rows);
        // Proves the base really yields `rows` rows, so an answer with fewer would be a
        // shortening, not a small system table.
        QCOMPARE(m_observer.value(QStringLiteral("select count(*) from (%1)").arg(statement)), QString::number(rows));
        const QStringList errorsBefore = errors(0);
        // For select_upd_from_json the statement has no ?. A single empty record with zero fields
        // runs it once.
        const QString argument = command == "from_sql" ? statement
                                                       : text({{"update_query", statement},
                                                               {"FieldsCount", 0},
                                                               {"FieldsNames", QJsonArray()},
                                                               {"Records", QJsonArray{QJsonObject()}}});
        QString lastError;
        const QString answer =
            withoutReason(exchange(m_services.at(size_t(Rep))->port(), "/r_s/" + command, request(argument)), lastError);
        if (place.isEmpty()) {
            const QJsonObject object = Convertation::jsonObjectFromString(answer);
            QCOMPARE(object.value("Records").toArray().size(), rows);
            QVERIFY(lastError.isEmpty());
            QCOMPARE(errors(0), errorsBefore);
            return;
        }
        // The body kept after the reason is taken out must hold no Records, not even part of them.
        QVERIFY2(answer.startsWith("(answered HTTP/1.1 422 Unprocessable Entity) {"), qPrintable(answer.left(200)));
        QVERIFY2(!answer.contains("Records"), qPrintable(answer.left(200)));
        QVERIFY2(lastError.contains("MORE ROWS THAN THE LIMIT OF 60000"), qPrintable(lastError));
        QVERIFY(errors(0).contains(place));
    }

    // Rows that the memory budget cannot hold are refused with 503 and the reason, and booked; what the
    // budget holds is answered; the request's share is given back either way.
    void answersWithinTheMemoryBudget_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<int>("rows");
        QTest::addColumn<QString>("place");  // of the booked failure; empty: answered
        QTest::addColumn<QString>("refusal"); // the answer without its reason
        // A refusal keeps ") " before the body, like the 422 answers.
        const QString refused = "(answered HTTP/1.1 503 Service Unavailable) ";
        QTest::newRow("from_sql within") << "from_sql" << 100 << "" << "";
        QTest::newRow("from_sql over") << "from_sql" << 2000 << "fromSql x1" << refused + "{}";
        QTest::newRow("select_upd_from_json within") << "select_upd_from_json" << 100 << "" << "";
        // The one empty record is counted even though its rows are refused.
        QTest::newRow("select_upd_from_json over") << "select_upd_from_json" << 2000 << "select_upd_from_json x1"
                                                   << refused + R"({"sync_record_count":1})";
    }

    void answersWithinTheMemoryBudget()
    {
        QFETCH(QString, command);
        QFETCH(int, rows);
        QFETCH(QString, place);
        QFETCH(QString, refusal);
        // 1,000 characters a row: 2,000 rows are 2 million characters of answer.
        const QString statement =
            QStringLiteral("select lpad('', 1000, 'x') v from rdb$types a, rdb$types b rows %1").arg(rows);
        const QString argument = command == "from_sql" ? statement
                                                       : text({{"update_query", statement},
                                                               {"FieldsCount", 0},
                                                               {"FieldsNames", QJsonArray()},
                                                               {"Records", QJsonArray{QJsonObject()}}});
        // Lowers the budget shared by requests to 8 MiB for this case only. The guard puts the old
        // limit back even when a QCOMPARE returns early.
        const qint64 limit = RequestMemoryBudget::limit();
        RequestMemoryBudget::setLimit(8 * 1024 * 1024);
        const auto restore = qScopeGuard([limit] { RequestMemoryBudget::setLimit(limit); });
        QString lastError;
        const QString answer =
            withoutReason(exchange(m_services.at(size_t(Rep))->port(), "/r_s/" + command, request(argument)), lastError);
        if (place.isEmpty()) {
            // 100 rows of 1,000 characters are 100,000 characters, well within the budget, so
            // every row comes back.
            QCOMPARE(Convertation::jsonObjectFromString(answer).value("Records").toArray().size(), rows);
            QVERIFY(lastError.isEmpty());
            QVERIFY(errors(0).isEmpty());
        } else {
            QCOMPARE(answer, refusal);
            QVERIFY2(lastError.contains("the answer needs more than the memory budget has left"), qPrintable(lastError));
            QVERIFY(errors(0).contains(place));
        }
        // QTRY because the share may be given back after the answer is sent. Zero means no request
        // still holds any.
        QTRY_COMPARE(RequestMemoryBudget::inUse(), qint64(0));
    }

    // A statement of the import that does not prepare is booked with the server's reason, which no report
    // of another statement replaces; the import is answered as failed.
    void booksWhyTheImportDoesNotPrepare()
    {
        // Widening the lines from 24 to 30 fields no longer matches the line procedure's input, so
        // the import's statement does not prepare.
        QJsonObject documents = Convertation::jsonObjectFromString(tillDocuments());
        documents.insert("DocrecFieldsCount", 30);
        documents.insert("DocrecFieldsNames", namesAt({"ODOCREC_ID", "ONOMEN_ID", "OKILK", "OPRICE"}, 30));
        QString lastError;
        QCOMPARE(withoutReason(exchange(m_services.at(size_t(Rep))->port(), "/r_s/ins_docs",
                                        request(text(documents), 5, 2, 3)),
                               lastError),
                 QString(R"((answered HTTP/1.1 422 Unprocessable Entity) {"Records":[],"sync_record_count":0})"));
        const QString reason = "Input parameter mismatch for procedure KAS_SYNC_IMP_DOC_REC_V4";
        QVERIFY2(lastError.contains(reason), qPrintable(lastError));
        // Booked once under the ids and once under "ins_docs". The loop below checks that both
        // messages keep the server's reason.
        QCOMPARE(errors(0), (QStringList{"st_id=3;kas_id=5;sc_id=2; x1", "ins_docs x1"}));
        for (const QString& message : m_observer.column("select err_message v from t_rep_errors order by id", "V"))
            QVERIFY2(message.contains(reason), qPrintable(message));
        // Nothing was imported, not even the first document.
        QCOMPARE(m_observer.value("select count(*) from documents"), QString("0"));
    }

    // The system's own client tells a failed command from one that succeeded, with the reason.
    void clientTellsFailureFromSuccess_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("argument");
        // Compared as a prefix of the client's last error.
        QTest::addColumn<QString>("error"); // a part of the client's last error; empty: none
        QTest::newRow("exec_sql") << "exec_sql" << "update goods set goods_name = 'Rye' where goods_id = 1" << "";
        QTest::newRow("exec_sql misspelt") << "exec_sql" << "updat goods set goods_name = 'Rye' where goods_id = 1"
                                           << "Answered HTTP/1.1 422 Unprocessable Entity: {\"lastError\":\"Error! ";
        QTest::newRow("from_sql") << "from_sql" << "select goods_id from goods" << "";
        QTest::newRow("from_sql over the row limit")
            << "from_sql" << "select 1 one from rdb$types a, rdb$types b rows 60001"
            << "Answered HTTP/1.1 422 Unprocessable Entity: {\"lastError\":\"Error! ";
        QTest::newRow("unknown command") << "exec" << "delete from goods"
                                         << "Answered HTTP/1.1 404 Not Found: {\"lastError\":\"no command 'exec'";
    }

    void clientTellsFailureFromSuccess()
    {
        QFETCH(QString, command);
        QFETCH(QString, argument);
        QFETCH(QString, error);
        // The client needs a log to write to.
        TestLogFile log;
        ReplSimpleNetworkClient client;
        client.Init(log.log, QStringLiteral("http://127.0.0.1"), m_services.at(size_t(Rep))->port());
        const RequestResult result = client.actionPost(command, argument);
        // The client's own flag and the result's flag must both agree with the expected outcome.
        QCOMPARE(client.isError(), !error.isEmpty());
        QCOMPARE(result.isError(), !error.isEmpty());
        QVERIFY2(error.isEmpty() ? client.lastError().isEmpty() : client.lastError().startsWith(error),
                 qPrintable(client.lastError()));
        // Only a successful from_sql carries Records; exec_sql answers none even when it succeeds.
        QCOMPARE(result.jsonObject().contains("Records"), command == "from_sql" && error.isEmpty());
        // A failure's body stays readable: it says why.
        QCOMPARE(result.jsonObject().contains("lastError"), !error.isEmpty());
    }

    void endsOpenTransactionOnDestruction()
    {
        TestLogFile log;
        // The insert must run, or the check below would prove nothing about how the open
        // transaction ends.
        QVERIFY(destroyWithOpenWrite<ReplicationServerController>(
            m_db->description(), log.log, "insert into goods (goods_id, goods_name) values (9, 'Left open')"));
        // The observer sees no row 9, so destroying the controller did not commit the open write.
        QCOMPARE(m_observer.value("select count(*) from goods where goods_id = 9"), QString("0"));
        QCOMPARE(attachments(m_observer), m_attachments);
    }
};

// The tests need an event loop for sockets but no GUI, so they run on a core application.
QTEST_GUILESS_MAIN(TestReplicationServerController)
#include "tst_replicationservercontroller.moc"
