// The step operations on a real server base and a till: every step kind run by a scenario and checked in the base
// it writes, rows that must land once when sent again, and the failures that must not lose or corrupt data: a flyer
// the server refuses, more documents to prepare than one IN list takes, an export that fails, a document line the
// server refuses, a quote in a time the till answers and an account listing that fails.
#include "replicatortest.h"

#include "Ambrisk/credentials.h"
#include "testaccounts.h"

#include <QFile>
#include <QScopedPointer>

namespace {
// The scenario-step table that runStep empties and then refills with a single row before each run,
// so only the step under test exists.
const QString steps = QStringLiteral("t_rep_scenario_steps");
// The column order matches the values runStep builds: step id 1, run object, local name, remote
// name, select query, additionall, and the run place 'step'.
const QString stepColumns = QStringLiteral("step_id, run_object, local_table_name, remote_table_name, select_query, "
                                           "additionall, run_place");
// The run place of the steps of scenario 2 for till 4.
const QString place = QStringLiteral("st_id=1;kas_id=4;sc_id=2;step");

// A replicator whose export of documents reads them and then fails, as after an exception in the middle.
class FailingExport : public TestReplicator
{
public:
    using TestReplicator::TestReplicator;

protected:
    // Calls the base export so the documents really are read into the object, then returns -1
    // whatever the base returned; documentExport checks that none of the documents read so far
    // reach the server.
    int exportDocuments(QJsonObject& documents, QSet<qint64> const& passedOver) override
    {
        TestReplicator::exportDocuments(documents, passedOver);
        return -1;
    }
};
}

// Runs every step kind against a real server base and a till base registered as till 4. Each test
// starts from emptied tables and a fresh log, then checks rows on both sides and the lines the
// replicator writes to the log.
class TestStepOperations : public QObject
{
    Q_OBJECT

    QScopedPointer<TestBase> m_server;
    // The till's base; the server knows it as till 4 through the t_rep_kasses row added in
    // initTestCase.
    QScopedPointer<TestBase> m_kasa;
    // Replaced in init before every test, so a test reads only its own log lines.
    QScopedPointer<TestLogFile> m_log;
    // Accounts made through this object are removed after each test in cleanup, but only while the
    // server answers.
    TestAccounts m_accounts{QStringLiteral("STEP")};

    // "S:<sql>" reads the server base, "K:<sql>" the till.
    QStringList rowsOf(QString const& check)
    {
        // Any check that does not start with "S:" goes to the till, even one without a prefix;
        // mid(2) drops the two-character prefix in both cases.
        FbConnection& probe = check.startsWith(QLatin1String("S:")) ? m_server->probe : m_kasa->probe;
        return probe.rows(check.mid(2));
    }

    // Runs scenario 2, whose only step is given, for till 4; "<records>|<errors>" of the step.
    QString runStep(QString const& runObject, QString const& local = QString(), QString const& remote = QString(),
                    QString const& select = QString(), QString const& additional = QString())
    {
        // exec answers an empty string on success and otherwise the failure text. Every step is
        // deleted first, so scenario 2 runs exactly one step. Values that were not passed are null
        // strings, and each value goes through sqlText before it enters the row.
        const QString failed = m_server->probe.exec(
            {QStringLiteral("delete from t_rep_scenario_steps"),
             stepRow(steps, 2, stepColumns,
                     QStringLiteral("1, %1, %2, %3, %4, %5, 'step'")
                         .arg(sqlText(runObject), sqlText(local), sqlText(remote), sqlText(select),
                              sqlText(additional)))});
        // The failure text is returned in place of an outcome, so the caller's QCOMPARE shows why
        // the setup failed.
        if (!failed.isEmpty())
            return failed;
        // Clearing the log keeps counts from earlier runs out of the two line searches below.
        m_log->clear();
        TestReplicator replicator(*m_log);
        // Any answer other than 1 from doRepl counts as no run, and the step counts are not read.
        if (replicator.doRepl(m_server->db.description(), 0) != 1)
            return QStringLiteral("no run");
        // With a single step there must be exactly one line of each count. A missing line or an
        // extra one means the step never reported, or ran more than once.
        const QStringList records = m_log->linesStartingWith(QStringLiteral("       STEP SYNC RECORD COUNT: "));
        const QStringList errors = m_log->linesStartingWith(QStringLiteral("       STEP ERROR COUNT: "));
        if (records.size() != 1 || errors.size() != 1)
            return QStringLiteral("no step");
        // section(':', 1) keeps the text after the first colon. For example, "       STEP SYNC
        // RECORD COUNT: 2" and "       STEP ERROR COUNT: 0" become "2|0".
        return records.first().section(QLatin1Char(':'), 1).trimmed() + QLatin1Char('|')
            + errors.first().section(QLatin1Char(':'), 1).trimmed();
    }

    // A replicator open on both bases, as inside a step of scenario 2 for till 4.
    bool open(TestReplicator& replicator)
    {
        // The run place prefixes the places of booked errors; the tests expect places such as
        // "step->DOCUMENTS_FROM_REM_TO_LOC".
        replicator.runPlace = QStringLiteral("step");
        // The server side opens on the server base and the client side on the till base. If either
        // fails to open, the caller's QVERIFY stops the test before any step runs.
        if (!replicator.server.Init(m_server->db.description(), m_log->log, 500, QStringLiteral("SRV"))
            || !replicator.client.Init(m_kasa->db.description(), m_log->log, 500, QStringLiteral("db4")))
            return false;
        // Till 4 and scenario 2 are the same ids the t_rep_kasses row and the place constant use.
        replicator.server.kasa_id = 4;
        replicator.server.scenario_id = 2;
        return true;
    }

    // Documents 1 to 3 on the till, each with lines d * 10 and d * 10 + 1 of the given goods.
    static QStringList tillDocuments(QList<QList<int>> const& goods)
    {
        // Builds only the statements; the caller runs them on the till's probe.
        QStringList statements;
        for (int d = 1; d <= goods.size(); ++d) {
            statements << QStringLiteral("insert into t_documents (document_id, typedoc_id) values (%1, 1)").arg(d);
            for (int l = 0; l < goods.at(d - 1).size(); ++l)
                statements << QStringLiteral("insert into t_doc_rec (docrec_id, document_id, nomen_id) values (%1, %2, "
                                             "%3)")
                                  .arg(d * 10 + l)
                                  .arg(d)
                                  .arg(goods.at(d - 1).at(l));
        }
        return statements;
    }

