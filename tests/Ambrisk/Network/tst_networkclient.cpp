/*
 * Tests SimpleNetworkClientBase against a real local test service and against ScriptedPeer, a
 * thread that plays back hand-made HTTP answers. Each test sets the client up through initClient,
 * sends with actionPost, compressSend or actionDoPost, and then checks three things: the request
 * the peer captured, the RequestResult, and the client's error state. readsAnswers and
 * failsOnAnswersItCannotTake are data-driven; each row scripts the bytes the server writes and
 * gives the expected answer or error text. parsesResults builds RequestResult from raw bytes with
 * no network at all. A test must call the peer's finish() before it reads peer.request.
 */
#include "testhttpservice.h"

#include "Ambrisk/Network/Client/simplenetworkclientbase.h"
#include "Ambrisk/Network/Server/http_document/httpmessagereader.h"
#include "Ambrisk/Network/convertation.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <atomic>

namespace {
// A peer on 127.0.0.1 that reads one request and answers with the scripted chunks, a pause
// before each but the first; then it closes or waits for the client to close.
class ScriptedPeer : public QThread
{
public:
    // Starts the thread and blocks on _ready until run() has bound its listening socket, so port
    // is set when the constructor returns and the test can connect at once.
    ScriptedPeer(QByteArrayList chunks, int pauseMs, bool closes)
        : _chunks(std::move(chunks)), _pause_ms(pauseMs), _closes(closes)
    {
        start();
        _ready.acquire();
    }
    // Joins the thread before the members go away, also when a failed check leaves the test early.
    ~ScriptedPeer() override { finish(); }

    // Waits for the peer's end. The flag, not the thread's end alone, orders what it wrote before
    // what the test reads for ThreadSanitizer, which does not see inside Qt's thread and locks.
    void finish()
    {
        wait();
        // Ended's destructor has run by the time wait() returns, so this loop normally ends on its
        // first check; its acquire load pairs with that release store.
        while (!_ended.load(std::memory_order_acquire))
            yieldCurrentThread();
    }

    // port is written before _ready is released and request before _ended is set; read them only
    // after the constructor and after finish() respectively.
    quint16 port = 0;
    QByteArray request;

protected:
    void run() override
    {
        // Sets _ended on every way out of run(), including the early return when no client
        // connects, so finish() cannot spin forever.
        struct Ended
        {
            std::atomic<bool>& ended;
            ~Ended() { ended.store(true, std::memory_order_release); }
        } ended{_ended};
        QTcpServer server;
        // Port 0 lets the system pick a free port, and serverPort() then reports it.
        server.listen(QHostAddress::LocalHost, 0);
        port = server.serverPort();
        _ready.release();
        // With no client within 10 s the thread ends and request stays empty.
        if (!server.waitForNewConnection(10000))
            return;
        QTcpSocket* socket = server.nextPendingConnection();
        HttpMessageReader reader(HttpMessageReader::Request);
        // Feeds each arrival into the reader until it has a whole request; a 5 s silence also ends
        // the loop and leaves whatever partial message was read.
        while (reader.append(socket->readAll()) == HttpMessageReader::Incomplete && socket->waitForReadyRead(5000)) {
        }
        request = reader.message();
        // The first chunk goes out at once and each later one after _pause_ms. With 150 ms, the
        // "body split" row sends the head plus 3 body bytes, then the rest 150 ms later.
        for (int i = 0; i < _chunks.size(); ++i) {
            if (i > 0)
                msleep(ulong(_pause_ms));
            socket->write(_chunks.at(i));
            // Flushes each chunk before the pause, so chunks reach the client as separate writes
            // and do not merge with the next.
            while (socket->bytesToWrite() > 0 && socket->waitForBytesWritten(5000)) {
            }
        }
        // With _closes the peer ends the connection itself. Otherwise it keeps the connection open
        // for up to 10 s and the client has to stop on its own.
        if (_closes)
            socket->disconnectFromHost();
        else
            socket->waitForDisconnected(10000);
    }

private:
    QByteArrayList _chunks;
    int _pause_ms;
    bool _closes;
    QSemaphore _ready;
    std::atomic<bool> _ended{false};
};

// Builds a 200 head with Connection: close; the caller appends the body, which may be shorter than
// the length announced here.
QByteArray head(qint64 contentLength)
{
    return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + QByteArray::number(contentLength) + "\r\n\r\n";
}
}

