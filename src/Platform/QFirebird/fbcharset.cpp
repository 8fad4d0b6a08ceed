/*
 * Maps Firebird character set ids and names to shared FbCharset objects and converts text with
 * them. byName resolves a name through knownSets and hands off to byId. Under registryMutex, byId
 * returns the object already built for that id, or builds one whose kind follows from the id. A
 * single-byte set gets a QTextCodec by the table's codec name and fills two lookup tables once, in
 * its constructor. decode and encode then use those tables and not the codec; UTF-8 and the raw
 * sets convert through QString directly.
 */
#include "fbcharset.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QTextCodec>

#include <memory>
#include <vector>

namespace {
// One row per convertible set: Firebird's id and name, the codec name used to build single-byte
// tables, and the most bytes one character takes, which bytesPerChar() reports only for the UTF-8
// kinds.
struct Known
{
    int id;
    const char* name;
    const char* codec;   // empty for sets that need no codec
    int bytesPerChar;
};

// The sets a connection or a column can carry that we can convert exactly.
const Known knownSets[] = {
    {0, "NONE", "", 1},              {1, "OCTETS", "", 1},
    {2, "ASCII", "US-ASCII", 1},     {3, "UNICODE_FSS", "", 3},
    {4, "UTF8", "", 4},              {10, "DOS437", "IBM437", 1},
    {11, "DOS850", "IBM850", 1},     {48, "DOS866", "IBM866", 1},
    {21, "ISO8859_1", "ISO-8859-1", 1}, {22, "ISO8859_2", "ISO-8859-2", 1},
    {35, "ISO8859_5", "ISO-8859-5", 1}, {51, "WIN1250", "windows-1250", 1},
    {52, "WIN1251", "windows-1251", 1}, {53, "WIN1252", "windows-1252", 1},
    {54, "WIN1253", "windows-1253", 1}, {55, "WIN1254", "windows-1254", 1},
    {58, "WIN1255", "windows-1255", 1}, {59, "WIN1256", "windows-1256", 1},
    {60, "WIN1257", "windows-1257", 1}, {65, "WIN1258", "windows-1258", 1},
    {63, "KOI8R", "KOI8-R", 1},      {64, "KOI8U", "KOI8-U", 1},
};

// Built once per set and shared by all connections of the process, read-only afterwards.
QMutex registryMutex;
// The vector is a function-local static, so it exists at its first use. Its unique_ptr elements
// keep each FbCharset at a fixed address while the vector grows, so every pointer handed out stays
// valid for the life of the process.
std::vector<std::unique_ptr<FbCharset>>& registry()
{
    static std::vector<std::unique_ptr<FbCharset>> sets;
    return sets;
}
}

FbCharset::FbCharset(int id, QByteArray name, Kind kind, int bytesPerChar, QTextCodec* codec)
    : m_id(id), m_name(std::move(name)), m_kind(kind), m_bytesPerChar(bytesPerChar)
{
    // Only single-byte sets get lookup tables; the other kinds convert through QString.
    if (m_kind != Kind::SingleByte)
        return;
    m_toUnicode.resize(256);
    m_fromUnicode = QByteArray(65536, '\0');
    for (int b = 0; b < 256; ++b) {
        const char byte = char(b);
        const QString decoded = codec->toUnicode(&byte, 1);
        // A byte that the codec decodes to no character, or to more than one, reads as U+FFFD.
        const ushort u = decoded.size() == 1 ? decoded.at(0).unicode() : ushort(0xFFFD);
        m_toUnicode[b] = u;
        // Only characters that come back as the same byte get a way in.
        if (u != 0xFFFD && codec->fromUnicode(decoded) == QByteArray(1, byte))
            m_fromUnicode[u] = byte;
    }
}

FbCharset const* FbCharset::byName(QByteArray const& name)
{
    const QByteArray upper = name.trimmed().toUpper();
    // No lock is taken here: knownSets is constant, and byId takes the lock itself.
    for (const Known& k : knownSets) {
        if (upper == k.name)
            return byId(k.id);
    }
    return nullptr;
}

FbCharset const* FbCharset::byId(int id)
{
    // The lock spans both the lookup and the build, so two threads asking for a new id at once
    // build it only once.
    QMutexLocker lock(&registryMutex);
    for (const auto& set : registry()) {
        if (set->m_id == id)
            return set.get();
    }
    for (const Known& k : knownSets) {
        if (k.id != id)
            continue;
        Kind kind = Kind::SingleByte;
        if (id == 0)
            kind = Kind::None;
        else if (id == 1)
            kind = Kind::Octets;
        else if (id == 3 || id == 4)
            kind = Kind::Utf8;
        QTextCodec* codec = kind == Kind::SingleByte ? QTextCodec::codecForName(k.codec) : nullptr;
        // An unknown codec yields nullptr without caching anything, so a later call tries the
        // codec again.
        if (kind == Kind::SingleByte && codec == nullptr)
            return nullptr;
        registry().push_back(std::unique_ptr<FbCharset>(new FbCharset(id, k.name, kind, k.bytesPerChar, codec)));
        return registry().back().get();
    }
    return nullptr;
}

QString FbCharset::decode(const char* data, int size) const
{
    switch (m_kind) {
    case Kind::Utf8:
        return QString::fromUtf8(data, size);
    case Kind::None:
    case Kind::Octets:
        return QString::fromLatin1(data, size);
    case Kind::SingleByte:
        break;
    }
    QString text(size, Qt::Uninitialized);
    QChar* out = text.data();
    const ushort* table = m_toUnicode.constData();
    // Each byte gives exactly one QChar, so the text has as many characters as there were bytes.
    for (int i = 0; i < size; ++i)
        out[i] = QChar(table[uchar(data[i])]);
    return text;
}

bool FbCharset::encode(QStringView text, QByteArray* out) const
{
    const int size = int(text.size());
    const QChar* in = text.data();
    switch (m_kind) {
    case Kind::Utf8: {
        *out = text.toUtf8();
        // Lone surrogates would turn into replacement characters: refuse them.
        for (int i = 0; i < size; ++i) {
            const QChar c = in[i];
            // A high surrogate followed by a low one is a valid pair and is skipped as a unit; any
            // other surrogate is lone.
            if (c.isHighSurrogate() && i + 1 < size && in[i + 1].isLowSurrogate())
                ++i;
            else if (c.isSurrogate())
                return false;
        }
        return true;
    }
    case Kind::None:
    case Kind::Octets:
        out->resize(size);
        for (int i = 0; i < size; ++i) {
            const ushort u = in[i].unicode();
            if (u > 0xFF)
                return false;
            (*out)[i] = char(u);
        }
        return true;
    case Kind::SingleByte:
        break;
    }
    out->resize(size);
    char* bytes = out->data();
    const char* table = m_fromUnicode.constData();
    for (int i = 0; i < size; ++i) {
        const ushort u = in[i].unicode();
        // A character that no byte decoded to, or whose byte did not come back, finds 0 in the
        // table and is refused; only U+0000 maps to byte 0.
        const char b = table[u];
        if (b == '\0' && u != 0)
            return false;
        bytes[i] = b;
    }
    return true;
}
