/*
 * Checks JSON text against the grammar Qt's parser accepts, then reads values in place as index
 * ranges into the byte array they share. parse runs the recursive Checker once over the whole
 * text. After that, walk, member and forEachElement rely on the text being valid and use the
 * lighter scanners stringEnd and valueEnd, which follow only quotes and brackets. toValue and
 * toString build Qt values for one range at a time. masked uses the same scanners on any text,
 * valid or not, and copies it with secret values replaced, within a byte budget.
 */
#include "replicator_server/horoshop/jsonview.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstring>
#include <limits>

namespace {
// Qt's parser refuses deeper nesting too; the bound keeps the check's recursion small.
constexpr int maxDepth = 1024;

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

int skipSpace(const char* s, int n, int i)
{
    while (i < n && isSpace(s[i]))
        ++i;
    return i;
}

// The index after the string that starts at `i`; `n` when it does not end.
int stringEnd(const char* s, int n, int i)
{
    // The byte after a backslash is skipped so that an escaped quote does not end the string; a
    // backslash as the last byte pushes the index past `n`, and `n` is returned.
    for (++i; i < n; ++i) {
        if (s[i] == '\\')
            ++i;
        else if (s[i] == '"')
            return i + 1;
    }
    return n;
}

// The index after the value that starts at `i`, any text: strings and brackets are followed, a scalar runs to the
// next delimiter; `n` when the value does not end.
int valueEnd(const char* s, int n, int i)
{
    if (i >= n)
        return n;
    if (s[i] == '"')
        return stringEnd(s, n, i);
    // A scalar runs to white space, a comma or a closing bracket: in `12,3` from index 0 the
    // result is 2.
    if (s[i] != '{' && s[i] != '[') {
        while (i < n && !isSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']')
            ++i;
        return i;
    }
    // Both kinds of bracket count alike, and strings are skipped whole so brackets inside them do
    // not count; for `[1,[2]]` depth goes 1, 2, 1, 0 and the index after the last `]` is returned.
    int depth = 0;
    while (i < n) {
        const char c = s[i];
        if (c == '"') {
            i = stringEnd(s, n, i);
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
            return i + 1;
        }
        ++i;
    }
    return n;
}

// The length of the UTF-8 sequence at `p` with `left` bytes, 0 when it is none (overlong forms, surrogates and
// code points past U+10FFFF are none, as for Qt's parser).
int utf8Length(const uchar* p, int left)
{
    const uchar c = p[0];
    int length = 0;
    uchar low = 0x80;
    uchar high = 0xBF;
    // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, so two-byte leads begin
    // at 0xC2; after E0 the next byte must be at least A0 (overlong otherwise), after ED at most
    // 9F (surrogates), after F0 at least 90 and after F4 at most 8F (past U+10FFFF).
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        low = c == 0xE0 ? 0xA0 : low;
        high = c == 0xED ? 0x9F : high;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        low = c == 0xF0 ? 0x90 : low;
        high = c == 0xF4 ? 0x8F : high;
    } else {
        return 0;
    }
    // The length test comes first, so `p[1]` is never read past the end; for example E2 82 AC
    // gives 3.
    if (left < length || p[1] < low || p[1] > high)
        return 0;
    for (int k = 2; k < length; ++k)
        if (p[k] < 0x80 || p[k] > 0xBF)
            return 0;
    return length;
}