    // The run place of every booked error in id order. Tests compare the whole list, so any extra
    // booked error makes them fail.
    QStringList errorPlaces()
    {
        return m_server->probe.rows(QStringLiteral("select run_place from t_rep_errors order by id"));
    }

private slots:
    // Runs once before all tests: it sets the access password, creates both bases and registers
    // the till on the server.
    void initTestCase()
    {
        FB_REQUIRE_SERVER();
        Credentials::set(QString::fromLatin1(Credentials::SysdbaPassword), FbTestDb::password());
        TEST_BASE(m_server, "server", "stepsrv");
        TEST_BASE(m_kasa, "kasa", "stepk");
        // Adds the t_rep_kasses row for till 4, built from the till base's connection data. doRepl
        // in runStep depends on this row.
        PROBE_EXEC(m_server->probe, clientRow(QStringLiteral("t_rep_kasses"), 4, m_kasa->db));
    }

    // Every table a test writes is emptied on both sides, so rows from the previous data row or
    // test cannot change counts or ids.
    void init()
    {
        m_log.reset(new TestLogFile);
        // Lines are deleted before their documents on the server, so a line that points to its
        // document never blocks the delete.
        PROBE_EXEC(m_server->probe, QStringLiteral("delete from t_rep_errors"), QStringLiteral("delete from docrec"),
                   QStringLiteral("delete from documents"), QStringLiteral("delete from t_configs"),
                   QStringLiteral("delete from t_users"), QStringLiteral("delete from t_kard_flyers"),
                   QStringLiteral("delete from t_kard_movs"), QStringLiteral("delete from t_cash_moves"),
                   QStringLiteral("delete from t_kassa_messages"));
        // The till also loses its TL_SYNC marks. The flyer rows that need a mark add their own,
        // and the "sync mark" row expects a single mark after its run.
        PROBE_EXEC(m_kasa->probe, QStringLiteral("delete from t_doc_rec"), QStringLiteral("delete from t_documents"),
                   QStringLiteral("delete from t_configs"), QStringLiteral("delete from t_users"),
                   QStringLiteral("delete from t_kard_flyers"), QStringLiteral("delete from t_kard_movs"),
                   QStringLiteral("delete from t_cash_moves"), QStringLiteral("delete from t_kassa_messages"),
                   QStringLiteral("delete from TL_SYNC"));
    }

    // Removes the test accounts only when the server can be reached; otherwise the removal itself
    // could not run.
    void cleanup()
    {
        if (FbTestDb::serverReachable())
            m_accounts.removeAll();
    }

    // Releases both bases explicitly at the end of the run, rather than leaving them to the test
    // object's destruction.
    void cleanupTestCase()
    {
        m_server.reset();
        m_kasa.reset();
    }

