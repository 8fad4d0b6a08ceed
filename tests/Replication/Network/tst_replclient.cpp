/*
 * Exercises the simple replication client against a live test service on a free local port and
 * against a hand-driven socket. One service is started for the whole case with the test controller
 * installed, so each posted command comes back as the line and request text the controller
 * received. A separate log in the service's temporary directory is handed to each client. The last
 * test plays the server itself to check that an answer split across two writes, with a compressed
 * body, is still read whole.
 */
#include "repltestservice.h"
#include "testreplcontroller.h"

#include "Ambrisk/Network/Server/http_document/httpmessagereader.h"
#include "Ambrisk/Network/convertation.h"
#include "Replication/Network/Client/replsimplenetworkclient.h"

#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

class TestReplClient : public QObject
{
    Q_OBJECT
    std::unique_ptr<ReplTestService> service;
    Log log;

private slots:
    void initTestCase()
    {
        service = std::make_unique<ReplTestService>();
        // install comes before start, so the routes are set before the manager thread runs.
        TestReplController::install(*service->manager);
        QVERIFY(service->start());
        log.setLogPath(service->logDir.path());
    }

    // reset runs the service's destructor, which interrupts and joins the manager thread.
    void cleanupTestCase() { service.reset(); }

    void postsRequestObject_data()
    {
        QTest::addColumn<int>("kasaId"); // -1 keeps the fresh client's ids
        QTest::addColumn<QVariant>("argument");
        QTest::addColumn<QString>("sent"); // the request text the controller received

        // The request is a JSON object with the three ids and the query text; a fresh client sends
        // -1 for each id.
        QTest::newRow("fresh client") << -1 << QVariant("select id from goods")
                                      << "{\"kasa_id\":-1,\"query\":\"select id from goods\",\"scenario_id\":-1,\"step_id\":-1}";
        QTest::newRow("ids set") << 7 << QVariant("select 1 from rdb$database")
                                 << "{\"kasa_id\":7,\"query\":\"select 1 from rdb$database\",\"scenario_id\":8,\"step_id\":9}";
        QTest::newRow("empty query") << -1 << QVariant("")
                                     << "{\"kasa_id\":-1,\"query\":\"\",\"scenario_id\":-1,\"step_id\":-1}";
        // An object argument travels as a string inside query, so its quotes are escaped, and its
        // keys come out in QJsonObject's sorted order, FieldsCount before update_query.
        QTest::newRow("object as the text of query")
            << -1 << QVariant(QJsonObject{{"update_query", "update goods set name = ? where id = ?"}, {"FieldsCount", 2}})
            << "{\"kasa_id\":-1,\"query\":\"{\\\"FieldsCount\\\":2,\\\"update_query\\\":\\\"update goods set name = ? "
               "where id = ?\\\"}\",\"scenario_id\":-1,\"step_id\":-1}";
        QTest::newRow("text in Cyrillic") << -1 << QVariant(QString::fromUtf8("select 'Привет' from rdb$database"))
                                          << QString::fromUtf8("{\"kasa_id\":-1,\"query\":\"select 'Привет' from "
                                                               "rdb$database\",\"scenario_id\":-1,\"step_id\":-1}");
    }

    void postsRequestObject()
    {
        QFETCH(int, kasaId);
        QFETCH(QVariant, argument);
        QFETCH(QString, sent);

        ReplSimpleNetworkClient client;
        client.Init(log, QStringLiteral("http://127.0.0.1"), service->port());
        // The ids become kasaId, kasaId + 1 and kasaId + 2, which is how 7 yields the 7, 8 and 9
        // of the ids row.
        if (kasaId >= 0) {
            client.kasa_id = kasaId;
            client.scenario_id = kasaId + 1;
            client.step_id = kasaId + 2;
        }
        // A string argument is posted to from_sql and an object to upd_from_json; the controller
        // echoes the command as the answer's line.
        const RequestResult result = argument.type() == QVariant::String
                                         ? client.actionPost(QStringLiteral("from_sql"), argument.toString())
                                         : client.actionPost(QStringLiteral("upd_from_json"), argument.toJsonObject());
        QVERIFY(!client.isError());
        QCOMPARE(result.line(), argument.type() == QVariant::String ? QString("from_sql") : QString("upd_from_json"));
        QCOMPARE(result.jsonObject().value("request").toString(), sent);
    }

