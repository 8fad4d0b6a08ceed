// Values of every Firebird type written and read through QFIREBIRD, checked against isql.
#include "fbconnection.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

#include <limits>
#include <memory>

namespace {
// Deterministic multi-line Cyrillic text of at least `size` characters.
QString longText(int size)
{
    // Appends numbered lines until the text reaches `size` characters, then cuts the overshoot,
    // which is less than one line; the numbers make every line differ, so a slice taken from the
    // wrong offset does not compare equal.
    QString text;
    text.reserve(size + 64);
    // The size is checked before each append, so a `size` of zero or less gives an empty string.
    for (int i = 0; text.size() < size; ++i)
        text += QStringLiteral("Строка №%1 текста: ёЁ «кавычки» — тире\n").arg(i);
    // The exact length matters: rows compare CHAR_LENGTH against it, for example 32765 and
    // 3145728.
    return text.left(size);
}

// Every byte value once, 0x00 to 0xFF, in isql's hexadecimal form too.
QByteArray everyByte()
{
    // Filled so that byte i holds value i, which makes toHex list 00, 01, … FF in order.
    QByteArray bytes(256, '\0');
    for (int i = 0; i < 256; ++i)
        bytes[i] = char(i);
    return bytes;
}

QByteArray binary(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 256) & 0xFF);
    return bytes;
}
}

// All slots share one base built once; each row makes its own table and its own connection, so
// rows never see each other's data.
class TestQFirebirdTypes : public QObject
{
    Q_OBJECT
    std::unique_ptr<FbTestDb> m_base;
    // Incremented before each use by every table-making slot, so names such as RT1, TT2 and RJ3
    // stay unique across the whole run on the shared base.
    int m_table = 0;

private slots:
    void initTestCase()
    {
        FB_REQUIRE_SERVER();
        // The base is named "types" and gets no extra options; every FbConnection below is made
        // from it.
        m_base.reset(new FbTestDb(QStringList(), QStringLiteral("types")));
        QVERIFY2(m_base->isValid(), qPrintable(m_base->error()));
    }
    // Runs after all slots, when the per-row connections are already gone.
    void cleanupTestCase() { m_base.reset(); }

    void roundTrip_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QVariant>("input");
        QTest::addColumn<QVariant>("expected");      // as the driver reads it back
        QTest::addColumn<QString>("isqlExpression"); // over column V
        QTest::addColumn<QString>("isqlExpected");