    // Each data row seeds rows on both sides and sets up one step. It gives the step's expected
    // "records|errors", then one check per expected entry, whose rows are joined by "; ".
    void stepKinds_data()
    {
        QTest::addColumn<QStringList>("serverRows");
        QTest::addColumn<QStringList>("kasaRows");
        // Missing positions become empty strings through QStringList::value, so a step kind that
        // needs only its run object can list just that.
        QTest::addColumn<QStringList>("step"); // run object, local name, remote name, select query, key
        QTest::addColumn<QString>("outcome"); // records|errors
        QTest::addColumn<QStringList>("checks");
        QTest::addColumn<QStringList>("expected"); // per check, its rows joined by "; "

        // The till's old row 2 is replaced rather than kept beside the new one. The doubled quotes
        // in the SQL come back as single quotes, and a NULL description reads as "NULL".
        QTest::newRow("configs to the till")
            << QStringList{"insert into t_configs values (1, 'POS', 'printer', 'O''Neil''s till')",
                           "insert into t_configs values (2, 'POS', 'scale', NULL)"}
            << QStringList{"insert into t_configs values (2, 'old', 'old', 'old')"}
            << QStringList{"REP_CONFIGS_TO_REMOTE"} << "2|0"
            << QStringList{"K:select config_id, module, marker, descript from t_configs order by 1"}
            << QStringList{"1|POS|printer|O'Neil's till; 2|POS|scale|NULL"};
        // An empty server table gives 0|0 and leaves the till empty, with no error booked.
        QTest::newRow("no configs") << QStringList() << QStringList() << QStringList{"REP_CONFIGS_TO_REMOTE"}
                                    << "0|0" << QStringList{"K:select count(*) from t_configs"} << QStringList{"0"};

        // Documents 1 to 3 came from the server unlocked; 4 is locked on the till, 5 was made there.
        QTest::newRow("documents locked on the server leave the till")
            << QStringList{"insert into documents (document_id, typedoc_id, doc_date, doc_lock) values "
                           "(11, 1, '2024-03-01', 1)",
                           "insert into documents (document_id, typedoc_id, doc_date, doc_lock) values "
                           "(12, 1, '2024-03-01', 0)",
                           "insert into documents (document_id, typedoc_id, doc_date, doc_lock) values "
                           "(14, 1, '2024-03-01', 1)",
                           "insert into documents (document_id, typedoc_id, doc_date, doc_lock) values "
                           "(15, 1, '2024-03-01', 1)"}
            << QStringList{"insert into t_documents (document_id, typedoc_id, store_doc_id, is_from_store, doc_lock) "
                           "values (1, 1, 11, 1, 0)",
                           "insert into t_documents (document_id, typedoc_id, store_doc_id, is_from_store, doc_lock) "
                           "values (2, 1, 12, 1, 0)",
                           "insert into t_documents (document_id, typedoc_id, store_doc_id, is_from_store, doc_lock) "
                           "values (3, 1, 13, 1, 0)",
                           "insert into t_documents (document_id, typedoc_id, store_doc_id, is_from_store, doc_lock) "
                           "values (4, 1, 14, 1, 1)",
                           "insert into t_documents (document_id, typedoc_id, store_doc_id, is_from_store, doc_lock) "
                           "values (5, 1, 15, 0, 0)",
                           "insert into t_doc_rec (docrec_id, document_id, nomen_id) values (1, 1, 5)",
                           "insert into t_doc_rec (docrec_id, document_id, nomen_id) values (2, 1, 6)",
                           "insert into t_doc_rec (docrec_id, document_id, nomen_id) values (3, 2, 5)"}
            << QStringList{"REP_PREPARE_DOC_SYNC"} << "1|0"
            << QStringList{"K:select document_id from t_documents order by 1",
                           "K:select docrec_id from t_doc_rec order by 1"}
            << QStringList{"2; 3; 4; 5", "3"};

        // Restarting both server sequences at 100 and 200 makes the new ids 101, 102 and 201 to
        // 203. The till then holds those ids as store_doc_id and store_dr_id, with is_from_store
        // left at 0.
        QTest::newRow("documents to the server, server ids back")
            << QStringList{"alter sequence gen_document_id restart with 100",
                           "alter sequence gen_docrec_id restart with 200"}
            << QStringList{"insert into t_documents (document_id, typedoc_id, doc_num) values (1, 1, 'A-1')",
                           "insert into t_documents (document_id, typedoc_id, doc_num) values (2, 1, 'A-2')",
                           "insert into t_doc_rec (docrec_id, document_id, nomen_id, kilk, price) "
                           "values (1, 1, 5, 2, 10)",
                           "insert into t_doc_rec (docrec_id, document_id, nomen_id, kilk, price) "
                           "values (2, 1, 6, 1, 20)",
                           "insert into t_doc_rec (docrec_id, document_id, nomen_id, kilk, price) "
                           "values (3, 2, 7, 3, 30)"}
            << QStringList{"REP_DOCUMENTS_FROM_REM_TO_LOC"} << "2|0"
            << QStringList{"S:select document_id, kassa_id, kassa_doc_id, doc_num from documents order by 1",
                           "S:select docrec_id, document_id, kassa_dr_id, goods_id, quantity from docrec order by 1",
                           "K:select document_id, store_doc_id, is_from_store from t_documents order by 1",
                           "K:select docrec_id, store_dr_id from t_doc_rec order by 1"}
            << QStringList{"101|4|1|A-1; 102|4|2|A-2", "201|101|1|5|2.000; 202|101|2|6|1.000; 203|102|3|7|3.000",
                           "1|101|0; 2|102|0", "1|201; 2|202; 3|203"};

        // NULL on either side counts as 0; a last document of 0 and a negative user id are not sent.
        QTest::newRow("last documents, NULL on either side")
            << QStringList{"insert into t_users (user_id, user_login, last_doc) values (1, 'u1', NULL)",
                           "insert into t_users (user_id, user_login, last_doc) values (2, 'u2', 7)",
                           "insert into t_users (user_id, user_login, last_doc) values (3, 'u3', NULL)",
                           "insert into t_users (user_id, user_login, last_doc) values (4, 'u4', 0)",
                           "insert into t_users (user_id, user_login, last_doc) values (-5, 'u5', 9)",
                           "insert into t_users (user_id, user_login, last_doc) values (6, 'u6', 2)"}
            << QStringList{"insert into t_users (user_id, user_login, last_doc) values (1, 'u1', 5)",
                           "insert into t_users (user_id, user_login, last_doc) values (2, 'u2', NULL)",
                           "insert into t_users (user_id, user_login, last_doc) values (3, 'u3', NULL)",
                           "insert into t_users (user_id, user_login, last_doc) values (4, 'u4', 3)",
                           "insert into t_users (user_id, user_login, last_doc) values (-5, 'u5', 1)",
                           "insert into t_users (user_id, user_login, last_doc) values (6, 'u6', 8)"}
            << QStringList{"REP_USER_LAST_DOC"} << "0|0"
            << QStringList{"S:select user_id, last_doc from t_users order by 1",
                           "K:select user_id, last_doc from t_users order by 1"}
            << QStringList{"-5|9; 1|5; 2|7; 3|NULL; 4|3; 6|8", "-5|1; 1|5; 2|7; 3|NULL; 4|3; 6|8"};
        // A server value of 0 against a till NULL sends nothing either way: both sides keep their
        // values and the step reports 0|0.
        QTest::newRow("no last document to send")
            << QStringList{"insert into t_users (user_id, user_login, last_doc) values (1, 'u1', 0)"}
            << QStringList{"insert into t_users (user_id, user_login, last_doc) values (1, 'u1', NULL)"}
            << QStringList{"REP_USER_LAST_DOC"} << "0|0"
            << QStringList{"S:select last_doc from t_users", "K:select last_doc from t_users"}
            << QStringList{"0", "NULL"};

        // The till's newest sync mark is 12:00: the flyers from 11:00 on travel.
        QTest::newRow("flyers to the till")
            << QStringList{"insert into t_kard_flyers values (1, 10, '2024-03-01 11:30:00')",
                           "insert into t_kard_flyers values (1, 11, '2024-03-01 10:59:59')",
                           "insert into t_kard_flyers values (2, 10, '2024-03-01 13:00:00')",
                           "insert into t_kard_flyers values (3, 10, '2024-03-01 11:00:00')"}
            << QStringList{"insert into TL_SYNC values (1, 1, '2024-03-01 12:00:00')",
                           "insert into TL_SYNC values (2, 2, '2024-02-01 12:00:00')",
                           "insert into t_kard_flyers values (2, 10, NULL)"}
            << QStringList{"REP_KARD_FLYERS_FROM_LOC_TO_REM"} << "3|0"
            << QStringList{"K:select kard_id, flyer_id, is_from_store from t_kard_flyers order by 1, 2"}
            << QStringList{"1|10|1; 2|10|1; 3|10|1"};
        // With TL_SYNC empty, the till has no newest mark. The step copies nothing and books "TS
        // is NULL" at the place without its "step" tail.
        QTest::newRow("flyers to a till without a sync mark")
            << QStringList{"insert into t_kard_flyers values (1, 10, '2024-03-01 11:30:00')"} << QStringList()
            << QStringList{"REP_KARD_FLYERS_FROM_LOC_TO_REM"} << "0|1"
            << QStringList{"K:select count(*) from t_kard_flyers", "S:select run_place, err_message from t_rep_errors"}
            << QStringList{"0", "st_id=1;kas_id=4;sc_id=2;|TS is NULL"};
        // Only the till's unmarked flyers travel, so the count is 2. The server's existing (1, 10)
        // keeps its old time and only (1, 11) is new. Afterwards every till row reads
        // is_from_store 1.
        QTest::newRow("flyers from the till")
            << QStringList{"insert into t_kard_flyers values (1, 10, '2024-01-01 10:00:00')"}
            << QStringList{"insert into t_kard_flyers values (1, 10, NULL)",
                           "insert into t_kard_flyers values (1, 11, NULL)",
                           "insert into t_kard_flyers values (2, 10, 1)"}
            << QStringList{"REP_KARD_FLYERS_FROM_REM_TO_LOC"} << "2|0"
            << QStringList{"S:select kard_id, flyer_id, iif(ts < '2025-01-01', 'old', 'new') from t_kard_flyers "
                           "order by 1, 2",
                           "K:select kard_id, flyer_id, is_from_store from t_kard_flyers order by 1, 2"}
            << QStringList{"1|10|old; 1|11|new", "1|10|1; 1|11|1; 2|10|1"};

        // Three server movements at 10:00, 11:00 and 12:00, which the two card-movement rows below
        // share.
        const QStringList serverMovements{
            "insert into t_kard_movs (id, kard_id, bonus_sum, created, doc_num) "
            "values (1, 1, 5, '2024-03-01 10:00:00', 'S-1')",
            "insert into t_kard_movs (id, kard_id, bonus_sum, created, doc_num) "
            "values (2, 1, 6, '2024-03-01 11:00:00', 'S-2')",
            "insert into t_kard_movs (id, kard_id, bonus_sum, created, doc_num) "
            "values (3, 2, 7, '2024-03-01 12:00:00', 'S-3')"};
        // The newest movement from the server is of 11:00; the till's own one of 13:00 does not count.
        QTest::newRow("card movements to the till")
            << serverMovements
            << QStringList{"insert into t_kard_movs (id, kard_id, bonus_sum, created, store_id) "
                           "values (101, 1, 6, '2024-03-01 11:00:00', 2)",
                           "insert into t_kard_movs (id, kard_id, bonus_sum, created, doc_id) "
                           "values (102, 5, 1, '2024-03-01 13:00:00', 1)"}
            << QStringList{"REP_KARD_MOVS_FROM_LOC_TO_REM"} << "2|0"
            << QStringList{"K:select store_id, kard_id, bonus_sum, doc_num from t_kard_movs where doc_id is null "
                           "order by 1"}
            << QStringList{"2|1|6.00|NULL; 3|2|7.00|S-3"};
        // A till holding no movements receives all three, each with the server's id in store_id
        // and the server's doc_num.
        QTest::newRow("card movements to a till without any")
            << serverMovements << QStringList() << QStringList{"REP_KARD_MOVS_FROM_LOC_TO_REM"} << "3|0"
            << QStringList{"K:select store_id, doc_num from t_kard_movs order by 1"}
            << QStringList{"1|S-1; 2|S-2; 3|S-3"};
        // Movement 7 is due; 8 waits for its document's server id, 9 was sent.
        QTest::newRow("card movements from the till, server ids back")
            << QStringList{"alter table t_kard_movs alter id restart with 300"}
            << QStringList{"insert into t_documents (document_id, typedoc_id, doc_num, store_doc_id) "
                           "values (1, 1, 'A-1', 501)",
                           "insert into t_documents (document_id, typedoc_id, doc_num) values (2, 1, 'A-2')",
                           "insert into t_kard_movs (id, kard_id, bonus_sum, doc_id) values (7, 1, 5, 1)",
                           "insert into t_kard_movs (id, kard_id, bonus_sum, doc_id) values (8, 2, 5, 2)",
                           "insert into t_kard_movs (id, kard_id, bonus_sum, doc_id, store_id) "
                           "values (9, 3, 5, 1, 77)"}
            << QStringList{"REP_KARD_MOVS_FROM_REM_TO_LOC"} << "1|0"
            << QStringList{"S:select id, kassa_mov_id, doc_id, kard_id, bonus_sum, doc_num from t_kard_movs",
                           "K:select id, store_id from t_kard_movs order by 1"}
            << QStringList{"301|7|501|1|5.00|A-1", "7|301; 8|NULL; 9|77"};

        // Rows whose store_rec_id is NULL (1 and 2) pass through the server procedure, and row 3,
        // already holding 99, stays. The id restart at 700 makes the ids sent back 701 and 702,
        // and the quote in O'Brien survives both ways.
        QTest::newRow("procedure rows from the till, server ids back")
            << QStringList{"alter table t_cash_moves alter id restart with 700"}
            << QStringList{"insert into t_cash_moves (id, uuid, amount, note) values (1, 'u-1', 10.5, 'float')",
                           "insert into t_cash_moves (id, uuid, amount, note) values (2, 'u-2', -3, 'O''Brien')",
                           "insert into t_cash_moves (id, uuid, amount, note, store_rec_id) "
                           "values (3, 'u-3', 1, 'sent', 99)"}
            << QStringList{"REP_PROC_REMOTE_TO_LOCAL", "kas_sync_imp_cash_move", "t_cash_moves",
                           "select m.id, m.uuid, m.amount, m.note, m.created from t_cash_moves m "
                           "where m.store_rec_id is null",
                           "id"}
            << "2|0"
            << QStringList{"S:select id, uuid, amount, note from t_cash_moves order by 1",
                           "K:select id, store_rec_id from t_cash_moves order by 1"}
            << QStringList{"701|u-1|10.50|float; 702|u-2|-3.00|O'Brien", "1|701; 2|702; 3|99"};
        // Two server messages; the second holds a doubled quote and no creation time.
        const QStringList messages{
            "insert into t_kassa_messages (id, message_text, created) values (1, 'Hello', '2024-03-01 09:00:00')",
            "insert into t_kassa_messages (id, message_text, created) values (2, 'It''s late', NULL)"};
        // Restarting the till's identity at 40 makes the till ids that come back 41 and 42.
        const QStringList tillMessages{"alter table t_kassa_messages alter id restart with 40"};
        // Deleted rows' slots are reused as garbage collection frees them, so only an ordered read gives the
        // till's ids in a known order.
        const QString messageQuery = QStringLiteral(
            "select m.id, m.id message_id, m.message_text, m.created from t_kassa_messages m order by m.id");
        // With the key "id", each side learns the other's id: the till's store_message_id holds
        // the server id, and the server's store_rec_id holds the till id.
        QTest::newRow("procedure rows to the till, till ids back")
            << messages << tillMessages
            << QStringList{"REP_PROC_LOCAL_TO_REMOTE", "t_kassa_messages", "kas_sync_imp_kassa_message", messageQuery,
                           "id"}
            << "2|0"
            << QStringList{"K:select id, store_message_id, message_text from t_kassa_messages order by 1",
                           "S:select id, store_rec_id from t_kassa_messages order by 1"}
            << QStringList{"41|1|Hello; 42|2|It's late", "1|41; 2|42"};
        // With an empty key the rows are still copied, but no till id goes back, so the server's
        // store_rec_id stays NULL.
        QTest::newRow("procedure rows to the till, no key")
            << messages << tillMessages
            << QStringList{"REP_PROC_LOCAL_TO_REMOTE", "t_kassa_messages", "kas_sync_imp_kassa_message", messageQuery,
                           ""}
            << "2|0"
            << QStringList{"K:select id, store_message_id from t_kassa_messages order by 1",
                           "S:select id, store_rec_id from t_kassa_messages order by 1"}
            << QStringList{"41|1; 42|2", "1|NULL; 2|NULL"};
        // With an empty select query nothing is read or copied. One error is booked at the step's
        // place with "->baseProcedureFromTo()" appended.
        QTest::newRow("procedure step without a query")
            << QStringList() << QStringList{"insert into t_cash_moves (id, uuid, amount) values (1, 'u-1', 1)"}
            << QStringList{"REP_PROC_REMOTE_TO_LOCAL", "kas_sync_imp_cash_move", "t_cash_moves", "", "id"} << "0|1"
            << QStringList{"S:select count(*) from t_cash_moves", "S:select run_place from t_rep_errors"}
            << QStringList{"0", place + "->baseProcedureFromTo()"};

        // REP_EXEC_PROC_LOCAL runs the second list item (the local name) on the server. The third
        // item is not run on the till, which stays empty.
        QTest::newRow("procedure run on the server")
            << QStringList() << QStringList()
            << QStringList{"REP_EXEC_PROC_LOCAL", "kas_sync_imp_kard_flyers(7, 8)", "kas_sync_imp_kard_flyers(9, 9)"}
            << "0|0"
            << QStringList{"S:select kard_id, flyer_id from t_kard_flyers", "K:select count(*) from t_kard_flyers"}
            << QStringList{"7|8", "0"};
        // REP_EXEC_PROC_REMOTE runs the third item on the till; the row it writes there reads
        // is_from_store 1, and the server gets nothing.
        QTest::newRow("procedure run on the till")
            << QStringList() << QStringList()
            << QStringList{"REP_EXEC_PROC_REMOTE", "kas_sync_imp_kard_flyers(9, 9)", "kas_sync_imp_kard_flyers(7, 8)"}
            << "0|0"
            << QStringList{"K:select kard_id, flyer_id, is_from_store from t_kard_flyers",
                           "S:select count(*) from t_kard_flyers"}
            << QStringList{"7|8|1", "0"};
        // A procedure the till does not have gives 0|1. The check's '%->%' filter keeps only
        // places that carry the appended call name.
        QTest::newRow("procedure the till lacks")
            << QStringList() << QStringList() << QStringList{"REP_EXEC_PROC_REMOTE", "", "no_such_procedure"}
            << "0|1" << QStringList{"S:select run_place from t_rep_errors where run_place like '%->%'"}
            << QStringList{place + "->baseExecuteProcedure()"};

        // With TL_SYNC emptied in init, the step leaves exactly one mark on the till, which reads
        // 3|3.
        QTest::newRow("sync mark") << QStringList() << QStringList() << QStringList{"REP_SET_SYNC_IS_OK"} << "0|0"
                                   << QStringList{"K:select id, sync_no from TL_SYNC"} << QStringList{"3|3"};
    }

