/*
 * Tests an HTTP service by driving it over real loopback TCP sockets: each case writes raw request
 * bytes, reads until the server closes, and compares the bytes against an exact expected response
 * or status line. One shared service, built in initTestCase with a 500 ms idle timeout and a 64
 * KiB body limit, serves most cases. Cases that need other limits build a local TestHttpService,
 * which is torn down at the end of its scope. Most cases finish by polling baseConnectionCount
 * down to 0, which checks that the server drops every finished connection from its registry. The
 * helpers answerWith and exchange build the expected success response and run a blocking client.
 */
#include "testhttpservice.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>
#include <thread>
#include <vector>

namespace {
// Builds the exact reply the tests expect from a successful route: 200, Connection: close, and a
// Content-Length equal to the body's byte count. For example, "hello 1" gives Content-Length: 7,
// and an empty body gives Content-Length: 0 followed directly by the blank line.
QByteArray answerWith(QByteArray const& body)
{
    return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n"
           + body;
}

// Sends the chunks (with a pause between them) on a fresh connection and returns all bytes
// received until the server closes; with `clientCloses` the client closes after sending.
QByteArray exchange(quint16 port, QByteArrayList const& chunks, int pauseMs = 0, bool clientCloses = false)
{
    // The socket is blocking and needs no event loop, which is why stopsWithRequestsInFlight can
    // call exchange from plain std::threads.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    // Returns a marker instead of failing, so the caller's comparison fails and shows this text as
    // the received value.
    if (!socket.waitForConnected(5000))
        return "not connected";
    for (int i = 0; i < chunks.size(); ++i) {
        // The pause goes only between chunks, so a single-chunk call is sent without delay.
        if (i > 0)
            QThread::msleep(ulong(pauseMs));
        socket.write(chunks.at(i));
        // Each chunk is flushed to the kernel before the pause, so the server sees it as a
        // separate arrival; the loop also ends if a wait times out.
        while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(5000)) {
        }
    }
    // The client closes right after sending, so only bytes already buffered are returned; the one
    // case using this expects none.
    if (clientCloses) {
        socket.disconnectFromHost();
        return socket.readAll();
    }
    QByteArray answer;
    QElapsedTimer timer;
    timer.start();
    // Polls in 100 ms steps until the server closes or 5 s pass; the final readAll collects bytes
    // that arrived together with the close.
    while (socket.state() == QAbstractSocket::ConnectedState && timer.elapsed() < 5000) {
        socket.waitForReadyRead(100);
        answer += socket.readAll();
    }
    return answer + socket.readAll();
}

