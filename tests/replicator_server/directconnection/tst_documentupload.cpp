// The documents step of a run and the replication service's ins_docs on real bases, with what happens at the same
// time made to happen: a till document changed while its upload is under way, two callers importing one till at
// once, documents the central base refuses ahead of good ones, and ids beyond what a double holds through the service.
// An upload is held in the middle by a lock on a document of the central base that it is about to update.
#include "replicatortest.h"

#include "Ambrisk/recordjson.h"
#include "Replication/Network/Client/replsimplenetworkclient.h"
#include "repltestservice.h"
#include "tcpproxy.h"
#include "tillreceipts.h"

#include <QAtomicInt>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QtTest>

#include <functional>
#include <memory>
#include <thread>

namespace {
constexpr int till = 4;
constexpr int otherTill = 5;
}

class TestDocumentUpload : public QObject
{
    Q_OBJECT

    QScopedPointer<TestBase> m_server;
    QScopedPointer<TestBase> m_kasa;
    QScopedPointer<TestBase> m_kasa2;
    std::unique_ptr<ReplTestService> m_service;

    // A replicator open on both bases, as inside the documents step of scenario 2 for the till.
    bool open(TestReplicator& replicator, TestLogFile& log)
    {
        replicator.runPlace = QStringLiteral("step");
        if (!replicator.server.Init(m_server->db.description(), log.log, 500, QStringLiteral("SRV"))
            || !replicator.client.Init(m_kasa->db.description(), log.log, 500, QStringLiteral("TILL")))
            return false;
        replicator.server.kasa_id = till;
        replicator.server.scenario_id = 2;
        // As a run reads them: each side's reads in one kept read-committed transaction.
        replicator.server.setReadsInOneTransaction(true);
        replicator.client.setReadsInOneTransaction(true);
        return true;
    }

    // One documents step; -1 errors when the replicator could not open. `setUp` runs on the open replicator first.
    s_res step(TestLogFile& log, std::function<void(TestReplicator&)> const& setUp = nullptr,
               sSettings const& settings = sSettings())
    {
        TestReplicator replicator(log, settings);
        if (!open(replicator, log)) {
            s_res failed;
            failed.errorCount = -1;
            return failed;
        }
        if (setUp)
            setUp(replicator);
        return replicator.documentsFromClientToServer();
    }

    // The till's receipts on the central base, each once, in the order the central base took them.
    QStringList centralReceipts()
    {
        return m_server->probe.rows(
            QStringLiteral("select kassa_doc_id from documents where kassa_id = %1 order by document_id").arg(till));
    }

    static QStringList numbers(int first, int last)
    {
        QStringList list;
        for (int i = first; i <= last; ++i)
            list << QString::number(i);
        return list;
    }

    // A peer of the service: the till's documents due go through ins_docs and their server ids are written back.
    // The answer of ins_docs.
    QJsonObject peerUpload(TestLogFile& log)
    {
        sqlClient client;
        if (!client.Init(m_kasa->db.description(), log.log, 500, QStringLiteral("PEER")))
            return QJsonObject{{"error", "not open"}};
        QJsonObject documents;
        client.jsonDocuments(documents);
        ReplSimpleNetworkClient service;
        service.Init(log.log, QStringLiteral("http://127.0.0.1"), m_service->port());
        service.kasa_id = till;
        const RequestResult result = service.actionPost(QStringLiteral("ins_docs"), documents);
        int written = 0;
        client.setServerIdFromJson(result.jsonObject(), written);
        return result.jsonObject();
    }

    // The till's receipt `receipt` is imported already and another transaction of the central base holds it
    // changed: an import that comes to it waits until `central` lets go.
    QString holdAt(FbConnection& central, int receipt)
    {
        const QString failed = m_server->probe.exec(
            {QStringLiteral("insert into documents (document_id, typedoc_id, doc_date, doc_num, kassa_id, kassa_doc_id) "
                            "values (900000, 1, current_date, 'R%1', %2, %1)")
                 .arg(receipt)
                 .arg(till)});
        if (!failed.isEmpty())
            return failed;
        return central.hold({QStringLiteral("update documents set doc_num = doc_num where document_id = 900000")});
    }

    // Until the central base holds `count` documents of the till; false when that does not come.
    bool centralHolds(int count)
    {
        return QTest::qWaitFor(
            [&]() {
                return m_server->probe
                           .value(QStringLiteral("select count(*) from documents where kassa_id = %1").arg(till))
                           .toInt()
                    >= count;
            },
            60000);
    }