    // Seeds both sides through PROBE_EXEC, runs the one step and compares its counts before any
    // check, so a wrong count is reported ahead of the row comparisons.
    void stepKinds()
    {
        QFETCH(QStringList, serverRows);
        QFETCH(QStringList, kasaRows);
        QFETCH(QStringList, step);
        QFETCH(QString, outcome);
        QFETCH(QStringList, checks);
        QFETCH(QStringList, expected);
        for (const QString& sql : serverRows)
            PROBE_EXEC(m_server->probe, sql);
        for (const QString& sql : kasaRows)
            PROBE_EXEC(m_kasa->probe, sql);

        QCOMPARE(runStep(step.value(0), step.value(1), step.value(2), step.value(3), step.value(4)), outcome);

        // Checks and expected strings pair up by index, and each expected entry is split on "; "
        // to match rowsOf's list of rows.
        for (int i = 0; i < checks.size(); ++i)
            QCOMPARE(rowsOf(checks.at(i)), expected.at(i).split(QStringLiteral("; ")));
    }

    // Each row sends one till row, makes the till forget it was sent, then sends it again. The
    // server must still hold that row exactly once.
    void resentRowsLandOnce_data()
    {
        QTest::addColumn<QString>("runObject");
        QTest::addColumn<QStringList>("step"); // local name, remote name, select query, key
        QTest::addColumn<QStringList>("kasaRows");
        // The SQL clears the till's sent mark, which is the state a kill leaves between the
        // server's commit and the till's write.
        QTest::addColumn<QString>("forget"); // what a kill between the server's commit and the till's write leaves
        QTest::addColumn<QString>("serverCheck");
        QTest::addColumn<QString>("kasaCheck");

        // The server check groups lines per till document id, so a second copy of the document or
        // its line would change the single row.
        QTest::newRow("documents")
            << "REP_DOCUMENTS_FROM_REM_TO_LOC" << QStringList()
            << QStringList{"insert into t_documents (document_id, typedoc_id) values (1, 1)",
                           "insert into t_doc_rec (docrec_id, document_id, nomen_id) values (1, 1, 5)"}
            << "update t_documents set store_doc_id = NULL"
            << "select d.kassa_doc_id, count(*) from documents d join docrec r on r.document_id = d.document_id "
               "group by 1"
            << "select count(*) from t_documents where store_doc_id is not null";
        QTest::newRow("flyers") << "REP_KARD_FLYERS_FROM_REM_TO_LOC" << QStringList()
                                << QStringList{"insert into t_kard_flyers values (1, 10, NULL)"}
                                << "update t_kard_flyers set is_from_store = NULL"
                                << "select kard_id, flyer_id from t_kard_flyers"
                                << "select count(*) from t_kard_flyers where is_from_store = 1";
        // Document 1 already carries server id 501, so movement 7 is due at once.
        QTest::newRow("card movements")
            << "REP_KARD_MOVS_FROM_REM_TO_LOC" << QStringList()
            << QStringList{"insert into t_documents (document_id, typedoc_id, store_doc_id) values (1, 1, 501)",
                           "insert into t_kard_movs (id, kard_id, doc_id) values (7, 1, 1)"}
            << "update t_kard_movs set store_id = NULL" << "select kassa_mov_id, doc_id from t_kard_movs"
            << "select count(*) from t_kard_movs where store_id is not null";
        QTest::newRow("procedure rows")
            << "REP_PROC_REMOTE_TO_LOCAL"
            << QStringList{"kas_sync_imp_cash_move", "t_cash_moves",
                           "select m.id, m.uuid, m.amount, m.note, m.created from t_cash_moves m "
                           "where m.store_rec_id is null",
                           "id"}
            << QStringList{"insert into t_cash_moves (id, uuid, amount) values (1, 'u-1', 1)"}
            << "update t_cash_moves set store_rec_id = NULL" << "select uuid, amount from t_cash_moves"
            << "select count(*) from t_cash_moves where store_rec_id is not null";
    }

