// Text of one Firebird character set: bytes to QString and back, refusing what the set cannot hold.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>
#include <QVector>

class QTextCodec;

class FbCharset
{
public:
    // By the Firebird name ("WIN1251", "UTF8", "NONE", ...), any case; nullptr when unknown.
    static FbCharset const* byName(QByteArray const& name);
    // By the character set id Firebird reports for a column; nullptr when unknown.
    static FbCharset const* byId(int id);

    QByteArray name() const { return m_name; }
    int id() const { return m_id; }
    bool isBinary() const { return m_kind == Kind::Octets; }
    bool isNone() const { return m_kind == Kind::None; }
    int bytesPerChar() const { return m_kind == Kind::Utf8 ? m_bytesPerChar : 1; }

    // NONE and OCTETS map every byte to the character of the same code, U+0000..U+00FF, both ways.
    QString decode(const char* data, int size) const;
    // Replaces `out` with the bytes of `text`; false when a character has no form in this set.
    bool encode(QStringView text, QByteArray* out) const;

private:
    enum class Kind { None, Octets, Utf8, SingleByte };
    FbCharset(int id, QByteArray name, Kind kind, int bytesPerChar, QTextCodec* codec);

    int m_id;
    QByteArray m_name;
    Kind m_kind;
    int m_bytesPerChar;
    QVector<ushort> m_toUnicode;      // 256 entries for a single-byte set
    QByteArray m_fromUnicode;         // 65536 entries; 0 marks "no form" (except for U+0000)
};