class TestNetworkClient : public QObject
{
    Q_OBJECT
    QTemporaryDir logDir;
    Log log;

    // The default 400 ms wait keeps failing rows short, and readsAnswers measures its timing
    // against the same 400 ms.
    void initClient(SimpleNetworkClientBase& client, quint16 port, int waitMs = 400)
    {
        client.Init(log, QStringLiteral("http://127.0.0.1"), port);
        client.setPathPrefix(QStringLiteral("r_s"));
        client.setExchangeWaitMs(waitMs);
    }

private slots:
    void initTestCase() { log.setLogPath(logDir.path()); }

    // The test service answers with what it received: the request object, the start line and the
    // body length. That length must equal the size of qCompress at level 9 of the JSON text.
    void roundTripOfCompressedJson()
    {
        TestHttpService service;
        QVERIFY(service.start());
        SimpleNetworkClientBase client;
        initClient(client, service.port(), SimpleNetworkClientBase::defaultExchangeWaitMs);

        // Cyrillic text and a $ check that non-ASCII UTF-8 survives compression and the JSON round
        // trip.
        const QJsonObject sent{{"query", QString::fromUtf8("select 'Привет' from rdb$database")},
                               {"ids", QJsonArray{1, 2}}};
        const RequestResult result = client.actionPost(QStringLiteral("kasa_data"), sent);
        QVERIFY(!client.isError());
        QVERIFY(!result.isEmpty());
        QCOMPARE(result.line(), QString("kasa_data"));
        QCOMPARE(result.jsonObject().value("request").toObject(), sent);
        QCOMPARE(result.jsonObject().value("start_line").toString(), QString("POST r_s/kasa_data http/1.1"));
        const QByteArray compressed = qCompress(Convertation::jsonObjectToString(sent).toUtf8(), 9);
        QCOMPARE(result.jsonObject().value("content_length").toString(), QString::number(compressed.size()));

        // An empty object travels as the compressed empty text.
        const QByteArray empty = client.compressSend(StartLineRequest::PUT, QJsonObject());
        // compressSend returns the answer bytes and keeps the action of the previous actionPost,
        // so the start line still names kasa_data.
        const QJsonObject answer = Convertation::jsonObjectFromByteArray(empty);
        QCOMPARE(answer.value("start_line").toString(), QString("PUT r_s/kasa_data http/1.1"));
        // Compared with whatever qCompress yields for empty input, so the check does not rest on
        // that size.
        QCOMPARE(answer.value("content_length").toString(), QString::number(qCompress(QByteArray(), 9).size()));
    }