    // Every till document once on the central base and written back with its lines.
    void eachOnceAndMarked(int receipts, int lines, int tillId = till, FbConnection* kasa = nullptr)
    {
        FbConnection& tillBase = kasa != nullptr ? *kasa : m_kasa->probe;
        QCOMPARE(m_server->probe.value(QStringLiteral("select count(*) || '|' || count(distinct kassa_doc_id) from "
                                                      "documents where kassa_id = %1")
                                           .arg(tillId)),
                 QStringLiteral("%1|%1").arg(receipts));
        QCOMPARE(m_server->probe.value(QStringLiteral("select count(*) from docrec r join documents d on "
                                                      "d.document_id = r.document_id where d.kassa_id = %1")
                                           .arg(tillId)),
                 QString::number(lines));
        QCOMPARE(tillBase.value(QStringLiteral("select count(*) from t_documents where store_doc_id is null")),
                 QStringLiteral("0"));
        QCOMPARE(tillBase.value(QStringLiteral("select count(*) from t_doc_rec where store_dr_id is null")),
                 QStringLiteral("0"));
    }

    // A run over both tills (this one and till 5), whose scenario sends their receipts.
    void twoTillsSendReceipts()
    {
        PROBE_EXEC(m_server->probe, QStringLiteral("delete from t_rep_kasses"),
                   QStringLiteral("delete from t_rep_scenario_steps"), QStringLiteral("delete from t_rep_logs"),
                   QStringLiteral("update t_rep_configs set log_level = 2"),
                   clientRow(QStringLiteral("t_rep_kasses"), till, m_kasa->db),
                   clientRow(QStringLiteral("t_rep_kasses"), otherTill, m_kasa2->db),
                   stepRow(QStringLiteral("t_rep_scenario_steps"), 1, QStringLiteral("step_id, message, run_object, "
                                                                                     "run_place"),
                           QStringLiteral("1, 'receipts', 'REP_DOCUMENTS_FROM_REM_TO_LOC', 'documents'")));
        PROBE_EXEC(m_kasa->probe, tillReceiptsSql(1, 1500, 5));
        PROBE_EXEC(m_kasa2->probe, tillReceiptsSql(1, 20, 2));
    }

    // After a run in which the central base's connection went: the run went on to till 5 on a connection opened
    // again, booked what happened to this till, closed its run logs and left the till active; the next run
    // brings every receipt once.
    void runWentOnAndNextRunCatchesUp(TestLogFile& log, QRegularExpression const& booked)
    {
        eachOnceAndMarked(20, 40, otherTill, &m_kasa2->probe);
        QCOMPARE(log.linesStartingWith(QStringLiteral("   The connection to the central base was lost")).size(), 1);
        QVERIFY2(log.lines().filter(QStringLiteral("refused")).isEmpty(),
                 qPrintable(log.lines().filter(QStringLiteral("refused")).join(QLatin1Char('\n'))));
        const QStringList errors = m_server->probe.rows(
            QStringLiteral("select rep_kassa_id, err_message from t_rep_errors order by id"));
        QVERIFY2(!errors.filter(QStringLiteral("%1|").arg(till)).filter(booked).isEmpty(),
                 qPrintable(errors.join(QLatin1Char('\n'))));
        QCOMPARE(m_server->probe.value(QStringLiteral("select count(*) from t_rep_logs where status = 0")),
                 QStringLiteral("0"));
        QCOMPARE(m_server->probe.value(QStringLiteral("select is_active from t_rep_kasses where id = %1").arg(till)),
                 QStringLiteral("1"));
        const QString once = QStringLiteral("select count(*) - count(distinct kassa_doc_id) from documents "
                                            "where kassa_id = %1").arg(till);
        QCOMPARE(m_server->probe.value(once), QStringLiteral("0"));
        QVERIFY(m_server->probe.value(QStringLiteral("select count(*) from documents where kassa_id = %1").arg(till))
                    .toInt()
                < 1500);

        TestLogFile next;
        TestReplicator replicator(next);
        QCOMPARE(replicator.doRepl(m_server->db.description(), 0), 2);
        eachOnceAndMarked(1500, 7500);
    }

private slots:
    void initTestCase()
    {
        FB_REQUIRE_SERVER();
        TEST_BASE(m_server, "server", "docupsrv");
        TEST_BASE(m_kasa, "kasa", "docupk");
        TEST_BASE(m_kasa2, "kasa", "docupk2");
        m_service.reset(new ReplTestService({{"type", 0},
                                             {"count_to_commit", 500},
                                             {"base_driver_name", "QFIREBIRD"},
                                             {"base_database_name", m_server->db.path()},
                                             {"base_host_name", FbTestDb::host()},
                                             {"base_user_name", FbTestDb::user()},
                                             {"base_user_password", FbTestDb::password()}}));
        QVERIFY(m_service->start());
    }

