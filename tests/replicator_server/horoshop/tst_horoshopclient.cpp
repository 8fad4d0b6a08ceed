// The shop client: its pure parts from tables, its exchanges against a local TLS server with
// a certificate made at test time.
#include "replicator_server/horoshop/horoshopclient.h"

#include "deadport.h"
#include "tlstestserver.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

using Reply = TlsTestServer::Reply;
// Registers QList<Reply> as a metatype so that longSecretsMasked_data and failures_data can use it
// as a QTest data column.
Q_DECLARE_METATYPE(QList<Reply>)

namespace {

// Parses the text into an object. Text that does not parse, or that is not an object, gives an
// empty object.
QJsonObject json(const char* text)
{
    return QJsonDocument::fromJson(text).object();
}

// The error code a row gives when no error signal is expected.
constexpr int noError = -100;

// Builds a complete response framed by Content-Length. The reason phrase "X" is why refusal log
// lines read "HTTP/1.1 500 X". For example, plain(200, "{}") gives "Content-Length: 2".
QByteArray plain(int code, QByteArray const& body)
{
    return "HTTP/1.1 " + QByteArray::number(code) + " X\r\nServer: shop\r\nContent-Type: application/json\r\n"
           "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// Each piece becomes one chunk whose size line is hexadecimal, so a 26-byte piece gets "1a". The
// closing zero-size chunk and blank line are the five bytes that "chunked without last chunk"
// chops off.
QByteArray chunked(QList<QByteArray> const& pieces)
{
    QByteArray out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (const QByteArray& p : pieces)
        out += QByteArray::number(p.size(), 16) + "\r\n" + p + "\r\n";
    return out + "0\r\n\r\n";
}

// The bytes split in the middle of the first multi-byte character.
QList<QByteArray> splitInsideChar(QByteArray const& text)
{
    // Skips the ASCII bytes, those below 0x80, up to the lead byte of the first multi-byte UTF-8
    // character. The first piece keeps that lead byte only. For "ab" followed by a two-byte
    // letter, i is 2, so the cut falls after byte 3. Each caller passes a body that holds Cyrillic
    // text.
    int i = 0;
    while (i < text.size() && uchar(text[i]) < 0x80)
        ++i;
    return {text.left(i + 1), text.mid(i + 1)};
}

// Equals the token inside authOk, so the import body the client sends must carry exactly this
// text.
const QByteArray token = "tok-9f8e7d6c";
const QByteArray authOk = R"({"status":"OK","response":{"token":"tok-9f8e7d6c"}})";
// Confirms article 101 once, with code 0, so checkResult accepts it against products.
const QByteArray importOk =
    R"({"status":"OK","response":{"log":[{"article":"101","info":[{"code":0,"message":"Обновлено"}]}]}})";

// One product whose article matches importOk. Its title holds quotes that must be escaped, and
// several values are Cyrillic, so the sent bytes test UTF-8 output.
const QJsonArray products{QJsonObject{
    {QStringLiteral("article"), QStringLiteral("101")},
    {QStringLiteral("article_for_display"), QStringLiteral("A-101")},
    {QStringLiteral("title"), QStringLiteral("Чай \"Бодрость\"")},
    {QStringLiteral("price"), QStringLiteral("12.50")},
    {QStringLiteral("gtin"), QStringLiteral("4820000000017")},
    {QStringLiteral("parent"), QStringLiteral("Напитки")},
    {QStringLiteral("residues"),
     QJsonArray{QJsonObject{{QStringLiteral("warehouse"), QStringLiteral("Склад 1")}, {QStringLiteral("quantity"), 2.5}}}},
    {QStringLiteral("brand"), QStringLiteral("Чайная фабрика")},
    {QStringLiteral("display_in_showcase"), 1}}};

// The expected oneLine form of products. Keys are sorted, each key is followed by ": ", members
// are joined by "," with no space, non-ASCII text stays raw UTF-8, and quotes inside strings are
// backslash-escaped.
const QByteArray productsLine =
    R"([{"article": "101","article_for_display": "A-101","brand": "Чайная фабрика","display_in_showcase": 1,)"
    R"("gtin": "4820000000017","parent": "Напитки","price": "12.50",)"
    R"("residues": [{"warehouse": "Склад 1","quantity": 2.5}],"title": )"
    "\"Чай \\\"Бодрость\\\"\"}]";

// The exact bytes the server must record for one POST. Header spelling, spacing and case are
// compared byte for byte in happyPath.
QByteArray request(QByteArray const& path, QByteArray const& body)
{
    return "POST " + path + " HTTP/1.1\r\nHost:localhost\r\nContent-Type:application/json\r\ncontent-length:" +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// Returns the second space-separated field of the request line, for example "/api/auth". It
// returns an empty array when the request has no space.
QByteArray pathOf(QByteArray const& request)
{
    return request.split(' ').value(1);
}

// Where capture appends messages. It points at a local list only while debugOutput runs.
QStringList* captured = nullptr;
// Takes messages of every type, not only debug ones.
void capture(QtMsgType, QMessageLogContext const&, QString const& msg)
{
    if (captured)
        *captured << msg;
}

// What `work` writes to the debug output.
QStringList debugOutput(std::function<void()> const& work)
{
    QStringList debug;
    captured = &debug;
    // Installs the capturing handler only around work, then restores the previous one and clears
    // captured, so the local list is not touched after it goes out of scope.
    const QtMessageHandler previous = qInstallMessageHandler(capture);
    work();
    qInstallMessageHandler(previous);
    captured = nullptr;
    return debug;
}

}

// Runs against a TlsTestServer that serves queued replies and records the requests it receives.
// Certificates and log files live in one temporary directory for the whole run.
class TestHoroshopClient : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // Shared by most tests. init() points it at a file named after the current test function.
    Log log;

    // Path of a certificate made in initTestCase under the given name, for example
    // <dir>/trusted.crt.
    QString cert(QString const& name) const { return dir.filePath(name + QStringLiteral(".crt")); }
    QString key(QString const& name) const { return dir.filePath(name + QStringLiteral(".key")); }

    // Queues the replies, one Reply per incoming request in order; tokenValidity builds one per
    // expected path. The server uses the named certificate, trusted by default.
    std::unique_ptr<TlsTestServer> server(QList<Reply> const& replies, QString const& name = QStringLiteral("trusted"))
    {
        auto s = std::make_unique<TlsTestServer>(cert(name), key(name));
        s->setReplies(replies);
        return s;
    }

    // A log of the row's own, at `level`.
    void rowLog(Log& rowLog, QString const& prefix, int level) const
    {
        // Gives a row its own file built from the prefix and the data tag with spaces replaced by
        // underscores. For example, prefix "refusal" and row "import answered 500" give
        // refusal_import_answered_500.log, so a row reads only its own lines.
        rowLog.setLogPath(dir.path());
        rowLog.setLogFileName(
            QStringLiteral("%1_%2.log").arg(prefix, QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_')));
        rowLog.setLogLevel(level);
    }

    // The password holds a quote and Cyrillic letters to check escaping in the auth body. setPort
    // comes after Init so that the server's port replaces the one in the address.
    void setUp(HoroshopClient& client, TlsTestServer const& s)
    {
        client.setUser(QStringLiteral("shop-user"));
        client.setPassword(QStringLiteral("s3cr\"et-Пароль"));
        // Only the host of the address counts: the port comes from the seam.
        client.Init(QStringLiteral("https://localhost:8443/admin"), log);
        client.setPort(s.port());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        // Every exchange test needs TLS, so the whole case stops here without it.
        QVERIFY(QSslSocket::supportsSsl());
        // The test's own authority joins the platform's list; the other one stays unknown.
        QString error = TlsTestServer::makeTrustedCertificate(dir.path(), QStringLiteral("trusted"));
        QVERIFY2(error.isEmpty(), qPrintable(error));
        error = TlsTestServer::makeCertificate(dir.path(), QStringLiteral("untrusted"));
        QVERIFY2(error.isEmpty(), qPrintable(error));
        log.setLogPath(dir.path());
        // Level 10 lets the exchange tests find outBody and answer lines in the shared log.
        log.setLogLevel(10);
    }

    void init()
    {
        // Rows of one function append to the same file, for example importStatus.log. importStatus
        // still works because each row's status text is distinct.
        log.setLogFileName(QString::fromLatin1(QTest::currentTestFunction()) + QStringLiteral(".log"));
    }

    void oneLine_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("escapes") << QJsonValue(QStringLiteral("a\"b\\c\nd\te\x01/")) << QByteArray("\"a\\\"b\\\\c\\nd\\te\\u0001/\"");
        QTest::newRow("cyrillic as utf-8") << QJsonValue(QStringLiteral("Склад №1")) << QByteArray("\"Склад №1\"");
        QTest::newRow("integer") << QJsonValue(1) << QByteArray("1");
        QTest::newRow("number") << QJsonValue(2.5) << QByteArray("2.5");
        QTest::newRow("null") << QJsonValue() << QByteArray("null");
        // Keys come out sorted, so "a\"" precedes "b", and a quote inside a key is escaped too.
        QTest::newRow("keys sorted") << QJsonValue(QJsonObject{{QStringLiteral("b"), 1}, {QStringLiteral("a\""), true}})
                                     << QByteArray("{\"a\\\"\": true,\"b\": 1}");
        // Empty containers are written as [] and {}, with nothing inside.
        QTest::newRow("empty") << QJsonValue(QJsonObject{{QStringLiteral("x"), QJsonArray()}, {QStringLiteral("y"), QJsonObject()}})
                               << QByteArray(R"({"x": [],"y": {}})");
        QTest::newRow("residue without warehouse")
            << QJsonValue(QJsonObject{{QStringLiteral("quantity"), 0}}) << QByteArray(R"({"quantity": 0})");
        // The whole import body: products comes before token because keys are sorted.
        QTest::newRow("import body")
            << QJsonValue(QJsonObject{{QStringLiteral("token"), QString::fromLatin1(token)}, {QStringLiteral("products"), products}})
            << QByteArray(R"({"products": )" + productsLine + ",\"token\": \"" + token + "\"}");
    }

    void oneLine()
    {
        QFETCH(QJsonValue, value);
        QFETCH(QByteArray, expected);
        QCOMPARE(HoroshopClient::oneLine(value), expected);
    }

    void getJson_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QByteArray>("expected");
        const QByteArray body = R"({"status":"OK","response":{"text":"Привет, мир"}})";
        const QByteArray indentedBody = "{\n    \"a\": 1,\n    \"b\": [\n        2\n    ]\n}\n";
        const QByteArray none = "{}";
        // Rows marked none expect an empty object: a non-200 status, a status line that is not
        // HTTP, a short body, no header end, a top-level array, or broken chunking.
        QTest::newRow("content-length") << plain(200, body) << body;
        // Compared as parsed objects, so the row checks that a body spread over many short lines
        // is read whole.
        QTest::newRow("short lines of an indented body") << plain(200, indentedBody) << QByteArray(R"({"a":1,"b":[2]})");
        // Bytes beyond Content-Length are ignored, not parsed.
        QTest::newRow("bytes after the body") << plain(200, body) + "garbage" << body;
        QTest::newRow("not 200") << plain(401, body) << none;
        QTest::newRow("not http") << QByteArray("FTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}") << none;
        QTest::newRow("body cut short") << plain(200, body).chopped(3) << none;
        QTest::newRow("no header end") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n") << none;
        QTest::newRow("not an object") << plain(200, "[1,2]") << none;
        // With neither a length nor chunking, the body runs to the end of the data.
        QTest::newRow("no length, to the end") << "HTTP/1.1 200 OK\r\n\r\n" + body << body;
        // The chunk boundary falls inside a UTF-8 character, so chunks must be joined as bytes
        // before any decoding.
        QTest::newRow("chunked inside a character") << chunked(splitInsideChar(body)) << body;
        QTest::newRow("chunked, tiny chunks") << chunked({body.left(3), body.mid(3, 2), body.mid(5)}) << body;
        // The header name and value match regardless of case, a chunk extension follows the zero
        // size, and a trailer header comes before the final blank line.
        QTest::newRow("chunked, header case, extension, trailer")
            << chunked({body.left(7), body.mid(7)})
                   .replace("Transfer-Encoding: chunked", "TRANSFER-ENCODING: Chunked")
                   .replace("\r\n0\r\n\r\n", "\r\n0;x=1\r\nX-Trailer: 1\r\n\r\n")
            << body;
        QTest::newRow("chunked without last chunk") << chunked({body}).chopped(5) << none;
        // "zz" is not a hexadecimal size, so the whole answer is rejected.
        QTest::newRow("chunked, bad size")
            << "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + body + "\r\n0\r\n\r\n" << none;
    }

    void getJson()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QByteArray, expected);
        HoroshopClient client;
        client.setLog(log);
        // Compares objects, so a failed parse shows up as the empty object the none rows expect.
        QCOMPARE(client.getJson(answer).toValue().toObject(), QJsonDocument::fromJson(expected).object());
    }

    void checkResult_data()
    {
        QTest::addColumn<QByteArray>("result");
        QTest::addColumn<QStringList>("sent");
        QTest::addColumn<bool>("accepted");
        const QStringList one{"1"};
        const QStringList two{"1", "2"};
        const QStringList three{"3", "5", "9"};
        // Taken only when every sent article is confirmed exactly once, each by one info item with
        // code 0, and no other article appears. The order of entries does not matter.
        QTest::newRow("every item taken")
            << QByteArray(R"({"log":[{"article":"1","info":[{"code":0}]},{"article":"2","info":[{"code":0,"message":"ok"}]}]})") << two << true;
        // An info item without a code counts as not taken.
        QTest::newRow("info without code") << QByteArray(R"({"log":[{"article":"1","info":[{"message":"x"}]}]})") << one << false;
        // The number 5 in the log and the string "x" in info are skipped, and the remaining entry
        // confirms article 1.
        QTest::newRow("non-objects skipped") << QByteArray(R"({"log":[5,{"article":"1","info":["x",{"code":0}]}]})") << one << true;
        // A numeric article 1 matches the sent text "1".
        QTest::newRow("article as a number") << QByteArray(R"({"log":[{"article":1,"info":[{"code":0}]}]})") << one << true;
        QTest::newRow("one item refused") << QByteArray(R"({"log":[{"article":"1","info":[{"code":0}]},{"article":"2","info":[{"code":4}]}]})")
                                          << two << false;
        QTest::newRow("refused beside a taken item")
            << QByteArray(R"({"log":[{"article":"1","info":[{"code":0},{"code":7,"message":"price"}]}]})") << one << false;
        // Two code-0 items in one entry fail, just as an empty info list does.
        QTest::newRow("two taken items of one entry") << QByteArray(R"({"log":[{"article":"1","info":[{"code":0},{"code":0}]}]})") << one << false;
        QTest::newRow("entry without info") << QByteArray(R"({"log":[{"article":"1","info":[]}]})") << one << false;
        QTest::newRow("empty log") << QByteArray(R"({"log":[]})") << one << false;
        QTest::newRow("no log") << QByteArray(R"({"other":1})") << one << false;
        // Counts that add up, articles that do not.
        QTest::newRow("one of three confirmed") << QByteArray(R"({"log":[{"article":"3","info":[{"code":0}]}]})") << three << false;
        // Three entries for three sent goods still fail, because only article 3 is confirmed.
        QTest::newRow("one article three times")
            << QByteArray(R"({"log":[{"article":"3","info":[{"code":0}]},{"article":"3","info":[{"code":0}]},{"article":"3","info":[{"code":0}]}]})")
            << three << false;
        QTest::newRow("articles never sent")
            << QByteArray(R"({"log":[{"article":"3","info":[{"code":0}]},{"article":"11","info":[{"code":0}]},{"article":"12","info":[{"code":0}]}]})")
            << three << false;
        QTest::newRow("every article and one never sent")
            << QByteArray(R"({"log":[{"article":"3","info":[{"code":0}]},{"article":"5","info":[{"code":0}]},{"article":"9","info":[{"code":0}]},{"article":"11","info":[{"code":0}]}]})")
            << three << false;
        QTest::newRow("every article, in another order")
            << QByteArray(R"({"log":[{"article":"9","info":[{"code":0}]},{"article":"3","info":[{"code":0}]},{"article":"5","info":[{"code":0}]}]})")
            << three << true;
    }

    void checkResult()
    {
        QFETCH(QByteArray, result);
        QFETCH(QStringList, sent);
        QFETCH(bool, accepted);
        // Objects holding only an article are enough for these rows.
        QJsonArray products;
        for (const QString& article : sent)
            products.append(QJsonObject{{QStringLiteral("article"), article}});
        HoroshopClient client;
        client.setLog(log);
        QCOMPARE(client.checkResult(JsonView::parse(result), products), accepted);
    }

    // Secrets are masked first, then the text is cut: no cut leaves a piece of one.
    void masked_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("maxChars");  // negative: no cut
        QTest::addColumn<QString>("expected");
        const QString longToken = QStringLiteral("{\"x\":\"Склад\",\"token\":\"") + QString(5000, QLatin1Char('T'))
                                  + QStringLiteral("\",\"y\":1}");
        // Only the value of a key named token is masked. A value that merely reads "token" stays.
        QTest::newRow("token") << QStringLiteral(R"({"token": "abc","x": "token"})") << -1
                               << QStringLiteral(R"({"token": "***","x": "token"})");
        // The escaped quote does not end the value, so the whole of p\"q is masked.
        QTest::newRow("escaped quote") << QStringLiteral("{\"password\":\"p\\\"q\",\"login\":\"u\"}") << -1
                                       << QStringLiteral(R"({"password":"***","login":"u"})");
        // The key matches regardless of case, and the indentation around it is kept.
        QTest::newRow("indented") << QStringLiteral("{\n    \"Password\": \"p\"\n}") << -1
                                  << QStringLiteral("{\n    \"Password\": \"***\"\n}");
        // A longer key containing token is masked too.
        QTest::newRow("longer key") << QStringLiteral(R"({"access_token":"t"})") << -1 << QStringLiteral(R"({"access_token":"***"})");
        // A number is replaced by a bare ***, and a nested object is replaced whole.
        QTest::newRow("number") << QStringLiteral(R"({"token":123456,"n":7})") << -1 << QStringLiteral(R"({"token":***,"n":7})");
        QTest::newRow("object") << QStringLiteral(R"({"password":{"v":"p","w":[1]},"n":7})") << -1
                                << QStringLiteral(R"({"password":***,"n":7})");
        // null and false reveal nothing, so they stay as written.
        QTest::newRow("null and false tell nothing") << QStringLiteral(R"({"token":null,"password":false})") << -1
                                                     << QStringLiteral(R"({"token":null,"password":false})");
        // An unterminated string is still masked, and a closing quote is added.
        QTest::newRow("string never ended") << QStringLiteral("{\"token\":\"abc") << -1 << QStringLiteral("{\"token\":\"***\"");
        // After masking, longToken is 33 characters, so a cut at 40 leaves it whole. A cut at 22
        // ends just after the value's opening quote, so no part of the mask or of the Ts remains.
        QTest::newRow("long token, cut after it") << longToken << 40 << QStringLiteral(R"({"x":"Склад","token":"***","y":1})");
        QTest::newRow("long token, cut inside the mask") << longToken << 22 << QStringLiteral("{\"x\":\"Склад\",\"token\":\"");
        // The cut counts decoded characters: 8 keeps the six ASCII characters and two Cyrillic
        // letters.
        QTest::newRow("cut inside a character") << QStringLiteral("{\"x\":\"Склад\"}") << 8 << QStringLiteral("{\"x\":\"Ск");
    }

    void masked()
    {
        QFETCH(QString, text);
        QFETCH(int, maxChars);
        QFETCH(QString, expected);
        QCOMPARE(HoroshopClient::masked(text.toUtf8(), maxChars), expected);
    }

    // Two imports: one authentication, the exact request bytes, answers complete on a kept
    // connection (chunked and split inside a character), and no secret in log or debug output.
    void happyPath()
    {
        // The second answer has status WARNING, which must still be taken and reported by
        // status().
        const QByteArray secondOk = R"({"status":"WARNING","response":{"log":[{"article":"101","info":[{"code":0}]}]}})";
        const QByteArray second = plain(200, secondOk);
        // The import answer is chunked, split inside a character, and written in two parts at byte
        // 60. The third answer arrives in three writes of 20, 40 and the rest.
        auto s = server({Reply{{plain(200, authOk)}},
                         Reply{{chunked(splitInsideChar(importOk)).left(60), chunked(splitInsideChar(importOk)).mid(60)}},
                         Reply{{second.left(20), second.mid(20, 40), second.mid(60)}}});
        HoroshopClient client;
        setUp(client, *s);
        // Both limits are far above the 5000 ms the exchanges may take, so each answer's end must
        // be found from its framing, not from a timeout.
        client.setTimeouts(10000, 30000);
        QSignalSpy errors(&client, &HoroshopClient::error);

        QElapsedTimer timer;
        JsonView first;
        QString firstStatus;
        JsonView again;
        qint64 elapsed = 0;
        const QStringList debug = debugOutput([&] {
            timer.start();
            first = client.importGoods(products);
            firstStatus = client.status();
            again = client.importGoods(products);
            elapsed = timer.elapsed();
        });

        // On failure, prints the message argument of the first error signal.
        QVERIFY2(errors.isEmpty(), qPrintable(errors.value(0).value(1).toString()));
        QCOMPARE(first.toValue().toObject(), json(importOk).value(QStringLiteral("response")).toObject());
        QCOMPARE(firstStatus, QStringLiteral("OK"));
        QCOMPARE(again.toValue().toObject(), json(secondOk).value(QStringLiteral("response")).toObject());
        QCOMPARE(client.status(), QStringLiteral("WARNING"));
        QVERIFY(client.checkResult(first, products));
        QVERIFY2(elapsed < 5000, qPrintable(QString::number(elapsed)));

        // The auth body is sent in indented form with the password's quote escaped. Import bodies
        // use the one-line form built by oneLine.
        const QByteArray authBody = "{\n    \"login\": \"shop-user\",\n    \"password\": \"s3cr\\\"et-Пароль\"\n}\n";
        const QByteArray importBody = R"({"products": )" + productsLine + ",\"token\": \"" + token + "\"}";
        const QList<QByteArray> expected{request("/api/auth", authBody), request("/api/catalog/import/", importBody),
                                         request("/api/catalog/import/", importBody)};
        QCOMPARE(s->requests(), expected);
        QCOMPARE(s->connections(), 3);

        QFile file(dir.filePath(log.logFileName()));
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The checks cover the log file and the debug output together. Both must show the masked
        // token and the Cyrillic answer text, but never the token itself or the start of the
        // password.
        const QString written = QString::fromUtf8(file.readAll()) + debug.join(QLatin1Char('\n'));
        QVERIFY2(written.contains(QLatin1String("Horoshop:outBody:")), qPrintable(written));
        QVERIFY2(written.contains(QLatin1String("\"token\": \"***\"")), qPrintable(written));
        QVERIFY2(written.contains(QStringLiteral("Обновлено")), qPrintable(written));
        QVERIFY2(!written.contains(QString::fromLatin1(token)), qPrintable(written));
        QVERIFY2(!written.contains(QLatin1String("s3cr")), qPrintable(written));
    }

    void importStatus_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("taken");
        // Only the exact words OK, WARNING and ERROR are taken. An ERROR answer still yields its
        // response.
        QTest::newRow("OK") << "OK" << true;
        QTest::newRow("WARNING") << "WARNING" << true;
        QTest::newRow("ERROR") << "ERROR" << true;
        QTest::newRow("NOT_OK") << "NOT_OK" << false;
        QTest::newRow("WARNING with a text") << "WARNING: Склад" << false;
        QTest::newRow("lower case") << "ok" << false;
    }

    // The status of an import answer counts only as one whole word; any other is told in the log.
    void importStatus()
    {
        QFETCH(QString, status);
        QFETCH(bool, taken);
        // Wraps importOk's response with the row's status, compact, in a plain 200 answer.
        const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("status"), status},
                                                          {QStringLiteral("response"), json(importOk).value(QStringLiteral("response"))}})
                                    .toJson(QJsonDocument::Compact);
        auto s = server({Reply{{plain(200, authOk)}}, Reply{{plain(200, body)}}});
        HoroshopClient client;
        setUp(client, *s);
        QCOMPARE(client.importGoods(products).isValid(), taken);
        // status() keeps the answered text even when the answer is not taken.
        QCOMPARE(client.status(), status);
        QFile file(dir.filePath(log.logFileName()));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString written = QString::fromUtf8(file.readAll());
        // The refusal line is written only for an untaken status. The check relies on each row's
        // status differing from every earlier row's, since the log file is shared.
        QCOMPARE(written.contains(QStringLiteral("Horoshop: /api/catalog/import/ answered status %1: {").arg(status)), !taken);
    }

    void refusalsLogged_data()
    {
        QTest::addColumn<QByteArray>("authAnswer");
        QTest::addColumn<QByteArray>("importAnswer");
        QTest::addColumn<QString>("line");
        const QByteArray auth = plain(200, authOk);
        // The newline inside the body becomes a space, keeping the log entry on one line.
        QTest::newRow("import answered 500") << auth << plain(500, "Internal error in module catalog\nretry later")
                                             << "Horoshop: /api/catalog/import/ answered HTTP/1.1 500 X: Internal error in module catalog retry later";
        QTest::newRow("import answered 429") << auth << plain(429, "{\"error\":\"too many requests\"}")
                                             << "Horoshop: /api/catalog/import/ answered HTTP/1.1 429 X: {\"error\":\"too many requests\"}";
        // An empty body still gives a line, ending after the colon.
        QTest::newRow("import answered 302") << auth << QByteArray("HTTP/1.1 302 Found\r\nLocation: /login\r\nContent-Length: 0\r\n\r\n")
                                             << "Horoshop: /api/catalog/import/ answered HTTP/1.1 302 Found: ";
        // "<html><body>Maintenance " is 24 characters and 176 m's follow, so the shown body is cut
        // at 200 characters. QCOMPARE on the whole line proves nothing more follows.
        QTest::newRow("import answered 200 with HTML")
            << auth << plain(200, "<html><body>Maintenance " + QByteArray(400, 'm') + "</body></html>")
            << "Horoshop: /api/catalog/import/ answered HTTP/1.1 200 X: <html><body>Maintenance " + QString(176, QLatin1Char('m'));
        // A refused login sends no import, so no second reply is queued.
        QTest::newRow("login answered 500") << plain(500, "down") << QByteArray()
                                            << "Horoshop: /api/auth answered HTTP/1.1 500 X: down";
        // Even in a refusal line, the token in the answer is masked.
        QTest::newRow("import answered without a status") << auth << plain(200, "{\"response\":{\"token\":\"tok-x\"}}")
                                                          << "Horoshop: /api/catalog/import/ answered no status: {\"response\":{\"token\":\"***\"}}";
    }

    // Every exchange that brings no result leaves one line at log level 0: what came back and the first
    // bytes of the reason.
    void refusalsLogged()
    {
        QFETCH(QByteArray, authAnswer);
        QFETCH(QByteArray, importAnswer);
        QFETCH(QString, line);
        QList<Reply> replies{Reply{{authAnswer}}};
        // An empty importAnswer means only the login reply is queued.
        if (!importAnswer.isEmpty())
            replies << Reply{{importAnswer}};
        auto s = server(replies);
        Log quiet;
        // Level 0 proves the refusal line is written even at the lowest level.
        rowLog(quiet, QStringLiteral("refusal"), 0);
        HoroshopClient client;
        setUp(client, *s);
        client.setLog(quiet);
        QSignalSpy errors(&client, &HoroshopClient::error);
        QVERIFY(!client.importGoods(products).isValid());
        QVERIFY(errors.isEmpty());
        QFile file(dir.filePath(quiet.logFileName()));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QStringList answered;
        // Keeps each line from "Horoshop: /api/" onward, dropping whatever precedes it in the log
        // line. Exactly one such line must exist.
        for (const QString& l : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n')))
            if (l.contains(QLatin1String("Horoshop: /api/")))
                answered << l.mid(l.indexOf(QLatin1String("Horoshop: /api/")));
        QCOMPARE(answered, QStringList{line});
    }

    // A list of a thousand goods: the shop may take longer than one wait to answer it, and the debug output
    // shows its size and first items, not the whole list or answer.
    void largeList()
    {
        QJsonArray many;
        QByteArray log0;
        // 1000 copies of the product that differ only in article, "1" to "1000". log0 confirms
        // each once with code 0, so checkResult must accept the answer.
        for (int i = 1; i <= 1000; ++i) {
            QJsonObject product = products.first().toObject();
            product.insert(QStringLiteral("article"), QString::number(i));
            many.append(product);
            log0 += (i > 1 ? "," : "") + QByteArray("{\"article\":\"") + QByteArray::number(i) + "\",\"info\":[{\"code\":0}]}";
        }
        const QByteArray answer = plain(200, "{\"status\":\"OK\",\"response\":{\"log\":[" + log0 + "]}}");
        // Silent for 1.5 s, then the answer.
        auto s = server({Reply{{plain(200, authOk)}}, Reply{{QByteArray(), answer}, 1500}});
        HoroshopClient client;
        setUp(client, *s);
        // The 1500 ms silence is longer than the 600 ms setting.
        client.setTimeouts(600, 1500);
        QSignalSpy errors(&client, &HoroshopClient::error);

        JsonView result;
        const QStringList debug = debugOutput([&] { result = client.importGoods(many); });

        QVERIFY2(errors.isEmpty(), qPrintable(errors.value(0).value(1).toString()));
        // The recorded import request exceeds 200000 bytes, showing all 1000 goods were sent.
        QVERIFY(s->requests().value(1).size() > 200000);
        QVERIFY(client.checkResult(result, many));
        int total = 0;
        for (const QString& line : debug) {
            total += line.size();
            // Each debug line may exceed maxDebugChars by at most 100 characters, and all lines
            // together stay under eight times that.
            QVERIFY2(line.size() <= HoroshopClient::maxDebugChars + 100, qPrintable(line.left(200)));
        }
        QVERIFY2(total < 8 * HoroshopClient::maxDebugChars, qPrintable(QString::number(total)));
        // The result is announced by its size in bytes and then the start of its log.
        QVERIFY2(debug.join('\n').contains(QLatin1String("Result: (") + QString::number(result.size()) + QLatin1String(" bytes) {\"log\":[")),
                 qPrintable(debug.join('\n').left(3000)));
    }

    // The token holds for 540 seconds of the client's clock; a refused login sends no import
    // and is tried again next time.
    void tokenValidity_data()
    {
        QTest::addColumn<QByteArray>("authAnswer");
        QTest::addColumn<int>("laterSecs");
        QTest::addColumn<QByteArrayList>("paths");
        const QByteArray auth = "/api/auth";
        const QByteArray import = "/api/catalog/import/";
        // 539 seconds later the token is reused, while 540 seconds later it counts as expired and
        // a new login is sent.
        QTest::newRow("at once") << authOk << 0 << QByteArrayList{auth, import, import};
        QTest::newRow("just valid") << authOk << 539 << QByteArrayList{auth, import, import};
        QTest::newRow("expired") << authOk << 540 << QByteArrayList{auth, import, auth, import};
        // A login is refused for a status other than the exact OK, or for a token that is not
        // text. Each import then sends only a new login.
        QTest::newRow("refused login") << QByteArray(R"({"status":"ERROR","response":{"token":"x"}})") << 0
                                       << QByteArrayList{auth, auth};
        QTest::newRow("status without OK") << QByteArray(R"({"status":"ok","response":{"token":"x"}})") << 0
                                           << QByteArrayList{auth, auth};
        QTest::newRow("token not a text") << QByteArray(R"({"status":"OK","response":{"token":5}})") << 0
                                          << QByteArrayList{auth, auth};
    }

    void tokenValidity()
    {
        QFETCH(QByteArray, authAnswer);
        QFETCH(int, laterSecs);
        QFETCH(QByteArrayList, paths);
        QList<Reply> replies;
        for (const QByteArray& p : paths)
            replies << Reply{{plain(200, p == "/api/auth" ? authAnswer : importOk)}};
        auto s = server(replies);
        QDateTime now(QDate(2024, 5, 14), QTime(12, 0), Qt::UTC);
        // The clock lambda captures now by reference, so moving now at the next import moves the
        // client's clock.
        HoroshopClient client(nullptr, [&now] { return now; });
        setUp(client, *s);
        // No token is held before the first login.
        QVERIFY(client.tokenExpired());
        const bool loginWorks = authAnswer == authOk;
        QCOMPARE(client.importGoods(products).isValid(), loginWorks);
        now = now.addSecs(laterSecs);
        QCOMPARE(client.importGoods(products).isValid(), loginWorks);
        QByteArrayList sent;
        for (const QByteArray& r : s->requests())
            sent << pathOf(r);
        QCOMPARE(sent, paths);
    }

    // A stop ends the exchange in whichever wait it comes: nothing is taken from the shop and the exchange says
    // it gave up for the stop. Each wait is far longer than the test may take.
    void stopEndsTheWait_data()
    {
        QTest::addColumn<QString>("wait");
        QTest::addColumn<int>("requests");
        QTest::newRow("connect to a port that drops every attempt") << "connect" << 0;
        QTest::newRow("handshake the shop never answers") << "handshake" << 0;
        QTest::newRow("answer the shop never sends") << "answer" << 2;
    }

    void stopEndsTheWait()
    {
        QFETCH(QString, wait);
        QFETCH(int, requests);
        auto s = server({Reply{{plain(200, authOk)}}, Reply{{QByteArray()}}});
        // In the handshake row the server accepts the connection but never answers the handshake.
        s->setSilent(wait == QLatin1String("handshake"));
        DeadPort dead;
        QVERIFY(dead.isValid());
        HoroshopClient client;
        setUp(client, *s);
        if (wait == QLatin1String("connect")) {
            // Numbers need no resolver: the first look for a stop after the start is in the connect's wait.
            client.Init(QStringLiteral("https://127.0.0.1/"), log);
            client.setPort(dead.port());
        }
        // Ten-minute limits, so only the stop can end any wait within the test.
        client.setTimeouts(600000, 600000);
        int looks = 0;
        // The stop comes once the shop has seen the client reach the wait.
        client.setStopCheck([&] {
            ++looks;
            if (wait == QLatin1String("connect"))
                return looks > 1;
            if (wait == QLatin1String("handshake"))
                return s->silentBytes() > 0;
            // Both the login and the import have arrived, so the client is waiting for the import
            // answer.
            return s->requests().size() == 2;
        });
        QSignalSpy errors(&client, &HoroshopClient::error);
        QVERIFY(!client.importGoods(products).isValid());
        // A stop gives exactly one error signal carrying UnknownSocketError and this text, and
        // marks the request failed.
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.first().value(0).toInt(), int(QAbstractSocket::UnknownSocketError));
        QCOMPARE(errors.first().value(1).toString(), QStringLiteral("Exchange given up: the program stops"));
        QVERIFY(client.requestFailed());
        // The connect and handshake rows never deliver a request. The answer row delivers the
        // login and the import.
        QCOMPARE(s->requests().size(), requests);
    }

    void longSecretsMasked_data()
    {
        QTest::addColumn<QList<Reply>>("replies");
        QTest::addColumn<QByteArray>("run");  // a piece of the secret that no text may hold
        // The token is "tok-" plus 4200 characters. Any unmasked stretch of 11 or more of them
        // contains run, since a nine-character aligned run fits in any 11-character window. The
        // same holds for the number's 4400 digits and its eight-digit run.
        const QByteArray token = "tok-" + QByteArray("Zq9").repeated(1400);
        const QByteArray number = QByteArray("7391").repeated(1100);
        const QByteArray run = "Zq9Zq9Zq9";
        const QByteArray login = "{\"status\":\"OK\",\"response\":{\"token\":\"" + token + "\"}}";
        QTest::newRow("token taken") << QList<Reply>{Reply{{plain(200, login)}}, Reply{{plain(200, importOk)}}} << run;
        // Only the login reply is queued, because a refused login sends no import.
        QTest::newRow("token in a refused login")
            << QList<Reply>{Reply{{plain(200, "{\"status\":\"ERROR\",\"response\":{\"token\":\"" + token + "\"}}")}}} << run;
        // The failing import answer echoes the token in its body, which is logged as a refusal.
        QTest::newRow("token echoed by a failed import")
            << QList<Reply>{Reply{{plain(200, login)}}, Reply{{plain(500, "{\"error\":\"bad request\",\"token\":\"" + token + "\"}")}}}
            << run;
        QTest::newRow("token as a long number")
            << QList<Reply>{Reply{{plain(200, "{\"status\":\"OK\",\"response\":{\"token\":" + number + "}}")}}} << QByteArray("73917391");
    }

    // A token of thousands of characters stays masked at log level 99, in the log and in the debug output
    // (standard error), however far it reaches past what a line shows.
    void longSecretsMasked()
    {
        QFETCH(QList<Reply>, replies);
        QFETCH(QByteArray, run);
        auto s = server(replies);
        Log verbose;
        // Level 99 is the most verbose level these tests use, so every line that could carry the
        // token is written.
        rowLog(verbose, QStringLiteral("secret"), 99);
        HoroshopClient client;
        setUp(client, *s);
        client.setLog(verbose);
        const QStringList debug = debugOutput([&] { client.importGoods(products); });
        QFile file(dir.filePath(verbose.logFileName()));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString written = QString::fromUtf8(file.readAll());
        // Each row expects this line, showing the exchange reached the point where a token is
        // handled.
        QVERIFY2(written.contains(QLatin1String("Horoshop::setToken()")), qPrintable(written));
        QVERIFY2(!written.contains(QString::fromLatin1(run)), qPrintable(written.left(3000)));
        const QString shown = debug.join(QLatin1Char('\n'));
        QVERIFY2(!shown.contains(QString::fromLatin1(run)), qPrintable(shown.left(3000)));
        // The answer was written, its secret masked.
        QVERIFY2(written.contains(QLatin1String("\"token\":***")) || written.contains(QLatin1String("\"token\":\"***\"")),
                 qPrintable(written.left(3000)));
    }

    // Failed exchanges: the error signal with the socket's code, no token, no import, and an
    // end within the time limits.
    void failures_data()
    {
        QTest::addColumn<QString>("certificate");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QList<Reply>>("replies");
        QTest::addColumn<int>("errorCode");  // noError: no error signal
        QTest::addColumn<int>("requests");
        // The address has no port, and setPort still directs the client to the server.
        const QString address = QStringLiteral("https://localhost/");
        const QString trusted = QStringLiteral("trusted");
        // The login answer minus its last 10 bytes, so the body is never complete.
        const QByteArray cut = plain(200, authOk).chopped(10);
        // Never complete: one blank every 100 ms, fewer than the body lacks.
        Reply drip{{cut.chopped(30)}};
        for (int i = 0; i < 30; ++i)
            drip.parts << QByteArray(" ");
        // The handshake fails before any request, so the server records none.
        QTest::newRow("untrusted certificate") << QStringLiteral("untrusted") << address << QList<Reply>{Reply{{plain(200, authOk)}}}
                                               << int(QAbstractSocket::SslHandshakeFailedError) << 0;
        // A Reply with no parts closes the connection without answering.
        QTest::newRow("closed without answer") << trusted << address << QList<Reply>{Reply{}}
                                               << int(QAbstractSocket::RemoteHostClosedError) << 1;
        // One empty part keeps the connection silent until the time limit.
        QTest::newRow("silent") << trusted << address << QList<Reply>{Reply{{QByteArray()}}}
                                << int(QAbstractSocket::SocketTimeoutError) << 1;
        // The true flag makes the server close after the cut body, which is reported as the remote
        // host closing.
        QTest::newRow("closed inside the body") << trusted << address << QList<Reply>{Reply{{cut}, 0, true}}
                                                << int(QAbstractSocket::RemoteHostClosedError) << 1;
        QTest::newRow("dripping past the time cap") << trusted << address << QList<Reply>{drip} << int(QAbstractSocket::SocketTimeoutError) << 1;
        // Without a scheme there is no host to connect to, so nothing reaches the server.
        QTest::newRow("address without host") << trusted << QStringLiteral("shop.example.com") << QList<Reply>()
                                              << int(QAbstractSocket::HostNotFoundError) << 0;
        // A 401 fails the import but emits no error signal, and requestFailed stays false.
        QTest::newRow("login answered 401") << trusted << address << QList<Reply>{Reply{{plain(401, authOk)}}} << noError << 1;
        // The tests cap answers at 1 MiB.
        QTest::newRow("answer past the size cap")
            << trusted << address << QList<Reply>{Reply{{plain(200, "{\"status\":\"OK\",\"pad\":\"" + QByteArray(2 << 20, 'p') + "\"}")}}}
            << int(QAbstractSocket::UnknownSocketError) << 1;
    }

    void failures()
    {
        QFETCH(QString, certificate);
        QFETCH(QString, address);
        QFETCH(QList<Reply>, replies);
        QFETCH(int, errorCode);
        QFETCH(int, requests);
        auto s = server(replies, certificate);
        HoroshopClient client;
        setUp(client, *s);
        // Replaces the address set in setUp. The localhost rows still expect requests at the test
        // server, so the port set there must survive.
        client.Init(address, log);
        client.setTimeouts(600, 1500);
        client.setMaxAnswerBytes(1 << 20);
        QSignalSpy errors(&client, &HoroshopClient::error);
        QElapsedTimer timer;
        timer.start();
        QVERIFY(!client.importGoods(products).isValid());
        // Every failure must end well under the 2500 ms limit, whichever cause ends it.
        QVERIFY2(timer.elapsed() < 2500, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(client.requestFailed(), errorCode != noError);
        QCOMPARE(errors.count(), errorCode != noError ? 1 : 0);
        if (errorCode != noError)
            QVERIFY2(errors.first().first().toInt() == errorCode, qPrintable(errors.first().value(1).toString()));
        QCOMPARE(s->requests().size(), requests);
    }
};

// Runs the tests with a non-GUI application object. The .moc include builds the meta-object code
// for the Q_OBJECT class defined in this file.
QTEST_GUILESS_MAIN(TestHoroshopClient)
#include "tst_horoshopclient.moc"
