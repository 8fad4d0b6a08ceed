// The driver's conversions on their own, no server: character sets, exact numbers, dates and times, and the
// transaction options' text turned into a parameter block. The driver tests prove them against the server.
#include "fbcharset.h"
#include "fbconvert.h"
#include "fbtransactionoptions.h"

#include <QtTest>

#include <ibase.h>

#include <limits>

// Each test follows QtTest's data-driven pattern: the _data function fills a table of named rows,
// and the slot of the same name runs once per row, reading the columns with QFETCH. None of it
// needs a server.
class TestFbConvert : public QObject
{
    Q_OBJECT

private slots:
    void decimalText_data()
    {
        // Columns are a scaled integer, the number of decimal places it carries, and the exact
        // text expected; for example, 12345 at scale 2 reads as 123.45.
        QTest::addColumn<qint64>("value");
        QTest::addColumn<int>("scale");
        QTest::addColumn<QString>("text");

        QTest::newRow("small negative fraction") << qint64(-5) << 2 << "-0.05";
        QTest::newRow("zero, no scale") << qint64(0) << 0 << "0";
        QTest::newRow("zero, scale 4") << qint64(0) << 4 << "0.0000";
        QTest::newRow("whole part and fraction") << qint64(12345) << 2 << "123.45";
        // qint64's largest value at scale 4 splits into 922337203685477 whole and 5807 fractional,
        // so this row shows that no digit is lost at the edge of the range.
        QTest::newRow("largest") << std::numeric_limits<qint64>::max() << 4 << "922337203685477.5807";
        // The smallest qint64 has no positive counterpart, so this row catches code that negates
        // the value before writing its digits.
        QTest::newRow("smallest") << std::numeric_limits<qint64>::min() << 0 << "-9223372036854775808";
        // At scale 18 the single unit sits in the eighteenth place, so every leading zero of the
        // fraction must be written, and the minus sign must be kept although the whole part is
        // zero.
        QTest::newRow("scale 18") << qint64(-1) << 18 << "-0.000000000000000001";
    }

    void decimalText()
    {
        QFETCH(qint64, value);
        QFETCH(int, scale);
        QFETCH(QString, text);
        QCOMPARE(FbConvert::decimalText(value, scale), text);
        // And back, exactly.
        qint64 parsed = 0;
        // The text is parsed back at the same scale and must give the starting integer, so each
        // row checks formatting and parsing as inverses.
        QVERIFY(FbConvert::parseDecimal(text, scale, &parsed));
        QCOMPARE(parsed, value);
    }

    void parseDecimal_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("scale");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<qint64>("value");