    void init()
    {
        PROBE_EXEC(m_server->probe, QStringLiteral("delete from t_rep_errors"), QStringLiteral("delete from docrec"),
                   QStringLiteral("delete from documents"), QStringLiteral("set generator gen_document_id to 0"),
                   QStringLiteral("set generator gen_docrec_id to 0"));
        for (TestBase* kasa : {m_kasa.data(), m_kasa2.data()})
            PROBE_EXEC(kasa->probe, QStringLiteral("delete from t_doc_rec"), QStringLiteral("delete from t_documents"));
        // The program keeps the receipts refused at a till's last run; a run with none due forgets them.
        TestLogFile log;
        QCOMPARE(step(log).errorCount, 0);
    }

    void cleanupTestCase()
    {
        m_service.reset();
        m_server.reset();
        m_kasa.reset();
        m_kasa2.reset();
    }

    void changeDuringUpload_data()
    {
        QTest::addColumn<QStringList>("change");
        QTest::addColumn<QString>("reason");
        // The central copy of receipt 1: sum|live lines|deleted lines|quantity of the live lines.
        QTest::addColumn<QString>("afterwards");

        QTest::newRow("a line added and the sum changed")
            << QStringList{"insert into t_doc_rec (docrec_id, document_id, nomen_id, kilk, price) "
                           "values (199, 1, 9, 1, 7.00)",
                           "update t_documents set doc_sum = 777.77 where document_id = 1"}
            << "changed on the till after it was read, it goes again" << "777.77|6|0|6.000";
        QTest::newRow("a line changed") << QStringList{"update t_doc_rec set kilk = 3 where docrec_id = 102"}
                                        << "changed on the till after it was read, it goes again" << "99.38|5|0|7.000";
        QTest::newRow("a line deleted") << QStringList{"delete from t_doc_rec where docrec_id = 105"}
                                        << "changed on the till after it was read, it goes again" << "99.38|4|1|4.000";
        QTest::newRow("the receipt deleted")
            << QStringList{"delete from t_doc_rec where document_id = 1", "delete from t_documents where document_id = 1"}
            << "deleted on the till after it was read" << "99.38|5|0|5.000";
    }

    // Receipt 1 changes on the till while the central base imports the run's receipts: it is not marked sent, and
    // the next run brings it whole. The others are marked; nothing is imported twice.
    void changeDuringUpload()
    {
        QFETCH(QStringList, change);
        QFETCH(QString, reason);
        QFETCH(QString, afterwards);

        PROBE_EXEC(m_kasa->probe, tillReceiptsSql(1, 20, 5));
        FbConnection central(m_server->db);
        QCOMPARE(holdAt(central, 10), QString());
        TestLogFile log;
        s_res first;
        std::thread run([&]() { first = step(log); });
        const bool held = centralHolds(10);
        const QString changed = m_kasa->probe.exec(change);
        central.rollback();
        run.join();
        QVERIFY(held);
        QCOMPARE(changed, QString());

        QCOMPARE(first.errorCount, 0);
        QCOMPARE(first.recordCount, 20);
        const QString serverId = m_server->probe.value(
            QStringLiteral("select document_id from documents where kassa_id = %1 and kassa_doc_id = 1").arg(till));
        QCOMPARE(log.linesStartingWith(QStringLiteral("       doc_id:1 ")),
                 QStringList{QStringLiteral("       doc_id:1 store_doc_id:%1 not marked: %2").arg(serverId, reason)});
        const bool deleted = reason.startsWith(QLatin1String("deleted"));
        QCOMPARE(m_kasa->probe.rows(QStringLiteral("select document_id from t_documents where store_doc_id is null")),
                 deleted ? QStringList() : QStringList{"1"});

        TestLogFile next;
        const s_res second = step(next);
        QCOMPARE(second.errorCount, 0);
        QCOMPARE(second.recordCount, deleted ? 0 : 1);
        QCOMPARE(m_server->probe.value(QStringLiteral("select d.summa || '|' || (select count(*) from docrec r where "
                                                      "r.document_id = d.document_id and r.is_del is null) || '|' || "
                                                      "(select count(*) from docrec r where r.document_id = "
                                                      "d.document_id and r.is_del = 1) || '|' || (select sum(r.quantity) "
                                                      "from docrec r where r.document_id = d.document_id and r.is_del "
                                                      "is null) from documents d where "
                                                      "d.kassa_id = %1 and d.kassa_doc_id = 1")
                                           .arg(till)),
                 afterwards);
        QCOMPARE(m_kasa->probe.value(QStringLiteral("select count(*) from t_documents where store_doc_id is null")),
                 QStringLiteral("0"));
        QCOMPARE(m_kasa->probe.value(QStringLiteral("select count(*) from t_doc_rec where store_dr_id is null")),
                 QStringLiteral("0"));
        QCOMPARE(m_server->probe.value(QStringLiteral("select count(*) || '|' || count(distinct kassa_doc_id) from "
                                                      "documents where kassa_id = %1")
                                           .arg(till)),
                 QStringLiteral("20|20"));
    }