    // Rows vary how the answer is cut across writes and whether the peer closes. In "shorter than
    // Content-Length, peer waits" the head announces 10 more bytes than follow and the connection
    // stays open, so the client can only give up after its 400 ms wait. The same answer followed
    // by a close fails early.
    void readsAnswers_data()
    {
        QTest::addColumn<QByteArrayList>("chunks");
        QTest::addColumn<bool>("peerCloses");
        QTest::addColumn<QByteArray>("answer"); // empty: the exchange fails
        QTest::addColumn<bool>("waitsOut");     // fails only after the exchange wait

        // The answer column holds this text uncompressed, since inData() is what the client keeps
        // after unpacking.
        const QByteArray body = qCompress("{\"line\":\"7\"}", 9);
        QTest::newRow("whole answer at once") << QByteArrayList{head(body.size()) + body} << false
                                              << QByteArray("{\"line\":\"7\"}") << false;
        QTest::newRow("headers split across two writes")
            << QByteArrayList{"HTTP/1.1 200 OK\r\nConnection: close\r\n",
                              "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body}
            << false << QByteArray("{\"line\":\"7\"}") << false;
        // The cut falls inside the Content-Length name, so headers can only be read once the blank
        // line arrives.
        QTest::newRow("header line split") << QByteArrayList{"HTTP/1.1 200 OK\r\nContent-Le",
                                                             "ngth: " + QByteArray::number(body.size()) + "\r\n\r\n" + body}
                                           << true << QByteArray("{\"line\":\"7\"}") << false;
        QTest::newRow("body split") << QByteArrayList{head(body.size()) + body.left(3), body.mid(3)} << true
                                    << QByteArray("{\"line\":\"7\"}") << false;
        QTest::newRow("shorter than Content-Length, peer waits")
            << QByteArrayList{head(body.size() + 10) + body} << false << QByteArray() << true;
        QTest::newRow("shorter than Content-Length, peer closes")
            << QByteArrayList{head(body.size() + 10) + body} << true << QByteArray() << false;
        QTest::newRow("unreadable answer") << QByteArrayList{"garbage\r\n\r\n"} << false << QByteArray() << false;
    }

    void readsAnswers()
    {
        QFETCH(QByteArrayList, chunks);
        QFETCH(bool, peerCloses);
        QFETCH(QByteArray, answer);
        QFETCH(bool, waitsOut);

        // The 150 ms pause is shorter than the 400 ms wait set by initClient, so a client that
        // waits for the rest of a split answer still succeeds.
        ScriptedPeer peer(chunks, 150, peerCloses);
        SimpleNetworkClientBase client;
        initClient(client, peer.port);
        // Counts error emissions: exactly one on a failed exchange, none otherwise.
        QSignalSpy errors(&client, &SimpleNetworkClientBase::error);

        QElapsedTimer timer;
        timer.start();
        const RequestResult result = client.actionPost(QStringLiteral("act"), QStringLiteral("ping"));
        const qint64 elapsed = timer.elapsed();
        // Joins the peer before its captured request is read.
        peer.finish();

        QVERIFY(peer.request.startsWith("POST r_s/act http/1.1\r\nContent-Length: "));
        // A plain string argument is sent as its own compressed text, "ping" here.
        QVERIFY(peer.request.endsWith("\r\n\r\n" + qCompress("ping", 9)));
        QCOMPARE(result.inData(), answer);
        QCOMPARE(client.isError(), answer.isEmpty());
        QCOMPARE(errors.count(), answer.isEmpty() ? 1 : 0);
        if (answer.isEmpty()) {
            // Short, unfinished and unreadable answers all end with this same text.
            QCOMPARE(client.lastError(), QString("Incoming data is empty"));
            QVERIFY(result.isEmpty());
            QCOMPARE(result.line(), QString());
            // Only the row whose peer keeps the connection open may take 400 ms or more; the
            // elapsed time is printed on failure.
            QVERIFY2((elapsed >= 400) == waitsOut, qPrintable(QString::number(elapsed)));
        } else {
            QCOMPARE(result.line(), QString("7"));
        }
    }

    // Only a 200 whose body is the compressed text of a JSON object, or of nothing, is an answer: any
    // other status, and a body that does not unpack or parse, is an error naming the status and the
    // start of the body.
    void failsOnAnswersItCannotTake_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("error"); // a part of the client's last error; empty: no error
        QTest::addColumn<QString>("line");

        // Builds a whole answer with the given status line and a Content-Length that matches the
        // body.
        const auto answer = [](QByteArray const& status, QByteArray const& body) {
            return "HTTP/1.1 " + status + "\r\nConnection: close\r\nContent-Length: " + QByteArray::number(body.size())
                + "\r\n\r\n" + body;
        };
        QTest::newRow("200, the compressed empty text") << answer("200 OK", qCompress(QByteArray(), 9)) << "" << "";
        QTest::newRow("200, a compressed object") << answer("200 OK", qCompress("{\"line\":\"7\"}", 9)) << "" << "7";
        QTest::newRow("500 with an HTML body")
            << answer("500 Internal Server Error", "<html><body>Internal error</body></html>")
            << "Answered HTTP/1.1 500 Internal Server Error: <html><body>Internal error" << "";
        QTest::newRow("503 with a compressed object")
            << answer("503 Service Unavailable", qCompress("{\"sync_record_count\":7}", 9))
            << "Answered HTTP/1.1 503 Service Unavailable: {\"sync_record_count\":7}" << "";
        // The error carries only the start of the body, so the expected text stops mid-string. The
        // body still parses, so line() gives "now" although the exchange failed.
        QTest::newRow("422 with the service's reason")
            << answer("422 Unprocessable Entity", qCompress("{\"lastError\":\"Token unknown\\nupdat\\n\",\"line\":\"now\"}", 9))
            << "Answered HTTP/1.1 422 Unprocessable Entity: {\"lastError\":\"Token unknown\\nupdat" << "now";
        // An answer with no body names "(no body)" where the body's start would go.
        QTest::newRow("404 without a body") << answer("404 Not Found", QByteArray())
                                            << "Answered HTTP/1.1 404 Not Found: (no body)" << "";
        QTest::newRow("200, a body that is not compressed data")
            << answer("200 OK", "plain text, not compressed") << "The answer is not compressed data: plain text" << "";
        QTest::newRow("200, compressed text that is not JSON")
            << answer("200 OK", qCompress("Hello!", 9)) << "The answer is not a JSON object: Hello!" << "";
        // A compressed ERROR in a 200 is the service's failure word, not JSON; parsesResults
        // treats raw "ERROR" the same way.
        QTest::newRow("200, compressed ERROR") << answer("200 OK", qCompress("ERROR", 9))
                                               << "The service answered ERROR" << "";
    }