        // Text is scaled to an integer at the given scale; for example, "-12.5" at scale 2 is
        // -12.50, which gives -1250.
        QTest::newRow("negative, scaled") << "-12.5" << 2 << true << qint64(-1250);
        QTest::newRow("exponent") << "1e3" << 0 << true << qint64(1000);
        // An exponent moves the point before scaling: 125E-2 is 1.25, which gives 125 at scale 2.
        QTest::newRow("negative exponent") << "125E-2" << 2 << true << qint64(125);
        QTest::newRow("blanks around") << " 7 " << 0 << true << qint64(7);
        QTest::newRow("plus sign") << "+3.10" << 1 << true << qint64(31);
        // Digits beyond the scale are rounded. 0.005 at scale 2 is half a unit and rounds away
        // from zero to 1, and its negative rounds to -1. 0.0049999 stays below half and gives 0.
        QTest::newRow("half rounds away from zero") << "0.005" << 2 << true << qint64(1);
        QTest::newRow("negative half too") << "-0.005" << 2 << true << qint64(-1);
        QTest::newRow("below half rounds down") << "0.0049999" << 2 << true << qint64(0);
        // These thirty digits still fit once the leading zeros are dropped, so the length of the
        // text alone must not count as overflow.
        QTest::newRow("leading zeros") << "000000000000000000000000000042" << 0 << true << qint64(42);
        QTest::newRow("a point alone after digits") << "5." << 1 << true << qint64(50);
        QTest::newRow("smallest") << "-9223372036854775808" << 0 << true << std::numeric_limits<qint64>::min();
        // One more than qint64's largest value must fail, while the smallest value parses in the
        // row above.
        QTest::newRow("overflow") << "9223372036854775808" << 0 << false << qint64(0);
        // 92233720368547758.08 at scale 3 would need 92233720368547758080, which is past qint64's
        // largest value, so here the overflow comes from scaling and not from the digits read.
        QTest::newRow("overflow by the scale") << "92233720368547758.08" << 3 << false << qint64(0);
        QTest::newRow("empty") << "" << 0 << false << qint64(0);
        QTest::newRow("not a number") << "abc" << 0 << false << qint64(0);
        QTest::newRow("trailing text") << "12abc" << 0 << false << qint64(0);
        QTest::newRow("exponent without digits") << "1e" << 0 << false << qint64(0);
        QTest::newRow("two points") << "1.2.3" << 0 << false << qint64(0);
    }

    void parseDecimal()
    {
        QFETCH(QString, text);
        QFETCH(int, scale);
        QFETCH(bool, ok);
        QFETCH(qint64, value);
        // parsed starts at a marker value, and it is compared only when the row expects success.
        qint64 parsed = -777;
        QCOMPARE(FbConvert::parseDecimal(text, scale, &parsed), ok);
        if (ok)
            QCOMPARE(parsed, value);
    }

    void toScaled_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<int>("scale");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<qint64>("scaled");

        // 1.005 has no exact binary double. Expecting 1005 at scale 3 pins that the result follows
        // the double's shortest decimal text, since scaling the binary value could land just below
        // 1005.
        QTest::newRow("a double keeps its shortest text") << QVariant(1.005) << 3 << true << qint64(1005);
        QTest::newRow("text") << QVariant(QStringLiteral("12.34")) << 2 << true << qint64(1234);
        QTest::newRow("bytes") << QVariant(QByteArray("-0.5")) << 1 << true << qint64(-5);
        // Integers gain a factor of ten per place of scale, so 42 at scale 2 is 4200. A boolean
        // counts as 0 or 1.
        QTest::newRow("integer") << QVariant(42) << 2 << true << qint64(4200);
        QTest::newRow("boolean") << QVariant(true) << 0 << true << qint64(1);
        // qint64's largest value times 10 for scale 1 leaves the range, so the conversion must
        // fail.
        QTest::newRow("integer overflow by the scale") << QVariant(std::numeric_limits<qint64>::max()) << 1 << false
                                                      << qint64(0);
        // quint64's largest value is above qint64's range even at scale 0.
        QTest::newRow("unsigned beyond the range") << QVariant(std::numeric_limits<quint64>::max()) << 0 << false
                                                  << qint64(0);
        // A QDate is refused, unlike the doubles, text, bytes, integers and booleans accepted
        // above.
        QTest::newRow("a date is no number") << QVariant(QDate(2024, 1, 1)) << 0 << false << qint64(0);
    }

    void toScaled()
    {
        QFETCH(QVariant, value);
        QFETCH(int, scale);
        QFETCH(bool, ok);
        QFETCH(qint64, scaled);
        qint64 out = -777;
        QCOMPARE(FbConvert::toScaled(value, scale, &out), ok);
        if (ok)
            QCOMPARE(out, scaled);
    }

    void parseMoment_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QDate>("date");
        QTest::addColumn<QTime>("time");
        QTest::addColumn<int>("tenthsOfMs");

        // An invalid QDate or QTime marks a part that the text does not carry; the slot turns
        // validity into the expected hasDate and hasTime flags.
        const QDate noDate;
        const QTime noTime;
        QTest::newRow("date") << "2024-02-29" << true << QDate(2024, 2, 29) << noTime << 0;
        QTest::newRow("time with ms") << "08:00:01.001" << true << noDate << QTime(8, 0, 1, 1) << 0;
        // A fourth fraction digit is a tenth of a millisecond: .9999 is 999 ms in the QTime and 9
        // in the extra column, which the slot adds to the ISC time.
        QTest::newRow("time to a tenth of a ms") << "23:59:59.9999" << true << noDate << QTime(23, 59, 59, 999) << 9;
        QTest::newRow("both joined by T") << "2023-11-17T10:20:30.5" << true << QDate(2023, 11, 17)
                                          << QTime(10, 20, 30, 500) << 0;
        // Blanks around the text are allowed, a blank may join date and time, and seconds may be
        // left out, giving 00:00:00.
        QTest::newRow("both joined by a blank, no seconds")
            << " 0001-01-01 00:00 " << true << QDate(1, 1, 1) << QTime(0, 0) << 0;
        QTest::newRow("no such day") << "2023-02-29" << false << noDate << noTime << 0;
        // Hours stop at 23, year zero is refused, a point needs digits after it, more than four
        // fraction digits go past the tenth of a millisecond, and only T or a blank may join date
        // and time.
        QTest::newRow("no such hour") << "24:00:00" << false << noDate << noTime << 0;
        QTest::newRow("year zero") << "0000-01-01" << false << noDate << noTime << 0;
        QTest::newRow("a point without digits") << "10:00:00." << false << noDate << noTime << 0;
        QTest::newRow("five fraction digits") << "10:00:00.12345" << false << noDate << noTime << 0;
        QTest::newRow("another separator") << "2024-01-01/10:00" << false << noDate << noTime << 0;
        QTest::newRow("empty") << "" << false << noDate << noTime << 0;
    }

    void parseMoment()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(QDate, date);
        QFETCH(QTime, time);
        QFETCH(int, tenthsOfMs);
        FbConvert::Moment moment;
        QCOMPARE(FbConvert::parseMoment(text, &moment), ok);
        if (!ok)
            return;
        // Each flag must match whether the row expects that part, and a part is compared only when
        // it is expected.
        QCOMPARE(moment.hasDate, date.isValid());
        QCOMPARE(moment.hasTime, time.isValid());
        if (date.isValid())
            QCOMPARE(FbConvert::fromIscDate(moment.date), date);
        if (time.isValid())
            QCOMPARE(moment.time, FbConvert::toIscTime(time) + ISC_TIME(tenthsOfMs));
    }

    // Firebird counts days from 1858-11-17 and time in tenths of a millisecond.
    void iscDatesAndTimes()
    {
        QCOMPARE(FbConvert::toIscDate(QDate(1858, 11, 17)), ISC_DATE(0));
        // 2000-01-01 is 51544 days after 1858-11-17, and 0001-01-01 lies 678575 days before it, so
        // dates before the epoch come out negative.
        QCOMPARE(FbConvert::toIscDate(QDate(2000, 1, 1)), ISC_DATE(51544));
        QCOMPARE(FbConvert::toIscDate(QDate(1, 1, 1)), ISC_DATE(-678575));
        // One second and one millisecond are 1001 ms, at ten tenths each: 10010.
        QCOMPARE(FbConvert::toIscTime(QTime(0, 0, 1, 1)), ISC_TIME(10010));
        // The round trips cover the first day of year 1, the day before the epoch (value -1), a
        // leap day and the last day of year 9999.
        for (const QDate& date : {QDate(1, 1, 1), QDate(1858, 11, 16), QDate(2024, 2, 29), QDate(9999, 12, 31)})
            QCOMPARE(FbConvert::fromIscDate(FbConvert::toIscDate(date)), date);
        QCOMPARE(FbConvert::fromIscTime(FbConvert::toIscTime(QTime(23, 59, 59, 999))), QTime(23, 59, 59, 999));
    }

    void exactTexts_data()
    {
        QTest::addColumn<QDate>("date");
        QTest::addColumn<QTime>("time");
        QTest::addColumn<int>("tenthsOfMs");
        QTest::addColumn<QString>("timeText");
        QTest::addColumn<QString>("timestampText");

        // The time text has three fraction digits, plus a fourth only when the tenths of a
        // millisecond are not zero: 500 ms gives .500, and 500 ms plus one tenth gives .5001.
        QTest::newRow("milliseconds keep three digits")
            << QDate(2023, 11, 17) << QTime(10, 20, 30, 500) << 0 << "10:20:30.500" << "2023-11-17T10:20:30.500";
        QTest::newRow("a tenth of a millisecond") << QDate(2023, 11, 17) << QTime(10, 20, 30, 500) << 1
                                                  << "10:20:30.5001" << "2023-11-17T10:20:30.5001";
        QTest::newRow("last moment of the last day") << QDate(9999, 12, 31) << QTime(23, 59, 59, 999) << 9
                                                     << "23:59:59.9999" << "9999-12-31T23:59:59.9999";
        QTest::newRow("first moment of the first day") << QDate(1, 1, 1) << QTime(0, 0) << 1 << "00:00:00.0001"
                                                       << "0001-01-01T00:00:00.0001";
        QTest::newRow("midnight") << QDate(1900, 1, 1) << QTime(0, 0) << 0 << "00:00:00.000"
                                  << "1900-01-01T00:00:00.000";
    }

    // The texts read with Qt's ISO parsing give the value to the millisecond; the parser here gives it whole.
    void exactTexts()
    {
        QFETCH(QDate, date);
        QFETCH(QTime, time);
        QFETCH(int, tenthsOfMs);
        QFETCH(QString, timeText);
        QFETCH(QString, timestampText);
        // stored is the full Firebird value, the millisecond part plus the tenths. Both texts are
        // made from it, and the parser must give it back unchanged.
        const ISC_TIME stored = FbConvert::toIscTime(time) + ISC_TIME(tenthsOfMs);
        const ISC_TIMESTAMP stamp{FbConvert::toIscDate(date), stored};
        QCOMPARE(FbConvert::timeText(stored), timeText);
        QCOMPARE(FbConvert::timestampText(stamp), timestampText);
        QCOMPARE(QTime::fromString(timeText, Qt::ISODateWithMs), time);
        QCOMPARE(QDateTime::fromString(timestampText, Qt::ISODateWithMs), QDateTime(date, time));
        FbConvert::Moment moment;
        // Unlike Qt's reading, parseMoment keeps the fourth digit, so date and time must equal the
        // stored values exactly.
        QVERIFY(FbConvert::parseMoment(timestampText, &moment));
        QCOMPARE(moment.date, stamp.timestamp_date);
        QCOMPARE(moment.time, stored);
    }

    void toBoolean_data()
    {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<bool>("result");

        // Among integers only 0 and 1 count, and among texts only true and false, in any case and
        // with blanks trimmed. 2, yes and a double are refused.
        QTest::newRow("true") << QVariant(true) << true << true;
        QTest::newRow("0") << QVariant(0) << true << false;
        QTest::newRow("1") << QVariant(1) << true << true;
        // result is compared only when ok is true, so the true in this row is never checked.
        QTest::newRow("2") << QVariant(2) << false << true;
        QTest::newRow("text TRUE") << QVariant(QStringLiteral(" TRUE ")) << true << true;
        QTest::newRow("text false") << QVariant(QStringLiteral("false")) << true << false;
        QTest::newRow("text yes") << QVariant(QStringLiteral("yes")) << false << false;
        QTest::newRow("a double") << QVariant(1.0) << false << false;
    }

    void toBoolean()
    {
        QFETCH(QVariant, value);
        QFETCH(bool, ok);
        QFETCH(bool, result);
        bool out = false;
        QCOMPARE(FbConvert::toBoolean(value, &out), ok);
        if (ok)
            QCOMPARE(out, result);
    }

    void charsets_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("encodes");
        QTest::addColumn<QByteArray>("bytes");

        // Character set names are looked up without regard to case, as win1251 and WIN1251 show
        // here.
        QTest::newRow("WIN1251 Cyrillic") << QByteArray("win1251") << QStringLiteral("Ёлка №1") << true
                                          << QByteArray("\xA8\xEB\xEA\xE0 \xB9\x31");
        QTest::newRow("WIN1251 euro sign") << QByteArray("WIN1251") << QStringLiteral("€") << true << QByteArray("\x88");
        // A character the set cannot hold makes encode fail, and the slot then returns without
        // looking at the output.
        QTest::newRow("WIN1251 lacks Ø") << QByteArray("WIN1251") << QStringLiteral("Ø") << false << QByteArray();
        QTest::newRow("UTF8") << QByteArray("UTF8") << QStringLiteral("Ґ€") << true
                              << QByteArray("\xD2\x90\xE2\x82\xAC");
        QTest::newRow("KOI8R") << QByteArray("KOI8R") << QStringLiteral("Я") << true << QByteArray("\xF1");
        // NONE carries characters up to U+00FF as single bytes of the same value and refuses
        // anything beyond them.
        QTest::newRow("NONE keeps Latin-1") << QByteArray("NONE") << QStringLiteral("\u00ff") << true
                                            << QByteArray("\xFF");
        QTest::newRow("NONE cannot carry Cyrillic") << QByteArray("NONE") << QStringLiteral("Я") << false << QByteArray();
    }

    void charsets()
    {
        QFETCH(QByteArray, name);
        QFETCH(QString, text);
        QFETCH(bool, encodes);
        QFETCH(QByteArray, bytes);
        FbCharset const* set = FbCharset::byName(name);
        // The lookup must find each name in the table, and byId on its id must give back the very
        // same object.
        QVERIFY(set);
        QCOMPARE(FbCharset::byId(set->id()), set);
        QByteArray out;
        QCOMPARE(set->encode(text, &out), encodes);
        if (!encodes)
            return;
        QCOMPARE(out, bytes);
        // Decoding the expected bytes must give the original text, which makes each row a round
        // trip.
        QCOMPARE(set->decode(out.constData(), out.size()), text);
    }

    void charsetNamesAndBytes()
    {
        // Unknown names and ids give a null pointer.
        QVERIFY(!FbCharset::byName("NO_SUCH_SET"));
        QVERIFY(!FbCharset::byId(9999));
        QCOMPARE(FbCharset::byName("win1251")->id(), 52);
        // bytesPerChar is the largest byte count that one character takes: four for UTF8, three
        // for UNICODE_FSS and one for WIN1251.
        QCOMPARE(FbCharset::byName("utf8")->bytesPerChar(), 4);
        QCOMPARE(FbCharset::byName("UNICODE_FSS")->bytesPerChar(), 3);
        QCOMPARE(FbCharset::byName("WIN1251")->bytesPerChar(), 1);
        // OCTETS is every byte as the character of the same code, both ways.
        FbCharset const* octets = FbCharset::byName("OCTETS");
        QVERIFY(octets && octets->isBinary());
        // The array holds all 256 byte values in order, so position b holds byte b.
        QByteArray every(256, '\0');
        for (int b = 0; b < 256; ++b)
            every[b] = char(b);
        const QString text = octets->decode(every.constData(), every.size());
        QCOMPARE(text.size(), 256);
        // Byte 0xFF decodes to U+00FF, and encoding the text must give the same 256 bytes back.
        QCOMPARE(text.at(255), QChar(0xFF));
        QByteArray back;
        QVERIFY(octets->encode(text, &back));
        QCOMPARE(back, every);
    }

    void transactionOptions_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QByteArray>("tpb");
        QTest::addColumn<int>("lockTimeout");

        // The expected parameter blocks are built from the client header's constants, one byte per
        // item.
        const QByteArray v3(1, char(isc_tpb_version3));
        const QByteArray write(1, char(isc_tpb_write));
        const QByteArray read(1, char(isc_tpb_read));
        const QByteArray concurrency(1, char(isc_tpb_concurrency));
        // Read committed is written as two items: the isolation level, then isc_tpb_rec_version.
        const QByteArray readCommitted = QByteArray() + char(isc_tpb_read_committed) + char(isc_tpb_rec_version);
        const QByteArray wait(1, char(isc_tpb_wait));
        const QByteArray noWait(1, char(isc_tpb_nowait));
        // The lock timeout item is followed by a length byte of 4 and a four-byte little-endian
        // value; for example, 300 seconds is 0x012C, giving bytes 0x2C, 0x01, 0, 0. Only the low
        // two bytes are filled, since accepted values stop at 32767.
        const auto timeout = [](int seconds) {
            return QByteArray() + char(isc_tpb_lock_timeout) + char(4) + char(seconds & 0xFF) + char((seconds >> 8) & 0xFF)
                + char(0) + char(0);
        };
        // Empty text gives version 3, write, concurrency, wait, and a lock timeout of 60 seconds.
        QTest::newRow("empty: the defaults") << "" << true << v3 + write + concurrency + wait + timeout(60) << 60;
        QTest::newRow("read, read committed, no wait")
            << "TAM=amRead, TIL=ilReadCommitted, TLR=lrNoWait, TFF=0" << true << v3 + read + readCommitted + noWait
            << 0;
        // Keys are matched in any case, and blanks around keys, values and commas are dropped.
        QTest::newRow("keys in any case, consistency, a long wait")
            << " til = ilConsistency ,tlt=300" << true
            << v3 + write + QByteArray(1, char(isc_tpb_consistency)) + wait + timeout(300) << 300;
        // TLT=0 leaves the timeout item out entirely and reports 0 seconds.
        QTest::newRow("TLT=0 waits without limit") << "TLT=0" << true << v3 + write + concurrency + wait << 0;
        QTest::newRow("TLT at its most") << "TLR=lrWait, TLT=32767" << true
                                         << v3 + write + concurrency + wait + timeout(32767) << 32767;
        QTest::newRow("TLT too long") << "TLT=32768" << false << QByteArray() << 0;
        QTest::newRow("TLT negative") << "TLT=-1" << false << QByteArray() << 0;
        // TLT paired with lrNoWait fails, whereas on its own it is accepted with the default wait.
        QTest::newRow("TLT without a wait") << "TLR=lrNoWait, TLT=5" << false << QByteArray() << 0;
        QTest::newRow("unknown value") << "TAM=amAppend" << false << QByteArray() << 0;
        QTest::newRow("unknown key") << "FOO=1" << false << QByteArray() << 0;
        // Keys compare without regard to case, so tam after TAM is the same key given twice.
        QTest::newRow("a key twice") << "TAM=amRead, tam=amWrite" << false << QByteArray() << 0;
        QTest::newRow("no equals sign") << "TAM" << false << QByteArray() << 0;
        // TFF=1 appends isc_tpb_ignore_limbo after all the other items; TFF accepts only 0 and 1.
        QTest::newRow("reads past limbo") << "TAM=amRead, TIL=ilReadCommitted, TLR=lrNoWait, TFF=1" << true
                                          << v3 + read + readCommitted + noWait + char(isc_tpb_ignore_limbo) << 0;
        QTest::newRow("flags other than 0 and 1") << "TFF=2" << false << QByteArray() << 0;
        QTest::newRow("flags that are no number") << "TFF=ignoreLimbo" << false << QByteArray() << 0;
    }

    void transactionOptions()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(QByteArray, tpb);
        QFETCH(int, lockTimeout);
        QByteArray block;
        // seconds starts at -1, so a successful parse that never writes it fails the comparison.
        int seconds = -1;
        QString error;
        QCOMPARE(FbTransactionOptions::parse(text, &block, &seconds, &error), ok);
        if (!ok) {
            // Each refused text must come with an explanation.
            QVERIFY(!error.isEmpty());
            return;
        }
        // Comparing the hex forms makes a mismatch print byte by byte.
        QCOMPARE(block.toHex(' '), tpb.toHex(' '));
        QCOMPARE(seconds, lockTimeout);
    }
};

QTEST_GUILESS_MAIN(TestFbConvert)
#include "tst_fbconvert.moc"
