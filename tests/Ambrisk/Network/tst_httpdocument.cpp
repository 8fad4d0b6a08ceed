/*
 * Table-driven tests for the HTTP document classes and HttpMessageReader. Requests and status
 * lines are parsed from raw text, and messages are generated and then parsed back. The reader is
 * fed each message cut at every byte position, to show that framing does not depend on how the
 * stream splits it. Further tables cover chunked and read-to-stream-end answer bodies under a
 * 32-byte limit, and the 413 refusal text for chunks that do not fit. The last tables cover
 * endAtSilence(), which closes a request whose sender stopped after a start line or a zero
 * Content-Length.
 */
#include "Ambrisk/Network/Server/http_document/httpdocumentrequest.h"
#include "Ambrisk/Network/Server/http_document/httpdocumentresponse.h"
#include "Ambrisk/Network/Server/http_document/httpmessagereader.h"

#include <QtTest>

namespace {
// "name=value" pairs joined by ";", in map order.
QString joined(QMap<QString, QVariant> const& map)
{
    // QMap iterates in key order, so Host and Content-Length come out as "Content-Length=4;Host=x"
    // whatever their order on the wire. An empty map gives an empty string.
    QStringList items;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        items << it.key() + QLatin1Char('=') + it.value().toString();
    return items.join(QLatin1Char(';'));
}
}

class TestHttpDocument : public QObject
{
    Q_OBJECT
private slots:
    void parsesRequests_data()
    {
        // The method column holds the enum as an int: the rows use 0 for an unknown method, 1 for
        // GET, 2 for POST and 3 for PUT.
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<int>("method");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("headers");
        QTest::addColumn<QByteArray>("body");
        // The text of a Qt warning the parser must emit for the row; an empty value means no
        // warning is expected.
        QTest::addColumn<QString>("warning");

        QTest::newRow("post with body") << QByteArray("POST /r_s/kasa_data HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nabcd")
                                        << 2 << "/r_s/kasa_data" << "HTTP/1.1" << "" << "Content-Length=4;Host=x"
                                        << QByteArray("abcd") << "";
        QTest::newRow("query items") << QByteArray("GET /mon/hello?b=2&a=1 HTTP/1.1\r\n\r\n") << 1 << "/mon/hello"
                                     << "HTTP/1.1" << "a=1;b=2" << "" << QByteArray() << "";
        // The method is matched without regard to case.
        QTest::newRow("method in lower case") << QByteArray("get /x HTTP/1.1\r\n\r\n") << 1 << "/x" << "HTTP/1.1" << ""
                                              << "" << QByteArray() << "";
        // A path without a leading slash and a lower-case version are kept as written.
        QTest::newRow("put, client form") << QByteArray("PUT r_s/a http/1.1\r\nContent-Length: 1\r\n\r\nz") << 3
                                          << "r_s/a" << "http/1.1" << "" << "Content-Length=1" << QByteArray("z") << "";
        // An unknown method leaves the path, version, headers and body empty, and warns.
        QTest::newRow("unknown method") << QByteArray("DELETE /mon/hello HTTP/1.1\r\n\r\n") << 0 << "" << "" << ""
                                        << "" << QByteArray() << "REQUEST_TYPE_NOT_DEFINED";
        QTest::newRow("empty body, ended by an empty line")
            << QByteArray("GET /a HTTP/1.1\r\nX: 1\r\nContent-Length: 0\r\n\r\n") << 1 << "/a" << "HTTP/1.1" << ""
            << "Content-Length=0;X=1" << QByteArray() << "";
        // The same as the row above but with no line end after Content-Length: the last header
        // line still counts.
        QTest::newRow("empty body, ended by the Content-Length line")
            << QByteArray("GET /a HTTP/1.1\r\nX: 1\r\nContent-Length: 0") << 1 << "/a" << "HTTP/1.1" << ""
            << "Content-Length=0;X=1" << QByteArray() << "";
        // The value is what follows the first colon, with blanks trimmed at both ends.
        QTest::newRow("colon in a value, blanks trimmed")
            << QByteArray("GET /a HTTP/1.1\r\nX-Note:  a:b \r\n\r\n") << 1 << "/a" << "HTTP/1.1" << "" << "X-Note=a:b"
            << QByteArray() << "";
        // A line without a colon becomes a header named by the whole line, with the same text as
        // its value. A repeated name keeps its last value.
        QTest::newRow("line without colon, repeated name")
            << QByteArray("GET /a HTTP/1.1\r\nOdd\r\nY: 1\r\nY: 2\r\n\r\n") << 1 << "/a" << "HTTP/1.1" << ""
            << "Odd=Odd;Y=2" << QByteArray() << "";
        QTest::newRow("percent-decoded path") << QByteArray("GET /a%20b/c HTTP/1.1\r\n\r\n") << 1 << "/a b/c"
                                              << "HTTP/1.1" << "" << "" << QByteArray() << "";
        QTest::newRow("doubled slashes stay in the path")
            << QByteArray("GET //mon//hello HTTP/1.1\r\n\r\n") << 1 << "//mon//hello" << "HTTP/1.1" << "" << ""
            << QByteArray() << "";
        // %2F becomes a slash in the decoded path, query values are decoded too, and a name
        // without "=" gets an empty value.
        QTest::newRow("path like an authority, with query")
            << QByteArray("GET //host:80/a%2Fb?x=%41&y HTTP/1.1\r\n\r\n") << 1 << "//host:80/a/b" << "HTTP/1.1"
            << "x=A;y=" << "" << QByteArray() << "";
        QTest::newRow("empty query") << QByteArray("GET /a? HTTP/1.1\r\n\r\n") << 1 << "/a" << "HTTP/1.1" << ""
                                     << "" << QByteArray() << "";
        // The scheme and authority of an absolute URL are dropped, and the path keeps its doubled
        // slash.
        QTest::newRow("absolute form") << QByteArray("GET http://h:1//a?q=1 HTTP/1.1\r\n\r\n") << 1 << "//a"
                                       << "HTTP/1.1" << "q=1" << "" << QByteArray() << "";
        // The body is everything after the first empty line, later CRLF pairs included.
        QTest::newRow("body keeps its line ends") << QByteArray("POST /a HTTP/1.1\r\n\r\nx\r\n\r\ny") << 2 << "/a"
                                                  << "HTTP/1.1" << "" << "" << QByteArray("x\r\n\r\ny") << "";
        // Empty input warns and leaves every field at its default.
        QTest::newRow("empty raw data") << QByteArray() << 0 << "" << "" << "" << "" << QByteArray()
                                        << "RAW_DATA_IS_EMPTY";
    }

