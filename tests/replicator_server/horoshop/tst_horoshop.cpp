// Export runs of a real base to a local TLS shop server: what is sent, and when the base is
// stamped as exported.
#include "replicator_server/horoshop/horoshop.h"

#include "fbtestdb.h"
#include "shoptest.h"
#include "tlstestserver.h"

#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

using Reply = TlsTestServer::Reply;
// Lets QTest data columns hold a list of scripted replies.
Q_DECLARE_METATYPE(QList<Reply>)

namespace {

// A minimal HTTP 200 response whose Content-Length is the body's size in bytes; for example, a
// body of 9 bytes gives "Content-Length: 9".
QByteArray answer(QByteArray const& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// Answers for articles 3, 5 and 9; the info arrays of 5 and 9 vary.
QByteArray imported(QString const& info5, QString const& info9)
{
    // Article 3 is always taken with code 0; info5 and info9 are inserted as raw JSON, so callers
    // pass array text.
    return answer(QStringLiteral("{\"status\":\"OK\",\"response\":{\"log\":[{\"article\":\"3\",\"info\":[{\"code\":0}]},"
                                 "{\"article\":\"5\",\"info\":%1},{\"article\":\"9\",\"info\":%2}]}}")
                      .arg(info5, info9)
                      .toUtf8());
}

// An answer that takes each of `articles` with code 0, under `status`.
QByteArray confirming(QStringList const& articles, QString const& status = QStringLiteral("OK"))
{
    // Duplicates in articles are kept, so the answer can confirm one article several times.
    QStringList entries;
    for (const QString& article : articles)
        entries << QStringLiteral("{\"article\":\"%1\",\"info\":[{\"code\":0}]}").arg(article);
    return answer(QStringLiteral("{\"status\":\"%1\",\"response\":{\"log\":[%2]}}").arg(status, entries.join(',')).toUtf8());
}

// This token must appear in the import request and never in the log.
const QByteArray authOk = answer("{\"status\":\"OK\",\"response\":{\"token\":\"tok-5a5a5a\"}}");
// The url's path /api starts both request paths, /api/auth and /api/catalog/import/; the host must
// match a name in the test certificate, and exportOnce sets the port on the client.
const QString settings = QStringLiteral(
    "INSERT INTO t_inetshops_cfg (param_name, param_value) VALUES ('horoshop_url', 'https://localhost/api');\n"
    "INSERT INTO t_inetshops_cfg (param_name, param_value) VALUES ('horoshop_user', 'shop-user');\n"
    "INSERT INTO t_inetshops_cfg (param_name, param_value) VALUES ('horoshop_password', 'Пароль-42');\n");

}

class TestHoroshop : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // Level 10: the detailed log checked by jobTimeout and sendData.
    Log log;
    // At level 0: only what an operator sees by default.
    Log quiet;

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        const QString error = TlsTestServer::makeTrustedCertificate(dir.path(), QStringLiteral("shop"));
        QVERIFY2(error.isEmpty(), qPrintable(error));
        log.setLogPath(dir.path());
        log.setLogLevel(10);
        quiet.setLogPath(dir.path());
        quiet.setLogLevel(0);
    }

    void init()
    {
        // The name combines the function and the data tag, with spaces replaced, so each data row
        // writes its own pair of files and readLog sees only that row's run.
        const QString name = QStringLiteral("%1_%2")
                                 .arg(QString::fromLatin1(QTest::currentTestFunction()))
                                 .arg(QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_')));
        log.setLogFileName(name + QStringLiteral(".log"));
        quiet.setLogFileName(name + QStringLiteral("_quiet.log"));
    }

    // The period of the next run: the configured minutes when positive, 30 otherwise, and
    // never more than the timer can take.
    void jobTimeout_data()
    {
        // rows is the settings SQL, ready the expected init result, logged the value on the "Job
        // timeout" line, and minutes the expected jobTimeout().
        QTest::addColumn<QString>("rows");
        QTest::addColumn<int>("ready");
        QTest::addColumn<int>("logged");
        QTest::addColumn<int>("minutes");
        const QString row = QStringLiteral("INSERT INTO t_inetshops_cfg (param_name, param_value) VALUES ('horoshop_job_timeout', '%1');\n");
        QTest::newRow("45") << settings + row.arg(QStringLiteral("45")) << 1 << 45 << 45;
        QTest::newRow("zero") << settings + row.arg(QStringLiteral("0")) << 1 << 0 << 30;
        QTest::newRow("negative") << settings + row.arg(QStringLiteral("-5")) << 1 << -5 << 30;
        // '10m' is not a number, so it is logged as 0 and the period is 30.
        QTest::newRow("not a number") << settings + row.arg(QStringLiteral("10m")) << 1 << 0 << 30;
        QTest::newRow("missing") << settings << 1 << 0 << 30;
        // 50000 is logged as read but capped at maxJobTimeout.
        QTest::newRow("beyond the timer") << settings + row.arg(QStringLiteral("50000")) << 1 << 50000 << Horoshop::maxJobTimeout;
        // 9999999999 does not fit an int and is handled like an unreadable value: logged as 0,
        // period 30.
        QTest::newRow("beyond an int") << settings + row.arg(QStringLiteral("9999999999")) << 1 << 0 << 30;
        // With no horoshop_ settings, init returns 0 and no log line is checked, yet jobTimeout
        // still gives 30.
        QTest::newRow("no shop settings")
            << QStringLiteral("INSERT INTO t_inetshops_cfg (param_name, param_value) VALUES ('prom_url', 'x');\n") << 0 << 0 << 30;
    }

    void jobTimeout()
    {
        QFETCH(QString, rows);
        QFETCH(int, ready);
        QFETCH(int, logged);
        QFETCH(int, minutes);
        FB_TEST_DB(db, FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("shopjob"));
        QString out;
        QVERIFY2(db.runSql(rows + QStringLiteral("COMMIT;\n"), &out), qPrintable(out));
        Horoshop run;
        QCOMPARE(run.init(db.description(), log), ready);
        QCOMPARE(run.jobTimeout(), minutes);
        // 35791 minutes × 60000 ms = 2,147,460,000, which fits in a signed 32-bit int; 35792
        // minutes would not.
        QCOMPARE(Horoshop::maxJobTimeout, 35791);
        if (ready)
            QVERIFY(readLog(log).contains(QStringLiteral("Horoshop: Job timeout = %1\n").arg(logged)));
    }

    // One run per row: the requests the shop gets and whether the base is stamped.
    void sendData_data()
    {
        QTest::addColumn<QStringList>("sql");
        QTest::addColumn<QList<Reply>>("replies");
        QTest::addColumn<QByteArrayList>("paths");
        QTest::addColumn<bool>("stamped");
        QTest::addColumn<QString>("logged");
        const QByteArray auth = "/api/auth";
        const QByteArray import = "/api/catalog/import/";
        const QStringList goods{QStringLiteral("goods")};
        const QString taken = QStringLiteral("[{\"code\":0}]");
        // As many taken items as entries, yet one refused: the shop did not take article 5.
        const QString refused = QStringLiteral("[{\"code\":0},{\"code\":4,\"message\":\"Цена\"}]");
        // Each row scripts one reply per expected request, the login and then the import; only the
        // row in which every sent article is confirmed exactly once with code 0 is stamped.
        QTest::newRow("accepted") << goods << QList<Reply>{Reply{{authOk}}, Reply{{imported(taken, taken)}}}
                                  << QByteArrayList{auth, import} << true << QStringLiteral("Horoshop:Updated count:3");
        // Article 5's info has two items, the second with code 4, so the article counts as refused
        // and its id, code and message are logged.
        QTest::newRow("one item refused") << goods << QList<Reply>{Reply{{authOk}}, Reply{{imported(refused, taken)}}}
                                          << QByteArrayList{auth, import} << false << QStringLiteral("Horoshop:ID:5 CODE:4 Цена");
        // A status other than OK stamps nothing; only the closing "Done." line is required.
        QTest::newRow("unknown status")
            << goods << QList<Reply>{Reply{{authOk}}, Reply{{answer(R"({"status":"queued","response":{"log":[]}})")}}}
            << QByteArrayList{auth, import} << false << QStringLiteral("Horoshop: Done.");
        // The counts add up, the articles do not: 5 and 9 would never be sent again.
        QTest::newRow("only article 3 confirmed") << goods << QList<Reply>{Reply{{authOk}}, Reply{{confirming({"3"})}}}
                                                  << QByteArrayList{auth, import} << false
                                                  << QStringLiteral("Horoshop: the shop confirmed 1 of 3 articles sent; not confirmed: 5,9");
        // Three confirmations of the same article count once, giving 1 of 3.
        QTest::newRow("article 3 three times") << goods << QList<Reply>{Reply{{authOk}}, Reply{{confirming({"3", "3", "3"})}}}
                                               << QByteArrayList{auth, import} << false
                                               << QStringLiteral("Horoshop: the shop confirmed 1 of 3 articles sent");
        // Articles 11 and 12 were never sent, so they are reported under "not sent or repeated".
        QTest::newRow("articles never sent") << goods << QList<Reply>{Reply{{authOk}}, Reply{{confirming({"3", "11", "12"})}}}
                                             << QByteArrayList{auth, import} << false
                                             << QStringLiteral("not sent or repeated: 11,12");
        QTest::newRow("status NOT_OK") << goods << QList<Reply>{Reply{{authOk}}, Reply{{confirming({"3", "5", "9"}, "NOT_OK")}}}
                                       << QByteArrayList{auth, import} << false
                                       << QStringLiteral("Horoshop: /api/catalog/import/ answered status NOT_OK: {");
        // Content-Length 9 matches the 9 bytes of "Try later"; both the status line and the body
        // appear in the log.
        QTest::newRow("import answered 500")
            << goods << QList<Reply>{Reply{{authOk}}, Reply{{"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 9\r\n\r\nTry later"}}}
            << QByteArrayList{auth, import} << false
            << QStringLiteral("Horoshop: /api/catalog/import/ answered HTTP/1.1 500 Internal Server Error: Try later");
        // The empty Reply makes the server drop the connection once it has read the import
        // request; the client logs a transport error after "Horoshop error:".
        QTest::newRow("closed without answer") << goods << QList<Reply>{Reply{{authOk}}, Reply{}} << QByteArrayList{auth, import}
                                               << false << QStringLiteral("Horoshop error:1 ");
        // A refused login ends the run after the auth request, so no import is sent.
        QTest::newRow("login refused") << goods << QList<Reply>{Reply{{answer(R"({"status":"ERROR","response":{}})")}}}
                                       << QByteArrayList{auth} << false << QStringLiteral("Horoshop: Done.");
        // With no goods in the base, nothing is sent at all, so no replies are scripted.
        QTest::newRow("no goods") << QStringList() << QList<Reply>() << QByteArrayList() << false
                                  << QStringLiteral("Horoshop: Done.");
        // The broken read yields no goods, so no request reaches the server even though replies
        // are scripted, and the error is logged under getNomens.
        QTest::newRow("goods read broken off") << QStringList{QStringLiteral("goods"), QStringLiteral("broken_nomens")}
                                               << QList<Reply>{Reply{{authOk}}, Reply{{imported(taken, taken)}}} << QByteArrayList()
                                               << false << QStringLiteral("getNomens");
    }

    void sendData()
    {
        QFETCH(QStringList, sql);
        QFETCH(QList<Reply>, replies);
        QFETCH(QByteArrayList, paths);
        QFETCH(bool, stamped);
        QFETCH(QString, logged);
        QList<QByteArray> requests;
        QString stamps;
        exportOnce(sql, replies, log, requests, stamps);
        // A failed QVERIFY inside exportOnce returns only from exportOnce, so the test has to stop
        // here rather than check its empty results.
        if (QTest::currentTestFailed())
            return;

        QByteArrayList sent;
        for (const QByteArray& r : requests)
            sent << r.split(' ').value(1);
        QCOMPARE(sent, paths);
        if (paths.size() > 1) {
            // The goods of the base travel as the procedure gave them.
            const QJsonObject body = QJsonDocument::fromJson(requests[1].mid(requests[1].indexOf("\r\n\r\n") + 4)).object();
            QCOMPARE(body.value(QStringLiteral("token")).toString(), QStringLiteral("tok-5a5a5a"));
            QStringList articles;
            for (const QJsonValue& p : body.value(QStringLiteral("products")).toArray())
                articles << p.toObject().value(QStringLiteral("article")).toString() + QLatin1Char(' ') +
                                p.toObject().value(QStringLiteral("title")).toString();
            QCOMPARE(articles, QStringList({QStringLiteral("3 Кофе «Утро»"), QStringLiteral("5 Сахар"), QStringLiteral("9 Чай")}));
        }
        // stampedOnce requires one export-log row with last id 5; unstamped requires no row, in
        // which case MAX prints as null.
        QVERIFY2(stamps.contains(QRegularExpression(stamped ? stampedOnce : unstamped)), qPrintable(stamps));

        const QString written = readLog(log);
        QVERIFY2(written.contains(logged), qPrintable(written));
        QVERIFY2(written.contains(QLatin1String("Horoshop: Done.")), qPrintable(written));
        // Neither the token nor the password may reach the log, even at level 10.
        QVERIFY2(!written.contains(QLatin1String("tok-5a5a5a")) && !written.contains(QStringLiteral("Пароль-42")),
                 qPrintable(written));
    }

    // Only the JSON number 0 takes an item. Article 5's code in any other form refuses the article: nothing is
    // stamped, and the line at log level 0 names the article and its code as it came.
    void codeForms_data()
    {
        QTest::addColumn<QString>("code");  // none: the item has no code
        QTest::addColumn<bool>("stamped");
        QTest::newRow("0") << "0" << true;
        QTest::newRow("0.0") << "0.0" << true;
        // "-0" and "0.0" parse as the number 0, so the item is taken.
        QTest::newRow("-0") << "-0" << true;
        QTest::newRow("text 4") << "\"4\"" << false;
        QTest::newRow("text 0") << "\"0\"" << false;
        QTest::newRow("null") << "null" << false;
        QTest::newRow("missing") << QString() << false;
        QTest::newRow("true") << "true" << false;
        QTest::newRow("false") << "false" << false;
        QTest::newRow("4.5") << "4.5" << false;
        QTest::newRow("0.5") << "0.5" << false;
        QTest::newRow("-1") << "-1" << false;
        // 4294967296 becomes 0 if cut to 32 bits, yet it must still be refused.
        QTest::newRow("2^32") << "4294967296" << false;
        // 1e300 lies beyond any integer range and is refused.
        QTest::newRow("1e300") << "1e300" << false;
        QTest::newRow("array") << "[0]" << false;
        QTest::newRow("object") << "{\"value\":0}" << false;
    }

    void codeForms()
    {
        QFETCH(QString, code);
        QFETCH(bool, stamped);
        // A null code means the item has no code key at all; the item still carries a message.
        const QString item = code.isNull() ? QStringLiteral("[{\"message\":\"x\"}]") : QStringLiteral("[{\"code\":%1}]").arg(code);
        QList<QByteArray> requests;
        QString stamps;
        // Runs on the quiet log at level 0, so the lines checked here are the ones an operator
        // sees by default.
        exportOnce({QStringLiteral("goods")}, {Reply{{authOk}}, Reply{{imported(item, QStringLiteral("[{\"code\":0}]"))}}}, quiet,
                   requests, stamps);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(requests.size(), 2);
        QVERIFY2(stamps.contains(QRegularExpression(stamped ? stampedOnce : unstamped)), qPrintable(stamps));
        const QString written = readLog(quiet);
        // Articles 3 and 9 are confirmed and 5 is not; since each article was sent once, "not sent
        // or repeated" stays empty, and the refused code is quoted as it came, or as "missing".
        const QString why = QStringLiteral("Horoshop: the shop confirmed 2 of 3 articles sent; not confirmed: 5; "
                                           "not sent or repeated: ; refused: 5 code %1\n")
                                .arg(code.isNull() ? QStringLiteral("missing") : code);
        // The line must appear exactly once when the item is refused and never when it is taken.
        QCOMPARE(written.count(why), stamped ? 0 : 1);
        // At level 0 the setTS line is present only when the stamp was written.
        QCOMPARE(written.contains(QLatin1String("Horoshop::setTS()")), stamped);
    }

    // An export that stamps nothing says why at log level 0, once, naming what is wrong with the answer.
    void saysWhy_data()
    {
        QTest::addColumn<QList<Reply>>("replies");
        QTest::addColumn<QString>("why");
        const QString twice = QStringLiteral("[{\"code\":0},{\"code\":0}]");
        QTest::newRow("login OK without a token")
            << QList<Reply>{Reply{{answer(R"({"status":"OK","response":{}})")}}}
            << R"(Horoshop: /api/auth answered status OK without a token: {"status":"OK","response":{}})";
        // The token is masked as *** in the logged answer, whether it is a number or a string.
        QTest::newRow("login OK with a number as token")
            << QList<Reply>{Reply{{answer(R"({"status":"OK","response":{"token":5250}})")}}}
            << R"(Horoshop: /api/auth answered status OK with a token that is no text: {"status":"OK","response":{"token":***}})";
        QTest::newRow("login OK with an empty token")
            << QList<Reply>{Reply{{answer(R"({"status":"OK","response":{"token":""}})")}}}
            << R"(Horoshop: /api/auth answered status OK with an empty token: {"status":"OK","response":{"token":"***"}})";
        // "{}" is 2 bytes; the size is logged before the response text.
        QTest::newRow("import OK with an empty response")
            << QList<Reply>{Reply{{authOk}}, Reply{{answer(R"({"status":"OK","response":{}})")}}}
            << "Horoshop: the shop confirmed 0 of 3 articles sent; not confirmed: 3,5,9; not sent or repeated: ; the answer "
               "holds no log of the articles: (2 bytes) {}";
        // Each article gets two items, and an article counts as confirmed only through exactly
        // one, so none of the three counts.
        QTest::newRow("each article confirmed by two items")
            << QList<Reply>{Reply{{authOk}}, Reply{{answer(QStringLiteral("{\"status\":\"OK\",\"response\":{\"log\":["
                                                                          "{\"article\":\"3\",\"info\":%1},{\"article\":\"5\","
                                                                          "\"info\":%1},{\"article\":\"9\",\"info\":%1}]}}")
                                                               .arg(twice)
                                                               .toUtf8())}}}
            << "Horoshop: the shop confirmed 0 of 3 articles sent; not confirmed: 3,5,9; not sent or repeated: ; confirmed by "
               "more than one item: 3,5,9";
    }

    void saysWhy()
    {
        QFETCH(QList<Reply>, replies);
        QFETCH(QString, why);
        QList<QByteArray> requests;
        QString stamps;
        exportOnce({QStringLiteral("goods")}, replies, quiet, requests, stamps);
        if (QTest::currentTestFailed())
            return;
        // One request per scripted reply, so a login failure stops after the auth request.
        QCOMPARE(requests.size(), replies.size());
        QVERIFY2(stamps.contains(QRegularExpression(unstamped)), qPrintable(stamps));
        const QString written = readLog(quiet);
        // Appending the newline makes the match run to the end of the line, so a line carrying
        // more text after it does not count.
        QVERIFY2(written.count(why + QLatin1Char('\n')) == 1, qPrintable(written));
    }

private:
    // Patterns over runSql's output for the STAMPS query in exportOnce.
    const QString stampedOnce = QStringLiteral("STAMPS\\s+1\\s+5\\b");
    const QString unstamped = QStringLiteral("STAMPS\\s+0\\s+<null>");

    // One export of a fresh base holding the shop settings and the SQL files `sql`, to a shop answering with
    // `replies`, written to `runLog`: the requests the shop got, and the base's export log as
    // "STAMPS <count> <greatest last id>".
    void exportOnce(QStringList const& sql, QList<Reply> const& replies, Log const& runLog, QList<QByteArray>& requests,
                    QString& stamps)
    {
        FB_TEST_DB(db, FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("shoprun"));
        QString text = settings;
        for (const QString& name : sql)
            text += shopSql(name);
        QVERIFY2(db.runSql(text + QStringLiteral("COMMIT;\n"), &stamps), qPrintable(stamps));
        // A new server for each run, so request numbering, and with it the choice of reply, starts
        // again from the first reply.
        TlsTestServer server(dir.filePath(QStringLiteral("shop.crt")), dir.filePath(QStringLiteral("shop.key")));
        server.setReplies(replies);
        {
            // The Horoshop is destroyed before the requests are fetched and the base is queried,
            // so its work and its connections have ended.
            Horoshop run;
            // Points the client at the local server's port; the host comes from the url setting.
            run.shopClient().setPort(server.port());
            run.shopClient().setTimeouts(3000, 10000);
            QCOMPARE(run.init(db.description(), runLog), 1);
            run.sendData();
        }
        // The server outlives the run and keeps every request it received.
        requests = server.requests();
        QVERIFY2(db.runSql(QStringLiteral("SELECT 'STAMPS', COUNT(*), MAX(last_id) FROM t_horoshop_export_log;\n"), &stamps),
                 qPrintable(stamps));
    }
};

QTEST_GUILESS_MAIN(TestHoroshop)
#include "tst_horoshop.moc"
