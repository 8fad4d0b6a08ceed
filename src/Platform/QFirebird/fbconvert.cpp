/*
 * Converts between Firebird's stored forms and text or QVariant values: integers scaled by a power
 * of ten, ISC_DATE day counts, and ISC_TIME in ten-thousandths of a second. Decimals never pass
 * through floating point. Text enters through parseDecimal and parseMoment, which the to...
 * functions call for string values. The file-local readers parseDate and parseTime advance a
 * shared position index as they consume characters, so callers can check at the end that nothing
 * is left over. Output text comes from decimalText, timeText and timestampText.
 */
#include "fbconvert.h"

#include <QDateTime>
#include <QVariant>

#include <limits>

namespace {
// Signed or narrow integer types that toLongLong reads without loss; ULongLong and ULong are
// absent, so each caller tests them separately.
bool isIntegerType(int userType)
{
    switch (userType) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        return true;
    default:
        return false;
    }
}

bool isDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// Reads exactly `count` digits at `pos`.
bool readNumber(QStringView text, int& pos, int count, int* value)
{
    // pos moves only on success: reading 4 digits of "2024-03" from 0 gives 2024 and leaves pos at
    // 4, while a short or non-digit run leaves pos as it was.
    if (pos + count > text.size())
        return false;
    int v = 0;
    for (int i = 0; i < count; ++i) {
        const QChar c = text.at(pos + i);
        if (!isDigit(c))
            return false;
        v = v * 10 + (c.unicode() - '0');
    }
    pos += count;
    *value = v;
    return true;
}

bool parseDate(QStringView text, int& pos, ISC_DATE* date)
{
    int y = 0, m = 0, d = 0;
    // The text must be exactly YYYY-MM-DD. QDate::isValid refuses days such as 2023-02-29, and
    // year 0 is refused too. On failure pos stays where parsing stopped.
    if (!readNumber(text, pos, 4, &y) || pos >= text.size() || text.at(pos++) != QLatin1Char('-')
        || !readNumber(text, pos, 2, &m) || pos >= text.size() || text.at(pos++) != QLatin1Char('-')
        || !readNumber(text, pos, 2, &d) || !QDate::isValid(y, m, d) || y < 1)
        return false;
    *date = FbConvert::toIscDate(QDate(y, m, d));
    return true;
}

bool parseTime(QStringView text, int& pos, ISC_TIME* time)
{
    int h = 0, m = 0, s = 0, fraction = 0;
    // Hours and minutes are required; seconds are optional, and a fraction is read only after
    // seconds.
    if (!readNumber(text, pos, 2, &h) || pos >= text.size() || text.at(pos++) != QLatin1Char(':')
        || !readNumber(text, pos, 2, &m) || h > 23 || m > 59)
        return false;
    if (pos < text.size() && text.at(pos) == QLatin1Char(':')) {
        ++pos;
        if (!readNumber(text, pos, 2, &s) || s > 59)
            return false;
        if (pos < text.size() && text.at(pos) == QLatin1Char('.')) {
            ++pos;
            int digits = 0;
            // At most four fraction digits are read; a fifth stays at pos, so a caller that needs
            // the whole text consumed then fails.
            while (pos < text.size() && isDigit(text.at(pos)) && digits < 4) {
                fraction = fraction * 10 + (text.at(pos).unicode() - '0');
                ++pos;
                ++digits;
            }
            if (digits == 0)
                return false;
            // The fraction is padded to ten-thousandths: "08:00:01.5" gives 5000 and a total of
            // (8*3600+1)*10000+5000 = 288015000.
            for (; digits < 4; ++digits)
                fraction *= 10;
        }
    }
    *time = ISC_TIME(((h * 60 + m) * 60 + s) * 10000 + fraction);
    return true;
}
}

QString FbConvert::timeText(ISC_TIME time)
{
    // fromIscTime keeps whole milliseconds only, so the lost tenth of a millisecond is appended:
    // 863999999 reads as 23:59:59.999 and gets a final 9.
    const QString text = fromIscTime(time).toString(Qt::ISODateWithMs);
    const int tenth = int(time % 10);
    return tenth == 0 ? text : text + QChar(QLatin1Char('0' + tenth));
}

QString FbConvert::timestampText(ISC_TIMESTAMP const& stamp)
{
    return fromIscDate(stamp.timestamp_date).toString(Qt::ISODate) + QLatin1Char('T') + timeText(stamp.timestamp_time);
}

qint64 FbConvert::power10(int n)
{
    static const qint64 powers[] = {1LL, 10LL, 100LL, 1000LL, 10000LL, 100000LL, 1000000LL, 10000000LL,
                                    100000000LL, 1000000000LL, 10000000000LL, 100000000000LL,
                                    1000000000000LL, 10000000000000LL, 100000000000000LL,
                                    1000000000000000LL, 10000000000000000LL, 100000000000000000LL,
                                    1000000000000000000LL};
    // The table is indexed without a check, so n must lie within 0..18.
    return powers[n];
}

