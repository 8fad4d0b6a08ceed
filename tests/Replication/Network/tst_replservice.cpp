/*
 * Tests the replication service end to end over real localhost TCP connections. A shared service
 * started in initTestCase with the test controller serves most cases, while cases that need other
 * settings start their own. The helpers at the top build raw HTTP requests and the exact answers
 * and plain-text refusals expected back. exchange() writes chunks with pauses and reads until the
 * server closes, so each case compares the whole received bytes. Controller runs and log lines are
 * counted as before-and-after differences, because the shared service keeps both across cases;
 * cleanup() after every case waits until the server holds no connection.
 */
#include "repltestservice.h"
#include "testreplcontroller.h"

#include "Ambrisk/Network/Server/requestmemorybudget.h"
#include "Ambrisk/Network/convertation.h"
#include "Replication/Network/Server/Router/httprouterrepl.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {
// Idle timeout given to the shared service, in milliseconds. exchange() waits 2000 ms past it by
// default, so a close at the idle timeout falls inside the read loop.
const int idleMs = 1000;
// Limit on the inflated size of a compressed body for the shared service. Rows use declared sizes
// of 4096 and 4097 to show that the limit itself is accepted.
const int uncompressedLimit = 4096;

// What one exchange() got back. A failed connect returns it default-built, with no bytes and
// closed false, so any caller that checks closed fails.
struct Received
{
    QByteArray bytes;
    bool closed = false; // the server closed the connection
    // Client-side port, so a log line naming the peer can be matched to this very connection.
    quint16 localPort = 0;
};

// Sends the chunks on a fresh connection, a pause before each but the first, optionally ends
// the sending side, and reads until the server closes or `waitMs` has passed.
Received exchange(quint16 port, QByteArrayList const& chunks, int pauseMs = 0, bool halfClose = false,
                  int waitMs = idleMs + 2000)
{
    // Only blocking socket calls are used, without an event loop, which lets the client threads in
    // later cases each run this function on their own.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return {};
    for (int i = 0; i < chunks.size(); ++i) {
        if (i > 0)
            QThread::msleep(ulong(pauseMs));
        socket.write(chunks.at(i));
        // Without an event loop the socket writes only inside the wait calls, so this loop drains
        // the buffer before the next pause begins.
        while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(5000)) {
        }
    }
    // SHUT_WR sends end-of-stream while the read side stays open, so the server sees the peer stop
    // sending yet could still answer.
    if (halfClose)
        ::shutdown(int(socket.socketDescriptor()), SHUT_WR);
    Received received;
    received.localPort = socket.localPort();
    QElapsedTimer timer;
    timer.start();
    // Polls in 50 ms steps until the server closes or waitMs passes. A server that answers but
    // keeps the connection open leaves closed false.
    while (socket.state() == QAbstractSocket::ConnectedState && timer.elapsed() < waitMs) {
        socket.waitForReadyRead(50);
        received.bytes += socket.readAll();
    }
    // Picks up bytes that arrived together with the close.
    received.bytes += socket.readAll();
    received.closed = socket.state() != QAbstractSocket::ConnectedState;
    return received;
}

// The success answer as expected from the service, with a fixed header order, Connection: close
// and the body's length; a body of 5 bytes gives Content-Length: 5.
QByteArray answerWith(QByteArray const& body)
{
    return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n"
           + body;
}

// A refusal names its reason in a plain-text body.
QByteArray refusal(QByteArray const& status, QByteArray const& reason)
{
    // The newline belongs to the body and to its length: the reason bad Content-Length has 18
    // bytes and gives Content-Length: 19.
    const QByteArray body = reason + '\n';
    return "HTTP/1.1 " + status + "\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
           + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// A refusal whose reason matches `reason`.
bool isRefusal(QByteArray const& bytes, QByteArray const& status, QString const& reason)
{
    // Splits at the first empty line. end > 0 also rejects an answer with no header end, for which
    // indexOf gives -1.
    const int end = bytes.indexOf("\r\n\r\n");
    // The expected head is rebuilt from the reason actually received (the body without its final
    // newline), so the Content-Length compared follows whatever text came back. The reason itself
    // is judged only by the regular expression; it is spliced in as a pattern and anchored to the
    // whole body plus its one final newline.
    return end > 0 && bytes.left(end + 4) == refusal(status, bytes.mid(end + 4).chopped(1)).left(end + 4)
           && bytes.endsWith('\n') && QRegularExpression(QStringLiteral("\\A(?:") + reason + QStringLiteral(")\\n\\z"))
                                          .match(QString::fromUtf8(bytes.mid(end + 4)))
                                          .hasMatch();
}

// A request; a null body sends no Content-Length.
QByteArray request(QByteArray const& method, QByteArray const& target, QByteArray const& body = QByteArray())
{
    QByteArray head = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!body.isNull())
        head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    return head + "\r\n" + body;
}

// The test controller's answer to a command with a request text, as the service sends it.
QByteArray echoAnswer(QString const& command, QString const& text)
{
    // The expected echo: the command and request text serialized by Convertation, compressed at
    // level 9 and wrapped by answerWith. Cases compare received bytes with it byte for byte, so
    // key order and compression level must match what the service produces.
    return answerWith(qCompress(
        Convertation::jsonObjectToString(QJsonObject{{"line", command}, {"request", text}}).toUtf8(), 9));
}

// A body in qCompress form whose size prefix says `declared`.
QByteArray withDeclaredSize(QByteArray const& plain, quint32 declared)
{
    // qCompress puts the plain size as four big-endian bytes before the zlib stream. Overwriting
    // them leaves the stream intact but makes the declared size lie, such as 10 for a 1 MiB stream
    // or 0xffffffff for three bytes.
    QByteArray body = qCompress(plain, 9);
    qToBigEndian(declared, body.data());
    return body;
}

// Compressed form of an empty text, used where a body is valid but inflates to nothing.
const QByteArray compressedEmpty = qCompress(QByteArray(), 9);

// Sets the process's memory budget for requests for as long as it lives.
struct BudgetOf
{
    // Changes a limit shared by every request in the process, including those of other services
    // started within the same case.
    explicit BudgetOf(qint64 bytes) { RequestMemoryBudget::setLimit(bytes); }
    // Restoring in the destructor puts the default back even when a failed QVERIFY or QCOMPARE
    // returns from the case early.
    ~BudgetOf() { RequestMemoryBudget::setLimit(RequestMemoryBudget::defaultLimit); }
};
}