    void failsOnAnswersItCannotTake()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QString, error);
        QFETCH(QString, line);

        // One chunk, no pause; the peer closes after writing it.
        ScriptedPeer peer({answer}, 0, true);
        SimpleNetworkClientBase client;
        initClient(client, peer.port);
        const RequestResult result = client.actionPost(QStringLiteral("act"), QStringLiteral("ping"));
        peer.finish();

        QCOMPARE(client.isError(), !error.isEmpty());
        QCOMPARE(result.isError(), !error.isEmpty());
        // startsWith, since the client's text may carry more of the body than the row lists.
        QVERIFY2(error.isEmpty() ? client.lastError().isEmpty() : client.lastError().startsWith(error),
                 qPrintable(client.lastError()));
        QCOMPARE(result.errorText(), client.lastError());
        QCOMPARE(result.line(), line);
        // What a failure's body says stays readable, never as an answer.
        QCOMPARE(result.isEmpty(), !error.isEmpty() || line.isEmpty());
    }

    // RequestResult takes bytes that are already unpacked. Only a JSON string counts as line, so
    // {"line":7} yields an empty line. An array or non-JSON is an error with no keys, an empty
    // input is neither an error nor an answer, and "ERROR" is an error.
    void parsesResults_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("isError");
        QTest::addColumn<bool>("isEmpty");
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("keys");

        QTest::newRow("nothing") << QByteArray() << false << true << "" << 0;
        QTest::newRow("failure answer") << QByteArray("ERROR") << true << true << "" << 0;
        QTest::newRow("line as text") << QByteArray("{\"line\":\"7\",\"n\":1}") << false << false << "7" << 2;
        QTest::newRow("line as number") << QByteArray("{\"line\":7}") << false << false << "" << 1;
        QTest::newRow("no line") << QByteArray("{\"rows\":[]}") << false << false << "" << 1;
        QTest::newRow("array, not an object") << QByteArray("[1,2]") << true << true << "" << 0;
        QTest::newRow("not JSON") << QByteArray("\x01\x02zz") << true << true << "" << 0;
    }

    void parsesResults()
    {
        QFETCH(QByteArray, data);
        const RequestResult result(data);
        QTEST(result.isError(), "isError");
        QTEST(result.isEmpty(), "isEmpty");
        QTEST(result.line(), "line");
        QTEST(result.jsonObject().size(), "keys");
        // inData() keeps the bytes as given, even when they do not parse.
        QCOMPARE(result.inData(), data);
    }

    // actionDoPost does not wait for the answer, so the test polls for up to 5 s until the peer
    // has finished and then parses the captured request.
    void doPostSendsWithoutWaiting()
    {
        // head(0) is a whole empty answer; the peer writes it and closes.
        ScriptedPeer peer({head(0)}, 0, true);
        SimpleNetworkClientBase client;
        initClient(client, peer.port);
        client.actionDoPost(QStringLiteral("note"), QStringLiteral("hello"));
        QTRY_VERIFY_WITH_TIMEOUT(peer.isFinished(), 5000);

        HttpDocumentRequest sent;
        sent.setRawData(peer.request);
        sent.parseRawData();
        QCOMPARE(sent.startLineRequest()->method(), StartLineRequest::POST);
        QCOMPARE(sent.startLineRequest()->path(), QString("/r_s/note"));
        QCOMPARE(sent.headers.value("Content-Type").toString(), QString("text/json"));
        QCOMPARE(sent.body, qCompress("hello", 9));
    }
};

QTEST_GUILESS_MAIN(TestNetworkClient)
#include "tst_networkclient.moc"