    void twoCallersAtOnce_data()
    {
        QTest::addColumn<bool>("stepFirst");
        QTest::newRow("ins_docs while the step imports") << true;
        QTest::newRow("the step while ins_docs imports") << false;
    }

    // The documents step and a peer's ins_docs import one till at once: the one that comes second gets a clear
    // failure and imports nothing; the first imports every receipt once.
    void twoCallersAtOnce()
    {
        QFETCH(bool, stepFirst);

        PROBE_EXEC(m_kasa->probe, tillReceiptsSql(1, 20, 5));
        FbConnection central(m_server->db);
        QCOMPARE(holdAt(central, 10), QString());
        const QString busy =
            QStringLiteral("The documents of till %1 are being imported by another caller: none imported, they are "
                           "sent again")
                .arg(till);
        TestLogFile stepLog;
        TestLogFile peerLog;
        s_res stepResult;
        QJsonObject peerAnswer;
        std::thread first([&]() {
            if (stepFirst)
                stepResult = step(stepLog);
            else
                peerAnswer = peerUpload(peerLog);
        });
        const bool held = centralHolds(10);
        if (stepFirst)
            peerAnswer = peerUpload(peerLog);
        else
            stepResult = step(stepLog);
        central.rollback();
        first.join();
        QVERIFY(held);

        const QJsonObject refused{{"Records", QJsonArray()}, {"lastError", busy}, {"sync_record_count", 0}};
        if (stepFirst) {
            QCOMPARE(peerAnswer, refused);
            QCOMPARE(stepResult.recordCount, 20);
            QCOMPARE(stepResult.errorCount, 0);
        } else {
            QCOMPARE(peerAnswer.value(QLatin1String("sync_record_count")).toInt(), 20);
            QCOMPARE(stepResult.recordCount, 0);
            QCOMPARE(stepResult.errorCount, 1);
            QCOMPARE(stepLog.linesStartingWith(busy).size(), 1);
        }
        const QString booked = m_server->probe.rows(QStringLiteral("select err_message from t_rep_errors")).join('\n');
        QVERIFY2(booked.contains(busy), qPrintable(booked));
        eachOnceAndMarked(20, 100);
    }

    // Four peers send the same 200 receipts at once, as a peer that gave up waiting and sent again would: one
    // imports them, each once; the other three are told at once that the till is being imported.
    void fourPeersAtOnce()
    {
        PROBE_EXEC(m_kasa->probe, tillReceiptsSql(1, 200, 5));
        FbConnection central(m_server->db);
        QCOMPARE(holdAt(central, 100), QString());
        TestLogFile log;
        sqlClient client;
        QVERIFY(client.Init(m_kasa->db.description(), log.log, 500, QStringLiteral("FOUR")));
        QJsonObject documents;
        QCOMPARE(client.jsonDocuments(documents), 200);
        QAtomicInt answered;
        std::vector<QJsonObject> answers(4);
        std::vector<std::thread> peers;
        for (int p = 0; p < 4; ++p) {
            peers.emplace_back([&, p, documents]() {
                TestLogFile peerLog;
                ReplSimpleNetworkClient service;
                service.Init(peerLog.log, QStringLiteral("http://127.0.0.1"), m_service->port());
                service.kasa_id = till;
                answers[p] = service.actionPost(QStringLiteral("ins_docs"), documents).jsonObject();
                answered.fetchAndAddOrdered(1);
            });
        }
        const bool threeTold = QTest::qWaitFor([&]() { return answered.loadAcquire() == 3; }, 60000);
        central.rollback();
        for (std::thread& peer : peers)
            peer.join();
        QVERIFY(threeTold);

        QStringList outcomes;
        QJsonObject imported;
        for (QJsonObject const& answer : answers) {
            outcomes << answer.value(QLatin1String("sync_record_count")).toVariant().toString()
                    + (answer.contains(QLatin1String("lastError")) ? QStringLiteral(" told") : QString());
            if (answer.value(QLatin1String("sync_record_count")).toInt() == 200)
                imported = answer;
        }
        outcomes.sort();
        QCOMPARE(outcomes, QStringList({"0 told", "0 told", "0 told", "200"}));
        int written = 0;
        QCOMPARE(client.setServerIdFromJson(imported, written), 1);
        QCOMPARE(written, 200);
        eachOnceAndMarked(200, 1000);
    }