    // Both runs must report 1|0, which means the row really went twice. The server rows after the
    // second run must equal those after the first, and the till must be marked again.
    void resentRowsLandOnce()
    {
        QFETCH(QString, runObject);
        QFETCH(QStringList, step);
        QFETCH(QStringList, kasaRows);
        QFETCH(QString, forget);
        QFETCH(QString, serverCheck);
        QFETCH(QString, kasaCheck);
        for (const QString& sql : kasaRows)
            PROBE_EXEC(m_kasa->probe, sql);

        QCOMPARE(runStep(runObject, step.value(0), step.value(1), step.value(2), step.value(3)),
                 QStringLiteral("1|0"));
        const QStringList landed = m_server->probe.rows(serverCheck);
        // The server check must give exactly one row after the first send; otherwise the later
        // comparison could not show a duplicate.
        QCOMPARE(landed.size(), 1);
        PROBE_EXEC(m_kasa->probe, forget);
        QCOMPARE(runStep(runObject, step.value(0), step.value(1), step.value(2), step.value(3)),
                 QStringLiteral("1|0"));

        QCOMPARE(m_server->probe.rows(serverCheck), landed);
        // The till check counts marked rows, and "1" shows the resent row was marked again.
        QCOMPARE(m_kasa->probe.value(kasaCheck), QStringLiteral("1"));
    }