QString FbConvert::decimalText(qint64 value, int scale)
{
    char buffer[48];
    char* end = buffer + sizeof buffer;
    char* p = end;
    const bool negative = value < 0;
    // Negating in unsigned arithmetic keeps the lowest qint64 exact, as 2^63 fits in quint64.
    quint64 magnitude = negative ? quint64(0) - quint64(value) : quint64(value);
    // Digits are written backwards from the end. The loop goes on past the last digit until
    // scale+1 digits exist, which adds leading zeros. For (-5, 2) it writes 5, then 0, then the
    // point and 0, giving "0.05" and then "-0.05"; (0, 0) gives "0".
    for (int written = 0; magnitude != 0 || written <= scale; ++written) {
        if (written == scale && scale > 0)
            *--p = '.';
        *--p = char('0' + magnitude % 10);
        magnitude /= 10;
    }
    if (negative)
        *--p = '-';
    return QString::fromLatin1(p, int(end - p));
}

bool FbConvert::parseDecimal(QStringView text, int scale, qint64* value)
{
    text = text.trimmed();
    int pos = 0;
    const int size = int(text.size());
    bool negative = false;
    if (pos < size && (text.at(pos) == QLatin1Char('-') || text.at(pos) == QLatin1Char('+')))
        negative = text.at(pos++) == QLatin1Char('-');

    // Significant digits without leading zeros, and where the decimal point stands.
    char digits[64];
    int count = 0;
    int fractionDigits = 0;
    int dropped = 0;       // integer digits beyond the buffer (they only overflow)
    bool anyDigit = false;
    bool point = false;
    for (; pos < size; ++pos) {
        const QChar c = text.at(pos);
        if (isDigit(c)) {
            anyDigit = true;
            if (point)
                ++fractionDigits;
            // Leading zeros are skipped but still counted as fraction digits: "0.05" stores only
            // 5, with two fraction digits.
            if (count == 0 && c == QLatin1Char('0'))
                continue;
            // Past 64 significant digits, a fraction digit is forgotten together with its count.
            // An integer digit there is counted in dropped instead and makes the parse fail.
            if (count < int(sizeof digits))
                digits[count++] = char(c.unicode() - '0');
            else if (point)
                --fractionDigits;   // fraction digits this far out cannot change the result
            else
                ++dropped;
        } else if (c == QLatin1Char('.') && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (!anyDigit)
        return false;
    int exponent = 0;
    if (pos < size && (text.at(pos) == QLatin1Char('e') || text.at(pos) == QLatin1Char('E'))) {
        ++pos;
        bool expNegative = false;
        if (pos < size && (text.at(pos) == QLatin1Char('-') || text.at(pos) == QLatin1Char('+')))
            expNegative = text.at(pos++) == QLatin1Char('-');
        if (pos >= size || !isDigit(text.at(pos)))
            return false;
        for (; pos < size && isDigit(text.at(pos)); ++pos) {
            // The exponent stops growing once it reaches 100000, so a long exponent cannot
            // overflow int; such a shift either overflows or keeps no digit.
            if (exponent < 100000)
                exponent = exponent * 10 + (text.at(pos).unicode() - '0');
        }
        if (expNegative)
            exponent = -exponent;
    }
    // Characters left after the number and exponent, or integer digits that did not fit the
    // buffer, make the text invalid.
    if (pos != size || dropped > 0)
        return false;

    // value = digits * 10^shift
    const int shift = exponent - fractionDigits + scale;
    // Digits past keep lie beyond the scale, and only the first of them decides rounding. For
    // "12.345" at scale 2: count is 5, fractionDigits 3, shift -1 and keep 4, so acc is 1234 and
    // the dropped 5 rounds it to 1235. A negative keep means every digit lies beyond the scale,
    // and the result is 0.
    const int keep = shift < 0 ? count + shift : count;
    quint64 acc = 0;
    // The bound is the magnitude of the lowest qint64, 2^63, which only a negative value may
    // reach.
    constexpr quint64 limit = quint64(std::numeric_limits<qint64>::max()) + 1;
    for (int i = 0; i < keep; ++i) {
        // Checks that acc*10+digit stays within limit before computing it.
        if (acc > (limit - digits[i]) / 10)
            return false;
        acc = acc * 10 + quint64(digits[i]);
    }
    // Rounding applies to the magnitude before the sign is set, so halves round away from zero:
    // "-0.5" at scale 0 gives -1.
    if (shift < 0 && keep >= 0 && keep < count && digits[keep] >= 5)
        ++acc;
    // A positive shift appends zeros ("1e3" at scale 0 gives 1000). The loop stops while acc is 0,
    // so "0e99999" is still 0 and not an overflow.
    for (int i = 0; i < shift && acc != 0; ++i) {
        if (acc > limit / 10)
            return false;
        acc *= 10;
    }
    if (acc > limit || (!negative && acc == limit))
        return false;
    *value = negative ? qint64(quint64(0) - acc) : qint64(acc);
    return true;
}

bool FbConvert::parseMoment(QStringView text, Moment* moment)
{
    text = text.trimmed();
    *moment = Moment();
    int pos = 0;
    // A time alone has its colon at position 2.
    if (text.size() > 2 && text.at(2) == QLatin1Char(':')) {
        moment->hasTime = parseTime(text, pos, &moment->time);
        return moment->hasTime && pos == text.size();
    }
    if (!parseDate(text, pos, &moment->date))
        return false;
    moment->hasDate = true;
    // A date with nothing after it is a complete moment, with hasTime false.
    if (pos == text.size())
        return true;
    // A single separator, T or a blank, must join the date and the time.
    const QChar separator = text.at(pos++);
    if (separator != QLatin1Char('T') && separator != QLatin1Char(' '))
        return false;
    moment->hasTime = parseTime(text, pos, &moment->time);
    return moment->hasTime && pos == text.size();
}

bool FbConvert::toScaled(QVariant const& value, int scale, qint64* out)
{
    const int type = value.userType();
    // Integers are multiplied by 10^scale with the compiler's overflow check; a bool counts as 0
    // or 1.
    if (type == QMetaType::Bool || isIntegerType(type)) {
        const qint64 n = type == QMetaType::Bool ? qint64(value.toBool()) : value.toLongLong();
        return !__builtin_mul_overflow(n, power10(scale), out);
    }
    if (type == QMetaType::ULongLong || type == QMetaType::ULong) {
        // Unsigned values above the qint64 maximum are refused before the cast could turn them
        // negative.
        const quint64 u = value.toULongLong();
        return u <= quint64(std::numeric_limits<qint64>::max())
            && !__builtin_mul_overflow(qint64(u), power10(scale), out);
    }
    // A double goes through its shortest text, so 1.005 stays 1.005 and is not 1.00499...
    if (type == QMetaType::Double || type == QMetaType::Float || type == QMetaType::QString)
        return parseDecimal(value.toString(), scale, out);
    if (type == QMetaType::QByteArray)
        return parseDecimal(QString::fromLatin1(value.toByteArray()), scale, out);
    return false;
}

bool FbConvert::toDouble(QVariant const& value, double* out)
{
    const int type = value.userType();
    if (type == QMetaType::QString || type == QMetaType::QByteArray) {
        bool ok = false;
        *out = value.toString().trimmed().toDouble(&ok);
        return ok;
    }
    if (type == QMetaType::Double || type == QMetaType::Float || type == QMetaType::Bool || isIntegerType(type)
        || type == QMetaType::ULongLong || type == QMetaType::ULong) {
        *out = value.toDouble();
        return true;
    }
    return false;
}

bool FbConvert::toMoment(QVariant const& value, Moment* moment)
{
    *moment = Moment();
    switch (value.userType()) {
    case QMetaType::QDate:
        // An invalid QDate or QTime still writes its field, but the flag stays false and the call
        // returns false.
        moment->hasDate = value.toDate().isValid();
        moment->date = toIscDate(value.toDate());
        return moment->hasDate;
    case QMetaType::QTime:
        moment->hasTime = value.toTime().isValid();
        moment->time = toIscTime(value.toTime());
        return moment->hasTime;
    case QMetaType::QDateTime: {
        const QDateTime dt = value.toDateTime();
        if (!dt.isValid())
            return false;
        // A QDateTime fills both parts from its own date() and time().
        moment->hasDate = moment->hasTime = true;
        moment->date = toIscDate(dt.date());
        moment->time = toIscTime(dt.time());
        return true;
    }
    case QMetaType::QString:
    case QMetaType::QByteArray:
        return parseMoment(value.toString(), moment);
    default:
        return false;
    }
}

bool FbConvert::toBoolean(QVariant const& value, bool* out)
{
    const int type = value.userType();
    if (type == QMetaType::Bool) {
        *out = value.toBool();
        return true;
    }
    if (isIntegerType(type) || type == QMetaType::ULongLong || type == QMetaType::ULong) {
        const qlonglong n = value.toLongLong();
        *out = n != 0;
        // Only 0 and 1 are accepted. out is set to n != 0 before the check, so 2 leaves out true
        // and still returns false.
        return n == 0 || n == 1;
    }
    if (type == QMetaType::QString || type == QMetaType::QByteArray) {
        const QString text = value.toString().trimmed().toLower();
        *out = text == QLatin1String("true") || text == QLatin1String("1");
        return *out || text == QLatin1String("false") || text == QLatin1String("0");
    }
    return false;
}