// QtTest runs the private slots as cases in their declared order. The shared service is built once
// and reached through service by every case that does not start its own.
class TestReplService : public QObject
{
    Q_OBJECT
    std::unique_ptr<ReplTestService> service;

    // An empty text stands for no expected line and yields 0 rather than being searched for in the
    // log.
    int logged(QString const& text) const { return text.isEmpty() ? 0 : service->logText().count(text); }

private slots:
    void initTestCase()
    {
        // The options set the short idle timeout and small inflation limit the cases rely on, plus
        // database settings that passesServiceSettingsToController expects back under other key
        // names.
        service = std::make_unique<ReplTestService>(QMap<QString, QVariant>{
            {"idle_timeout", idleMs},
            {"max_uncompressed_size", uncompressedLimit},
            {"log_level", 3},
            {"wait_for_ready_read", 100},
            {"count_to_commit", 250},
            {"type", 1},
            {"base_driver_name", "QFIREBIRD"},
            {"base_database_name", "/var/lib/ferrolt-test/rep.fdb"},
            {"base_host_name", "127.0.0.1"},
            {"base_user_name", "RS"},
            {"base_user_password", "pw"}});
        // The controller is installed before start, so the first request already finds it.
        TestReplController::install(*service->manager);
        QVERIFY(service->start());
        // A true return from start is not taken as listening; the case waits for the log line
        // before any request is sent.
        QTRY_VERIFY(service->logText().contains("Replication Server listen port '0'"));
    }

    // Every case leaves no connection behind.
    void cleanup() { QTRY_COMPARE_WITH_TIMEOUT(service->server->baseConnectionCount(), 0, 5000); }

    // Stops the shared service after the last case.
    void cleanupTestCase() { service.reset(); }