    // The server's write answers success though a row failed: only when it took every flyer are they marked
    // sent, so the refused one travels again once the server takes it.
    void flyerRefusedByTheServer()
    {
        // The check constraint makes the server refuse flyer 13 only, so 12 and 14 land in the
        // same write.
        PROBE_EXEC(m_server->probe, QStringLiteral("alter table t_kard_flyers add constraint t_kard_flyers_test "
                                                   "check (flyer_id <> 13)"));
        Undo undo(m_server->probe, {QStringLiteral("alter table t_kard_flyers drop constraint t_kard_flyers_test")});
        PROBE_EXEC(m_kasa->probe, QStringLiteral("insert into t_kard_flyers values (1, 12, NULL)"),
                   QStringLiteral("insert into t_kard_flyers values (1, 13, NULL)"),
                   QStringLiteral("insert into t_kard_flyers values (1, 14, NULL)"));
        const QString serverFlyers = QStringLiteral("select flyer_id from t_kard_flyers order by 1");
        const QString tillFlyers = QStringLiteral("select flyer_id, is_from_store from t_kard_flyers order by 1");
        {
            TestReplicator replicator(*m_log);
            QVERIFY(open(replicator));
            // Two records count as taken, and the refused flyer shows as one server signal error,
            // not in the step's own result.
            const s_res res = replicator.kardFlyersFromClientToServer();
            QCOMPARE(res.recordCount, 2);
            QCOMPARE(replicator.server.signalErrorCount, 1);
        }
        QCOMPARE(m_server->probe.rows(serverFlyers), (QStringList{"12", "14"}));
        // None of the three flyers is marked, not even the two that landed, because the server did
        // not take all of them.
        QCOMPARE(m_kasa->probe.rows(tillFlyers), (QStringList{"12|NULL", "13|NULL", "14|NULL"}));
        QVERIFY(m_log->lines().contains(QStringLiteral("       The server took 2 of 3 flyers: none is marked sent")));

        // Dropping the constraint mid-test lets the second run take flyer 13. exec returns an
        // empty string on success.
        QVERIFY(m_server->probe.exec(
                    {QStringLiteral("alter table t_kard_flyers drop constraint t_kard_flyers_test")}).isEmpty());
        TestReplicator replicator(*m_log);
        QVERIFY(open(replicator));
        const s_res res = replicator.kardFlyersFromClientToServer();
        // The second run sends all three again. The server still lists 12 and 14 once each, so
        // resending a landed flyer adds no copy.
        QCOMPARE(res.recordCount, 3);
        QCOMPARE(res.errorCount + replicator.server.signalErrorCount, 0);
        QCOMPARE(m_server->probe.rows(serverFlyers), (QStringList{"12", "13", "14"}));
        QCOMPARE(m_kasa->probe.rows(tillFlyers), (QStringList{"12|1", "13|1", "14|1"}));
    }

    // 1,600 documents from the server on the till, every odd one locked there: more ids than one IN list takes.
    void prepareManyDocuments()
    {
        // Till document i carries server id i + 5000 and one line of id i, for i from 1 to 1600.
        PROBE_EXEC(m_kasa->probe, QStringLiteral("execute block as declare i integer = 1; begin "
                                                 "while (i <= 1600) do begin "
                                                 "insert into t_documents (document_id, typedoc_id, store_doc_id, "
                                                 "is_from_store, doc_lock) values (:i, 1, :i + 5000, 1, 0); "
                                                 "insert into t_doc_rec (docrec_id, document_id) values (:i, :i); "
                                                 "i = i + 1; end end"));
        // The server copies get doc_lock mod(i, 2), so every odd document is locked there.
        PROBE_EXEC(m_server->probe, QStringLiteral("execute block as declare i integer = 1; begin "
                                                   "while (i <= 1600) do begin "
                                                   "insert into documents (document_id, typedoc_id, doc_date, "
                                                   "doc_lock) values (:i + 5000, 1, '2024-03-01', mod(:i, 2)); "
                                                   "i = i + 1; end end"));
        TestReplicator replicator(*m_log);
        QVERIFY(open(replicator));

        const s_res res = replicator.prepareDocSync();

        // The 800 odd documents leave the till. The counts below show that only even ids remain,
        // and that no line of an odd one is left.
        QCOMPARE(res.recordCount, 800);
        QCOMPARE(res.errorCount + replicator.server.signalErrorCount, 0);
        QCOMPARE(m_kasa->probe.rows(QStringLiteral("select count(*), min(mod(document_id, 2)), max(mod(document_id, "
                                                   "2)) from t_documents")),
                 QStringList{"800|0|0"});
        QCOMPARE(m_kasa->probe.value(QStringLiteral("select count(*) from t_doc_rec where mod(document_id, 2) = 1")),
                 QStringLiteral("0"));
        // Two server queries, each with an IN list of at most 1,000 items.
        const QString in = QStringLiteral("from documents d where d.document_id in (");
        // Collects the size of each IN list the log shows, checking that each list starts with
        // -1000. For example, the first list holds -1000 plus 999 ids, and the second -1000 plus
        // the other 601, which gives 1000 and 602.
        QList<int> items;
        for (const QString& read : m_log->lines().filter(in)) {
            const QStringList ids = read.section(in, 1).section(QLatin1Char(')'), 0, 0).split(QStringLiteral(", "));
            QCOMPARE(ids.first(), QStringLiteral("-1000"));
            items << ids.size();
        }
        QCOMPARE(items, (QList<int>{1000, 602}));
    }

    // One row where the export fails after reading two documents, and one with nothing due, which
    // uses the plain replicator.
    void documentExport_data()
    {
        QTest::addColumn<bool>("exportFails");
        QTest::addColumn<int>("documents");
        QTest::addColumn<int>("errors");

        QTest::newRow("export fails after reading two documents") << true << 2 << 1;
        QTest::newRow("nothing due") << false << 0 << 0;
    }