    // 500 receipts the central base refuses ahead of 5 good ones: the good ones arrive in the same run, and a
    // receipt refused run after run is named in the log.
    void refusedAheadOfGood()
    {
        PROBE_EXEC(m_server->probe, QStringLiteral("create exception e_test_receipt 'receipt refused'"));
        PROBE_EXEC(m_server->probe, QStringLiteral("create trigger documents_test for documents before insert as begin "
                                                   "if (new.doc_num starting with 'BAD') then exception "
                                                   "e_test_receipt; end"));
        Undo undo(m_server->probe, {QStringLiteral("drop trigger documents_test"),
                                    QStringLiteral("drop exception e_test_receipt")});
        PROBE_EXEC(m_kasa->probe, tillReceiptsSql(1, 500, 1, QStringLiteral("BAD")), tillReceiptsSql(501, 5, 2));

        TestLogFile log;
        const s_res first = step(log);
        QCOMPARE(first.recordCount, 5);
        QCOMPARE(m_server->probe.rows(QStringLiteral("select kassa_doc_id from documents order by 1")),
                 QStringList({"501", "502", "503", "504", "505"}));
        QCOMPARE(m_kasa->probe.value(QStringLiteral("select count(*) from t_documents where store_doc_id is not null")),
                 QStringLiteral("5"));
        QCOMPARE(log.linesStartingWith(QStringLiteral("       Send ")),
                 QStringList({"       Send 500 documents", "       Send 5 documents"}));
        QCOMPARE(log.linesStartingWith(QStringLiteral("       doc_id:1 ")),
                 QStringList{"       doc_id:1 was refused by the central base: it stays due"});
        QCOMPARE(log.linesStartingWith(QStringLiteral("       doc_id:")).size(), 505);

        TestLogFile again;
        const s_res second = step(again);
        QCOMPARE(second.recordCount, 0);
        QCOMPARE(again.linesStartingWith(QStringLiteral("       WARNING! doc_id:")).size(), 500);
        QCOMPARE(again.linesStartingWith(QStringLiteral("       WARNING! doc_id:500 ")),
                 QStringList{"       WARNING! doc_id:500 was refused by the central base 2 runs in a row: it stays due"});
    }

