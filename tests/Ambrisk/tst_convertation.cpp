/*
 * Checks the Convertation helpers that turn bytes or text into a JSON object or array, and an
 * object back into text. Each data row names an operation, gives the input, the expected result as
 * compact JSON, and the exact debug messages the call must emit. Each row installs a handler that
 * collects messages into a file-level list, runs the chosen conversion, restores the previous
 * handler, and then compares both the result and the collected messages. Input that fails to
 * parse, or that is the wrong kind of document, yields an empty object or array.
 */
#include "Ambrisk/Network/convertation.h"

#include <QJsonDocument>
#include <QtTest>

namespace {
// Filled by recordMessage only while its handler is installed, and cleared at the start of each
// row so one row's messages never count for the next.
QStringList messages;

void recordMessage(QtMsgType, QMessageLogContext const&, QString const& msg)
{
    messages << msg;
}
}

class TestConvertation : public QObject
{
    Q_OBJECT
private slots:
    void conversions_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("expected");  // compact JSON of the result
        QTest::addColumn<QStringList>("debug");

        QTest::newRow("object") << "object" << QByteArray("{ \"a\" : [1, \"x\"] }") << QByteArray("{\"a\":[1,\"x\"]}")
                                << QStringList();
        QTest::newRow("object from empty bytes") << "object" << QByteArray() << QByteArray("{}")
                                                 << QStringList{"Invalid JSON...\n"};
        QTest::newRow("object from broken JSON") << "object" << QByteArray("{\"a\":") << QByteArray("{}")
                                                 << QStringList{"Invalid JSON...\n{\"a\":"};
        // Uses the "string" operation: the bytes go through QString::fromUtf8 into
        // jsonObjectFromString, which reports a non-object document.
        QTest::newRow("object from an array") << "string" << QByteArray("[1, 2]") << QByteArray("{}")
                                              << QStringList{"Document is not an object"};
        QTest::newRow("object from text keeps UTF-8") << "string" << QByteArray("{\"Имя\":\"Кас\"}")
                                                      << QByteArray("{\"Имя\":\"Кас\"}") << QStringList();
        QTest::newRow("array") << "array" << QByteArray("[1, \"x\", {}]") << QByteArray("[1,\"x\",{}]")
                               << QStringList();
        // An object where an array is expected gives an empty array and, unlike the object case,
        // no debug message at all.
        QTest::newRow("array from an object") << "array" << QByteArray("{\"a\":1}") << QByteArray("[]")
                                              << QStringList();
        QTest::newRow("array from broken JSON") << "array" << QByteArray("[1,") << QByteArray("[]")
                                                << QStringList{"Invalid JSON...\n[1,"};
        QTest::newRow("object to compact text in key order")
            << "toString" << QByteArray("{\n \"b\": 1,\n \"a\": \"x y\",\n \"ц\": null\n}")
            << QByteArray("{\"a\":\"x y\",\"b\":1,\"ц\":null}") << QStringList();
    }

    void conversions()
    {
        QFETCH(QString, op);
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, expected);
        QFETCH(QStringList, debug);

        messages.clear();
        // The previous handler is restored before any comparison, so only messages from the
        // conversion call itself end up in the list.
        const auto previous = qInstallMessageHandler(recordMessage);
        QByteArray got;
        // Any op other than object, string or array, here toString, parses the input with
        // QJsonDocument and passes its object to jsonObjectToString.
        if (op == QLatin1String("object"))
            got = QJsonDocument(Convertation::jsonObjectFromByteArray(input)).toJson(QJsonDocument::Compact);
        else if (op == QLatin1String("string"))
            got = QJsonDocument(Convertation::jsonObjectFromString(QString::fromUtf8(input))).toJson(QJsonDocument::Compact);
        else if (op == QLatin1String("array"))
            got = QJsonDocument(Convertation::jsonArrayFromByteArray(input)).toJson(QJsonDocument::Compact);
        else
            got = Convertation::jsonObjectToString(QJsonDocument::fromJson(input).object()).toUtf8();
        qInstallMessageHandler(previous);

        // Compared as QString so a mismatch, such as in the Cyrillic rows, is printed as text
        // rather than raw bytes.
        QCOMPARE(QString::fromUtf8(got), QString::fromUtf8(expected));
        QCOMPARE(messages, debug);
    }
};

QTEST_GUILESS_MAIN(TestConvertation)
#include "tst_convertation.moc"