    void readsOneRequestPerConnection_data()
    {
        // Each row gives the chunks written in order with pauseMs between them, whether the client
        // then stops sending, the exact bytes expected back, the expected rise in controller runs,
        // and a text expected once more in the log.
        QTest::addColumn<QByteArrayList>("chunks");
        QTest::addColumn<int>("pauseMs");
        QTest::addColumn<bool>("halfClose");
        QTest::addColumn<QByteArray>("answer"); // empty: closed without an answer
        QTest::addColumn<int>("runs");          // of the controller
        QTest::addColumn<QString>("logged");

        // The body is the compressed query, and answer is the test controller's echo of it for
        // exec_sql.
        const QString text = QStringLiteral("{\"query\":\"insert into t values (1)\"}");
        const QByteArray body = qCompress(text.toUtf8(), 9);
        const QByteArray full = request("POST", "/r_s/exec_sql", body);
        const QByteArray answer = echoAnswer("exec_sql", text);
        // post is the start line and Host header without a header end, so rows can split the
        // request right before Content-Length.
        const QByteArray post("POST /r_s/exec_sql HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        const QByteArray length = "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";

        // Without headers the empty line still ends the request, and mon/hello needs no
        // controller, so runs stays 0.
        QTest::newRow("no headers") << QByteArrayList{"GET /mon/hello HTTP/1.1\r\n\r\n"} << 0 << false
                                    << answerWith("Hello! I work now!") << 0 << "";
        QTest::newRow("headers split before Content-Length") << QByteArrayList{post, length + body} << 300 << false
                                                             << answer << 1 << "";
        QTest::newRow("body split with a pause")
            << QByteArrayList{post + length + body.left(5), body.mid(5)} << 300 << false << answer << 1 << "";
        // The body falls 10 bytes short of its Content-Length. Whether the peer stops sending or
        // waits, the server closes without an answer and runs nothing.
        QTest::newRow("Content-Length larger than sent, peer ends sending")
            << QByteArrayList{post + "Content-Length: " + QByteArray::number(body.size() + 10) + "\r\n\r\n" + body} << 0
            << true << QByteArray() << 0 << "";
        QTest::newRow("Content-Length larger than sent, peer waits")
            << QByteArrayList{post + "Content-Length: " + QByteArray::number(body.size() + 10) + "\r\n\r\n" + body} << 0
            << false << QByteArray() << 0 << "";
        // Only the start line and Host arrive, with no header end; the service is expected to
        // close at its idle timeout without answering.
        QTest::newRow("request line only, peer waits") << QByteArrayList{post} << 0 << false << QByteArray() << 0 << "";
        // Non-numeric and negative lengths get the same 400 refusal, and each is logged once.
        QTest::newRow("Content-Length abc") << QByteArrayList{post + "Content-Length: abc\r\n\r\n" + body} << 0 << false
                                            << refusal("400 Bad Request", "bad Content-Length") << 0 << "bad Content-Length";
        QTest::newRow("Content-Length -5") << QByteArrayList{post + "Content-Length: -5\r\n\r\n" + body} << 0 << false
                                           << refusal("400 Bad Request", "bad Content-Length") << 0 << "bad Content-Length";
        // The largest int as a length is over the fixed body cap of 67108864 bytes (64 MiB). The
        // refusal comes from the header alone, since the body actually sent is far shorter.
        QTest::newRow("Content-Length 2147483647")
            << QByteArrayList{post + "Content-Length: 2147483647\r\n\r\n" + body} << 0 << false
            << refusal("413 Payload Too Large", "body larger than 67108864 bytes") << 0 << "body larger than";
        // An unserved method is refused with 400 before any routing, and no controller runs.
        QTest::newRow("method DELETE") << QByteArrayList{request("DELETE", "/r_s/exec_sql", body)} << 0 << false
                                       << refusal("400 Bad Request", "method not served") << 0 << "method not served";
        // A request that carries a body is whole only with its empty line, however long its sender pauses.
        QTest::newRow("POST start line alone, the rest later")
            << QByteArrayList{"POST /r_s/exec_sql HTTP/1.1\r\n", "Host: 127.0.0.1\r\n" + length + body} << 300 << false
            << answer << 1 << "";
        // Even a start line split before its CRLF is waited for across the 300 ms pause.
        QTest::newRow("POST start line without its line end, the rest later")
            << QByteArrayList{"POST /r_s/exec_sql HTTP/1.1", "\r\nHost: 127.0.0.1\r\n" + length + body} << 300
            << false << answer << 1 << "";
        // Joined, the headers carry two Content-Length lines, 0 and the body's size. The expected
        // 400, rather than an empty-body refusal, shows that the service did not take the first
        // chunk as a whole request, and it refuses the conflicting pair.
        QTest::newRow("header lines ending in Content-Length 0, a header line later")
            << QByteArrayList{"POST /r_s/exec_sql HTTP/1.1\r\nContent-Length: 0\r\nX-Late: 1\r\n", "Host: x\r\n" + length + body}
            << 300 << false << refusal("400 Bad Request", "bad Content-Length") << 0 << "bad Content-Length";
        // A chunked body is not decoded; the 411 status tells the sender to use Content-Length
        // instead.
        QTest::newRow("chunked body") << QByteArrayList{post + "Transfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n"}
                                      << 0 << false << refusal("411 Length Required", "a request body with Transfer-Encoding is not read; send it with Content-Length") << 0 << "Transfer-Encoding";
        // Extra bytes after a whole request are ignored: one answer, one run, then the close.
        QTest::newRow("trailing CRLF") << QByteArrayList{full + "\r\n"} << 0 << false << answer << 1 << "";
        // A second request in the same write gets no answer of its own, and only one run is
        // counted.
        QTest::newRow("second request in the same write") << QByteArrayList{full + full} << 0 << false << answer << 1
                                                          << "";
        // Even after a pause the connection is closed after the first answer, so the second
        // request is never served.
        QTest::newRow("second request after the answer") << QByteArrayList{full, full} << 300 << false << answer << 1
                                                         << "";

        // The system's own empty-body framing: no empty line ends the headers, the sender falls silent.
        const QByteArray hello = answerWith("Hello! I work now!");
        // Lowercase version, no leading slash and no empty line: this framing ends when the sender
        // falls silent, and the service still answers mon/hello.
        QTest::newRow("own framing, no final line end") << QByteArrayList{"GET mon/hello http/1.1\r\nContent-Length: 0"}
                                                        << 0 << false << hello << 0 << "";
        QTest::newRow("own framing, final line end") << QByteArrayList{"GET mon/hello http/1.1\r\nContent-Length: 0\r\n"}
                                                     << 0 << false << hello << 0 << "";
        // A start line alone, with or without its line end, is answered as a request with no body.
        QTest::newRow("bare start line") << QByteArrayList{"GET mon/hello http/1.1"} << 0 << false << hello << 0 << "";
        QTest::newRow("bare start line with its line end") << QByteArrayList{"GET /mon/hello HTTP/1.1\r\n"} << 0 << false
                                                           << hello << 0 << "";
        QTest::newRow("own framing, POST") << QByteArrayList{"POST mon/hello http/1.1\r\nContent-Length: 0"} << 0
                                           << false << hello << 0 << "";
        // The same framing with POST reaches the r_s check for an empty body, which is refused
        // with 400 and logged.
        QTest::newRow("own framing, POST to a command that needs a body")
            << QByteArrayList{"POST r_s/exec_sql http/1.1\r\nContent-Length: 0"} << 0 << false
            << refusal("400 Bad Request", "REQUEST_BODY_IS_EMPTY") << 0 << "REQUEST_BODY_IS_EMPTY";
        // A header line cut off in its name is not answered, and neither is a request whose
        // announced 5 bytes never come.
        QTest::newRow("own framing, half header line") << QByteArrayList{"GET mon/hello http/1.1\r\nContent-Le"} << 0
                                                       << false << QByteArray() << 0 << "";
        QTest::newRow("own framing, body announced but not sent")
            << QByteArrayList{"POST r_s/exec_sql http/1.1\r\nContent-Length: 5"} << 0 << false << QByteArray() << 0 << "";
    }

    void readsOneRequestPerConnection()
    {
        QFETCH(QByteArrayList, chunks);
        QFETCH(int, pauseMs);
        QFETCH(bool, halfClose);
        QFETCH(QByteArray, answer);
        QFETCH(int, runs);
        QFETCH(QString, logged);

        // runs is shared atomic state written on the service's threads, so it is read with acquire
        // ordering and compared as a difference.
        const int runsBefore = TestReplController::runs.loadAcquire();
        // The log is read before and after, because the shared service's log grows over the whole
        // run.
        const int loggedBefore = this->logged(logged);
        const Received received = exchange(service->port(), chunks, pauseMs, halfClose);
        QCOMPARE(received.bytes, answer);
        QCOMPARE(TestReplController::runs.loadAcquire() - runsBefore, runs);
        if (!logged.isEmpty())
            QCOMPARE(this->logged(logged) - loggedBefore, 1);
        // Every row expects the server to close the connection, answered or not.
        QVERIFY(received.closed);
    }

    void routesPaths_data()
    {
        // Each row sends one whole request and expects exact bytes back, plus, where a text is
        // given, that text logged once more.
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<QByteArray>("answer"); // empty: closed without an answer
        QTest::addColumn<QString>("logged");

        const QByteArray hello = answerWith("Hello! I work now!");
        // The answer to a path in an unknown group: the word ERROR compressed, under a 200 status.
        const QByteArray error = answerWith(qCompress("ERROR", 9));
        const QByteArray emptyText = answerWith(compressedEmpty);
        const QString query = QStringLiteral("{\"query\":\"select 1 from rdb$database\"}");
        const QByteArray body = qCompress(query.toUtf8(), 9);
        // Exactly the inflation limit in bytes, the largest plain text still accepted.
        const QByteArray atLimit(uncompressedLimit, 'a');

        QTest::newRow("/mon/hello") << request("GET", "/mon/hello") << hello << "";
        // Command names are case-sensitive within mon: HELLO is answered as an unknown command,
        // still with a 200 status.
        QTest::newRow("/mon/HELLO") << request("GET", "/mon/HELLO") << answerWith("Unknown command!") << "";
        // Group names are case-sensitive too: MON is an unknown group and gets the compressed
        // ERROR.
        QTest::newRow("/MON/hello") << request("GET", "/MON/hello") << error << "";
        // Empty path segments, a trailing slash, a query string and a percent-encoded letter all
        // still reach hello.
        QTest::newRow("//mon//hello") << request("GET", "//mon//hello") << hello << "";
        QTest::newRow("/mon/hello/") << request("GET", "/mon/hello/") << hello << "";
        QTest::newRow("/mon/hello?x=1") << request("GET", "/mon/hello?x=1") << hello << "";
        QTest::newRow("/mon/hel%6Co") << request("GET", "/mon/hel%6Co") << hello << "";
        // mon/hello is served whatever the method or body.
        QTest::newRow("POST to /mon/hello") << request("POST", "/mon/hello", "abc") << hello << "";
        const QByteArray badFormat = refusal("400 Bad Request", "REQUEST_QUERY_HAS_BAD_FORMAT");
        const QByteArray corrupt = refusal("400 Bad Request", "compressed body refused: corrupt stream");
        // Builds the 413 refusal for a declared size; 4097 gives declared size 4097 bytes over the
        // limit of 4096.
        const auto tooLarge = [](QByteArray const& size) {
            return refusal("413 Payload Too Large",
                           "compressed body refused: declared size " + size + " bytes over the limit of 4096");
        };
        // A path with too few or too many segments is refused as bad format and logged.
        QTest::newRow("/mon") << request("GET", "/mon") << badFormat << "REQUEST_QUERY_HAS_BAD_FORMAT";
        QTest::newRow("/") << request("GET", "/") << badFormat << "REQUEST_QUERY_HAS_BAD_FORMAT";
        QTest::newRow("/mon/hello/x") << request("GET", "/mon/hello/x") << badFormat << "REQUEST_QUERY_HAS_BAD_FORMAT";
        // An unknown group answers ERROR even for PUT with no body, while r_s without a body is
        // refused with 400.
        QTest::newRow("other group without body") << request("PUT", "/other/x") << error << "";
        QTest::newRow("r_s without body") << request("POST", "/r_s/from_sql")
                                          << refusal("400 Bad Request", "REQUEST_BODY_IS_EMPTY") << "REQUEST_BODY_IS_EMPTY";
        // The query reaches the controller inflated, and tools is served through PUT just as r_s
        // is through POST.
        QTest::newRow("r_s") << request("POST", "/r_s/from_sql", body) << echoAnswer("from_sql", query) << "";
        QTest::newRow("tools, PUT") << request("PUT", "/tools/select_query", body) << echoAnswer("select_query", query)
                                    << "";
        // The inflated text is cut at its first zero byte: ab, a zero byte, then cd reaches the
        // controller as ab alone.
        QTest::newRow("text ends at a zero byte")
            << request("POST", "/r_s/from_sql", qCompress(QByteArray("ab\0cd", 5), 9)) << echoAnswer("from_sql", "ab")
            << "";
        // The test controller's fail command reports a failure, which is answered with 500 and its
        // reason and is logged.
        QTest::newRow("controller fails") << request("POST", "/r_s/fail", body) << refusal("500 Internal Server Error", "TEST_CONTROLLER_FAILED")
                                          << "TEST_CONTROLLER_FAILED";
        // A body that does not uncompress is refused: run on an empty text, a statement's empty answer would read as
        // carried out.
        QTest::newRow("body not compressed data") << request("POST", "/r_s/from_sql", query.toUtf8()) << tooLarge("2065854837")
                                                 << "";
        // In the row above, plain JSON sent as the body has its first four bytes, {"qu, read as
        // the size prefix 0x7B227175, or 2065854837, far over the limit. Three bytes are too short
        // even for a prefix and count as corrupt.
        QTest::newRow("body of 3 bytes") << request("POST", "/r_s/from_sql", "abc") << corrupt << "";
        // A valid stream that inflates to nothing is served: the expected answer is the compressed
        // empty text, not the echo object.
        QTest::newRow("compressed empty text") << request("POST", "/r_s/from_sql", compressedEmpty) << emptyText << "";
        // Dropping the last four bytes removes the zlib checksum trailer, so inflating fails as
        // corrupt.
        QTest::newRow("truncated stream") << request("POST", "/r_s/from_sql", body.left(body.size() - 4)) << corrupt
                                          << "";
        // Declared sizes are checked against the limit: 4294967295 and 4097 get 413 while 4096 is
        // served, so the limit is inclusive.
        QTest::newRow("forged size prefix 4 GiB")
            << request("POST", "/r_s/from_sql", withDeclaredSize(query.toUtf8(), 0xffffffffu)) << tooLarge("4294967295") << "";
        QTest::newRow("size prefix over the limit")
            << request("POST", "/r_s/from_sql", withDeclaredSize(atLimit + 'a', uncompressedLimit + 1)) << tooLarge("4097")
            << "";
        QTest::newRow("size prefix at the limit")
            << request("POST", "/r_s/from_sql", withDeclaredSize(atLimit, uncompressedLimit))
            << echoAnswer("from_sql", QString::fromLatin1(atLimit)) << "";
        // 1 MiB of 'a' declared as 10 bytes is refused with 400, naming the declared 10 bytes,
        // rather than with 413.
        QTest::newRow("stream larger than its prefix")
            << request("POST", "/r_s/from_sql", withDeclaredSize(QByteArray(1 << 20, 'a'), 10))
            << refusal("400 Bad Request", "compressed body refused: stream longer than the declared 10 bytes") << "";
    }

    void routesPaths()
    {
        QFETCH(QByteArray, sent);
        QFETCH(QByteArray, answer);
        QFETCH(QString, logged);

        // Counted before sending; afterwards the count is retried with QTRY_COMPARE, since the log
        // line may be written after the close.
        const int loggedBefore = this->logged(logged);
        const Received received = exchange(service->port(), {sent});
        QCOMPARE(received.bytes, answer);
        QVERIFY(received.closed);
        if (!logged.isEmpty())
            QTRY_COMPARE(this->logged(logged) - loggedBefore, 1);
    }

    // A compressed body that is not inflated is refused, and one line of the service log says why
    // and who sent it.
    void logsWhyABodyWasRefused_data()
    {
        // Each row gives the raw body posted to r_s/from_sql, the reason expected in the refusal
        // and the log, and the status or whole answer.
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("reason"); // empty: nothing refused
        QTest::addColumn<QByteArray>("answer"); // with a reason: the status of the refusal

        // A valid compressed query, which one row cuts short.
        const QByteArray body = qCompress("{\"query\":\"select 1 from rdb$database\"}", 9);
        QTest::newRow("declared size over the limit")
            << withDeclaredSize("abc", 0xffffffffu) << "declared size 4294967295 bytes over the limit of 4096"
            << QByteArray("413 Payload Too Large");
        // The same four-byte reading as in routesPaths: the text's leading bytes give the declared
        // size 2065854837.
        QTest::newRow("uncompressed text, read as a size")
            << QByteArray("{\"query\":\"x\"}") << "declared size 2065854837 bytes over the limit of 4096"
            << QByteArray("413 Payload Too Large");
        QTest::newRow("stream longer than declared")
            << withDeclaredSize(QByteArray(1 << 20, 'a'), 10) << "stream longer than the declared 10 bytes"
            << QByteArray("400 Bad Request");
        QTest::newRow("stream cut short") << body.left(body.size() - 4) << "corrupt stream" << QByteArray("400 Bad Request");
        // A prefix of 5 followed by raw text, which is not a zlib stream, is corrupt.
        QTest::newRow("not a zlib stream") << QByteArray("\x00\x00\x00\x05hello", 9) << "corrupt stream"
                                           << QByteArray("400 Bad Request");
        QTest::newRow("shorter than a size") << QByteArray("abc") << "corrupt stream" << QByteArray("400 Bad Request");
        // A body that inflates cleanly logs no refusal line; its whole answer is given in the row.
        QTest::newRow("compressed empty text") << compressedEmpty << "" << answerWith(compressedEmpty);
    }

    void logsWhyABodyWasRefused()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, reason);
        QFETCH(QByteArray, answer);
        // For refused rows the column holds only the status, and the full refusal is built from it
        // and the reason.
        if (!reason.isEmpty())
            answer = refusal(answer, "compressed body refused: " + reason.toUtf8());
        // Group 1 is the peer, group 2 the reason. Counting all matches before and after tells
        // whether this exchange added exactly one.
        const QRegularExpression line(QStringLiteral("Compressed body from '([^']*)' refused: (.*)\n"));
        const int before = service->logText().count(line);
        const Received received = exchange(service->port(), {request("POST", "/r_s/from_sql", body)});
        QCOMPARE(received.bytes, answer);
        const QString log = service->logText();
        if (reason.isEmpty()) {
            QCOMPARE(log.count(line), before);
            return;
        }
        QCOMPARE(log.count(line), before + 1);
        // The newest matching line is the last one, so every match is walked to reach it.
        QRegularExpressionMatch last;
        for (auto it = line.globalMatch(log); it.hasNext();)
            last = it.next();
        // The service listens on IPv6 and IPv4: a peer's IPv4 address shows in its mapped form.
        QCOMPARE(last.captured(1), QStringLiteral("::ffff:127.0.0.1:%1").arg(received.localPort));
        // The logged reason is the row's reason, without the prefix that the refusal body carries.
        QCOMPARE(last.captured(2), reason);
    }

    // The bytes requests hold count against one budget: a body that would pass it is refused with
    // 503, and so is a compressed body whose plain form would pass it: no statement runs on it.
    void refusesPastTheMemoryBudget()
    {
        // Neither refused request may reach a controller; this count is checked again at the end.
        const int runsBefore = TestReplController::runs.loadAcquire();
        {
            // A 2000-byte body against a 1000-byte budget is refused with 503. The held count in
            // the reason is matched as any number.
            BudgetOf budget(1000);
            const Received received =
                exchange(service->port(), {request("POST", "/r_s/echo", QByteArray(2000, 'b'))});
            QVERIFY2(isRefusal(received.bytes, "503 Service Unavailable",
                               "the requests in hand hold \\d+ of the 1000 bytes allowed"),
                     received.bytes.constData());
            // The log line names the peer and repeats the reason; it is retried because it may be
            // written after the close.
            QTRY_VERIFY(service->logText().contains(QRegularExpression(
                "Request from '::ffff:127\\.0\\.0\\.1:\\d+' refused: the requests in hand hold \\d+ of the 1000 bytes allowed\n")));
        }
        {
            // 3000 plain bytes are charged three times over.
            BudgetOf budget(5000);
            const Received received =
                exchange(service->port(), {request("POST", "/r_s/exec_sql", qCompress(QByteArray(3000, 'a'), 9))});
            // The declared size alone decides: 3000 × 3 = 9000 exceeds the 5000 allowed, so the
            // body is refused without running any statement.
            QVERIFY2(isRefusal(received.bytes, "503 Service Unavailable",
                               "compressed body refused: declared size 3000 bytes needs 9000 of the memory budget, "
                               "which has \\d+ of 5000 in use"),
                     received.bytes.constData());
            QTRY_VERIFY(service->logText().contains(
                QRegularExpression("refused: declared size 3000 bytes needs 9000 of the memory budget, which has \\d+ "
                                   "of 5000 in use\n")));
        }
        // Both scopes have ended, so the default budget is back and nothing may stay charged.
        QCOMPARE(TestReplController::runs.loadAcquire() - runsBefore, 0);
        QCOMPARE(RequestMemoryBudget::inUse(), 0);
    }

    // Requests served at once share the budget: while three hold their plain bodies the others are
    // not inflated, and every byte is given back once they are answered.
    void sharesTheBudgetBetweenConcurrentRequests()
    {
        const int plainSize = uncompressedLimit;
        // Leaves room for three plain bodies, each charged heldPerPlainByte times, plus half a
        // body more, which a fourth cannot fit in. With the factor of 3 that the 9000-for-3000
        // case shows, the limit is 38912: three requests take 36864, and the 2048 left falls short
        // of the 12288 a fourth needs.
        BudgetOf budget(3 * plainSize * HttpRouterRepl::heldPerPlainByte + plainSize / 2);
        // The 10 bytes before the q's and the 2 after them, plus 4084 q's, make exactly 4096, the
        // inflation limit, so only the budget can refuse.
        const QByteArray plain = "{\"query\":\"" + QByteArray(plainSize - 12, 'q') + "\"}";
        // Exactly three served out of eight requires every request to be in hand at once, which
        // the case relies on the slow command to bring about.
        const QByteArray sent = request("POST", "/r_s/slow", qCompress(plain, 9));
        const QByteArray served = echoAnswer("slow", QString::fromLatin1(plain));
        // Counts only log lines naming this declared size, so refusals from earlier cases do not
        // count.
        const QRegularExpression refused(QStringLiteral("refused: declared size %1 bytes needs").arg(plainSize));
        const int refusedBefore = service->logText().count(refused);

        QVector<QByteArray> answers(8);
        std::vector<std::thread> clients;
        for (int i = 0; i < answers.size(); ++i)
            clients.emplace_back([&, i] { answers[i] = exchange(service->port(), {sent}).bytes; });
        for (std::thread& client : clients)
            client.join();

        // 3 served and 5 refused account for all 8 clients.
        QCOMPARE(answers.count(served), 3);
        const QString budgetFull = QStringLiteral("compressed body refused: declared size %1 bytes needs .*").arg(plainSize);
        QCOMPARE(std::count_if(answers.begin(), answers.end(),
                               [&](QByteArray const& a) { return isRefusal(a, "503 Service Unavailable", budgetFull); }),
                 5);
        QCOMPARE(service->logText().count(refused) - refusedBefore, 5);
        // Charges may be given back after a client already sees the close, so inUse is retried
        // until it reaches 0.
        QTRY_COMPARE(RequestMemoryBudget::inUse(), 0);
    }

    // 32 requests at once whose bodies each inflate to 200 MiB: the budget keeps what the process
    // holds near its size, and the service answers every request then and after.
    void boundsMemoryUnderConcurrentHeavyBodies()
    {
        // A second service with default settings except for logging, so the default budget and
        // default limits apply.
        ReplTestService defaults({{"log_level", 3}, {"wait_for_ready_read", 100}});
        TestReplController::install(*defaults.manager);
        QVERIFY(defaults.start());
        const QByteArray small = qCompress("{\"query\":\"x\"}", 9);
        // This answer to a small body is taken as the one expected for the 200 MiB bodies too. The
        // size check ensures it is a real 200 answer and not a short refusal.
        const QByteArray served = exchange(defaults.port(), {request("POST", "/r_s/params", small)}).bytes;
        QVERIFY(served.startsWith("HTTP/1.1 200 OK\r\n") && served.size() > 100);

        const int plainSize = 200 * 1024 * 1024;
        QByteArray sent;
        {
            const QByteArray row("{\"id\":1048576,\"name\":\"goods of the till\",\"price\":12.50,\"ts\":\"2026-12-13 05:00:00\"},");
            QByteArray plain("{\"query\":\"");
            plain.reserve(plainSize);
            // Rows are added while they and the closing two bytes still fit, then spaces pad the
            // text to exactly plainSize. reserve avoids regrowing a 200 MiB array.
            while (plain.size() + row.size() + 2 <= plainSize)
                plain += row;
            plain += QByteArray(plainSize - 2 - plain.size(), ' ') + "\"}";
            QCOMPARE(plain.size(), plainSize);
            // Repeated rows compress to a small body, so the cost lies in inflating, not in
            // sending.
            sent = request("POST", "/r_s/params", qCompress(plain, 6));
        }
        // The peak from here on.
        QFile clearRefs("/proc/self/clear_refs");
        // On Linux, writing 5 to clear_refs resets VmHWM, the peak resident size read below.
        // Clients and service share this process, so the peak covers both.
        QVERIFY(clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1);
        clearRefs.close();

        const QRegularExpression refused(QStringLiteral("refused: declared size %1 bytes needs").arg(plainSize));
        QVector<QByteArray> answers(32);
        std::vector<std::thread> clients;
        for (int i = 0; i < answers.size(); ++i)
            clients.emplace_back([&, i] { answers[i] = exchange(defaults.port(), {sent}, 0, false, 60000).bytes; });
        for (std::thread& client : clients)
            client.join();

        QFile status("/proc/self/status");
        QVERIFY(status.open(QIODevice::ReadOnly));
        const QRegularExpressionMatch peak = QRegularExpression("VmHWM:\\s+(\\d+) kB").match(QString::fromLatin1(status.readAll()));
        QVERIFY(peak.hasMatch());
        // VmHWM is given in kB and is converted to bytes here.
        const qint64 peakBytes = peak.captured(1).toLongLong() * 1024;
        const int servedCount = answers.count(served);
        const QString budgetFull = QStringLiteral("compressed body refused: declared size %1 bytes needs .*").arg(plainSize);
        const auto refused503 = [&](QByteArray const& a) { return isRefusal(a, "503 Service Unavailable", budgetFull); };
        const int refusedCount = int(std::count_if(answers.begin(), answers.end(), refused503));
        qInfo("32 bodies of 200 MiB: %d served, %d refused, peak RSS %lld MiB", servedCount, refusedCount,
              peakBytes >> 20);
        // Each answer must be either the full served answer or a 503 from the budget; none may be
        // lost or cut short.
        for (QByteArray const& answer : qAsConst(answers))
            QVERIFY2(answer == served || refused503(answer), answer.left(200).constData());
        QVERIFY(servedCount >= 1);
        QCOMPARE(defaults.logText().count(refused), refusedCount);
        // The bound allows 300 MB above the budget for the process itself, including the
        // compressed body and the answers the clients hold.
        QVERIFY2(peakBytes <= RequestMemoryBudget::defaultLimit + 300 * 1000 * 1000, qPrintable(QString::number(peakBytes)));

        QTRY_COMPARE(RequestMemoryBudget::inUse(), 0);
        // Eight more rounds show that the service still serves both params and mon/hello after the
        // load.
        for (int i = 0; i < 8; ++i) {
            QCOMPARE(exchange(defaults.port(), {request("POST", "/r_s/params", small)}).bytes, served);
            QCOMPARE(exchange(defaults.port(), {request("GET", "/mon/hello")}).bytes, answerWith("Hello! I work now!"));
        }
        QTRY_COMPARE(defaults.server->baseConnectionCount(), 0);
    }

    // The controllers are each service's own: taking one from a service leaves another in the
    // same process as it was.
    void closesWithoutControllerForGroup()
    {
        // A second service in the same process, with its own controllers installed.
        ReplTestService other;
        TestReplController::install(*other.manager);
        QVERIFY(other.start());
        // An empty factory removes tools from the shared service only.
        service->manager->setControllerFactory("tools", HttpRouterRepl::ControllerFactory());
        const int before = logged("NO_CONTROLLER_FOR_GROUP 'tools'");
        const Received received = exchange(service->port(), {request("POST", "/tools/upd_query", qCompress("{}", 9))});
        const QByteArray otherAnswer = exchange(other.port(), {request("POST", "/tools/upd_query", qCompress("{}", 9))}).bytes;
        // Reinstalled before any check, so a failed check, which returns early, cannot leave the
        // shared service without tools for later cases.
        TestReplController::install(*service->manager);
        QCOMPARE(received.bytes, refusal("500 Internal Server Error", "NO_CONTROLLER_FOR_GROUP 'tools'"));
        QVERIFY(received.closed);
        QTRY_COMPARE(logged("NO_CONTROLLER_FOR_GROUP 'tools'") - before, 1);
        // The other service still serves tools, and the last exchange shows that the shared one
        // serves it again after the reinstall.
        QCOMPARE(otherAnswer, echoAnswer("upd_query", "{}"));
        QCOMPARE(exchange(service->port(), {request("POST", "/tools/upd_query", qCompress("{}", 9))}).bytes,
                 echoAnswer("upd_query", "{}"));
    }

    void answersClock_data()
    {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<QString>("pattern");
        // Each clock command answers in plain, uncompressed text: the time as hh:mm:ss.zzz, the
        // date as dd.MM.yyyy, or both.
        QTest::newRow("time") << QByteArray("time") << "^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d$";
        QTest::newRow("date") << QByteArray("date") << "^\\d\\d\\.\\d\\d\\.\\d\\d\\d\\d$";
        QTest::newRow("datetime") << QByteArray("datetime") << "^\\d\\d\\.\\d\\d\\.\\d\\d\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d$";
    }

    void answersClock()
    {
        QFETCH(QByteArray, command);
        QFETCH(QString, pattern);
        const QByteArray received = exchange(service->port(), {request("GET", "/mon/" + command)}).bytes;
        // Everything after the header end is the body. The final comparison rebuilds the whole
        // answer around it, so the headers and the length must match exactly.
        const QByteArray body = received.mid(received.indexOf("\r\n\r\n") + 4);
        QVERIFY2(QRegularExpression(pattern).match(QString::fromLatin1(body)).hasMatch(), body.constData());
        QCOMPARE(received, answerWith(body));
    }

    void passesServiceSettingsToController()
    {
        // params answers with the settings its controller was given, as compressed JSON.
        const Received received =
            exchange(service->port(), {request("POST", "/tools/params", qCompress("{\"query\":\"\"}", 9))});
        const int headerEnd = received.bytes.indexOf("\r\n\r\n");
        QVERIFY(headerEnd > 0);
        // The body is inflated and parsed, and the object is compared exactly, so any extra or
        // missing key fails.
        const QJsonObject settings = Convertation::jsonObjectFromByteArray(qUncompress(received.bytes.mid(headerEnd + 4)));
        // Each base_ option arrives under a shorter key, count_to_commit and log_level pass as
        // given, and log_file joins the log's path and file name.
        const QJsonObject expected{{"type", 1},
                                   {"driver", "QFIREBIRD"},
                                   {"database", "/var/lib/ferrolt-test/rep.fdb"},
                                   {"host", "127.0.0.1"},
                                   {"user", "RS"},
                                   {"password", "pw"},
                                   {"count_to_commit", 250},
                                   {"log_level", 3},
                                   {"log_file", service->log->logPath() + '/' + service->log->logFileName()}};
        QCOMPARE(settings, expected);
    }

    void logsRequestsAboveLevelNine_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("hidden"); // never in the log

        // At level 10 the request line, path, group, command and body are each logged with (DD).
        // The query1 value of mod_user is shown as ***, and the hidden text must appear nowhere.
        QTest::newRow("password of a user change masked")
            << 10 << QByteArray("/tools/mod_user") << "{\"query\":\"BOB\",\"query1\":\"s3cret-pw\"}"
            << QStringList{"(DD): POST /tools/mod_user HTTP/1.1\n", "(DD): /tools/mod_user\n", "(DD): tools\n",
                           "(DD): mod_user\n", "(DD): BODY: {\"query\":\"BOB\",\"query1\":\"***\"}\n"}
            << "s3cret-pw";
        // A mod_user body that is not a JSON object is not shown at all, so its query1 text is
        // never written.
        QTest::newRow("user change that is not a JSON object")
            << 10 << QByteArray("/tools/mod_user") << "query=BOB&query1=s3cret-pw"
            << QStringList{"(DD): BODY: (not a JSON object, not shown)\n"} << "s3cret-pw";
        QTest::newRow("replication body in full")
            << 10 << QByteArray("/r_s/exec_sql") << "{\"query\":\"update t set a = 1\"}"
            << QStringList{"(DD): BODY: {\"query\":\"update t set a = 1\"}\n", "(DD): exec_sql\n"} << "";
        // At level 9 not a single (DD) line appears, body or not.
        QTest::newRow("level 9 writes no body") << 9 << QByteArray("/r_s/exec_sql")
                                                << "{\"query\":\"update t set a = 1\"}" << QStringList() << "(DD)";
    }

    void logsRequestsAboveLevelNine()
    {
        QFETCH(int, level);
        QFETCH(QByteArray, path);
        QFETCH(QString, text);
        QFETCH(QStringList, lines);
        QFETCH(QString, hidden);

        // Each row starts its own service, so the level applies from its first request and its log
        // holds only this row's lines.
        ReplTestService logged({{"log_level", level}});
        TestReplController::install(*logged.manager);
        QVERIFY(logged.start());
        QVERIFY(exchange(logged.port(), {request("POST", path, qCompress(text.toUtf8(), 9))}).bytes.startsWith("HTTP/1.1 200 OK"));
        const QString log = logged.logText();
        for (QString const& line : lines)
            QVERIFY2(log.contains(line), qPrintable(log));
        if (!hidden.isEmpty())
            QVERIFY2(!log.contains(hidden), qPrintable(log));
    }

    void servesConcurrentClients()
    {
        const int count = 100;
        const int runsBefore = TestReplController::runs.loadAcquire();
        // owner parents every socket, so all of them are deleted when the case ends. The sockets
        // are driven by the event loop that QTRY_COMPARE_WITH_TIMEOUT spins.
        QObject owner;
        QVector<QByteArray> answers(count);
        int closed = 0;
        int failed = 0;
        for (int i = 0; i < count; ++i) {
            auto* socket = new QTcpSocket(&owner);
            const QByteArray sent = request("POST", "/r_s/echo", qCompress("client " + QByteArray::number(i), 9));
            // Each request is written as soon as its socket connects, and each answer gathers
            // under its index across readyRead calls.
            connect(socket, &QTcpSocket::connected, socket, [socket, sent] { socket->write(sent); });
            connect(socket, &QTcpSocket::readyRead, socket, [socket, &answers, i] { answers[i] += socket->readAll(); });
            connect(socket, &QTcpSocket::disconnected, socket, [&closed] { ++closed; });
            // The server closing after its answer raises RemoteHostClosedError, so only other
            // errors count as failures.
            connect(socket, &QAbstractSocket::errorOccurred, socket, [&failed](QAbstractSocket::SocketError e) {
                if (e != QAbstractSocket::RemoteHostClosedError)
                    ++failed;
            });
            socket->connectToHost(QHostAddress::LocalHost, service->port());
        }
        // Peers that go away at once are released as well.
        for (int i = 0; i < 20; ++i) {
            // 20 more sockets abort right after connecting. They count as neither closed nor
            // failed, and the final connection count shows the server let go of them too.
            auto* socket = new QTcpSocket(&owner);
            connect(socket, &QTcpSocket::connected, socket, [socket] { socket->abort(); });
            socket->connectToHost(QHostAddress::LocalHost, service->port());
        }
        // Every client ends either by a close or by an error, so the sum reaching 100 means all
        // have finished.
        QTRY_COMPARE_WITH_TIMEOUT(closed + failed, count, 30000);
        QCOMPARE(failed, 0);
        for (int i = 0; i < count; ++i)
            QCOMPARE(answers.at(i), echoAnswer("echo", "client " + QString::number(i)));
        // Exactly one controller run per client.
        QCOMPARE(TestReplController::runs.loadAcquire() - runsBefore, count);
        QTRY_COMPARE_WITH_TIMEOUT(service->server->baseConnectionCount(), 0, 10000);
    }

    void closesIdleClient()
    {
        // Connects and sends nothing; the server must close after about idleMs without answering.
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, service->port());
        QVERIFY(socket.waitForConnected(5000));
        QTRY_COMPARE(service->server->baseConnectionCount(), 1);
        QElapsedTimer timer;
        timer.start();
        QVERIFY(socket.waitForDisconnected(idleMs + 3000));
        // The timer starts only once the server counts the connection, after the server's own idle
        // clock began, hence the 200 ms of slack.
        QVERIFY2(timer.elapsed() >= idleMs - 200, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(socket.readAll(), QByteArray());
    }

    void retriesBusyPort()
    {
        // Holding the port makes the service's listen fail.
        QTcpServer blocker;
        QVERIFY(blocker.listen(QHostAddress::Any, 0));
        const quint16 port = blocker.serverPort();
        ReplTestService busy({{"port", port}});
        busy.manager->start(QThread::InheritPriority);

        const QRegularExpression failure(QStringLiteral("Failed to start server! Error is: '[^']+', port='%1'\n").arg(port));
        const QString listen = QStringLiteral("Replication Server listen port '%1'\n").arg(port);
        // Two or three failed attempts are expected within 2.3 s; the range absorbs timing.
        QThread::msleep(2300);
        const int failures = busy.logText().count(failure);
        QVERIFY2(failures >= 2 && failures <= 3, qPrintable(busy.logText()));
        QCOMPARE(busy.logText().count(listen), 0);

        // A manager stopped while it still retries ends at once, without listening.
        {
            // A second service on the same busy port, stopped while it is retrying.
            ReplTestService stopped({{"port", port}});
            stopped.manager->start(QThread::InheritPriority);
            QTRY_VERIFY(stopped.logText().contains(failure));
            // The server's link to its manager does not keep the manager alive.
            const QWeakPointer<ReplServerManager> gone = stopped.manager;
            QElapsedTimer timer;
            timer.start();
            stopped.manager.reset();
            // The reset must end the retrying thread within a second.
            QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
            QVERIFY(gone.isNull());
            QVERIFY(!stopped.server->isListening());
        }

        // Freeing the port lets busy's next retry succeed within 3 s, and it logs listening only
        // once.
        blocker.close();
        QTRY_COMPARE_WITH_TIMEOUT(busy.logText().count(listen), 1, 3000);
        QCOMPARE(busy.listening.count(), 1);
        QCOMPARE(exchange(port, {request("GET", "/mon/hello")}).bytes, answerWith("Hello! I work now!"));
        // At most one more failure can be logged between the count above and the port's release.
        QVERIFY(busy.logText().count(failure) <= failures + 1);
        QCOMPARE(busy.logText().count(listen), 1);
    }

    void endsWithoutServerOrPort_data()
    {
        QTest::addColumn<bool>("withServer");
        QTest::addColumn<QString>("description");
        QTest::newRow("no port") << true << "Listen port doesn't set";
        QTest::newRow("no server") << false << "'_tcp_server' is null";
    }

    void endsWithoutServerOrPort()
    {
        QFETCH(bool, withServer);
        QFETCH(QString, description);
        QTemporaryDir logDir;
        // Built by hand with a log but no port set, and with or without a server depending on the
        // row.
        auto log = QSharedPointer<Log>::create();
        log->setLogPath(logDir.path());
        auto manager = QSharedPointer<ReplServerManager>::create();
        auto server = QSharedPointer<ReplServer>::create();
        manager->setSpLog(log);
        if (withServer)
            manager->setSpReplServerBase(server);
        manager->start(QThread::InheritPriority);
        // run ends on its own after logging the exception, so wait returns.
        QVERIFY(manager->wait(5000));
        QFile file(log->logPath() + '/' + log->logFileName());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        // The logged line carries the source path prefix and the row's description.
        QVERIFY2(text.contains("../../src/Replication/Network/Server/ReplServerManager::run exception, description: ")
                     && text.contains(description),
                 qPrintable(text));
        QVERIFY(!server->isListening());
    }

    void startsNoThreadForDescriptorItCannotAdopt()
    {
        // Exposes the protected incomingConnection for a direct call.
        struct Acceptor : ReplServer
        {
            using ReplServer::incomingConnection;
        };
        // A pipe opened and then closed yields a descriptor number that is no longer open, which
        // the server cannot adopt.
        int ends[2];
        QCOMPARE(::pipe(ends), 0);
        ::close(ends[0]);
        ::close(ends[1]);
        Acceptor acceptor;
        // ignoreMessage also makes the case fail if this warning is never printed.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Connection not accepted"));
        acceptor.incomingConnection(ends[0]);
        // No connection is counted, so no thread was started for the descriptor.
        QCOMPARE(acceptor.baseConnectionCount(), 0);
    }
};

// A core application without a GUI supplies the event loop that the QTRY macros and the sockets
// need.
QTEST_GUILESS_MAIN(TestReplService)
#include "tst_replservice.moc"