bool isHex(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The grammar of RFC 8259 as Qt's parser reads it, which takes a little more: any byte after a backslash stands for
// itself, control bytes may stand in a string, a number is what converts to one (".5", "1."). Each function returns
// the index after what it read, or -1.
class Checker
{
public:
    Checker(const char* text, int size) : s(text), n(size) {}

    int value(int i, int depth) const
    {
        i = skipSpace(s, n, i);
        if (i >= n)
            return -1;
        switch (s[i]) {
        case '{':
        case '[':
            // The depth counts open containers; a bracket at maxDepth fails instead of recursing
            // further.
            return depth < maxDepth ? container(i, depth + 1) : -1;
        case '"':
            return string(i);
        case 't':
            return literal(i, "true");
        case 'f':
            return literal(i, "false");
        case 'n':
            return literal(i, "null");
        default:
            return number(i);
        }
    }

private:
    int container(int i, int depth) const
    {
        const bool object = s[i] == '{';
        const char close = object ? '}' : ']';
        i = skipSpace(s, n, i + 1);
        // An empty container closes right after its opening bracket and any space.
        if (i < n && s[i] == close)
            return i + 1;
        // Each round reads a member or element, then a comma or the close; a trailing comma as in
        // `[1,]` fails, because `]` goes to number, where the empty text does not convert.
        for (;;) {
            if (object) {
                i = skipSpace(s, n, i);
                if (i >= n || s[i] != '"' || (i = string(i)) < 0)
                    return -1;
                i = skipSpace(s, n, i);
                if (i >= n || s[i] != ':')
                    return -1;
                ++i;
            }
            if ((i = value(i, depth)) < 0)
                return -1;
            i = skipSpace(s, n, i);
            if (i >= n)
                return -1;
            if (s[i] == close)
                return i + 1;
            if (s[i] != ',')
                return -1;
            ++i;
        }
    }

    int string(int i) const
    {
        for (++i; i < n;) {
            const uchar c = uchar(s[i]);
            if (c == '"')
                return i + 1;
            if (c == '\\') {
                if (++i >= n)
                    return -1;
                if (s[i] == 'u') {
                    // The test `i + 4 >= n` asks for four hex digits and at least one more byte,
                    // the closing quote still to come.
                    if (i + 4 >= n || !isHex(s[i + 1]) || !isHex(s[i + 2]) || !isHex(s[i + 3]) || !isHex(s[i + 4]))
                        return -1;
                    i += 5;
                } else {
                    ++i;
                }
            } else if (c < 0x80) {
                ++i;
            } else {
                const int length = utf8Length(reinterpret_cast<const uchar*>(s + i), n - i);
                if (length == 0)
                    return -1;
                i += length;
            }
        }
        return -1;
    }

    int number(int i) const
    {
        const int start = i;
        if (i < n && s[i] == '-')
            ++i;
        if (i < n && s[i] == '0')
            ++i;
        else
            while (i < n && isDigit(s[i]))
                ++i;
        if (i < n && s[i] == '.')
            for (++i; i < n && isDigit(s[i]);)
                ++i;
        if (i < n && (s[i] == 'e' || s[i] == 'E')) {
            if (++i < n && (s[i] == '+' || s[i] == '-'))
                ++i;
            while (i < n && isDigit(s[i]))
                ++i;
        }
        // A number never ends the text: a container closes after it.
        bool ok = false;
        QByteArray::fromRawData(s + start, i - start).toDouble(&ok);
        return ok && i < n ? i : -1;
    }

    int literal(int i, const char* word) const
    {
        const int length = int(std::strlen(word));
        // Only the word's bytes are compared: `truex` reads as `true`, and the caller then rejects
        // the `x`.
        return n - i >= length && std::memcmp(s + i, word, size_t(length)) == 0 ? i + length : -1;
    }

    const char* s;
    int n;
};

// Whether the bytes hold one of the lower-case words, in any case.
bool holdsWord(const char* p, int size, QByteArrayList const& words)
{
    // The name is lowered with its quotes and searched for each word as a substring, so
    // `"userToken"` holds `token`.
    const QByteArray lower = QByteArray(p, size).toLower();
    return std::any_of(words.begin(), words.end(), [&lower](QByteArray const& word) { return lower.contains(word); });
}
}

JsonView JsonView::parse(QByteArray const& text)
{
    // A byte order mark, as Qt's parser skips it.
    const int begin = skipSpace(text.constData(), text.size(), text.startsWith("\xef\xbb\xbf") ? 3 : 0);
    // Only an object or an array may stand at the top; a scalar there gives no value.
    if (begin >= text.size() || (text.at(begin) != '{' && text.at(begin) != '['))
        return JsonView();
    const int end = Checker(text.constData(), text.size()).value(begin, 0);
    // Anything but white space after the value gives no value.
    if (end < 0 || skipSpace(text.constData(), text.size(), end) != text.size())
        return JsonView();
    return JsonView(text, begin, end);
}

bool JsonView::isNumber() const
{
    const char c = first();
    // The text passed the Checker, so a leading minus, dot or digit can only start a number.
    return c == '-' || c == '.' || isDigit(c);
}

void JsonView::walk(std::function<void(int nameBegin, int nameEnd, JsonView const& value)> const& visit) const
{
    if (!isObject() && !isArray())
        return;
    const char* s = m_text.constData();
    const bool object = isObject();
    // `close` is the index of the closing bracket, since the view ends just after it.
    const int close = m_end - 1;
    int i = skipSpace(s, m_end, m_begin + 1);
    while (i < close) {
        int nameBegin = i;
        int nameEnd = i;
        if (object) {
            nameBegin = i + 1;
            // For `{"a" : 1}` the name range is 2..3, stringEnd gives 4, skipping space reaches
            // the colon at 5, and the value starts at 7 and ends at 8, which is `close`.
            i = stringEnd(s, m_end, i);
            nameEnd = i - 1;
            i = skipSpace(s, m_end, skipSpace(s, m_end, i) + 1);
        }
        const int end = valueEnd(s, m_end, i);
        visit(nameBegin, nameEnd, JsonView(m_text, i, end));
        i = skipSpace(s, m_end, end);
        // Steps over the comma and the space after it.
        if (i < close)
            i = skipSpace(s, m_end, i + 1);
    }
}

JsonView JsonView::member(QString const& name) const
{
    const QByteArray wanted = name.toUtf8();
    JsonView found;
    walk([&](int nameBegin, int nameEnd, JsonView const& value) {
        // The name range excludes its quotes and is compared byte by byte with the UTF-8 of
        // `name`.
        const QByteArray raw = QByteArray::fromRawData(m_text.constData() + nameBegin, nameEnd - nameBegin);
        // A name with escapes is compared as the text it stands for.
        if (raw.contains('\\') ? JsonView(m_text, nameBegin - 1, nameEnd + 1).toString() == name : raw == wanted)
            found = value;
    });
    return found;
}