    // Another transaction holds the keys of 600 receipts on the central base (it inserted them and is still open), as
    // a long transaction on DOCUMENTS holds a batch. The import waits for the first one until the server's lock
    // time-out, once, and that is told and booked as a lock, not as 600 refused receipts; a stall limit shorter
    // than the lock time-out does not cut the wait, the server having said it is one. Once the lock is gone the
    // receipts go in their order.
    void centralLockIsToldAsALock()
    {
        PROBE_EXEC(m_kasa->probe, tillReceiptsSql(1, 600, 2));
        FbConnection central(m_server->db);
        QCOMPARE(central.hold({QStringLiteral("execute block as declare i int = 1; begin while (i <= 600) do begin "
                                              "insert into documents (document_id, typedoc_id, doc_date, kassa_id, "
                                              "kassa_doc_id) values (900000 + :i, 1, current_date, %1, :i); "
                                              "i = i + 1; end end")
                                   .arg(till)}),
                 QString());
        TestLogFile log;
        const s_res first = step(log, [](TestReplicator& replicator) {
            replicator.server.writeDB.driver()->setProperty("Transaction",
                                                            QStringLiteral("TAM=amWrite, TIL=ilConcurrency, "
                                                                           "TLR=lrWait, TLT=3"));
            replicator.server.setStallTimeout(1);
        });
        central.rollback();

        QCOMPARE(first.recordCount, 0);
        QCOMPARE(log.linesStartingWith(QStringLiteral("       Send ")), QStringList{"       Send 500 documents"});
        const QStringList told = log.linesStartingWith(QStringLiteral("       waited "));
        QCOMPARE(told.size(), 1);
        QVERIFY2(QRegularExpression(QStringLiteral("^       waited [23] s for another transaction's lock on \\S+ at "
                                                   "doc_id:1: it and the documents after it go in the next run$"))
                     .match(told.first())
                     .hasMatch(),
                 qPrintable(told.first()));
        QVERIFY(log.linesStartingWith(QStringLiteral("       doc_id:")).filter(QStringLiteral("refused")).isEmpty());
        QVERIFY(log.lines().filter(QStringLiteral("no answer from the server")).isEmpty());
        const QStringList booked = m_server->probe.rows(QStringLiteral("select err_message from t_rep_errors"));
        QCOMPARE(booked.size(), 1);
        QVERIFY2(booked.first().contains(QStringLiteral("for another transaction's lock at doc_id:1: it and the "
                                                        "documents after it were not imported")),
                 qPrintable(booked.first()));
        QCOMPARE(m_kasa->probe.value(QStringLiteral("select count(*) from t_documents where store_doc_id is null")),
                 QStringLiteral("600"));

        TestLogFile next;
        const s_res second = step(next);
        QCOMPARE(second.errorCount, 0);
        QCOMPARE(second.recordCount, 600);
        QCOMPARE(centralReceipts(), numbers(1, 600));
        eachOnceAndMarked(600, 1200);
    }

    // The administrator deletes the program's central attachment (MON$ATTACHMENTS) while it imports this till's
    // receipts: the step ends and books why, nothing imported is lost or doubled, and the run goes on to till 5.
    void centralAttachmentDeletedDuringAnImport()
    {
        twoTillsSendReceipts();
        TestLogFile log;
        int worked = -1;
        std::thread run([&]() {
            TestReplicator replicator(log);
            worked = replicator.doRepl(m_server->db.description(), 0);
        });
        const bool importing = centralHolds(300);
        const QString deleted = m_server->probe.exec(
            {QStringLiteral("delete from mon$attachments where mon$attachment_id in (select mon$attachment_id from "
                            "mon$statements where mon$sql_text containing 'kas_sync_imp_document_v3')")});
        run.join();
        QVERIFY(importing);
        QCOMPARE(deleted, QString());
        QCOMPARE(worked, 2);
        // The server either answers the next call with the shutdown or closes the link under it.
        runWentOnAndNextRunCatchesUp(log, QRegularExpression(QStringLiteral("connection shutdown|Error reading data "
                                                                             "from the connection")));
    }

    // The link to the central base stops carrying anything while this till's receipts are imported, its sockets
    // open: the import is given up after the stall limit and the grace period, and once the link is back the run
    // books it and goes on to till 5.
    void centralLinkDiesDuringAnImport()
    {
        twoTillsSendReceipts();
        TcpProxy proxy(FbTestDb::host(), 3050);
        QVERIFY(proxy.start());
        sDataBase central = m_server->db.description();
        central.hostName = proxy.firebirdHost();
        sSettings settings;
        settings.stallTimeout = 2;
        TestLogFile log;
        int worked = -1;
        std::thread run([&]() {
            TestReplicator replicator(log, settings);
            worked = replicator.doRepl(central, 0);
        });
        const bool importing = centralHolds(300);
        proxy.setStalled(true);
        const bool givenUp = QTest::qWaitFor(
            [&]() { return !log.lines().filter(QStringLiteral("no answer from the server")).isEmpty(); }, 120000);
        proxy.setStalled(false);
        run.join();
        QVERIFY(importing);
        QVERIFY(givenUp);
        QCOMPARE(worked, 2);
        // The server still holds the attachment whose link was cut, and the receipt it was importing.
        PROBE_EXEC(m_server->probe, QStringLiteral("delete from mon$attachments where mon$attachment_id in (select "
                                                   "mon$attachment_id from mon$statements where mon$sql_text "
                                                   "containing 'kas_sync_imp_document_v3')"));
        runWentOnAndNextRunCatchesUp(log, QRegularExpression(QStringLiteral("no answer from the server")));
    }

