// The demo end to end: the chain that scripts/demo.sh makes, run by the server program as a process. Within a
// minute the first run has copied the rep base's goods, cashiers and configuration to both tills and to the local
// kasa, and the tills' sales lines, receipts and last receipt numbers to the rep base; changes on either side travel
// with the next run; the "tcp" base answers the replication client over HTTP; no password reaches a log.
#include "demochain.h"

#include "Ambrisk/credentials.h"
#include "Replication/Network/Client/replsimplenetworkclient.h"
#include "fbtestdb.h"

#include <QJsonArray>
#include <QScopedPointer>
#include <QtTest>

namespace {
// One minute for the first run and for each later wait in this file.
const int firstRunMs = 60000;

// The first run and the ones after it: the local kasa has its own thread, which runs once at the start.
QStringList const& bases()
{
    // "local" is the rep base's local kasa in the run folder, probed like the other three.
    static const QStringList all{QStringLiteral("rep"), QStringLiteral("kasa1"), QStringLiteral("kasa2"),
                                 QStringLiteral("local")};
    return all;
}
}

// One chain serves all test functions: initTestCase prepares and starts it once, so each function
// sees the state that earlier ones left. For example, changesTravelWithTheNextRun runs after the
// first-run checks have passed.
class TestDemo : public QObject
{
    Q_OBJECT

    QScopedPointer<DemoChain> m_chain;
    // One probe connection per base name, opened after the program starts and dropped before the
    // chain.
    QMap<QString, QSharedPointer<FbConnection>> m_probes;

    // Only names from bases() may be passed; operator[] would insert and dereference a null
    // pointer for any other name.
    FbConnection& probe(QString const& base) { return *m_probes[base]; }

    // Waits until `query` gives the same non-empty rows on `base` as `sourceQuery` on `source`.
    bool sameRows(QString const& base, QString const& query, QString const& source, QString const& sourceQuery,
                  int ms, QString* last)
    {
        // The source is read again on each poll, so rows still being written on the source side
        // are followed too.
        return DemoChain::waitFor(
            [&] {
                const QStringList expected = probe(source).rows(sourceQuery);
                const QStringList found = probe(base).rows(query);
                *last = QStringLiteral("%1: %2\n%3: %4")
                            .arg(source, expected.join(QLatin1String("; ")), base, found.join(QLatin1String("; ")));
                // An empty expected result never matches, so two bases that are both still empty
                // do not pass; last keeps the final poll's rows for the failure message.
                return !expected.isEmpty() && found == expected;
            },
            ms);
    }

private slots:
    // The program name carries the process id modulo 100000, so pid 1234567 gives
    // ferrolt_e2e34567d and parallel runs do not share a single-instance name.
    void initTestCase()
    {
        FB_REQUIRE_SERVER();
        m_chain.reset(new DemoChain(QStringLiteral("ferrolt_e2e%1d").arg(QCoreApplication::applicationPid() % 100000), 3));
        QVERIFY2(m_chain->isValid(), qPrintable(m_chain->error()));
        // Probes open after start(); the bases already exist from the prepare step.
        QVERIFY(m_chain->start());
        for (QString const& base : bases())
            m_probes.insert(base, QSharedPointer<FbConnection>::create(m_chain->base(base)));
    }

    void cleanupTestCase()
    {
        // Probes close before the chain is reset, which kills the program and removes the folder
        // that holds the bases.
        m_probes.clear();
        m_chain.reset();
    }

    void firstRunCopiesTheChain_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("sourceQuery");

