// JSON read in place: what it takes as JSON and the values it builds agree with Qt's own parser, text by text,
// also where Qt takes more than the standard.
#include "replicator_server/horoshop/jsonview.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

// Each row is judged against QJsonDocument rather than fixed expectations, so it passes when both
// parsers accept or both reject and, on acceptance, build equal values.
class TestJsonView : public QObject
{
    Q_OBJECT

private slots:
    // Rows carry no expected verdict; agreesWithQt asks Qt for it, so one table can hold valid and
    // invalid texts alike.
    void agreesWithQt_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("object") << QByteArray(R"({"a":1})");
        QTest::newRow("white space and scalars") << QByteArray(" \r\n{ \"a\" :\t[1, 2.5e3, -0, 1E-2, true, false, null, \"x\"] } \n");
        QTest::newRow("escapes") << QByteArray("{\"a\":\"\\u00e9\\n\\\"\\\\\\/\\b\\f\\r\\t\"}");
        QTest::newRow("surrogate pair") << QByteArray("{\"a\":\"\\ud83d\\ude00\"}");
        QTest::newRow("utf-8") << QByteArray("{\"a\":\"Привет, €, \xf0\x9f\x98\x80\"}");
        QTest::newRow("nested and empty") << QByteArray(R"({"a":{"b":{"c":[]}},"d":{}})");
        QTest::newRow("empty array") << QByteArray("[]");
        QTest::newRow("empty object") << QByteArray("{}");
        // The 1024 and 1025 rows probe a nesting depth boundary; the test only requires JsonView
        // to decide each one as Qt does.
        QTest::newRow("1024 levels") << QByteArray(1024, '[') + QByteArray(1024, ']');
        QTest::newRow("1025 levels") << QByteArray(1025, '[') + QByteArray(1025, ']');
        QTest::newRow("trailing comma") << QByteArray(R"({"a":1,})");
        QTest::newRow("leading zero") << QByteArray(R"({"a":01})");
        QTest::newRow("bare point") << QByteArray(R"({"a":1.})");
        QTest::newRow("no integer part") << QByteArray(R"({"a":.5})");
        QTest::newRow("bare exponent") << QByteArray(R"({"a":1e})");
        QTest::newRow("plus sign") << QByteArray(R"({"a":+1})");
        QTest::newRow("cut literal") << QByteArray(R"({"a":tru})");
        QTest::newRow("unended string") << QByteArray("{\"a\":\"x}");
        QTest::newRow("unknown escape") << QByteArray("{\"a\":\"\\x\"}");
        QTest::newRow("short unicode escape") << QByteArray("{\"a\":\"\\u12\"}");
        QTest::newRow("no colon") << QByteArray(R"({"a" 1})");
        QTest::newRow("bare name") << QByteArray("{a:1}");
        QTest::newRow("text after") << QByteArray(R"({"a":1} x)");
        QTest::newRow("bracket after") << QByteArray(R"({"a":1}})");
        QTest::newRow("no comma") << QByteArray("[1 2]");
        QTest::newRow("control byte") << QByteArray("{\"a\":\"\x01\"}");
        // These rows put bytes that are not well-formed UTF-8 inside a string: a byte 0xff, an
        // overlong form, an encoded surrogate, a code point past U+10FFFF and a truncated
        // sequence.
        QTest::newRow("byte that starts nothing") << QByteArray("{\"a\":\"\xff\"}");
        QTest::newRow("overlong form") << QByteArray("{\"a\":\"\xc0\xaf\"}");
        QTest::newRow("encoded surrogate") << QByteArray("{\"a\":\"\xed\xa0\x80\"}");
        QTest::newRow("past U+10FFFF") << QByteArray("{\"a\":\"\xf4\x90\x80\x80\"}");
        QTest::newRow("cut character") << QByteArray("{\"a\":\"\xd0\"}");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("byte order mark") << QByteArray("\xef\xbb\xbf{\"a\":1}");
        // A lone scalar is not an object or array, so here agreement on validity is what matters.
        QTest::newRow("scalar alone") << QByteArray("5");
        QTest::newRow("number at the end") << QByteArray("[1");
        QTest::newRow("minus alone") << QByteArray("[-]");
        // 1e400 is beyond the range of a double.
        QTest::newRow("number too large") << QByteArray("[1e400]");
    }

    void agreesWithQt()
    {
        QFETCH(QByteArray, text);
        // Value-initialised, so error.error reads NoError only when fromJson reports it.
        QJsonParseError error{};
        const QJsonDocument qt = QJsonDocument::fromJson(text, &error);
        const JsonView view = JsonView::parse(text);
        // Validity must match both ways: JsonView accepting a text Qt rejects fails just as the
        // reverse does.
        QCOMPARE(view.isValid(), error.error == QJsonParseError::NoError);
        // The expected value wraps whichever of object or array Qt holds, so one comparison checks
        // numbers, escapes and UTF-8 decoding together.
        if (view.isValid())
            QCOMPARE(view.toValue(), qt.isObject() ? QJsonValue(qt.object()) : QJsonValue(qt.array()));
    }

    // Members are found by the text of their names, the last of a repeated one; each part is built alone.
    void members_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("name");
        QTest::newRow("plain") << QByteArray(R"({"a":1,"b":[2,{"c":3}]})") << "b";
        // The name decodes to a followed by a quote, so the lookup must compare decoded names
        // rather than the raw bytes.
        QTest::newRow("escaped name") << QByteArray("{\"\\u0061\\\"\":\"x\"}") << "a\"";
        // Qt's object keeps the later value, so the expected result is {"z":"last"}, not 1.
        QTest::newRow("repeated name") << QByteArray(R"({"a":1,"b":2,"a":{"z":"last"}})") << "a";
        // Qt answers an undefined QJsonValue for a missing key, so member must also yield an
        // undefined value.
        QTest::newRow("missing") << QByteArray(R"({"a":1})") << "b";
        // "b" is only a nested key and a string value here, neither a top-level member, so the
        // lookup must not match it.
        QTest::newRow("name inside a value") << QByteArray(R"({"a":{"b":1},"c":"b"})") << "b";
    }

    void members()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, name);
        const QJsonObject object = QJsonDocument::fromJson(text).object();
        QCOMPARE(JsonView::parse(text).member(name).toValue(), object.value(name));
    }

    void elements()
    {
        const QByteArray text = R"([1, "two", {"three":3}, [4], null])";
        QJsonArray seen;
        // Elements are appended in visiting order, so comparing with Qt's array checks order and
        // count, including the null.
        JsonView::parse(text).forEachElement([&seen](JsonView const& element) { seen.append(element.toValue()); });
        QCOMPARE(seen, QJsonDocument::fromJson(text).array());
    }
};

QTEST_GUILESS_MAIN(TestJsonView)
#include "tst_jsonview.moc"
