// Exact conversions between Firebird's stored forms and text or Qt values.
#pragma once

#include <QDate>
#include <QString>
#include <QStringView>
#include <QTime>

#include <ibase.h>

class QVariant;

class FbConvert
{
public:
    // A scaled integer as decimal text: (-5, 2) gives "-0.05".
    static QString decimalText(qint64 value, int scale);
    // Decimal text ("-12.5", "1e3", " 7 ") as an integer scaled by 10^scale, rounding half
    // away from zero past the scale as Firebird does; false for non-numbers and overflow.
    static bool parseDecimal(QStringView text, int scale, qint64* value);
    // 10^n for 0 <= n <= 18.
    static qint64 power10(int n);

    struct Moment
    {
        bool hasDate = false;
        bool hasTime = false;
        ISC_DATE date = 0;
        ISC_TIME time = 0;
    };
    // ISO 8601 "2024-03-01", "08:00:01.001" or both joined by "T" or a blank; seconds and up to
    // four fraction digits optional.
    static bool parseMoment(QStringView text, Moment* moment);

    // A bound value in the form of a parameter, false when it does not convert: a number as
    // an integer scaled by 10^scale (a double through its shortest text, so 1.005 stays 1.005),
    // a double, a date and/or time, a boolean (true/false/1/0).
    static bool toScaled(QVariant const& value, int scale, qint64* out);
    static bool toDouble(QVariant const& value, double* out);
    static bool toMoment(QVariant const& value, Moment* moment);
    static bool toBoolean(QVariant const& value, bool* out);

    static ISC_DATE toIscDate(QDate const& date) { return ISC_DATE(date.toJulianDay() - julianDayOfIscEpoch); }
    static QDate fromIscDate(ISC_DATE date) { return QDate::fromJulianDay(qint64(date) + julianDayOfIscEpoch); }
    static ISC_TIME toIscTime(QTime const& time) { return ISC_TIME(time.msecsSinceStartOfDay()) * 10; }
    static QTime fromIscTime(ISC_TIME time) { return QTime::fromMSecsSinceStartOfDay(int(time / 10)); }
    // The exact ISO 8601 text of a stored time ("08:00:01.001", "23:59:59.9999": milliseconds, and the tenth of
    // one that Firebird keeps only when it is not 0) and of a stored time stamp, date and time joined by "T".
    static QString timeText(ISC_TIME time);
    static QString timestampText(ISC_TIMESTAMP const& stamp);

private:
    // Firebird counts days from 1858-11-17.
    static constexpr qint64 julianDayOfIscEpoch = 2400001;
};