        const QString goods = QStringLiteral("select goods_id, goods_name, goods_price, ts from %1 order by 1");
        const QString users = QStringLiteral("select user_id, user_login, user_keyword from t_users order by 1");
        const QString configs = QStringLiteral("select config_id, module, marker, descript from t_configs order by 1");
        // Each master table of the rep base is expected on both tills and on the local kasa; rep's
        // goods land in t_goods.
        for (QString const& till : {QStringLiteral("kasa1"), QStringLiteral("kasa2"), QStringLiteral("local")}) {
            QTest::addRow("goods to %s", qPrintable(till))
                << till << goods.arg(QStringLiteral("t_goods")) << "rep" << goods.arg(QStringLiteral("goods"));
            QTest::addRow("cashiers to %s", qPrintable(till)) << till << users << "rep" << users;
            QTest::addRow("configuration to %s", qPrintable(till)) << till << configs << "rep" << configs;
            // Compared against fixed rows: tl_sync must hold exactly id 2 with sync_no 2.
            QTest::addRow("sync mark on %s", qPrintable(till))
                << till << "select id, sync_no from tl_sync" << "rep" << "select 2, 2 from rdb$database";
        }
        // In this direction the rep base is the target and each till the source, filtered by
        // kassa_id.
        for (int till : {1, 2}) {
            const QString name = QStringLiteral("kasa%1").arg(till);
            QTest::addRow("sales lines of %s", qPrintable(name))
                << "rep"
                << QStringLiteral("select sale_id, goods_id, quantity, price, ts from kassa_sales where kassa_id = %1 "
                                  "order by sale_id")
                       .arg(till)
                << name << "select sale_id, goods_id, quantity, price, ts from t_sales order by sale_id";
            // Receipts are compared with their line counts; the rep base's kassa_doc_id matches
            // the till's document_id, and the subqueries count docrec and t_doc_rec lines.
            QTest::addRow("receipts of %s", qPrintable(name))
                << "rep"
                << QStringLiteral("select d.kassa_doc_id, d.doc_num, d.summa, (select count(*) from docrec r where "
                                  "r.document_id = d.document_id) from documents d where d.kassa_id = %1 order by 1")
                       .arg(till)
                << name
                << "select d.document_id, d.doc_num, d.doc_sum, (select count(*) from t_doc_rec r where "
                   "r.document_id = d.document_id) from t_documents d order by 1";
            // The till's store_doc_id must equal the rep base's document_id, which shows the
            // central ids travelled back to the till.
            QTest::addRow("central ids of the receipts of %s", qPrintable(name))
                << name << "select document_id, store_doc_id from t_documents order by 1" << "rep"
                << QStringLiteral("select kassa_doc_id, document_id from documents where kassa_id = %1 order by 1")
                       .arg(till);
        }
        // Each cashier's highest last receipt number of both tills.
        QTest::newRow("last receipt numbers on the rep base")
            << "rep" << "select user_id, last_doc from t_users order by 1" << "rep"
            << "select 1, 3 from rdb$database union all select 2, 4 from rdb$database union all "
               "select 3, 0 from rdb$database";
        // Source and target are both the rep base here. The query must give 3, 0, 0: three
        // distinct kassa ids with step 7 at status 1, a zero sum of error_count and no row in
        // t_rep_errors.
        QTest::newRow("runs without errors")
            << "rep"
            << "select count(distinct l.rep_kassa_id), (select coalesce(sum(error_count), 0) from t_rep_logs), "
               "(select count(*) from t_rep_errors) from t_rep_logs l where l.step_id = 7 and l.status = 1"
            << "rep" << "select 3, 0, 0 from rdb$database";
    }

    void firstRunCopiesTheChain()
    {
        QFETCH(QString, base);
        QFETCH(QString, query);
        QFETCH(QString, source);
        QFETCH(QString, sourceQuery);
        QString last;
        // On failure the message holds both sides of the last poll and the program's output.
        QVERIFY2(sameRows(base, query, source, sourceQuery, firstRunMs, &last),
                 qPrintable(last + QStringLiteral("\n") + m_chain->output()));
    }

    // An empty first element stands for the main logs folder and is shown as main in the message.
    void logsShowBothPaths()
    {
        // The lines of a run's end follow its last write: wait for them as for the rows.
        const QString local = QStringLiteral("local/%1").arg(m_chain->port());
        const QString kasa = QStringLiteral("kasa/%1").arg(m_chain->port());
        const QString slv = QStringLiteral("slv/tcp/%1").arg(m_chain->tcpPort());
        const QList<QPair<QString, QString>> expected = {
            {local, QStringLiteral("CONNECT TO DB: 1 (127.0.0.1:%1)").arg(m_chain->base("kasa1"))},
            {local, QStringLiteral("CONNECT TO DB: 2 (127.0.0.1:%1)").arg(m_chain->base("kasa2"))},
            {local, QStringLiteral("Kasses: 2, active: 2, open errors: 0")},
            {kasa, QStringLiteral("CONNECT TO DB: 0 (127.0.0.1:%1)").arg(m_chain->base("local"))},
            {slv, QStringLiteral("Replication Server listen port '%1'").arg(m_chain->tcpPort())},
            {QString(), QStringLiteral("DirectConnectionManager::initBase() _sp_peer->start()->OK")},
            {QString(), QStringLiteral("Copy: OK")},
        };
        QStringList missing;
        // The wait's own result is not used; missing is rebuilt on every poll and decides the
        // verdict, listing what never appeared.
        DemoChain::waitFor(
            [&] {
                missing.clear();
                for (auto const& line : expected) {
                    // contains() needs a whole log line equal to the text, not a substring.
                    if (!m_chain->logLines(line.first).contains(line.second))
                        missing << QStringLiteral("[%1] %2").arg(line.first.isEmpty() ? QStringLiteral("main") : line.first,
                                                                 line.second);
                }
                return missing.isEmpty();
            },
            firstRunMs);
        QVERIFY2(missing.isEmpty(), qPrintable(QStringLiteral("not logged:\n") + missing.join(QLatin1Char('\n'))));
    }

    void changesTravelWithTheNextRun()
    {
        // Changes a price with a fresh ts, and adds good 13 with no ts given.
        QCOMPARE(probe("rep").exec({QStringLiteral("update goods set goods_price = 26.00, ts = current_timestamp "
                                                   "where goods_id = 1"),
                                    QStringLiteral("insert into goods (goods_id, goods_name, goods_price) values "
                                                   "(13, 'Кефір 1%', 33.40)")}),
                 QString());
        // Adds a receipt on kasa2 whose line refers to document 4, along with a sale, and raises
        // cashier 2's last_doc to 5.
        QCOMPARE(probe("kasa2").exec({QStringLiteral("insert into t_documents (typedoc_id, doc_num, doc_sum, user_name, "
                                                     "kasses_id) values (1, 'K2-0004', 26.00, 'TARAS', 2)"),
                                      QStringLiteral("insert into t_doc_rec (document_id, nomen_id, kilk, price, "
                                                     "user_cr, insum) values (4, 1, 1, 26.00, 'TARAS', 26.00)"),
                                      QStringLiteral("insert into t_sales (kassa_id, goods_id, quantity, price, "
                                                     "cashier) values (2, 1, 1, 26.00, 'TARAS')"),
                                      QStringLiteral("update t_users set last_doc = 5 where user_id = 2")}),
                 QString());

        const QString goods = QStringLiteral("select goods_id, goods_name, goods_price from %1 order by 1");
        QString last;
        // Both tills must end up with the rep base's goods, including good 13 and the new price of
        // 26.00.
        for (QString const& till : {QStringLiteral("kasa1"), QStringLiteral("kasa2")})
            QVERIFY2(sameRows(till, goods.arg(QStringLiteral("t_goods")), "rep", goods.arg(QStringLiteral("goods")),
                              firstRunMs, &last),
                     qPrintable(last));
        const QString sales = QStringLiteral("select sale_id, goods_id, price from %1 order by 1");
        // The new kasa2 sale must reach kassa_sales with its goods and price.
        QVERIFY2(sameRows("rep", sales.arg(QStringLiteral("kassa_sales where kassa_id = 2")), "kasa2",
                          sales.arg(QStringLiteral("t_sales")), firstRunMs, &last),
                 qPrintable(last));
        QVERIFY2(sameRows("rep", "select doc_num, summa from documents where kassa_doc_id = 4", "kasa2",
                          "select doc_num, doc_sum from t_documents where document_id = 4", firstRunMs, &last),
                 qPrintable(last));
        // The central ids are written back to the till after the documents went up.
        QVERIFY2(sameRows("kasa2", "select count(*) from t_documents where store_doc_id is null", "rep",
                          "select 0 from rdb$database", firstRunMs, &last),
                 qPrintable(last));
        // Waits for last_doc 5 to replace the 4 that the first run left for cashier 2.
        QVERIFY2(sameRows("rep", "select last_doc from t_users where user_id = 2", "rep", "select 5 from rdb$database",
                          firstRunMs, &last),
                 qPrintable(last));
    }

    void tcpBaseAnswersTheReplicationClient()
    {
        Log log;
        ReplSimpleNetworkClient client;
        // The replication client over HTTP to the tcp port, the port the demo's tcp base listens
        // on.
        client.Init(log, QStringLiteral("http://127.0.0.1"), m_chain->tcpPort());
        const RequestResult result = client.actionPost(
            QStringLiteral("from_sql"),
            QStringLiteral("select kassa_id, count(*) as lines, sum(quantity * price) as total from kassa_sales "
                           "group by kassa_id order by kassa_id"));
        QVERIFY2(!client.isError(), qPrintable(client.lastError()));
        QStringList answered;
        // Values are read as strings, and each record becomes one text row, so the answer can be
        // compared with the probe's rows.
        for (QJsonValue const& record : result.jsonObject().value(QStringLiteral("Records")).toArray()) {
            const QJsonObject row = record.toObject();
            answered << QStringLiteral("%1|%2|%3").arg(row.value(QStringLiteral("KASSA_ID")).toString(),
                                                       row.value(QStringLiteral("LINES")).toString(),
                                                       row.value(QStringLiteral("TOTAL")).toString());
        }
        QCOMPARE(answered, probe("rep").rows(QStringLiteral("select kassa_id, count(*), sum(quantity * price) from "
                                                            "kassa_sales group by kassa_id order by kassa_id")));
        // Two rows, one per till, so two empty lists cannot pass the comparison above.
        QCOMPARE(answered.size(), 2);

        ReplSimpleNetworkClient monitor;
        monitor.Init(log, QStringLiteral("http://127.0.0.1"), m_chain->tcpPort());
        // The path prefix turns the same client into a GET of mon/hello with an empty body.
        monitor.setPathPrefix(QStringLiteral("mon/hello"));
        monitor.blockingSend(StartLineRequest::GET, QByteArray());
        QCOMPARE(monitor.incomingData(), QByteArray("Hello! I work now!"));
    }

    void noPasswordInTheLogs()
    {
        // The secrets are the server password, every credential value and each cashier keyword
        // read from the rep base.
        QStringList secrets{FbTestDb::password()};
        for (QString const& key : Credentials::keys())
            secrets << Credentials::value(key);
        secrets << probe("rep").rows(QStringLiteral("select user_keyword from t_users"));
        // Both the log files and the program's output are searched.
        const QString logs = m_chain->allLogs() + m_chain->output();
        for (QString const& secret : secrets)
            QVERIFY2(!logs.contains(secret), qPrintable(secret));
        // A program still running at the end shows that no earlier step stopped it.
        QVERIFY(m_chain->isRunning());
    }
};

QTEST_GUILESS_MAIN(TestDemo)
#include "tst_demo.moc"