    void lateLine_data()
    {
        QTest::addColumn<QString>("when");
        // Receipt 1's header is committed, its line in a transaction still open while the receipt goes.
        QTest::newRow("header committed a moment before its line") << "before the export";
        // The line is added once the receipt was sent.
        QTest::newRow("line added after the receipt was sent") << "after the step";
        // The line's transaction begins while the receipt is imported and commits after its write-back.
        QTest::newRow("line in a transaction open across the write-back") << "during the import";
    }

    // A line that commits after its receipt went arrives at the centre under its receipt in a later run, once, and
    // the lines the receipt had keep their place there.
    void lateLine()
    {
        QFETCH(QString, when);
        PROBE_EXEC(m_kasa->probe, tillReceiptsSql(1, 20, 2));
        const QString line = QStringLiteral("insert into t_doc_rec (docrec_id, document_id, nomen_id, kilk, price) "
                                            "values (199, 1, 9, 3, 7.00)");
        FbConnection frontEnd(m_kasa->db);
        TestLogFile log;
        if (when == QLatin1String("before the export")) {
            QCOMPARE(frontEnd.hold({line}), QString());
            QCOMPARE(step(log).recordCount, 20);
            QCOMPARE(frontEnd.commit(), QString());
        } else if (when == QLatin1String("after the step")) {
            QCOMPARE(step(log).recordCount, 20);
            PROBE_EXEC(m_kasa->probe, line);
        } else {
            FbConnection central(m_server->db);
            QCOMPARE(holdAt(central, 10), QString());
            s_res first;
            std::thread run([&]() { first = step(log); });
            const bool held = centralHolds(10);
            const QString added = frontEnd.hold({line});
            central.rollback();
            run.join();
            QVERIFY(held);
            QCOMPARE(added, QString());
            QCOMPARE(first.recordCount, 20);
            QCOMPARE(frontEnd.commit(), QString());
        }
        QCOMPARE(m_kasa->probe.value(QStringLiteral("select store_dr_id from t_doc_rec where docrec_id = 199")),
                 QStringLiteral("NULL"));

        TestLogFile next;
        const s_res second = step(next);
        QCOMPARE(second.errorCount, 0);
        QCOMPARE(second.recordCount, 1);
        const QString serverId = m_server->probe.value(
            QStringLiteral("select document_id from documents where kassa_id = %1 and kassa_doc_id = 1").arg(till));
        QCOMPARE(next.linesStartingWith(QStringLiteral("       doc_id:1 ")).first(),
                 QStringLiteral("       doc_id:1 store_doc_id:%1 due again: a line of it was committed after it was "
                                "sent")
                     .arg(serverId));
        // Receipt 1 has its three lines once, live, under the same central receipt.
        QCOMPARE(m_server->probe.rows(QStringLiteral("select r.kassa_dr_id, r.quantity, r.is_del from docrec r "
                                                     "where r.document_id = %1 order by r.kassa_dr_id")
                                          .arg(serverId)),
                 QStringList({"101|1.000|NULL", "102|1.000|NULL", "199|3.000|NULL"}));
        eachOnceAndMarked(20, 41);

        TestLogFile third;
        QCOMPARE(step(third).recordCount, 0);
    }

    // A backlog goes in one run, batch after batch, as long as the till's share of the run lasts; with a share of
    // 10 s on a clock that moves 6 s at every look, two batches go and the rest follow in the next run.
    void backlogGoesInBatches()
    {
        PROBE_EXEC(m_kasa->probe, tillReceiptsSql(1, 2100, 1));
        TestLogFile log;
        const s_res first = step(log);
        QCOMPARE(first.errorCount, 0);
        QCOMPARE(first.recordCount, 2100);
        QCOMPARE(log.linesStartingWith(QStringLiteral("       Send ")),
                 QStringList({"       Send 500 documents", "       Send 500 documents", "       Send 500 documents",
                              "       Send 500 documents", "       Send 100 documents"}));
        eachOnceAndMarked(2100, 2100);

        PROBE_EXEC(m_server->probe, QStringLiteral("delete from docrec"), QStringLiteral("delete from documents"));
        PROBE_EXEC(m_kasa->probe, QStringLiteral("delete from t_doc_rec"), QStringLiteral("delete from t_documents"),
                   tillReceiptsSql(1, 1500, 1));
        sSettings settings;
        settings.documentsSeconds = 10;
        qint64 clock = 0;
        TestLogFile shared;
        const s_res limited = step(
            shared, [&](TestReplicator& replicator) { replicator.setSteadyClock([&clock] { return clock += 6000; }); },
            settings);
        QCOMPARE(limited.recordCount, 1000);
        QCOMPARE(shared.linesStartingWith(QStringLiteral("       The 10 s of this till in the run are spent")).size(), 1);
        QCOMPARE(centralReceipts(), numbers(1, 1000));
        TestLogFile rest;
        QCOMPARE(step(rest).recordCount, 500);
        QCOMPARE(centralReceipts(), numbers(1, 1500));
    }