        const QString v = QStringLiteral("V");
        // Rows built by this lambda all give isql the bare column V; rows that need another isql
        // expression call newRow directly.
        auto row = [&](const char* tag, QString type, QVariant input, QVariant expected, QString isql) {
            QTest::newRow(tag) << type << input << expected << v << isql;
        };
        // SMALLINT and INTEGER both read back as int, so the expected value carries int's type for
        // the type check.
        row("smallint min", "SMALLINT", -32768, int(-32768), "-32768");
        row("smallint max from text", "SMALLINT", "32767", int(32767), "32767");
        // A qlonglong input still reads back as int from an INTEGER column.
        row("integer min", "INTEGER", qlonglong(std::numeric_limits<qint32>::min()), int(std::numeric_limits<qint32>::min()), "-2147483648");
        // Surrounding blanks in the text are accepted.
        row("integer from padded text", "INTEGER", " 42 ", int(42), "42");
        // 41.6 is rounded to 42, not truncated to 41.
        row("integer from double", "INTEGER", 41.6, int(42), "42");
        row("bigint min", "BIGINT", std::numeric_limits<qlonglong>::min(), std::numeric_limits<qlonglong>::min(), "-9223372036854775808");
        row("bigint max from text", "BIGINT", "9223372036854775807", std::numeric_limits<qlonglong>::max(), "9223372036854775807");
        // NUMERIC with a scale reads back as a QString under the default precision policy, as
        // precisionPolicy's first row also checks.
        row("numeric(18,4) negative from text", "NUMERIC(18,4)", "-12345678901234.5678", "-12345678901234.5678", "-12345678901234.5678");
        // 922337203685477.5807 is the largest 64-bit integer, 9223372036854775807, at scale 4.
        row("numeric(18,4) max", "NUMERIC(18,4)", "922337203685477.5807", "922337203685477.5807", "922337203685477.5807");
        // The text read back is padded to the column's scale: 1234.5 gives "1234.50".
        row("numeric(15,2) from double", "NUMERIC(15,2)", 1234.5, "1234.50", "1234.50");
        // As a double, 1.005 lies slightly below 1.005, so rounding the binary value would give
        // 1.00; 1.01 shows the decimal form is rounded.
        row("numeric(15,2) double not binary-rounded", "NUMERIC(15,2)", 1.005, "1.01", "1.01");
        // Half goes away from zero: -0.005 gives -0.01, not 0.00.
        row("numeric(15,2) rounds half away", "NUMERIC(15,2)", "-0.005", "-0.01", "-0.01");
        row("numeric(15,2) small negative", "NUMERIC(15,2)", "-0.05", "-0.05", "-0.05");
        row("numeric(15,2) from exponent", "NUMERIC(15,2)", "1.5e3", "1500.00", "1500.00");
        row("numeric(15,2) from integer", "NUMERIC(15,2)", 7, "7.00", "7.00");
        // -327.68 is the lowest SMALLINT, -32768, at scale 2; the next row is the highest INTEGER,
        // 2147483647, at scale 3.
        row("numeric(4,2) on smallint", "NUMERIC(4,2)", "-327.68", "-327.68", "-327.68");
        row("numeric(9,3) on integer", "NUMERIC(9,3)", "2147483.647", "2147483.647", "2147483.647");
        // Scale 0 reads back as qlonglong, not as text.
        row("decimal(18,0)", "DECIMAL(18,0)", "-123456789012345678", qlonglong(-123456789012345678LL), "-123456789012345678");
        // FLOAT reads back as float, so the expected value is 1.5f and the type check wants
        // QMetaType::Float.
        row("float", "FLOAT", 1.5, 1.5f, "1.5");
        // The double input becomes float's maximum; isql prints it rounded to eight digits, hence
        // the final 5.
        row("float max", "FLOAT", 3.4028234e38, std::numeric_limits<float>::max(), "3.4028235e+38");
        row("double", "DOUBLE PRECISION", 0.1, 0.1, "0.1000000000000000");
        row("double lowest", "DOUBLE PRECISION", std::numeric_limits<double>::lowest(), std::numeric_limits<double>::lowest(), "-1.797693134862316e+308");
        row("double from text", "DOUBLE PRECISION", "-2.5e-3", -0.0025, "-0.002500000000000000");
        row("varchar cyrillic", "VARCHAR(60)", QStringLiteral("Привет, мир! Ёё № «»"), QStringLiteral("Привет, мир! Ёё № «»"), "Привет, мир! Ёё № «»");
        // Blanks past the column's length are dropped without error; the non-blank "abcdef" into
        // VARCHAR(5) is rejected in rejectedValues.
        row("varchar trailing blanks that do not fit", "VARCHAR(3)", "abc   ", "abc", "abc");
        // CHAR reads back padded with blanks to its length; the isql expression brackets V so the
        // padding shows.
        QTest::newRow("char keeps its blanks") << "CHAR(10)" << QVariant("abc") << QVariant("abc       ")
                                               << "'[' || V || ']'" << "[abc       ]";
        // OCTETS columns read back as QByteArray, and isql prints them as uppercase hex.
        QTest::newRow("octets as bytes") << "VARCHAR(8) CHARACTER SET OCTETS" << QVariant(QByteArray("\x00\x01\xfe\xff", 4))
                                         << QVariant(QByteArray("\x00\x01\xfe\xff", 4)) << v << "0001FEFF";
        // OCTETS from bytes and from text alike: one byte per character, U+0000..U+00FF, zero bytes kept.
        const QByteArray all = everyByte();
        // 512 hex digits, in the form isql prints the 256 bytes.
        const QString allHex = QString::fromLatin1(all.toHex().toUpper());
        // Each byte becomes the Latin-1 character with the same code, so this text maps one-to-one
        // onto `all`.
        const QString allAsText = QString::fromLatin1(all.constData(), all.size());
        QTest::newRow("octets every byte as bytes") << "VARCHAR(256) CHARACTER SET OCTETS" << QVariant(all)
                                                    << QVariant(all) << v << allHex;
        QTest::newRow("octets every byte as text") << "VARCHAR(256) CHARACTER SET OCTETS" << QVariant(allAsText)
                                                   << QVariant(all) << v << allHex;
        const QByteArray trailingZeros("\xff\x00\x80\x7f\x00\x00", 6);
        // CHAR(16) OCTETS pads the 6 bytes with 10 zero bytes, and the zero bytes the value
        // already ends with must be kept, giving 16 bytes in all.
        const QByteArray padded = trailingZeros + QByteArray(10, '\0');
        const QString paddedHex = QString::fromLatin1(padded.toHex().toUpper());
        QTest::newRow("char octets keeps trailing zero bytes") << "CHAR(16) CHARACTER SET OCTETS" << QVariant(trailingZeros)
                                                               << QVariant(padded) << v << paddedHex;
        QTest::newRow("char octets from text with zero bytes")
            << "CHAR(16) CHARACTER SET OCTETS" << QVariant(QString::fromLatin1(trailingZeros.constData(), 6)) << QVariant(padded) << v
            << paddedHex;
        // The two bytes that do not fit are zero bytes and are dropped as padding; a blank that
        // does not fit is an error, see the last rejectedValues row.
        QTest::newRow("char octets zero bytes that do not fit")
            << "CHAR(4) CHARACTER SET OCTETS" << QVariant(QByteArray("\x01\x20\xff\x20\x00\x00", 6))
            << QVariant(QByteArray("\x01\x20\xff\x20", 4)) << v << "0120FF20";
        // isql reads the binary blob through a cast to OCTETS so that it prints hex.
        QTest::newRow("binary blob every byte as text") << "BLOB SUB_TYPE BINARY" << QVariant(allAsText) << QVariant(all)
                                                        << "CAST(V AS VARCHAR(256) CHARACTER SET OCTETS)" << allHex;
        // Text columns keep their own character set.
        QTest::newRow("varchar utf8 stays utf8") << "VARCHAR(10) CHARACTER SET UTF8" << QVariant(QStringLiteral("Ёж№"))
                                                 << QVariant(QStringLiteral("Ёж№"))
                                                 << "OCTET_LENGTH(V) || ':' || CHAR_LENGTH(V)" << "7:3";
        // A NONE column takes the text in the connection's own character set and gives it back
        // unchanged.
        row("varchar none in the connection's set", "VARCHAR(10) CHARACTER SET NONE", QStringLiteral("Ёж"),
            QStringLiteral("Ёж"), "Ёж");
        // 32765 characters; isql checks the length and the 8 characters from position 32001, which
        // is mid(32000, 8) counted from 0.
        const QString text32k = longText(32765);
        QTest::newRow("varchar 32 KiB") << "VARCHAR(32765)" << QVariant(text32k) << QVariant(text32k)
                                        << "CHAR_LENGTH(V) || ':' || SUBSTRING(V FROM 32001 FOR 8)"
                                        << QStringLiteral("32765:") + text32k.mid(32000, 8);
        row("date from text", "DATE", "2024-03-01", QDate(2024, 3, 1), "2024-03-01");
        // The time part of the text is dropped.
        row("date from timestamp text", "DATE", "2024-03-01T23:59:59", QDate(2024, 3, 1), "2024-03-01");
        row("date min", "DATE", QDate(1, 1, 1), QDate(1, 1, 1), "0001-01-01");
        row("date max", "DATE", QDate(9999, 12, 31), QDate(9999, 12, 31), "9999-12-31");
        // TIME holds tenths of milliseconds; QTime keeps whole milliseconds, so the next row's
        // 0017 reads back as 1 ms while isql still shows 0017.
        row("time from text with ms", "TIME", "08:00:01.001", QTime(8, 0, 1, 1), "08:00:01.0010");
        row("time with four fraction digits", "TIME", "08:00:01.0017", QTime(8, 0, 1, 1), "08:00:01.0017");
        row("time max", "TIME", QTime(23, 59, 59, 999), QTime(23, 59, 59, 999), "23:59:59.9990");
        row("timestamp ISO with T and ms", "TIMESTAMP", "2024-03-01T08:00:01.001", QDateTime(QDate(2024, 3, 1), QTime(8, 0, 1, 1)), "2024-03-01 08:00:01.0010");
        row("timestamp with blank, no ms", "TIMESTAMP", "2024-03-01 08:00:01", QDateTime(QDate(2024, 3, 1), QTime(8, 0, 1)), "2024-03-01 08:00:01.0000");
        // 2024-02-29 is a valid leap day and becomes midnight; 2024-02-30 is rejected in
        // rejectedValues.
        row("timestamp from date text", "TIMESTAMP", "2024-02-29", QDateTime(QDate(2024, 2, 29), QTime(0, 0)), "2024-02-29 00:00:00.0000");
        row("timestamp from QDateTime", "TIMESTAMP", QDateTime(QDate(1999, 12, 31), QTime(23, 59, 59, 999)), QDateTime(QDate(1999, 12, 31), QTime(23, 59, 59, 999)), "1999-12-31 23:59:59.9990");
        // 5 letters, a newline and 12 more characters make 18; the blob substring is cast to
        // VARCHAR for isql.
        QTest::newRow("text blob cyrillic") << "BLOB SUB_TYPE TEXT" << QVariant(QStringLiteral("Текст\nв две строки"))
                                            << QVariant(QStringLiteral("Текст\nв две строки"))
                                            << "CHAR_LENGTH(V) || ':' || CAST(SUBSTRING(V FROM 1 FOR 5) AS VARCHAR(5))"
                                            << "18:Текст";
        // 3 × 1024 × 1024 = 3145728 characters; isql checks 20 of them from position 3000001.
        const QString text3m = longText(3 * 1024 * 1024);
        QTest::newRow("text blob 3 MiB") << "BLOB SUB_TYPE TEXT" << QVariant(text3m) << QVariant(text3m)
                                         << "CHAR_LENGTH(V) || ':' || CAST(SUBSTRING(V FROM 3000001 FOR 20) AS VARCHAR(20))"
                                         << QStringLiteral("3145728:") + text3m.mid(3000000, 20);
        // 2 × 1024 × 1024 + 3 = 2097155 bytes; isql prints the value of the byte at position
        // 1500001, which binary() makes 131.
        const QByteArray bytes2m = binary(2 * 1024 * 1024 + 3);
        QTest::newRow("binary blob 2 MiB") << "BLOB SUB_TYPE BINARY" << QVariant(bytes2m) << QVariant(bytes2m)
                                           << "OCTET_LENGTH(V) || ':' || ASCII_VAL(CAST(SUBSTRING(V FROM 1500001 FOR 1) AS CHAR(1) CHARACTER SET OCTETS))"
                                           << QStringLiteral("2097155:%1").arg(uchar(bytes2m.at(1500000)));
        // An empty value is stored as an empty blob, not as NULL: OCTET_LENGTH is 0 and the byte
        // array read back is not null.
        QTest::newRow("empty binary blob") << "BLOB" << QVariant(QByteArray("")) << QVariant(QByteArray(""))
                                           << "OCTET_LENGTH(V)" << "0";
        // isql prints booleans as <true> and <false>.
        row("boolean true", "BOOLEAN", true, true, "<true>");
        row("boolean from text", "BOOLEAN", "false", false, "<false>");