    void doPostWaitsForTheAnswer()
    {
        ReplSimpleNetworkClient client;
        client.Init(log, QStringLiteral("http://127.0.0.1"), service->port());
        // runs counts every controller run in the process, so only the difference across the call
        // is compared.
        const int before = TestReplController::runs.loadAcquire();
        client.actionDoPost(QStringLiteral("exec_sql"), QStringLiteral("delete from t_rep_logs"));
        // Blocking: the command has run when the call returns.
        QCOMPARE(TestReplController::runs.loadAcquire() - before, 1);
        QVERIFY(!client.isError());
    }

    void readsMonitorAnswer()
    {
        // `mon` commands take no body: a plain GET of "mon/hello/".
        ReplSimpleNetworkClient client;
        client.Init(log, QStringLiteral("http://127.0.0.1"), service->port());
        client.setPathPrefix(QStringLiteral("mon/hello"));
        client.blockingSend(StartLineRequest::GET, QByteArray());
        QCOMPARE(client.incomingData(), QByteArray("Hello! I work now!"));
        QVERIFY(!client.isError());
    }

    void readsAnswerWithHeadersInTwoWrites()
    {
        QTcpServer peer;
        QVERIFY(peer.listen(QHostAddress::LocalHost, 0));
        RequestResult result;
        // failed starts true, so a client thread that never finishes leaves the test failing.
        bool failed = true;
        // actionPost blocks, so the client runs in its own thread while this thread plays the
        // server.
        std::unique_ptr<QThread> caller(QThread::create([&] {
            ReplSimpleNetworkClient client;
            client.Init(log, QStringLiteral("http://127.0.0.1"), peer.serverPort());
            result = client.actionPost(QStringLiteral("table_ts"), QStringLiteral("goods"));
            failed = client.isError();
        }));
        caller->start();

        QVERIFY(peer.waitForNewConnection(5000));
        QTcpSocket* socket = peer.nextPendingConnection();
        HttpMessageReader reader(HttpMessageReader::Request);
        // Reading stops once the reader holds a whole request, or after 5 seconds with no new
        // data.
        while (reader.append(socket->readAll()) == HttpMessageReader::Incomplete && socket->waitForReadyRead(5000)) {
        }
        // The body is compressed with qCompress, the form the client decompresses.
        const QByteArray body = qCompress("{\"line\":\"2024-03-01 08:00:01.001\",\"is_inserting\":0}", 9);
        // The status line goes in the first write, and Content-Length with the body in the second;
        // the 200 ms pause after each makes them arrive as separate reads.
        for (QByteArray const& part : {QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\n"),
                                       "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body}) {
            socket->write(part);
            QVERIFY(socket->waitForBytesWritten(5000));
            QThread::msleep(200);
        }
        // Joining the thread guarantees that result and failed are written before they are
        // checked.
        QVERIFY(caller->wait(5000));

        QVERIFY(!failed);
        QCOMPARE(result.line(), QString("2024-03-01 08:00:01.001"));
        QCOMPARE(result.jsonObject().value("is_inserting").toInt(-1), 0);
        // The client's request line has no leading slash and a lower-case version, and its body is
        // compressed the same way.
        QVERIFY(reader.message().startsWith("POST r_s/table_ts http/1.1\r\n"));
        QVERIFY(reader.message().endsWith(
            "\r\n\r\n" + qCompress("{\"kasa_id\":-1,\"query\":\"goods\",\"scenario_id\":-1,\"step_id\":-1}", 9)));
    }
};

QTEST_GUILESS_MAIN(TestReplClient)
#include "tst_replclient.moc"