// A probe request whose route echoes the id, so the expected answer is "hello 1"; it is reused to
// check that the service still works after other cases.
const QByteArray hello("GET /plain/hello?id=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// Qt Test runs initTestCase, then every private slot in declaration order, then cleanupTestCase;
// `service` is the shared instance that lives across all of them.
class TestHttpServer : public QObject
{
    Q_OBJECT
    std::unique_ptr<TestHttpService> service;

private slots:
    void initTestCase()
    {
        // With idle_timeout 500, closesIdleConnection expects a close within 400–2500 ms. With
        // max_body_size 65536, a 65536-byte body is echoed and a 65537-byte Content-Length is
        // refused with 413.
        service = std::make_unique<TestHttpService>(
            QMap<QString, QVariant>{{"idle_timeout", 500}, {"max_body_size", 65536}});
        QVERIFY(service->start());
    }

    // Destroying the service stops it before the test binary exits.
    void cleanupTestCase() { service.reset(); }

    void answersRequests_data()
    {
        QTest::addColumn<QByteArrayList>("chunks");
        QTest::addColumn<QByteArray>("answer");

        // "client wire form" expects a path without a leading slash and a lowercase version token
        // to be accepted.
        QTest::newRow("get with query") << QByteArrayList{hello} << answerWith("hello 1");
        QTest::newRow("client wire form") << QByteArrayList{"POST plain/echo http/1.1\r\nContent-Length: 3\r\n\r\nabc"}
                                          << answerWith("abc");
        // The header line is cut mid-name; with exchange's 50 ms pauses each piece arrives
        // separately, so the parser must join partial lines across reads.
        QTest::newRow("headers split inside a line")
            << QByteArrayList{"POST /plain/echo HTTP/1.1\r\nContent-Le", "ngth: 3\r\n", "\r\nxyz"} << answerWith("xyz");
        QTest::newRow("body split") << QByteArrayList{"PUT /plain/echo HTTP/1.1\r\nContent-Length: 6\r\n\r\nab", "cd",
                                                      "ef"}
                                    << answerWith("abcdef");
        QTest::newRow("body at the size limit")
            << QByteArrayList{"POST /plain/echo HTTP/1.1\r\nContent-Length: 65536\r\n\r\n", QByteArray(65536, 'b')}
            << answerWith(QByteArray(65536, 'b'));
        QTest::newRow("empty answer ends its header block") << QByteArrayList{"GET /plain/empty HTTP/1.1\r\n\r\n"}
                                                            << answerWith("");
        // Both requests go in one chunk; only the first is answered, because the reply carries
        // Connection: close.
        QTest::newRow("second request on the connection ignored")
            << QByteArrayList{hello + "POST /plain/echo HTTP/1.1\r\nContent-Length: 1\r\n\r\nx"} << answerWith("hello 1");
    }

    void answersRequests()
    {
        QFETCH(QByteArrayList, chunks);
        // QTEST compares the received bytes with the row's "answer" column.
        QTEST(exchange(service->port(), chunks, 50), "answer");
    }

    void refusesHostileInput_data()
    {
        QTest::addColumn<QByteArrayList>("chunks");
        QTest::addColumn<int>("pauseMs");
        QTest::addColumn<bool>("clientCloses");
        QTest::addColumn<QByteArray>("answer"); // status line, or nothing when closed unanswered

        const QByteArray badRequest("HTTP/1.1 400 Bad Request\r\n");
        const QByteArray post("POST /plain/echo HTTP/1.1\r\n");
        // Splits a 25-byte request into one-byte chunks. Sent with 100 ms pauses, each gap stays
        // under the 500 ms idle timeout, so the request is answered even though it takes about 2.4
        // s to arrive.
        QByteArrayList slow;
        for (char c : QByteArray("GET /plain/a HTTP/1.1\r\n\r\n"))
            slow << QByteArray(1, c);

        QTest::newRow("garbage start line") << QByteArrayList{"HELLO\r\n\r\n"} << 0 << false << badRequest;
        // The explicit length of 23 keeps the bytes after the leading NUL, which the char*
        // constructor would otherwise drop.
        QTest::newRow("binary bytes") << QByteArrayList{QByteArray("\x00\x01\xfe\xff GET / HTTP/1.1\r\n\r\n", 23)} << 0
                                      << false << badRequest;
        QTest::newRow("100 KiB header line")
            << QByteArrayList{"GET /plain/a HTTP/1.1\r\nX: " + QByteArray(100 * 1024, 'a') + "\r\n\r\n"} << 0 << false
            << QByteArray("HTTP/1.1 431 Request Header Fields Too Large\r\n");
        // The start line never ends with a line break, so the 414 must be raised while the line is
        // still unterminated.
        QTest::newRow("100 KiB start line") << QByteArrayList{"GET /" + QByteArray(100 * 1024, 'a')} << 0 << false
                                            << QByteArray("HTTP/1.1 414 URI Too Long\r\n");
        QTest::newRow("negative Content-Length") << QByteArrayList{post + "Content-Length: -5\r\n\r\n"} << 0 << false
                                                 << badRequest;
        QTest::newRow("Content-Length not a number") << QByteArrayList{post + "Content-Length: abc\r\n\r\n"} << 0
                                                     << false << badRequest;
        QTest::newRow("conflicting Content-Length")
            << QByteArrayList{post + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab"} << 0 << false << badRequest;
        // Twenty digits is more than a signed 64-bit integer can hold; the case expects 413, not
        // 400.
        QTest::newRow("huge Content-Length") << QByteArrayList{post + "Content-Length: 99999999999999999999\r\n\r\n"}
                                             << 0 << false << QByteArray("HTTP/1.1 413 Payload Too Large\r\n");
        QTest::newRow("Content-Length over the limit") << QByteArrayList{post + "Content-Length: 65537\r\n\r\n"} << 0
                                                       << false << QByteArray("HTTP/1.1 413 Payload Too Large\r\n");
        QTest::newRow("header line without colon") << QByteArrayList{"GET /plain/a HTTP/1.1\r\nOdd\r\n\r\n"} << 0
                                                   << false << badRequest;
        QTest::newRow("bare line feed") << QByteArrayList{"GET /plain/a HTTP/1.1\nX: 1\r\n\r\n"} << 0 << false
                                        << badRequest;
        // The client closes mid-body, so the expected answer is empty: nothing may be sent back.
        QTest::newRow("body shorter than Content-Length, then close")
            << QByteArrayList{post + "Content-Length: 100\r\n\r\n0123456789"} << 0 << true << QByteArray();
        QTest::newRow("slow sender") << slow << 100 << false << answerWith("a");
        // Silence ends a bare start line only for a method without a body.
        QTest::newRow("POST start line alone, the rest later")
            << QByteArrayList{"POST /plain/echo HTTP/1.1\r\n", "Content-Length: 3\r\n\r\nabc"} << 300 << false
            << answerWith("abc");
        // The case expects this path to make the route fail and the server to turn that failure
        // into a 500.
        QTest::newRow("router fails") << QByteArrayList{"GET /plain/a/b HTTP/1.1\r\n\r\n"} << 0 << false
                                      << QByteArray("HTTP/1.1 500 Internal Server Error\r\n");
        QTest::newRow("unknown method") << QByteArrayList{"DELETE /plain/a HTTP/1.1\r\n\r\n"} << 0 << false
                                        << badRequest;
        // A chunked body without Content-Length is expected to be refused with 411, not decoded.
        QTest::newRow("chunked body")
            << QByteArrayList{post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"} << 0 << false
            << QByteArray("HTTP/1.1 411 Length Required\r\n");
    }

    void refusesHostileInput()
    {
        QFETCH(QByteArrayList, chunks);
        QFETCH(int, pauseMs);
        QFETCH(bool, clientCloses);
        QFETCH(QByteArray, answer);

        const QByteArray received = exchange(service->port(), chunks, pauseMs, clientCloses);
        // An empty expectation means no bytes at all, because the connection is closed unanswered.
        if (answer.isEmpty())
            QCOMPARE(received, QByteArray());
        else {
            // Only the status line is checked, since error bodies are not fixed here; the first
            // 200 received bytes are shown on failure.
            QVERIFY2(received.startsWith(answer), received.left(200).constData());
            // Exactly one status line proves the server sent a single response and nothing after
            // it.
            QCOMPARE(received.count("HTTP/1.1 "), 1);
        }
        // After every hostile case a normal request must still be served, showing the server
        // survived the input.
        QCOMPARE(exchange(service->port(), {hello}), answerWith("hello 1"));
        // QTRY polls with the event loop running until the registry has dropped the connection.
        QTRY_COMPARE(service->server->baseConnectionCount(), 0);
    }

    // A request that stops or trickles is closed unanswered: after the idle time since its
    // last bytes, at the latest when its header block's or its body's time has run out.
    void closesUnfinishedRequests_data()
    {
        QTest::addColumn<QByteArrayList>("chunks");
        QTest::addColumn<int>("pauseMs");
        QTest::addColumn<bool>("trickle"); // then one more byte each pause, until closed
        QTest::addColumn<int>("fromMs");   // closed within this window after connecting
        QTest::addColumn<int>("toMs");

        // Header lines without a length may go on: silence does not complete them.
        const QByteArray post("POST /plain/echo HTTP/1.1\r\nHost: x\r\n");
        // The header block stays open without a blank line, so only the 500 ms idle timeout can
        // close it, which gives the window of 400–1500 ms.
        QTest::newRow("header lines, then silence") << QByteArrayList{post} << 0 << false << 400 << 1500;
        // Chunks go out at 0, 400 and 800 ms, each gap under 500 ms. The last read at 800 ms puts
        // the idle close near 1300 ms, inside the window of 1200–2500 ms.
        QTest::newRow("idle time counts from the last read")
            << QByteArrayList{post, "Content-Length: 10\r\n\r\n", "abc"} << 400 << false << 1200 << 2500;
        // One byte every 200 ms keeps the idle timer from firing, so the 3000 ms header caps end
        // the connection, giving the window of 2800–4500 ms.
        QTest::newRow("header trickle") << QByteArrayList{"GET /plain/a HTTP/1.1\r\nX: "} << 200 << true << 2800
                                        << 4500;
        // Same trickle inside the body: the 100000-byte body never completes, so body_timeout 3000
        // ends it.
        QTest::newRow("body trickle") << QByteArrayList{post + "Content-Length: 100000\r\n\r\n"} << 200 << true
                                      << 2800 << 4500;
    }

    void closesUnfinishedRequests()
    {
        QFETCH(QByteArrayList, chunks);
        QFETCH(int, pauseMs);
        QFETCH(bool, trickle);
        QFETCH(int, fromMs);
        QFETCH(int, toMs);

        // A local service so these timeouts do not change the shared one.
        TestHttpService limited(
            {{"idle_timeout", 500}, {"header_timeout", 3000}, {"header_max_timeout", 3000}, {"body_timeout", 3000}});
        QVERIFY(limited.start());
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, limited.port());
        QVERIFY(socket.waitForConnected(5000));
        QElapsedTimer timer;
        timer.start();
        QByteArray received;
        qint64 nextWrite = 0;
        // `i` counts writes, and a write is due every pauseMs. With pauseMs 0, nextWrite stays 0,
        // so chunks go out on consecutive loop passes about 20 ms apart. The loop ends on close or
        // after 10 s.
        for (int i = 0; socket.state() == QAbstractSocket::ConnectedState && timer.elapsed() < 10000;) {
            if (timer.elapsed() >= nextWrite && (i < chunks.size() || trickle)) {
                // Once the listed chunks are used up, a trickling case keeps sending single "a"
                // bytes.
                socket.write(i < chunks.size() ? chunks.at(i) : QByteArray("a"));
                socket.flush();
                ++i;
                nextWrite += pauseMs;
            }
            socket.waitForReadyRead(20);
            received += socket.readAll();
        }
        const qint64 closedMs = timer.elapsed();
        // The connection must close without any bytes, including any error status.
        QCOMPARE(received + socket.readAll(), QByteArray());
        QVERIFY2(closedMs >= fromMs && closedMs <= toMs, qPrintable(QString::number(closedMs)));
        QTRY_COMPARE(limited.server->baseConnectionCount(), 0);
    }

    // An upload is given time by what arrives: a header block or body that keeps coming at the
    // minimum rate is answered long after the base time, one below the rate is closed.
    void timesUploadsByTheirRate_data()
    {
        QTest::addColumn<int>("headerChunk"); // bytes of header lines sent each pause
        QTest::addColumn<int>("headerPieces");
        QTest::addColumn<int>("bodyChunk");   // body bytes sent each pause
        QTest::addColumn<int>("bodySize");
        QTest::addColumn<bool>("answered");

        // Pauses of 100 ms; base times 1000 ms; header 100 B/s up to 3000 ms, body 50 KB/s.
        QTest::newRow("slow steady header block and body") << 30 << 20 << 10000 << 250000 << true;
        // The body arrives at 2000 bytes per 100 ms, which is 20 KB/s and below the 50 KB/s
        // minimum; the 100000 bytes would need about 5 s.
        QTest::newRow("body below the rate") << 30 << 5 << 2000 << 100000 << false;
        QTest::newRow("header block below the rate") << 5 << 40 << 10000 << 20000 << false;
    }

    void timesUploadsByTheirRate()
    {
        QFETCH(int, headerChunk);
        QFETCH(int, headerPieces);
        QFETCH(int, bodyChunk);
        QFETCH(int, bodySize);
        QFETCH(bool, answered);

        TestHttpService limited({{"idle_timeout", 2000},
                                 {"max_body_size", 1 << 20},
                                 {"header_timeout", 1000},
                                 {"header_max_timeout", 3000},
                                 {"header_min_rate", 100},
                                 {"body_timeout", 1000},
                                 {"body_min_rate", 50000}});
        QVERIFY(limited.start());
        const QByteArray body(bodySize, 'u');
        // The announced length goes first: a start line alone that falls silent is a whole request.
        const QByteArray first = "POST /plain/echo HTTP/1.1\r\nContent-Length: " + QByteArray::number(bodySize) + "\r\n";
        QByteArray head;
        // Adds whole lines until the target of pieces × chunk bytes is reached, so a line is never
        // cut short.
        while (head.size() < headerPieces * headerChunk)
            head += "X-Pad: " + QByteArray(qMax(1, headerChunk - 9), 'p') + "\r\n";
        head += "\r\n";
        QByteArrayList chunks{first};
        // The header block is cut into headerChunk-byte pieces, so a piece may end mid-line; the
        // closing CRLF can form a short last piece.
        for (int at = 0; at < head.size(); at += headerChunk)
            chunks << head.mid(at, headerChunk);
        for (int at = 0; at < body.size(); at += bodyChunk)
            chunks << body.mid(at, bodyChunk);

        QElapsedTimer timer;
        timer.start();
        const QByteArray received = exchange(limited.port(), chunks, 100);
        if (answered) {
            QCOMPARE(received, answerWith(body));
            // The answer arrives only after more than 3000 ms, past both the 1000 ms base time and
            // the 3000 ms header cap, which shows that a steady rate earns extra time.
            QVERIFY2(timer.elapsed() > 3000, qPrintable(QString::number(timer.elapsed())));
        } else {
            QCOMPARE(received, QByteArray());
        }
        QTRY_COMPARE(limited.server->baseConnectionCount(), 0);
    }

    // Beyond the cap of live connections the service stops accepting: a further peer waits in
    // the kernel's queue, unrefused, and is served once a connection has ended.
    void capsLiveConnections()
    {
        // The cap of three is filled by the held sockets below.
        TestHttpService capped({{"idle_timeout", 5000}, {"max_connections", 3}});
        QVERIFY(capped.start());
        std::vector<std::unique_ptr<QTcpSocket>> held;
        for (int i = 0; i < 3; ++i) {
            held.push_back(std::make_unique<QTcpSocket>());
            held.back()->connectToHost(QHostAddress::LocalHost, capped.port());
            QVERIFY(held.back()->waitForConnected(5000));
            // Each header block is left open without a blank line, and idle_timeout 5000 keeps
            // these three connections alive for the whole test.
            held.back()->write("GET /plain/a HTTP/1.1\r\nX: a\r\n");
            QVERIFY(held.back()->waitForBytesWritten(5000));
        }
        QTRY_COMPARE(capped.server->baseConnectionCount(), 3);

        QTcpSocket waiting;
        waiting.connectToHost(QHostAddress::LocalHost, capped.port());
        // The connect still succeeds while the service is not accepting, because the kernel
        // completes the handshake for the queued peer.
        QVERIFY(waiting.waitForConnected(5000));
        waiting.write(hello);
        QVERIFY(waiting.waitForBytesWritten(5000));
        // No answer within 800 ms, the socket is still connected, and the count is still 3: the
        // fourth peer is waiting, not refused.
        QVERIFY(!waiting.waitForReadyRead(800));
        QCOMPARE(waiting.state(), QAbstractSocket::ConnectedState);
        QCOMPARE(capped.server->baseConnectionCount(), 3);

        // Aborting one held connection frees a slot, after which the queued peer must be accepted
        // and answered.
        held.front()->abort();
        QByteArray answer;
        QElapsedTimer timer;
        timer.start();
        while (waiting.state() == QAbstractSocket::ConnectedState && timer.elapsed() < 5000) {
            waiting.waitForReadyRead(100);
            answer += waiting.readAll();
        }
        QCOMPARE(answer + waiting.readAll(), answerWith("hello 1"));
        held.clear();
        QTRY_COMPARE(capped.server->baseConnectionCount(), 0);
    }

    void servesConcurrentClients()
    {
        const int count = 200;
        // Parent object for the sockets, so all 200 are deleted when the test returns.
        QObject owner;
        QVector<QByteArray> answers(count);
        int closed = 0;
        int failed = 0;
        for (int i = 0; i < count; ++i) {
            auto* socket = new QTcpSocket(&owner);
            // Each socket sends its own id, so every answer can be matched to its socket.
            connect(socket, &QTcpSocket::connected, socket, [socket, i] {
                socket->write("GET /plain/hello?id=" + QByteArray::number(i) + " HTTP/1.1\r\n\r\n");
            });
            // The handlers run only while the QTRY macros spin the event loop; the captured
            // references stay valid because the sockets die with `owner` in this scope.
            connect(socket, &QTcpSocket::readyRead, socket, [socket, &answers, i] { answers[i] += socket->readAll(); });
            connect(socket, &QTcpSocket::disconnected, socket, [&closed] { ++closed; });
            // RemoteHostClosedError is expected, because the server closes after answering; any
            // other error counts as a failure.
            connect(socket, &QAbstractSocket::errorOccurred, socket, [&failed](QAbstractSocket::SocketError e) {
                if (e != QAbstractSocket::RemoteHostClosedError)
                    ++failed;
            });
            socket->connectToHost(QHostAddress::LocalHost, service->port());
        }
        // Every socket must end either disconnected or failed, within 30 s.
        QTRY_COMPARE_WITH_TIMEOUT(closed + failed, count, 30000);
        QCOMPARE(failed, 0);
        for (int i = 0; i < count; ++i)
            QCOMPARE(answers.at(i), answerWith("hello " + QByteArray::number(i)));
        QTRY_COMPARE(service->server->baseConnectionCount(), 0);
    }

    void closesIdleConnection()
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, service->port());
        QVERIFY(socket.waitForConnected(5000));
        QElapsedTimer timer;
        timer.start();
        // Sends nothing, so only the shared service's 500 ms idle timeout should close it.
        QVERIFY(socket.waitForDisconnected(5000));
        QVERIFY2(timer.elapsed() >= 400 && timer.elapsed() < 2500, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(socket.readAll(), QByteArray());
        QTRY_COMPARE(service->server->baseConnectionCount(), 0);
    }

    // Stopping a service lets the requests it is answering finish whole and refuses at once, with a
    // 503 that says why, the connections still waiting for a request; then the manager, the
    // server and every connection are freed, those not yet reaped too.
    void stopsWithRequestsInFlight()
    {
        // Waits until the shared service holds no connections before reading the live-connection
        // counter.
        QTRY_COMPARE(service->server->baseConnectionCount(), 0);
        // Snapshot of the connection objects alive before this test, compared at the end to prove
        // every connection of the stopped service was freed.
        const int aliveBefore = TestPeerConnection::alive.loadAcquire();
        // A 10 s idle timeout keeps the half and silent connections from closing before the stop.
        auto stopped = std::make_unique<TestHttpService>(QMap<QString, QVariant>{{"idle_timeout", 10000}});
        QVERIFY(stopped->start());
        const quint16 port = stopped->port();
        QVector<QByteArray> answers(3);
        std::vector<std::thread> clients;
        for (int i = 0; i < answers.size(); ++i) {
            // The clients run on their own threads, because the main thread blocks inside
            // stopped.reset() while their slow requests complete.
            clients.emplace_back([&answers, port, i] {
                // The slow route answers "slow <id>", so the expected bodies are "slow 500", "slow
                // 501" and "slow 502".
                answers[i] = exchange(port, {"GET /plain/slow?id=" + QByteArray::number(500 + i) + " HTTP/1.1\r\n\r\n"});
            });
        }
        QTcpSocket half;
        half.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(half.waitForConnected(5000));
        // An incomplete start line; `silent` below sends nothing. Both are still waiting for a
        // request when the stop begins.
        half.write("GET /plain/hel");
        QVERIFY(half.waitForBytesWritten(5000));
        QTcpSocket silent;
        silent.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(silent.waitForConnected(5000));
        // Stopping starts only once all three slow requests are inside the router. The five
        // registered connections are those three plus `half` and `silent`.
        QTRY_COMPARE(TestRouter::holding.loadAcquire(), 3);
        QTRY_COMPARE(stopped->server->baseConnectionCount(), 5);

        // Weak pointers that become null once the stop has freed the manager and the server.
        const QWeakPointer<TestServerManager> manager = stopped->manager;
        const QWeakPointer<TestServer> server = stopped->server;
        QElapsedTimer timer;
        timer.start();
        // Destroying the service performs the stop; it is timed to check that it does not wait on
        // idle connections.
        stopped.reset();
        const qint64 stopMs = timer.elapsed();
        for (std::thread& client : clients)
            client.join();

        for (int i = 0; i < answers.size(); ++i)
            QCOMPARE(answers.at(i), answerWith("slow " + QByteArray::number(500 + i)));
        // The 503 body is the stopping text plus a newline, and its Content-Length counts the
        // UTF-8 bytes including that newline.
        const QByteArray stopping = HttpTcpPeerConnectionBase::stoppingText().toUtf8() + '\n';
        for (QTcpSocket* waiting : {&half, &silent}) {
            // The socket may already have seen the close; otherwise the test gives it one second
            // to arrive.
            QVERIFY(waiting->state() == QAbstractSocket::UnconnectedState || waiting->waitForDisconnected(1000));
            QCOMPARE(waiting->readAll(),
                     "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
                     "Content-Length: " + QByteArray::number(stopping.size()) + "\r\n\r\n" + stopping);
        }
        QVERIFY2(stopMs < 2000, qPrintable(QString::number(stopMs)));
        QVERIFY(manager.isNull());
        QVERIFY(server.isNull());
        QCOMPARE(TestPeerConnection::alive.loadAcquire(), aliveBefore);
    }

    void retriesBusyPort()
    {
        // Port 0 lets the OS choose a free port, which the blocker then occupies.
        QTcpServer blocker;
        QVERIFY(blocker.listen(QHostAddress::Any, 0));
        const quint16 port = blocker.serverPort();
        TestHttpService busy({{"port", port}});
        // Starts the manager thread directly, so the test can watch it fail and retry.
        busy.manager->start();

        const QRegularExpression failure(
            QStringLiteral("Failed to start server! Error is: '[^']+', port='%1'\n").arg(port));
        // Two logged failures naming the busy port show that the manager is retrying rather than
        // giving up.
        QTRY_COMPARE_WITH_TIMEOUT(busy.logText().count(failure), 2, 3000);
        QCOMPARE(busy.listening.count(), 0);
        blocker.close();
        // After the blocker releases the port, a retry must bind that same port and report
        // listening once.
        QVERIFY(busy.listening.wait(3000));
        QCOMPARE(busy.port(), port);
        QCOMPARE(exchange(port, {hello}), answerWith("hello 1"));
        QCOMPARE(busy.listening.count(), 1);
    }

    void runFailsWithoutServerOrPort_data()
    {
        QTest::addColumn<bool>("withServer");
        QTest::addColumn<QString>("description");
        QTest::newRow("no port") << true << "Listen port doesn't set";
        QTest::newRow("no server") << false << "'_tcp_server' is null";
    }

    void runFailsWithoutServerOrPort()
    {
        QFETCH(bool, withServer);
        QFETCH(QString, description);
        auto manager = QSharedPointer<TestServerManager>::create();
        auto server = QSharedPointer<TestServer>::create();
        if (withServer)
            manager->setSpHttpTcpServerBase(server);
        // Declares the warning carrying the description as expected, so it is not reported as
        // unexpected output.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(description)));
        manager->start();
        // The run ends by itself, because it fails before listening.
        QVERIFY(manager->wait(5000));
        // runError must name the run function's source path and a line number and carry the same
        // description.
        QVERIFY2(QRegularExpression(QStringLiteral("^'\\.\\./\\.\\./src/Ambrisk/Network/Server/TcpServerManagerBase::run', "
                                                   "line: '\\d+' descriptions: '%1'\\.$")
                                        .arg(QRegularExpression::escape(description)))
                     .match(manager->runError)
                     .hasMatch(),
                 qPrintable(manager->runError));
        QVERIFY(!server->isListening());
    }

    void registryKeepsConnectionsSharingAKey()
    {
        TestServer server;
        // Two connections on fresh sockets get equal keys, so the registry must not rely on the
        // key alone to tell them apart.
        auto first = QSharedPointer<TcpPeerConnectionBase>::create();
        auto second = QSharedPointer<TcpPeerConnectionBase>::create();
        first->setSocket(QSharedPointer<QTcpSocket>::create());
        second->setSocket(QSharedPointer<QTcpSocket>::create());
        QCOMPARE(first->connectionKey(), second->connectionKey());

        server.addBaseConnection(first);
        server.addBaseConnection(second);
        // Adding `first` again and adding a null weak pointer must both leave the count at 2.
        server.addBaseConnection(first);
        server.addBaseConnection(QWeakPointer<TcpPeerConnectionBase>());
        QCOMPARE(server.baseConnectionCount(), 2);

        // Removal is by object identity: only `first` goes, `second` is still found under the
        // shared key, and removing `first` a second time does nothing.
        server.removeBaseConnection(first.data());
        QCOMPARE(server.baseConnectionCount(), 1);
        QCOMPARE(server.baseConnection(second->connectionKey()).toStrongRef(), second);
        server.removeBaseConnection(first.data());
        QCOMPARE(server.baseConnectionCount(), 1);

        // A null socket has no key and is expected to throw.
        QVERIFY_EXCEPTION_THROWN(TcpPeerConnectionBase::connectionKeyBySocket(QWeakPointer<QTcpSocket>()),
                                 std::runtime_error);
    }

    // Reaping a thread that is slow to end does not hold up accepting the next client.
    void acceptsWhileAThreadIsSlowToEnd()
    {
        TestHttpService slow({{"idle_timeout", 200}});
        // hold_ms keeps each connection's thread running after its work is done, so the test can
        // observe reaping of slow threads.
        slow.server->setParam("hold_ms", 2000);
        QVERIFY(slow.start());
        const int before = TestPeerConnection::heldToTheEnd.loadRelaxed();

        QTcpSocket silent;
        silent.connectToHost(QHostAddress::LocalHost, slow.port());
        QVERIFY(silent.waitForConnected(5000));
        // The silent connection is closed by the 200 ms idle timeout, and its thread is then held
        // for 2000 ms.
        QVERIFY(silent.waitForDisconnected(5000));

        QElapsedTimer timer;
        timer.start();
        // The next client must be answered within 1000 ms while the first thread is still held.
        QCOMPARE(exchange(slow.port(), {hello}), answerWith("hello 1"));
        QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
        // No held thread has ended yet; the later count of 2 covers the silent connection and this
        // one.
        QCOMPARE(TestPeerConnection::heldToTheEnd.loadRelaxed() - before, 0);
        QTRY_COMPARE_WITH_TIMEOUT(slow.server->baseConnectionCount(), 0, 6000);
        QCOMPARE(TestPeerConnection::heldToTheEnd.loadRelaxed() - before, 2);
        // A 2000 ms hold stays under the 3000 ms after which a still-running thread is logged as
        // not ended.
        QVERIFY(!slow.logText().contains("has not ended"));
    }

    // A connection thread still busy after its completion notice is never terminated: it
    // stays registered until it has ended, then is released.
    void releasesSlowThreadOnceEnded()
    {
        TestHttpService slow({{"idle_timeout", 200}});
        // A 3600 ms hold outlasts that 3000 ms mark, so the log note appears while the connection
        // is still registered.
        slow.server->setParam("hold_ms", 3600);
        QVERIFY(slow.start());
        const int before = TestPeerConnection::heldToTheEnd.loadRelaxed();

        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, slow.port());
        QVERIFY(socket.waitForConnected(5000));
        QVERIFY(socket.waitForDisconnected(5000));

        QTRY_VERIFY_WITH_TIMEOUT(slow.logText().contains("has not ended 3000 ms after it finished"), 6000);
        QCOMPARE(slow.server->baseConnectionCount(), 1);
        // Once the hold ends, the thread is released and the registry empties.
        QTRY_COMPARE_WITH_TIMEOUT(slow.server->baseConnectionCount(), 0, 4000);
        QCOMPARE(TestPeerConnection::heldToTheEnd.loadRelaxed() - before, 1);
    }
};

// The moc include below is needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestHttpServer)
#include "tst_httpserver.moc"