    // A failed export sends nothing, not even the documents it read before it failed.
    void documentExport()
    {
        QFETCH(bool, exportFails);
        QFETCH(int, documents);
        QFETCH(int, errors);
        for (int id = 1; id <= documents; ++id)
            PROBE_EXEC(m_kasa->probe,
                       QStringLiteral("insert into t_documents (document_id, typedoc_id) values (%1, 1)").arg(id));
        // Only the failing row uses FailingExport; the other uses the plain replicator with no
        // till documents.
        QScopedPointer<TestReplicator> replicator(exportFails ? new FailingExport(*m_log) : new TestReplicator(*m_log));
        QVERIFY(open(*replicator));

        const s_res res = replicator->documentsFromClientToServer();

        // In both rows the server gets no documents and the step counts no records.
        QCOMPARE(m_server->probe.value(QStringLiteral("select count(*) from documents")), QStringLiteral("0"));
        QCOMPARE(res.recordCount, 0);
        QCOMPARE(res.errorCount, errors);
        // All seeded documents stay due on the till; the failed export leaves none of them marked.
        QCOMPARE(m_kasa->probe.value(QStringLiteral("select count(*) from t_documents where store_doc_id is null")),
                 QString::number(documents));
        // No "Send " line means nothing was even attempted after the export failed.
        QCOMPARE(m_log->linesStartingWith(QStringLiteral("       Send ")), QStringList());
        QCOMPARE(errorPlaces(),
                 errors > 0 ? QStringList{QStringLiteral("step->DOCUMENTS_FROM_REM_TO_LOC")} : QStringList());
    }

    // The second document's second line is refused by the server: that document stays due on the till as a whole,
    // the others land with all their lines and learn their server ids.
    void documentWithRefusedLine()
    {
        // The exception and the trigger make the server refuse any line whose goods id is 666.
        PROBE_EXEC(m_server->probe, QStringLiteral("create exception e_test_line 'line refused'"));
        PROBE_EXEC(m_server->probe,
                   QStringLiteral("create trigger docrec_test for docrec before insert as begin "
                                  "if (new.goods_id = 666) then exception e_test_line; end"));
        Undo undo(m_server->probe, {QStringLiteral("drop trigger docrec_test")});
        Undo undoException(m_server->probe, {QStringLiteral("drop exception e_test_line")});
        PROBE_EXEC(m_kasa->probe, tillDocuments({{5, 6}, {7, 666}, {8, 9}}));
        TestReplicator replicator(*m_log);
        QVERIFY(open(replicator));

        const s_res res = replicator.documentsFromClientToServer();

        QCOMPARE(res.recordCount, 2);
        QVERIFY(replicator.server.signalErrorCount > 0);
        // Document 2's first line, 20, is absent too: a document lands with all its lines or with
        // none.
        QCOMPARE(m_server->probe.rows(QStringLiteral("select d.kassa_doc_id, r.kassa_dr_id, r.goods_id from "
                                                     "documents d join docrec r on r.document_id = d.document_id "
                                                     "order by 2")),
                 (QStringList{"1|10|5", "1|11|6", "3|30|8", "3|31|9"}));
        // Each till row holds the id its copy has on the server.
        const QString serverId = QStringLiteral("select document_id from documents where kassa_doc_id = %1");
        QCOMPARE(m_kasa->probe.rows(QStringLiteral("select document_id, store_doc_id from t_documents order by 1")),
                 (QStringList{"1|" + m_server->probe.value(serverId.arg(1)), "2|NULL",
                              "3|" + m_server->probe.value(serverId.arg(3))}));
        // Every marked till line pairs with exactly the server line made from it, so no line is
        // marked without a server copy and no server line lacks its mark.
        QCOMPARE(m_kasa->probe.rows(QStringLiteral("select docrec_id, store_dr_id from t_doc_rec where store_dr_id is "
                                                   "not null order by 1")),
                 m_server->probe.rows(QStringLiteral("select kassa_dr_id, docrec_id from docrec order by 1")));
    }