    // Through the service, times are answered to the tenth of a millisecond that Firebird keeps, in a form a peer
    // reads with Qt's ISO parsing to the millisecond, and written from texts to the tenth of a millisecond.
    void timesThroughTheService()
    {
        TestLogFile log;
        ReplSimpleNetworkClient service;
        service.Init(log.log, QStringLiteral("http://127.0.0.1"), m_service->port());
        const QJsonObject read =
            service
                .actionPost(QStringLiteral("from_sql"),
                            QStringLiteral("select cast('23:59:59.9999' as time) t, "
                                           "cast('1900-01-01 00:00:00.0001' as timestamp) ts from rdb$database"))
                .jsonObject();
        const QJsonObject row = read.value(QLatin1String("Records")).toArray().first().toObject();
        QCOMPARE(row.value(QLatin1String("T")).toString(), QStringLiteral("23:59:59.9999"));
        QCOMPARE(row.value(QLatin1String("TS")).toString(), QStringLiteral("1900-01-01T00:00:00.0001"));
        QCOMPARE(QTime::fromString(row.value(QLatin1String("T")).toString(), Qt::ISODateWithMs),
                 QTime(23, 59, 59, 999));
        QCOMPARE(QDateTime::fromString(row.value(QLatin1String("TS")).toString(), Qt::ISODateWithMs),
                 QDateTime(QDate(1900, 1, 1), QTime(0, 0)));

        PROBE_EXEC(m_server->probe, QStringLiteral("insert into documents (document_id, typedoc_id, doc_date) "
                                                   "values (900001, 1, current_date)"));
        const QJsonObject write{{"FieldsCount", 2},
                                {"FieldsNames", QJsonArray{"TS", "ID"}},
                                {"Records", QJsonArray{QJsonObject{{"TS", "9999-12-31T23:59:59.9999"}, {"ID", "900001"}}}},
                                {"update_query", "update documents set ts = ? where document_id = ?"}};
        QCOMPARE(service.actionPost(QStringLiteral("upd_from_json"), write).jsonObject(),
                 QJsonObject({{"sync_record_count", 1}}));
        QCOMPARE(m_server->probe.value(QStringLiteral("select cast(ts as varchar(30)) from documents where document_id = 900001")),
                 QStringLiteral("9999-12-31 23:59:59.9999"));
    }

    // Till and central ids beyond what a double holds go through the service exactly: the answer carries them as
    // texts, and the peer marks each receipt with its own central id.
    void idsBeyondDoublesThroughTheService()
    {
        PROBE_EXEC(m_kasa->probe,
                   QStringLiteral("insert into t_documents (document_id, typedoc_id, doc_sum) values (9007199254740992, 1, 1)"),
                   QStringLiteral("insert into t_documents (document_id, typedoc_id, doc_sum) values (9007199254740993, 1, 2)"),
                   QStringLiteral("insert into t_doc_rec (docrec_id, document_id, nomen_id) "
                                  "values (9007199254740995, 9007199254740993, 1)"));
        PROBE_EXEC(m_server->probe, QStringLiteral("set generator gen_document_id to 9007199254740992"),
                   QStringLiteral("set generator gen_docrec_id to 9223372036854775806"));
        TestLogFile log;
        const QJsonObject answer = peerUpload(log);
        const QByteArray text = QJsonDocument(answer).toJson(QJsonDocument::Compact);
        for (const char* id : {"9007199254740992", "9007199254740993", "9007199254740994", "9007199254740995",
                               "9223372036854775807"})
            QVERIFY2(text.contains(QByteArray("\"") + id + "\""), text.constData());
        QCOMPARE(m_kasa->probe.rows(QStringLiteral("select document_id, store_doc_id from t_documents order by 1")),
                 QStringList({"9007199254740992|9007199254740993", "9007199254740993|9007199254740994"}));
        QCOMPARE(m_kasa->probe.rows(QStringLiteral("select docrec_id, store_dr_id from t_doc_rec")),
                 QStringList{"9007199254740995|9223372036854775807"});
    }
};

QTEST_GUILESS_MAIN(TestDocumentUpload)
#include "tst_documentupload.moc"