void JsonView::forEachElement(std::function<void(JsonView const& element)> const& visit) const
{
    if (!isArray())
        return;
    walk([&](int, int, JsonView const& value) { visit(value); });
}

QJsonValue JsonView::toValue() const
{
    switch (first()) {
    // The first byte of a view with no value is '\0'.
    case '\0':
        return QJsonValue(QJsonValue::Undefined);
    case '"':
        return toString();
    case 't':
        return true;
    case 'f':
        return false;
    case 'n':
        return QJsonValue(QJsonValue::Null);
    // Only this range's text goes to Qt's parser, so just this part is built.
    case '{':
        return QJsonDocument::fromJson(text()).object();
    case '[':
        return QJsonDocument::fromJson(text()).array();
    default:
        return text().toDouble();
    }
}

QString JsonView::toString() const
{
    if (!isString())
        return QString();
    // The quotes are left out: `s` starts after the opening quote and `n` stops before the closing
    // one.
    const char* s = data() + 1;
    const int n = size() - 2;
    const char* backslash = static_cast<const char*>(std::memchr(s, '\\', size_t(n)));
    // With no backslash the text is taken as it stands, without the escape loop.
    if (!backslash)
        return QString::fromUtf8(s, n);
    QString out;
    int i = 0;
    while (i < n) {
        const char* next = static_cast<const char*>(std::memchr(s + i, '\\', size_t(n - i)));
        const int run = next ? int(next - s) - i : n - i;
        out += QString::fromUtf8(s + i, run);
        i += run;
        if (i >= n)
            break;
        // Valid text always has a byte after a backslash inside the quotes.
        const char c = s[i + 1];
        i += 2;
        switch (c) {
        case 'b': out += QLatin1Char('\b'); break;
        case 'f': out += QLatin1Char('\f'); break;
        case 'n': out += QLatin1Char('\n'); break;
        case 'r': out += QLatin1Char('\r'); break;
        case 't': out += QLatin1Char('\t'); break;
        case 'u':
            // A surrogate pair comes as two escapes, each one UTF-16 unit.
            out += QChar(ushort(QByteArray(s + i, 4).toUInt(nullptr, 16)));
            i += 4;
            break;
        // This covers the escaped quote, backslash and slash, and any other byte, each taken as
        // itself.
        default: out += QLatin1Char(c); break;
        }
    }
    return out;
}

QByteArray JsonView::masked(QByteArray const& text, QByteArrayList const& words, int maxBytes)
{
    const char* s = text.constData();
    const int n = text.size();
    QByteArray out;
    // `room` is what is left of the budget; a negative `maxBytes` sets no limit.
    const auto room = [&] { return (maxBytes < 0 ? std::numeric_limits<int>::max() : maxBytes) - out.size(); };
    bool cut = false;
    const auto put = [&](const char* p, int count) {
        // `cut` stays set once a piece does not fit whole, and the loop then stops.
        cut = cut || count > room();
        out.append(p, std::max(0, std::min(count, room())));
    };
    int i = 0;
    while (i < n && !cut) {
        // Outside strings, everything up to the next quote is copied unchanged.
        if (s[i] != '"') {
            const char* quote = static_cast<const char*>(std::memchr(s + i, '"', size_t(n - i)));
            const int end = quote ? int(quote - s) : n;
            put(s + i, end - i);
            i = end;
            continue;
        }
        // An unterminated string makes stringEnd return `n`, so the rest of the text is copied.
        const int end = stringEnd(s, n, i);
        put(s + i, end - i);
        const int colon = skipSpace(s, n, end);
        // A string counts as a name only when a colon follows it: `{"token":"abc"}` becomes
        // `{"token":"***"}`, while a value that merely holds a word is copied.
        const bool secret = colon < n && s[colon] == ':' && holdsWord(s + i, end - i, words);
        i = end;
        if (!secret)
            continue;
        const int value = skipSpace(s, n, colon + 1);
        // The colon and the space around it are copied as written.
        put(s + end, value - end);
        const int valueStop = valueEnd(s, n, value);
        // true, false and null tell nothing.
        const bool literal = value < n && (s[value] == 't' || s[value] == 'f' || s[value] == 'n');
        if (literal)
            put(s + value, valueStop - value);
        else if (valueStop > value)
            put(s[value] == '"' ? "\"***\"" : "***", s[value] == '"' ? 5 : 3);
        i = valueStop;
    }
    if (cut && out.size() > 0) {
        // Cut at the start of a character: drop a sequence that lost its last bytes.
        int lead = out.size() - 1;
        // Walks back over at most three continuation bytes to the last sequence's lead byte.
        while (lead > 0 && lead > out.size() - 4 && (uchar(out.at(lead)) & 0xC0) == 0x80)
            --lead;
        const uchar c = uchar(out.at(lead));
        const int length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        // If the budget left E2 82 of a three-byte character, the lead E2 needs 3 bytes, so the
        // output is cut back to just before E2.
        if (lead + length > out.size())
            out.truncate(lead);
    }
    return out;
}