    // The till's lines of document 2 break off after its first line: the document is not sent with a part of its
    // lines (the server would close it and the till mark it sent for good); it stays due, the failure is booked,
    // and the other documents go.
    void documentWithLinesCutShort()
    {
        // The till's own schema file supplies the current text of the line export procedure, which
        // is changed here and restored afterwards.
        QFile schema(FbTestDb::schemaFile(QStringLiteral("kasa/10_documents.sql")));
        QVERIFY(schema.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(schema.readAll());
        const int start = text.indexOf(QLatin1String("CREATE OR ALTER PROCEDURE kas_sync_exp_doc_recs_v4"));
        // The slice runs from the procedure's CREATE statement through "END^", the extra 4
        // characters keeping "END^" itself.
        const QString procedure = text.mid(start, text.indexOf(QLatin1String("END^"), start) + 4 - start);
        // The procedure must contain the SUSPEND line, or the replace below would change nothing
        // and the test would prove nothing.
        QVERIFY(procedure.contains(QLatin1String("        SUSPEND;")));
        // Wraps a procedure body in the SET TERM and COMMIT lines the script runner needs.
        const auto replaced = [](QString const& body) {
            return QStringLiteral("SET TERM ^ ;\n") + body + QStringLiteral("\nSET TERM ; ^\nCOMMIT;\n");
        };
        QString out;
        QVERIFY2(m_kasa->db.runSql(QStringLiteral("CREATE EXCEPTION e_test_fetch 'line not read';\nCOMMIT;\n")
                                       + replaced(QString(procedure).replace(
                                           QLatin1String("        SUSPEND;"),
                                           QLatin1String("    BEGIN\n        IF (odocrec_id = 21) THEN EXCEPTION "
                                                         "e_test_fetch;\n        SUSPEND;\n    END"))),
                                   &out),
                 qPrintable(out));
        // The destructor puts back the original procedure and drops the exception however the test
        // leaves, including an early return from a failed QCOMPARE.
        struct Restore
        {
            FbTestDb& db;
            QString sql;
            ~Restore() { db.runSql(sql); }
        } restore{m_kasa->db, replaced(procedure) + QStringLiteral("DROP EXCEPTION e_test_fetch;\nCOMMIT;\n")};
        // All lines carry goods 5, so the only failure comes from the broken read, not from the
        // server.
        PROBE_EXEC(m_kasa->probe, tillDocuments({{5, 5}, {5, 5}, {5, 5}}));
        TestReplicator replicator(*m_log);
        QVERIFY(open(replicator));

        const s_res res = replicator.documentsFromClientToServer();

        QCOMPARE(res.recordCount, 2);
        QCOMPARE(m_server->probe.rows(QStringLiteral("select d.kassa_doc_id, r.kassa_dr_id from documents d join "
                                                     "docrec r on r.document_id = d.document_id order by 2")),
                 (QStringList{"1|10", "1|11", "3|30", "3|31"}));
        QCOMPARE(m_kasa->probe.rows(QStringLiteral("select document_id from t_documents where store_doc_id is null")),
                 QStringList{"2"});
        QCOMPARE(m_kasa->probe.value(QStringLiteral("select count(*) from t_doc_rec where store_dr_id is not null")),
                 QStringLiteral("4"));
        // Exactly one error is booked, and its message carries the till's exception text.
        const QStringList booked = m_server->probe.rows(QStringLiteral("select err_message from t_rep_errors"));
        QCOMPARE(booked.size(), 1);
        QVERIFY2(booked.first().contains(QLatin1String("line not read")), qPrintable(booked.first()));
    }

    // Reads that every run repeats from the start: one cut at the row cap leaves the rest behind for good, and the
    // step says so; a read whose rows are marked once they went continues at the next run.
    void rowCapOfStepReads()
    {
        // Three configs against a cap of two, so one read cuts off the third.
        PROBE_EXEC(m_server->probe, QStringLiteral("insert into t_configs values (1, 'POS', 'a', NULL)"),
                   QStringLiteral("insert into t_configs values (2, 'POS', 'b', NULL)"),
                   QStringLiteral("insert into t_configs values (3, 'POS', 'c', NULL)"));
        // Document 1 carries server id 501, which makes movements 7, 8 and 9 due.
        PROBE_EXEC(m_kasa->probe,
                   QStringLiteral("insert into t_documents (document_id, typedoc_id, store_doc_id) values (1, 1, 501)"));
        for (int id = 7; id <= 9; ++id)
            PROBE_EXEC(m_kasa->probe, QStringLiteral("insert into t_kard_movs (id, kard_id, bonus_sum, doc_id) "
                                                     "values (%1, 1, 5, 1)")
                                          .arg(id));
        TestReplicator replicator(*m_log);
        QVERIFY(open(replicator));
        // Caps every read at 2 rows for the calls below.
        replicator.setMaxRecords(2);

        // The configs read is repeated from the start each time, so the cut-off row would never
        // travel: two rows are copied and the step books one error saying so.
        const s_res configs = replicator.configsToClient();
        QCOMPARE(configs.recordCount, 2);
        QCOMPARE(configs.errorCount, 1);
        QCOMPARE(m_server->probe.rows(QStringLiteral("select run_place, err_message from t_rep_errors")),
                 QStringList{QStringLiteral("step->CONFIGS_TO_REMOTE|ERROR! 2 rows of t_configs read, the most one "
                                            "read takes (2): the rows after them are never copied")});

        // Movements are marked once they go, so a cut read books no error. The next call takes the
        // third, and none is left due afterwards.
        const s_res movements = replicator.kardMovsFromClientToServer();
        QCOMPARE(movements.recordCount, 2);
        QCOMPARE(movements.errorCount, 0);
        QCOMPARE(replicator.kardMovsFromClientToServer().recordCount, 1);
        QCOMPARE(m_kasa->probe.value(QStringLiteral("select count(*) from t_kard_movs where store_id is null")),
                 QStringLiteral("0"));
    }

    // A quote in the time the till answers stays inside the text: the server cannot read it as a time, where the
    // rest of the text taken as SQL would send every flyer.
    void quoteInTheTillsTime()
    {
        // The till answers a text holding quotes where a time is expected.
        PROBE_EXEC(m_kasa->probe,
                   QStringLiteral("create or alter procedure kas_sel_sync returns (olittle varchar(30)) as begin "
                                  "olittle = '3000-01-01'' or 1=1 or ''1''='''; suspend; end"));
        // The text here re-creates the procedure with a timestamp result that reads the newest
        // TL_SYNC mark.
        Undo undo(m_kasa->probe, {QStringLiteral("create or alter procedure kas_sel_sync returns (olittle timestamp) "
                                                 "as begin select max(s.ts) from TL_SYNC s into :olittle; suspend; "
                                                 "end")});
        PROBE_EXEC(m_server->probe, QStringLiteral("insert into t_kard_flyers values (1, 10, '2024-03-01 11:30:00')"));
        TestReplicator replicator(*m_log);
        QVERIFY(open(replicator));

        const s_res res = replicator.kardFlyersFromServerToClient();

        // The server cannot read the text as a time, so no flyer is copied, though the server
        // holds one.
        QCOMPARE(res.recordCount, 0);
        QCOMPARE(m_kasa->probe.value(QStringLiteral("select count(*) from t_kard_flyers")), QStringLiteral("0"));
    }

    void addAllUsers_data()
    {
        QTest::addColumn<bool>("listingFails");

        QTest::newRow("listing works") << false;
        QTest::newRow("listing fails") << true;
    }

    // The server's account list decides which accounts the till keeps; a listing that fails (empty) must not
    // make the till remove the accounts of every user.
    void addAllUsers()
    {
        // The account is created on the server and bound to a t_users row; kept comes from
        // m_accounts, so cleanup removes it.
        QFETCH(bool, listingFails);
        const QString kept = m_accounts.name(QStringLiteral("kept"));
        try {
            FbServiceUser account;
            account.userName = kept.toStdString();
            account.password = "Kw-kept-1";
            // Any exception thrown while adding the account fails the test with its message.
            TestAccounts::admin()->addUser(account);
        } catch (std::exception const& e) {
            QFAIL(e.what());
        }
        PROBE_EXEC(m_server->probe,
                   QStringLiteral("insert into t_users (user_id, user_login, user_keyword) values (1, %1, 'Kw-kept-1')")
                       .arg(sqlText(kept)));
        TestReplicator replicator(*m_log);
        QVERIFY(open(replicator));
        // Pointing the server connection at a closed port makes the account listing fail, so the
        // step gets an empty list.
        if (listingFails)
            replicator.server.dataBase.hostName = TestAccounts::closedPortHost();

        const s_res res = replicator.addAllUsers();

        // In both rows the kept account must still exist on the server after the step.
        QVERIFY(TestAccounts::serverLogins().contains(kept));
        QCOMPARE(res.errorCount, listingFails ? 1 : 0);
        // The till's account list was looked at only when the server's could be trusted.
        QCOMPARE(m_log->linesStartingWith(QStringLiteral("userList.size = ")).size(), listingFails ? 0 : 1);
        QCOMPARE(errorPlaces(), listingFails ? QStringList{QStringLiteral("step->ADD_ALL_USERS")} : QStringList());
    }
};

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TestStepOperations)
#include "tst_stepoperations.moc"
