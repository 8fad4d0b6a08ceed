/*
 * Tests the read helpers of StringMap on one fixed row. It covers fields by index, values by name
 * regardless of case, the upper-case IS_NULL marker, and the date, time and date-time readers.
 * reads_data names an operation, its argument and the expected text, and reads runs it. For an
 * expected "now", reads checks that the result falls between clock readings taken around the call.
 */
#include "Ambrisk/stringmap.h"

#include <QtTest>

namespace {
// One row as the record-JSON reader fills it.
StringMap sampleRow()
{
    // fieldNames holds the column order and values the texts. Indices run from TS at 0 to BAD at
    // 7, and LISTEDONLY at index 8 has a name but no value.
    StringMap row;
    const QList<QPair<QString, QString>> columns{
        {"TS", "2024-03-01T08:00:01.001"}, {"NAME", "Kasa 1"}, {"EMPTY", ""},    {"GONE", "IS_NULL"},
        {"LOWNULL", "is_null"},            {"D", "2024-02-29"}, {"T", "23:59:58"}, {"BAD", "2024-13-45"}};
    for (const auto& c : columns) {
        row.fieldNames << c.first;
        row.values.insert(c.first, c.second);
    }
    row.fieldNames << QStringLiteral("LISTEDONLY");
    return row;
}
}

class TestStringMap : public QObject
{
    Q_OBJECT
private slots:
    void reads_data()
    {
        // "now" stands for the current date, time or date-time at whole seconds.
        QTest::addColumn<QString>("op");
        QTest::addColumn<QString>("arg");
        QTest::addColumn<QString>("expected");

        QTest::newRow("field by index") << "field" << "1" << "NAME";
        QTest::newRow("field -1 is empty") << "field" << "-1" << "";
        // Index 9 equals the 9 names, one past the end.
        QTest::newRow("field n is empty") << "field" << "9" << "";
        QTest::newRow("value ignores case of the name") << "value" << "ts" << "2024-03-01T08:00:01.001";
        // GONE holds the IS_NULL marker, so the default is returned.
        QTest::newRow("value of NULL is the default") << "value" << "gone" << "<def>";
        QTest::newRow("value of missing is the default") << "value" << "nothere" << "<def>";
        QTest::newRow("value of listed but absent is the default") << "value" << "listedonly" << "<def>";
        // Only the upper-case marker means null.
        QTest::newRow("lower-case is_null is a text") << "value" << "LOWNULL" << "is_null";
        QTest::newRow("empty text is a value") << "value" << "empty" << "";
        QTest::newRow("isNull of IS_NULL") << "isNull" << "Gone" << "true";
        QTest::newRow("isNull of lower-case is_null") << "isNull" << "lownull" << "false";
        QTest::newRow("isNull of missing") << "isNull" << "nothere" << "false";
        // Index 3 is GONE.
        QTest::newRow("isNull by index") << "isNullAt" << "3" << "true";
        QTest::newRow("isNull of index -1") << "isNullAt" << "-1" << "false";
        QTest::newRow("isNull of index n") << "isNullAt" << "9" << "false";
        QTest::newRow("valueDT keeps milliseconds") << "valueDT" << "ts" << "2024-03-01T08:00:01.001";
        QTest::newRow("valueDT of NULL is now") << "valueDT" << "gone" << "now";
        QTest::newRow("valueDT of missing is now") << "valueDT" << "nothere" << "now";
        // BAD holds text that is no valid date.
        QTest::newRow("valueDT of nonsense is invalid") << "valueDT" << "bad" << "invalid";
        QTest::newRow("valueD") << "valueD" << "d" << "2024-02-29";
        // Empty text is not null, so it is parsed and fails instead of giving today.
        QTest::newRow("valueD of empty text is invalid") << "valueD" << "empty" << "invalid";
        QTest::newRow("valueD of NULL is today") << "valueD" << "gone" << "now";
        QTest::newRow("valueD of nonsense is invalid") << "valueD" << "bad" << "invalid";
        // valueT keeps milliseconds, which are zero here.
        QTest::newRow("valueT") << "valueT" << "t" << "23:59:58.000";
        QTest::newRow("valueT of NULL is now") << "valueT" << "GONE" << "now";
    }

    void reads()
    {
        QFETCH(QString, op);
        QFETCH(QString, arg);
        QFETCH(QString, expected);
        const StringMap row = sampleRow();

        // before and after bracket the call for the "now" checks.
        const QDateTime before = QDateTime::currentDateTime();
        QString got;
        QDateTime now;
        if (op == QLatin1String("field")) {
            got = row.field(arg.toInt());
        } else if (op == QLatin1String("value")) {
            got = row.value(arg, QStringLiteral("<def>"));
        } else if (op == QLatin1String("isNull")) {
            got = row.isNull(arg) ? "true" : "false";
        } else if (op == QLatin1String("isNullAt")) {
            got = row.isNull(arg.toInt()) ? "true" : "false";
        } else if (op == QLatin1String("valueDT")) {
            const QDateTime v = row.valueDT(arg);
            now = v;
            got = v.isValid() ? v.toString(Qt::ISODateWithMs) : QStringLiteral("invalid");
        } else if (op == QLatin1String("valueD")) {
            const QDate v = row.valueD(arg);
            now = QDateTime(v, QTime(0, 0));
            got = v.isValid() ? v.toString(Qt::ISODate) : QStringLiteral("invalid");
        } else if (op == QLatin1String("valueT")) {
            const QTime v = row.valueT(arg);
            // The time is placed on today's date only so it can be compared against the same
            // bracket.
            now = QDateTime(QDate::currentDate(), v);
            got = v.isValid() ? v.toString(Qt::ISODateWithMs) : QStringLiteral("invalid");
        } else {
            QFAIL("unknown operation");
        }
        const QDateTime after = QDateTime::currentDateTime();

        if (expected != QLatin1String("now")) {
            QCOMPARE(got, expected);
            return;
        }
        QVERIFY2(now.isValid(), qPrintable(got));
        // A substituted current value is cut to whole seconds.
        QCOMPARE(now.time().msec(), 0);
        if (op == QLatin1String("valueD")) {
            // For valueD only dates are compared, which also holds if the call spans midnight.
            QVERIFY(now.date() >= before.date() && now.date() <= after.date());
        } else {
            // before loses its milliseconds because the result has none. With before at
            // 08:00:01.700, a correct result of 08:00:01.000 would otherwise fall below it.
            const QDateTime from = before.addMSecs(-before.time().msec());
            QVERIFY2(now >= from && now <= after, qPrintable(got));
        }
    }
};

QTEST_GUILESS_MAIN(TestStringMap)
#include "tst_stringmap.moc"