    void parsesRequests()
    {
        QFETCH(QByteArray, raw);
        QFETCH(QString, warning);
        if (!warning.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(warning)));

        HttpDocumentRequest doc;
        doc.setRawData(raw);
        doc.parseRawData();

        // Each field is checked against the row's column of the same name.
        QTEST(int(doc.startLineRequest()->method()), "method");
        QTEST(doc.startLineRequest()->path(), "path");
        QTEST(doc.startLineRequest()->httpVersion(), "version");
        QTEST(joined(doc.startLineRequest()->query()), "query");
        QTEST(joined(doc.headers), "headers");
        QTEST(doc.body, "body");
    }

    void parsesStatusLines_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("version");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("phrase");

        QTest::newRow("ok") << "HTTP/1.1 200 OK" << "HTTP/1.1" << 200 << "OK";
        QTest::newRow("phrase with blanks") << "HTTP/1.0 404 Not Found" << "HTTP/1.0" << 404 << "Not Found";
        // A line without the version, status and phrase gives an empty version, status 0 and an
        // empty phrase.
        QTest::newRow("no status") << "garbage" << "" << 0 << "";
    }

    void parsesStatusLines()
    {
        QFETCH(QString, line);
        const StartLineResponse parsed(line);
        QTEST(parsed.httpVersion(), "version");
        QTEST(parsed.status(), "status");
        QTEST(parsed.reasonPhrase(), "phrase");
    }

    // Each message is generated from a start line given as text, then parsed back.
    void generatesMessages_data()
    {
        QTest::addColumn<bool>("request");
        QTest::addColumn<QString>("startLine");
        QTest::addColumn<QVariantMap>("headers");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("expected");

        // Used by the answer rows. The request rows pass no headers, so their output holds only
        // Content-Length.
        const QVariantMap close{{"Connection", "close"}};
        QTest::newRow("answer with body") << false << "HTTP/1.1 200 OK" << close << QByteArray("abc")
                                          << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc");
        QTest::newRow("empty body ends the header block")
            << false << "HTTP/1.1 200 OK" << close << QByteArray()
            << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
        // A Content-Length given as input is dropped. The real one, 2, is written after the other
        // headers, which follow in key order.
        QTest::newRow("stale Content-Length replaced")
            << false << "HTTP/1.1 200 OK" << QVariantMap{{"Content-Length", "99"}, {"A", "1"}, {"Z", "2"}}
            << QByteArray("xy") << QByteArray("HTTP/1.1 200 OK\r\nA: 1\r\nZ: 2\r\nContent-Length: 2\r\n\r\nxy");
        // Content-Length is the size in bytes: two characters of two UTF-8 bytes each give 4.
        QTest::newRow("length counts bytes") << false << "HTTP/1.1 200 OK" << QVariantMap()
                                             << QString::fromUtf8("жж").toUtf8()
                                             << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n")
                                                    + QString::fromUtf8("жж").toUtf8();
        // The generated request line has its method in capitals and its query rebuilt from the
        // parsed map, so the names come out sorted.
        QTest::newRow("query regenerated in name order")
            << true << "get /mon/hello?b=2&a=1 HTTP/1.1" << QVariantMap() << QByteArray()
            << QByteArray("GET /mon/hello?a=1&b=2 HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
        // A start line without a leading slash and with a lower-case version is written as given.
        // The body's zero bytes count toward its length of 5.
        QTest::newRow("client wire form") << true << "POST r_s/kasa_data http/1.1" << QVariantMap()
                                          << QByteArray("\x00\x00\x00\x01x", 5)
                                          << QByteArray("POST r_s/kasa_data http/1.1\r\nContent-Length: 5\r\n\r\n")
                                                 + QByteArray("\x00\x00\x00\x01x", 5);
    }

    void generatesMessages()
    {
        QFETCH(bool, request);
        QFETCH(QString, startLine);
        QFETCH(QVariantMap, headers);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, expected);

        HttpDocumentRequest req;
        HttpDocumentResponse resp;
        // Both kinds are driven through the base class, so the same steps serve request rows and
        // answer rows.
        HttpDocumentBase& doc = request ? static_cast<HttpDocumentBase&>(req) : resp;
        doc.startLineBase()->setValue(startLine);
        // parse() splits the text into the start line's fields, and generate() rebuilds the line
        // from those fields; that rebuild is how the query gets reordered.
        doc.startLineBase()->parse();
        doc.headers = headers;
        doc.body = body;
        const QByteArray generated = doc.generate();
        QCOMPARE(generated, expected);

        HttpDocumentResponse back;
        // Every generated message, request or answer, is read back as a response. Only the body
        // and Content-Length are compared, and the start line has no part in them.
        back.setRawData(generated);
        back.parseRawData();
        QCOMPARE(back.body, body);
        QCOMPARE(back.headers.value("Content-Length").toInt(), body.size());
    }

    void generateKeepsLineOfUndefinedMethod()
    {
        StartLineRequest line(StartLineRequest::GET, "/a", {}, "HTTP/1.1");
        QCOMPARE(line.value(), QString("GET /a HTTP/1.1"));
        line.setMethod(StartLineRequest::UNDEFINED);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("'_method' is undefined!"));
        // With the method undefined, generate() warns and leaves value() as it was.
        line.generate();
        QCOMPARE(line.value(), QString("GET /a HTTP/1.1"));
    }

    // A message is framed the same however the stream cuts it.
    void readerFramesEverySplit_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QByteArray>("message");

        QTest::newRow("request with body")
            << int(HttpMessageReader::Request)
            << QByteArray("POST /a HTTP/1.1\r\nHost: x\r\ncontent-length: 5\r\n\r\nab\r\nc");
        QTest::newRow("request without headers") << int(HttpMessageReader::Request) << QByteArray("GET /a HTTP/1.1\r\n\r\n");
        QTest::newRow("answer with empty body")
            << int(HttpMessageReader::Response) << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        QTest::newRow("answer with body") << int(HttpMessageReader::Response)
                                          << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nxyz");
    }

    void readerFramesEverySplit()
    {
        QFETCH(int, kind);
        QFETCH(QByteArray, message);
        const QByteArray trailing("GET /next HTTP/1.1\r\n\r\n");
        // cut runs from 0, where the first append is empty, to the full size, where the first
        // append alone completes the message.
        for (int cut = 0; cut <= message.size(); ++cut) {
            HttpMessageReader reader{HttpMessageReader::Kind(kind)};
            const HttpMessageReader::State first = reader.append(message.left(cut));
            QCOMPARE(first, cut == message.size() ? HttpMessageReader::Complete : HttpMessageReader::Incomplete);
            // The rest of the message is sent together with the start of a next request, which
            // must not become part of this message.
            QCOMPARE(reader.append(message.mid(cut) + trailing), HttpMessageReader::Complete);
            QCOMPARE(reader.message(), message);
        }
        HttpMessageReader bytewise{HttpMessageReader::Kind(kind)};
        // Feeding one byte at a time is the finest split; the state is checked only once every
        // byte is in.
        for (char c : message)
            bytewise.append(QByteArray(1, c));
        QCOMPARE(bytewise.state(), HttpMessageReader::Complete);
        QCOMPARE(bytewise.message(), message);
        HttpMessageReader taken{HttpMessageReader::Kind(kind)};
        taken.append(message);
        // headEnd is just past the first empty line. For "GET /a HTTP/1.1\r\n\r\n" it equals the
        // message size, so the body is empty.
        const int headEnd = message.indexOf("\r\n\r\n") + 4;
        QCOMPARE(taken.head(), message.left(headEnd));
        QCOMPARE(taken.takeBody(), message.mid(headEnd));
        // takeBody() hands the body over, so a second call returns nothing.
        QCOMPARE(taken.takeBody(), QByteArray());
    }

    // Answers read with chunks and to the end of the stream: the same body however the stream
    // cuts the bytes; broken chunk framing and bodies past the limit are refused.
    void readerDecodesAnswerBodies_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("options"); // chunks and stream end read
        QTest::addColumn<int>("state");    // after the end of the stream
        QTest::addColumn<QByteArray>("body");

        const QByteArray head("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        const QByteArray text = QString::fromUtf8("{\"a\":\"Привет\"}").toUtf8();
        const int complete = HttpMessageReader::Complete;
        const int incomplete = HttpMessageReader::Incomplete;
        const int refused = HttpMessageReader::Refused;
        // The boundary between the two chunks falls inside a multi-byte UTF-8 character. The first
        // chunk is 9 bytes, and the second holds the rest with its size written in hex; the joined
        // body must equal the text byte for byte.
        QTest::newRow("chunks joined, one inside a character")
            << head + "9\r\n" + text.left(9) + "\r\n" + QByteArray::number(text.size() - 9, 16) + "\r\n" + text.mid(9)
                   + "\r\n0\r\n\r\n"
            << true << complete << text;
        // The header name and value are matched without regard to case. Chunk extensions after ";"
        // are skipped, and a trailer header after the last chunk is read and dropped.
        QTest::newRow("header case, extension, trailer")
            << QByteArray("HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: Chunked\r\n\r\n3;x=1\r\nabc\r\n0;y=2\r\nX-T: 1\r\n\r\n")
            << true << complete << QByteArray("abc");
        // When both headers are present, the chunked framing decides the body and Content-Length 1
        // is ignored.
        QTest::newRow("chunks win over a length")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n")
            << true << complete << QByteArray("ab");
        // Without the zero-size last chunk, the body stays unfinished even at the end of the
        // stream, and takeBody() gives nothing.
        QTest::newRow("no last chunk") << head + "3\r\nabc\r\n" << true << incomplete << QByteArray();
        QTest::newRow("trailer not ended") << head + "3\r\nabc\r\n0\r\nX-T: 1\r\n" << true << incomplete << QByteArray();
        QTest::newRow("bad chunk size") << head + "zz\r\nabc\r\n0\r\n\r\n" << true << refused << QByteArray();
        // After 2 bytes the reader expects CRLF and finds "c", so the framing is broken.
        QTest::newRow("chunk longer than its size") << head + "2\r\nabc\r\n0\r\n\r\n" << true << refused << QByteArray();
        // Two chunks of 0x11 = 17 bytes make 34, which passes the limit of 32 set in the test.
        QTest::newRow("chunks past the limit") << head + "11\r\n12345678901234567\r\n11\r\n12345678901234567\r\n0\r\n\r\n" << true
                                               << refused << QByteArray();
        // Sizes whose sum with the body so far passes what a 64-bit number holds: once taken, the framing
        // after them went into the body.
        QTest::newRow("chunk size 2^63-2 after a chunk")
            << head + "3\r\nabc\r\n7ffffffffffffffe\r\n0\r\n\r\n" << true << refused << QByteArray();
        QTest::newRow("chunk size 2^63-1 first") << head + "7fffffffffffffff\r\n0\r\n\r\n" << true << refused << QByteArray();
        QTest::newRow("chunk size 2^64-1") << head + "3\r\nabc\r\nffffffffffffffff\r\n0\r\n\r\n" << true << refused
                                          << QByteArray();
        // With neither a length nor chunks, the body is whatever arrives until the stream ends;
        // the text is under 32 bytes.
        QTest::newRow("no length: to the end of the stream")
            << QByteArray("HTTP/1.1 200 OK\r\nServer: x\r\n\r\n") + text << true << complete << text;
        // 33 digits, one byte past the 32-byte limit.
        QTest::newRow("no length, past the limit")
            << QByteArray("HTTP/1.1 200 OK\r\n\r\n123456789012345678901234567890123") << true << refused << QByteArray();
        QTest::newRow("no header end") << QByteArray("HTTP/1.1 200 OK\r\nServer: x\r\n") << true << incomplete << QByteArray();
        // With both options off, the chunked body is not decoded and nothing is taken as the body.
        QTest::newRow("chunks not read when not asked") << head + "3\r\nabc\r\n0\r\n\r\n" << false << complete << QByteArray();
    }

    void readerDecodesAnswerBodies()
    {
        QFETCH(QByteArray, answer);
        QFETCH(bool, options);
        QFETCH(int, state);
        QFETCH(QByteArray, body);
        // For each cut the answer arrives in two appends. endOfStream() then gives the final
        // state, and takeBody() gives the decoded body.
        for (int cut = 0; cut <= answer.size(); ++cut) {
            HttpMessageReader reader(HttpMessageReader::Response);
            reader.setReadsChunked(options);
            reader.setReadsToStreamEnd(options);
            // The rows' refusals are built around this limit of 32.
            reader.setMaxBodySize(32);
            reader.append(answer.left(cut));
            reader.append(answer.mid(cut));
            QCOMPARE(int(reader.endOfStream()), state);
            QCOMPARE(reader.takeBody(), body);
        }
    }

    // A chunk the body has no room for is refused as too large, saying so, before any of it is read.
    void readerRefusesChunksPastTheLimit_data()
    {
        QTest::addColumn<QByteArray>("chunks");
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<QString>("problem");
        // 3 bytes plus a chunk of 0x1e = 30 make 33, one past the 32-byte limit.
        QTest::newRow("one byte past the limit") << QByteArray("3\r\nabc\r\n1e\r\n") << qint64(32)
                                                 << QStringLiteral("chunk of 30 bytes: the body would pass 32 bytes");
        QTest::newRow("2^63-2 after a chunk") << QByteArray("3\r\nabc\r\n7ffffffffffffffe\r\n") << qint64(32)
                                              << QStringLiteral("chunk of 9223372036854775806 bytes: the body would pass 32 bytes");
        // Asking for 2^40 does not raise the limit past maxHeldBodySize: the refusal names that
        // cap, not the value that was set.
        QTest::newRow("limit past what a body holds")
            << QByteArray("3\r\nabc\r\n7ffffffc\r\n") << (qint64(1) << 40)
            << QStringLiteral("chunk of 2147483644 bytes: the body would pass %1 bytes").arg(HttpMessageReader::maxHeldBodySize);
    }

    void readerRefusesChunksPastTheLimit()
    {
        QFETCH(QByteArray, chunks);
        QFETCH(qint64, limit);
        QFETCH(QString, problem);
        HttpMessageReader reader(HttpMessageReader::Response);
        reader.setReadsChunked(true);
        reader.setMaxBodySize(limit);
        // The chunk sizes come with no chunk data, so the refusal happens as soon as the size line
        // is read.
        QCOMPARE(reader.append("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks), HttpMessageReader::Refused);
        // 413 is the HTTP status for a body that is too large.
        QCOMPARE(reader.refusalStatus(), 413);
        QCOMPARE(reader.refusalProblem(), problem);
    }

    // What a request's sender left when it fell silent before ending its header block: a complete
    // request in the system's own empty-body framing, or a request still on its way.
    void readerEndsOwnFramingAtSilence_data()
    {
        QTest::addColumn<QByteArray>("received");
        QTest::addColumn<QByteArray>("head"); // empty: still incomplete

        // Every complete row in this table ends in a form like this one, with the missing line
        // ends added up to the empty line.
        const QByteArray hello("GET mon/hello http/1.1\r\nContent-Length: 0\r\n\r\n");
        QTest::newRow("Content-Length 0 without a final line end")
            << QByteArray("GET mon/hello http/1.1\r\nContent-Length: 0") << hello;
        QTest::newRow("Content-Length 0 with a final line end")
            << QByteArray("GET mon/hello http/1.1\r\nContent-Length: 0\r\n") << hello;
        // The header name is matched without regard to case, and "00" counts as a zero length; the
        // text is kept as it was sent.
        QTest::newRow("other headers before it")
            << QByteArray("POST /r_s/x HTTP/1.1\r\nHost: a\r\ncontent-length: 00")
            << QByteArray("POST /r_s/x HTTP/1.1\r\nHost: a\r\ncontent-length: 00\r\n\r\n");
        // A start line with a version and nothing after it also counts as a complete request with
        // no body.
        QTest::newRow("bare start line") << QByteArray("GET mon/hello http/1.1")
                                         << QByteArray("GET mon/hello http/1.1\r\n\r\n");
        QTest::newRow("bare start line with its line end") << QByteArray("GET mon/hello http/1.1\r\n")
                                                           << QByteArray("GET mon/hello http/1.1\r\n\r\n");
        // A start line cut short, or one lacking its version, is not enough to end the request.
        QTest::newRow("half start line") << QByteArray("GET mon/hel") << QByteArray();
        QTest::newRow("start line without version") << QByteArray("GET mon/hello") << QByteArray();
        QTest::newRow("half header line") << QByteArray("GET mon/hello http/1.1\r\nContent-Le") << QByteArray();
        // A lone CR could be the start of a line end, so the request keeps waiting.
        QTest::newRow("half line end") << QByteArray("GET mon/hello http/1.1\r\nContent-Length: 0\r") << QByteArray();
        // A start line followed by headers but no Content-Length is not taken as finished.
        QTest::newRow("headers without a length") << QByteArray("GET mon/hello http/1.1\r\nHost: a\r\n") << QByteArray();
        QTest::newRow("a body announced") << QByteArray("POST r_s/x http/1.1\r\nContent-Length: 5") << QByteArray();
        QTest::newRow("header block ended, body missing")
            << QByteArray("POST r_s/x http/1.1\r\nContent-Length: 5\r\n\r\nab") << QByteArray();
        // A length that does not fit in 64 bits is not read as zero.
        QTest::newRow("length past 64 bits")
            << QByteArray("POST r_s/x http/1.1\r\nContent-Length: 99999999999999999999") << QByteArray();
        // Conflicting lengths keep the request waiting, even when one of them is 0.
        QTest::newRow("two lengths that differ")
            << QByteArray("POST r_s/x http/1.1\r\nContent-Length: 0\r\nContent-Length: 1") << QByteArray();
    }

    void readerLeavesAWaitingHeaderBlockWhole()
    {
        HttpMessageReader reader(HttpMessageReader::Request);
        // The header block is unfinished and has no length, so endAtSilence() must neither
        // complete it nor drop it.
        reader.append("POST /a HTTP/1.1\r\nHost: x\r\n");
        QCOMPARE(reader.endAtSilence(), HttpMessageReader::Incomplete);
        // The rest arrives later and joins the buffered bytes into one message.
        QCOMPARE(reader.append("Content-Length: 2\r\n\r\nab"), HttpMessageReader::Complete);
        QCOMPARE(reader.message(), QByteArray("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab"));
    }

    void readerEndsOwnFramingAtSilence()
    {
        QFETCH(QByteArray, received);
        QFETCH(QByteArray, head);
        HttpMessageReader reader(HttpMessageReader::Request);
        // Each row's bytes are unfinished as plain HTTP, so only endAtSilence() can close them.
        QCOMPARE(reader.append(received), HttpMessageReader::Incomplete);
        if (head.isEmpty()) {
            QCOMPARE(reader.endAtSilence(), HttpMessageReader::Incomplete);
            // A reader that stays incomplete gives an empty message.
            QCOMPARE(reader.message(), QByteArray());
            return;
        }
        QCOMPARE(reader.endAtSilence(), HttpMessageReader::Complete);
        QCOMPARE(reader.message(), head);
        QCOMPARE(reader.contentLength(), 0);
        // Once complete, the message is fixed, and later bytes do not join it.
        QCOMPARE(reader.append("more"), HttpMessageReader::Complete);
        QCOMPARE(reader.message(), head);
    }
};

// Runs the tests under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestHttpDocument)
#include "tst_httpdocument.moc"