        // For each column type, the type the driver gives a NULL read from it.
        const struct
        {
            const char* type;
            QVariant::Type read;
        } nulls[] = {{"SMALLINT", QVariant::Int}, {"INTEGER", QVariant::Int}, {"BIGINT", QVariant::LongLong},
                     {"NUMERIC(18,4)", QVariant::String}, {"FLOAT", QVariant::Type(QMetaType::Float)},
                     {"DOUBLE PRECISION", QVariant::Double}, {"VARCHAR(10)", QVariant::String},
                     {"CHAR(3) CHARACTER SET OCTETS", QVariant::ByteArray}, {"DATE", QVariant::Date},
                     {"TIME", QVariant::Time}, {"TIMESTAMP", QVariant::DateTime},
                     {"BLOB SUB_TYPE TEXT", QVariant::String}, {"BLOB", QVariant::ByteArray}, {"BOOLEAN", QVariant::Bool}};
        // Every row binds the same null QString, whatever the column, and expects a null of the
        // column's own type, so even NULL must keep its type.
        for (const auto& n : nulls)
            QTest::newRow(qPrintable(QStringLiteral("null %1").arg(QLatin1String(n.type))))
                << QString::fromLatin1(n.type) << QVariant(QVariant::String) << QVariant(n.read) << v << "<null>";
    }

    // What the driver writes is what Firebird stores (isql agrees) and what it reads back.
    void roundTrip()
    {
        QFETCH(QString, type);
        QFETCH(QVariant, input);
        QFETCH(QVariant, expected);
        QFETCH(QString, isqlExpression);
        QFETCH(QString, isqlExpected);

        // A new table per row, numbered by the shared counter.
        const QString table = QStringLiteral("RT%1").arg(++m_table);
        FbConnection c(*m_base);
        QVERIFY2(c.db().open(), qPrintable(c.db().lastError().text()));
        {
            QSqlQuery q(c.db());
            QVERIFY2(q.exec(QStringLiteral("CREATE TABLE %1 (ID INTEGER, V %2)").arg(table, type)),
                     qPrintable(q.lastError().text()));
            // ID is parameter 1 and V parameter 2, bound in the order they are added.
            QVERIFY(q.prepare(QStringLiteral("INSERT INTO %1 (ID, V) VALUES (?, ?)").arg(table)));
            q.addBindValue(1);
            q.addBindValue(input);
            QVERIFY2(q.exec(), qPrintable(q.lastError().text()));

            QSqlQuery r(c.db());
            r.setForwardOnly(true);
            QVERIFY2(r.exec(QStringLiteral("SELECT V FROM %1").arg(table)), qPrintable(r.lastError().text()));
            QVERIFY(r.next());
            const QVariant read = r.value(0);
            // The type is checked before the value, so a value that compares equal only after
            // conversion still fails.
            QCOMPARE(read.userType(), expected.userType());
            // Null is checked both on the value and through isNull(0).
            QCOMPARE(read.isNull(), expected.isNull());
            QCOMPARE(r.isNull(0), expected.isNull());
            QCOMPARE(read, expected);
            // Exactly one row was written.
            QVERIFY(!r.next());
        }
        // isql reads the same table on its own, so what the driver stored is checked apart from
        // how it reads it.
        QCOMPARE(isqlValue(*m_base, isqlExpression, table), isqlExpected);
    }

    void timeTexts_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("text");
        // With a nonzero tenth of a millisecond the text keeps all four digits; the next row's .25
        // comes back as .250 in milliseconds.
        QTest::newRow("time to a tenth of a millisecond") << "TIME" << "23:59:59.9999" << "23:59:59.9999";
        QTest::newRow("time in milliseconds") << "TIME" << "08:05:00.25" << "08:05:00.250";
        // TIMESTAMP texts use T between date and time.
        QTest::newRow("timestamp to a tenth of a millisecond")
            << "TIMESTAMP" << "1900-01-01 00:00:00.0001" << "1900-01-01T00:00:00.0001";
        QTest::newRow("timestamp in milliseconds") << "TIMESTAMP" << "2023-11-17 10:20:30.5" << "2023-11-17T10:20:30.500";
        // A null QString makes the insert below write SQL NULL.
        QTest::newRow("null time") << "TIME" << QString() << QString();
        QTest::newRow("null timestamp") << "TIMESTAMP" << QString() << QString();
    }

    // With "TimeTexts" set, TIME and TIMESTAMP come as the exact texts of what Firebird stores, which bind back as
    // the same value; without it, as QTime and QDateTime.
    void timeTexts()
    {
        QFETCH(QString, type);
        QFETCH(QString, stored);
        QFETCH(QString, text);
        const QString table = QStringLiteral("TT%1").arg(++m_table);
        FbConnection c(*m_base);
        QVERIFY2(c.db().open(), qPrintable(c.db().lastError().text()));
        QSqlQuery q(c.db());
        QVERIFY2(q.exec(QStringLiteral("CREATE TABLE %1 (ID INTEGER, V %2)").arg(table, type)),
                 qPrintable(q.lastError().text()));
        QVERIFY2(q.exec(QStringLiteral("INSERT INTO %1 VALUES (1, %2)")
                            .arg(table, stored.isNull() ? QStringLiteral("NULL") : QLatin1Char('\'') + stored + QLatin1Char('\''))),
                 qPrintable(q.lastError().text()));
        // Each call runs a new query, so the property set just before it applies; a failed exec or
        // an empty result gives an invalid QVariant, which fails the type checks.
        const auto read = [&] {
            QSqlQuery r(c.db());
            r.setForwardOnly(true);
            return r.exec(QStringLiteral("SELECT V FROM %1").arg(table)) && r.next() ? r.value(0) : QVariant();
        };
        // The property is set on this connection's driver only.
        c.db().driver()->setProperty("TimeTexts", true);
        const QVariant exact = read();
        c.db().driver()->setProperty("TimeTexts", false);
        const QVariant plain = read();
        // A NULL also comes as a QString when TimeTexts is set.
        QCOMPARE(exact.userType(), int(QMetaType::QString));
        QCOMPARE(exact.isNull(), stored.isNull());
        QCOMPARE(exact.toString(), text);
        // Without the property, NULL too comes typed as QTime or QDateTime.
        QCOMPARE(plain.userType(), int(type == QLatin1String("TIME") ? QMetaType::QTime : QMetaType::QDateTime));
        // NULL matches nothing with =, so the lookup below only runs for stored values.
        if (stored.isNull())
            return;
        QVERIFY(q.prepare(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE V = ?").arg(table)));
        // The text binds back to the exact stored value; 23:59:59.9999 held in a QTime would lose
        // its last digit and find no row.
        q.addBindValue(exact);
        QVERIFY2(q.exec() && q.next(), qPrintable(q.lastError().text()));
        QCOMPARE(q.value(0).toInt(), 1);
    }

    void rejectedValues_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QVariant>("input");
        QTest::addColumn<QString>("message");

        // The message is checked as a substring of the error text.
        QTest::newRow("integer from words") << "INTEGER" << QVariant("12abc") << "Parameter 1 INTEGER: cannot convert \"12abc\"";
        // INTEGER reports "out of range" here, while BIGINT one past its maximum reports "cannot
        // convert".
        QTest::newRow("integer out of range") << "INTEGER" << QVariant("2147483648") << "Parameter 1 INTEGER: \"2147483648\" is out of range";
        QTest::newRow("smallint out of range") << "SMALLINT" << QVariant(40000) << "Parameter 1 SMALLINT: \"40000\" is out of range";
        QTest::newRow("bigint overflow") << "BIGINT" << QVariant("9223372036854775808") << "Parameter 1 BIGINT: cannot convert";
        QTest::newRow("numeric with a comma") << "NUMERIC(15,2)" << QVariant("1,5") << "Parameter 1 NUMERIC scale 2: cannot convert \"1,5\"";
        // 1e20 exceeds NUMERIC(18,4)'s largest value, 922337203685477.5807.
        QTest::newRow("numeric overflow") << "NUMERIC(18,4)" << QVariant("1e20") << "cannot convert \"1e20\"";
        QTest::newRow("numeric from a date") << "NUMERIC(18,4)" << QVariant(QDate(2024, 1, 1)) << "cannot convert";
        QTest::newRow("double from words") << "DOUBLE PRECISION" << QVariant("abc") << "Parameter 1 DOUBLE PRECISION: cannot convert";
        QTest::newRow("timestamp bad day") << "TIMESTAMP" << QVariant("2024-02-30T10:00:00") << "Parameter 1 TIMESTAMP: cannot convert \"2024-02-30T10:00:00\"";
        QTest::newRow("timestamp dotted form") << "TIMESTAMP" << QVariant("01.03.2024 08:00") << "TIMESTAMP: cannot convert";
        QTest::newRow("timestamp from time only") << "TIMESTAMP" << QVariant(QTime(8, 0)) << "TIMESTAMP: cannot convert";
        QTest::newRow("timestamp with zone") << "TIMESTAMP" << QVariant("2024-03-01T08:00:01Z") << "TIMESTAMP: cannot convert";
        QTest::newRow("time bad hour") << "TIME" << QVariant("25:00") << "Parameter 1 TIME: cannot convert";
        QTest::newRow("date from time") << "DATE" << QVariant(QTime(1, 2)) << "Parameter 1 DATE: cannot convert";
        QTest::newRow("boolean from words") << "BOOLEAN" << QVariant("maybe") << "Parameter 1 BOOLEAN: cannot convert";
        // Lengths are in bytes; the non-blank sixth character does not fit, unlike the blanks
        // dropped in the roundTrip rows.
        QTest::newRow("varchar too long") << "VARCHAR(5)" << QVariant("abcdef") << "string right truncation: 6 bytes, room for 5";
        // This connection converts text to WIN1251, which has no Chinese characters; the next
        // row's emoji fails the same way.
        QTest::newRow("varchar outside WIN1251") << "VARCHAR(10)" << QVariant(QStringLiteral("中文")) << "characters that WIN1251 cannot represent";
        QTest::newRow("text blob outside WIN1251") << "BLOB SUB_TYPE TEXT" << QVariant(QStringLiteral("a😀")) << "characters that WIN1251 cannot represent";
        // The message names this CHAR(16) column's parameter as VARCHAR(16 bytes); U+0100 is the
        // first character with no single byte.
        QTest::newRow("octets text above U+00FF") << "CHAR(16) CHARACTER SET OCTETS" << QVariant(QStringLiteral("ab\u0100"))
                                                   << "Parameter 1 VARCHAR(16 bytes): the text holds characters that OCTETS cannot represent";
        // ÿ is U+00FF and fits; € does not.
        QTest::newRow("binary blob text above U+00FF") << "BLOB SUB_TYPE BINARY" << QVariant(QStringLiteral("\u00ff€"))
                                                        << "Parameter 1 BLOB: the text holds characters that OCTETS cannot represent";
        // For OCTETS a blank, byte 0x20, that does not fit is data and an error, while zero bytes
        // are dropped.
        QTest::newRow("octets trailing blank that does not fit")
            << "CHAR(2) CHARACTER SET OCTETS" << QVariant(QByteArray("ab ")) << "string right truncation: 3 bytes, room for 2";
    }

    // A value that does not convert is a statement error naming the parameter; nothing is written.
    void rejectedValues()
    {
        QFETCH(QString, type);
        QFETCH(QVariant, input);
        QFETCH(QString, message);

        const QString table = QStringLiteral("RJ%1").arg(++m_table);
        FbConnection c(*m_base);
        QVERIFY(c.db().open());
        QSqlQuery q(c.db());
        // The table has only V, so the bound value is parameter 1, as the messages say.
        QVERIFY2(q.exec(QStringLiteral("CREATE TABLE %1 (V %2)").arg(table, type)), qPrintable(q.lastError().text()));
        QVERIFY(q.prepare(QStringLiteral("INSERT INTO %1 (V) VALUES (?)").arg(table)));
        q.addBindValue(input);
        QVERIFY(!q.exec());
        QCOMPARE(q.lastError().type(), QSqlError::StatementError);
        QVERIFY2(q.lastError().text().contains(message), qPrintable(q.lastError().text()));
        // The same query is reused after its failed exec to show the table has no row.
        QVERIFY(q.exec(QStringLiteral("SELECT COUNT(*) FROM %1").arg(table)) && q.next());
        QCOMPARE(q.value(0).toInt(), 0);
    }

    void precisionPolicy_data()
    {
        QTest::addColumn<int>("policy");
        QTest::addColumn<bool>("onDatabase");
        QTest::addColumn<QVariant>("expected");
        QTest::addColumn<QVariant>("expectedNull");
        // -1 leaves the default policy in place; the NULL is still typed as a QString.
        QTest::newRow("high precision by default") << -1 << false << QVariant("-12345.6789") << QVariant(QVariant::String);
        QTest::newRow("double on the query") << int(QSql::LowPrecisionDouble) << false << QVariant(-12345.6789) << QVariant(QVariant::Double);
        QTest::newRow("double on the database") << int(QSql::LowPrecisionDouble) << true << QVariant(-12345.6789) << QVariant(QVariant::Double);
        // The fraction is cut toward zero, -12345.6789 giving -12345.
        QTest::newRow("int64 truncates") << int(QSql::LowPrecisionInt64) << false << QVariant(qlonglong(-12345)) << QVariant(QVariant::LongLong);
        QTest::newRow("int32 truncates") << int(QSql::LowPrecisionInt32) << false << QVariant(int(-12345)) << QVariant(QVariant::Int);
    }

    void precisionPolicy()
    {
        QFETCH(int, policy);
        QFETCH(bool, onDatabase);
        QFETCH(QVariant, expected);
        QFETCH(QVariant, expectedNull);

        FbConnection c(*m_base);
        QVERIFY(c.db().open());
        // Set on the database before the query exists, since a database's policy reaches only
        // queries made after it is set.
        if (policy >= 0 && onDatabase)
            c.db().setNumericalPrecisionPolicy(QSql::NumericalPrecisionPolicy(policy));
        QSqlQuery q(c.db());
        // Set on the query before its exec.
        if (policy >= 0 && !onDatabase)
            q.setNumericalPrecisionPolicy(QSql::NumericalPrecisionPolicy(policy));
        // RDB$DATABASE has one row, so next() gives the three values once.
        QVERIFY(q.exec(QStringLiteral("SELECT CAST(-12345.6789 AS NUMERIC(18,4)), "
                                      "CAST(NULL AS NUMERIC(18,4)), CAST(5 AS NUMERIC(18,0)) FROM RDB$DATABASE")));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).userType(), expected.userType());
        QCOMPARE(q.value(0), expected);
        QCOMPARE(q.value(1).userType(), expectedNull.userType());
        // The NULL column still has the type the policy chooses.
        QVERIFY(q.value(1).isNull());
        // Scale 0 stays an integer whatever the policy.
        QCOMPARE(q.value(2), QVariant(qlonglong(5)));
    }

    void characterSets_data()
    {
        QTest::addColumn<QString>("options");
        QTest::newRow("WIN1251") << "CHARSET=WIN1251";
        QTest::newRow("UTF8") << "CHARSET=UTF8";
        QTest::newRow("NONE") << "CHARSET=NONE";
        // With no option the connection uses the driver's default character set.
        QTest::newRow("no option") << "";
    }

    // Text reaches a WIN1251 base right whatever the connection's character set.
    void characterSets()
    {
        QFETCH(QString, options);
        const QString table = QStringLiteral("CS%1").arg(++m_table);
        // Every character here is one WIN1251 holds.
        const QString text = QStringLiteral("Съешь же ещё этих мягких французских булок");
        FbConnection c(*m_base, options);
        QVERIFY2(c.db().open(), qPrintable(c.db().lastError().text()));
        {
            QSqlQuery q(c.db());
            // C is CHAR(4), so "ёж" is stored with two blanks of padding.
            QVERIFY2(q.exec(QStringLiteral("CREATE TABLE %1 (S VARCHAR(60), C CHAR(4), B BLOB SUB_TYPE TEXT)").arg(table)),
                     qPrintable(q.lastError().text()));
            QVERIFY(q.prepare(QStringLiteral("INSERT INTO %1 VALUES (?, ?, ?)").arg(table)));
            q.addBindValue(text);
            q.addBindValue(QStringLiteral("ёж"));
            q.addBindValue(text);
            QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
            QVERIFY(q.exec(QStringLiteral("SELECT S, C, B, CHAR_LENGTH(C) FROM %1").arg(table)));
            QVERIFY(q.next());
            QCOMPARE(q.value(0).toString(), text);
            QCOMPARE(q.value(1).toString().trimmed(), QStringLiteral("ёж"));
            QCOMPARE(q.value(2).toString(), text);
            // CHAR_LENGTH counts the padding: 2 letters plus 2 blanks make 4.
            QCOMPARE(q.value(3).toInt(), 4);
        }
        // TRIM removes C's padding, and the blob is cast to VARCHAR(60) so isql can join it to the
        // rest.
        QCOMPARE(isqlValue(*m_base, QStringLiteral("S || '|' || TRIM(C) || '|' || CAST(B AS VARCHAR(60))"), table),
                 text + QStringLiteral("|ёж|") + text);
    }
};

QTEST_GUILESS_MAIN(TestQFirebirdTypes)
#include "tst_qfirebirdtypes.moc"
