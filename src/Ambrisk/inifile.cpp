/*
 * Reads values through QSettings in INI format with a UTF-8 codec, while keeping the raw file as a
 * list of byte lines that writes edit in place. Values set or removed since opening live in m_set
 * and m_removed and take precedence over what QSettings read, which is never updated here. save
 * writes the edited lines back through QSaveFile, and only when something changed. The byte order
 * mark and the first line's line ending are recorded on open and kept on write.
 */
#include "Ambrisk/inifile.h"

#include <QFile>
#include <QSaveFile>
#include <QVariant>

namespace {
const QByteArray utf8Bom("\xEF\xBB\xBF");

QString settingsKey(QString const& group, QString const& key)
{
    return group + QLatin1Char('/') + key;
}

// The group a header line opens; empty for any other line.
QString headerOf(QByteArray const& line)
{
    const QByteArray t = line.trimmed();
    // The name is trimmed inside the brackets: "[ Main ]" names group Main.
    return t.startsWith('[') && t.endsWith(']') ? QString::fromUtf8(t.mid(1, t.size() - 2)).trimmed() : QString();
}

bool isHeader(QByteArray const& line)
{
    // Only the opening bracket is checked, so "[broken" still ends the current group for keyLines
    // and groupEnd, though headerOf gives it no name.
    return line.trimmed().startsWith('[');
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Qt splits an unquoted value at its commas and drops the blanks around them. The value is
// Qt's parts, decoded as every other value is, joined again by the separators as written:
// the blanks, the comma and the blanks of each comma outside quotes, up to a comment.
QString joinedAsWritten(QStringList const& parts, QByteArray const& written)
{
    QStringList separators;
    bool quoted = false;
    for (int i = 0; i < written.size(); ++i) {
        const char c = written.at(i);
        // A backslash skips the next byte, so an escaped quote or comma neither toggles quoting
        // nor separates.
        if (c == '\\') {
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && c == ';') {
            break;
        } else if (!quoted && c == ',') {
            // Example: written "a , b,c" yields separators " , " and ",", and Qt's parts a, b, c
            // rejoin as "a , b,c".
            int begin = i;
            while (begin > 0 && isBlank(written.at(begin - 1)))
                --begin;
            int end = i + 1;
            while (end < written.size() && isBlank(written.at(end)))
                ++end;
            separators << QString::fromUtf8(written.mid(begin, end - begin));
            i = end - 1;
        }
    }
    // When the scan's count disagrees with Qt's parts, the bytes are returned as written, without
    // Qt's unescaping.
    if (separators.size() != parts.size() - 1)
        return QString::fromUtf8(written);
    QString value = parts.first();
    for (int i = 0; i < separators.size(); ++i)
        value += separators.at(i) + parts.at(i + 1);
    return value;
}
}

IniFile::IniFile(QString const& fileName) : m_fileName(fileName), m_settings(fileName, QSettings::IniFormat)
{
    // Without a codec Qt reads the bytes as Latin-1: a password typed in UTF-8 would change.
    m_settings.setIniCodec("UTF-8");
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return;
    QByteArray data = file.readAll();
    // The mark is stripped so a first-line header compares clean, and remembered so save writes it
    // back.
    m_bom = data.startsWith(utf8Bom);
    if (m_bom)
        data.remove(0, utf8Bom.size());
    if (data.isEmpty())
        return;
    m_lines = data.split('\n');
    // A final newline leaves an empty last piece; dropping it keeps save, which ends every line
    // with \n, from adding a blank line.
    if (data.endsWith('\n'))
        m_lines.removeLast();
    // Only the first line decides. Split lines keep their \r, and lineOf adds one to new lines in
    // a CRLF file.
    m_crlf = m_lines.value(0).endsWith('\r');
}

bool IniFile::contains(QString const& group, QString const& key) const
{
    const QString k = settingsKey(group, key);
    // A removal hides the key both from m_set and from the file as read.
    if (m_removed.contains(k))
        return false;
    return m_set.contains(k) || m_settings.contains(k);
}

int IniFile::intValue(QString const& group, QString const& key, int def) const
{
    const QString k = settingsKey(group, key);
    if (!contains(group, key))
        return def;
    return m_set.contains(k) ? m_set.value(k).toInt() : m_settings.value(k).toInt();
}

QString IniFile::text(QString const& group, QString const& key, QString const& def) const
{
    const QString k = settingsKey(group, key);
    if (!contains(group, key))
        return def;
    if (m_set.contains(k))
        return m_set.value(k);
    const QVariant v = m_settings.value(k);
    // A password or a path holding a comma is one text, not a list.
    return v.type() == QVariant::StringList ? joinedAsWritten(v.toStringList(), written(group, key)) : v.toString();
}

void IniFile::setValue(QString const& group, QString const& key, QString const& value)
{
    const QString k = settingsKey(group, key);
    m_set.insert(k, value);
    // Setting a key after removing it makes it visible again.
    m_removed.remove(k);
    m_changed = true;
    const QList<int> lines = keyLines(group, key);
    if (!lines.isEmpty()) {
        // Qt takes the last of repeated keys.
        m_lines[lines.last()] = lineOf(key, value);
        return;
    }
    const QList<int> found = headers(group);
    if (!found.isEmpty()) {
        // Example: lines "[A]", "x=1", "", "[B]" and a new A/y. groupEnd(0) scans to 3, then steps
        // back over the blank line to 2, so y lands after x=1.
        m_lines.insert(groupEnd(found.last()), lineOf(key, value));
        return;
    }
    const QByteArray cr = m_crlf ? QByteArray("\r") : QByteArray();
    // A blank line, with \r in a CRLF file, separates the new group from a non-blank last line.
    if (!m_lines.isEmpty() && !m_lines.last().trimmed().isEmpty())
        m_lines.append(cr);
    m_lines.append('[' + group.toUtf8() + ']' + cr);
    m_lines.append(lineOf(key, value));
}

void IniFile::remove(QString const& group, QString const& key)
{
    const QString k = settingsKey(group, key);
    m_set.remove(k);
    m_removed.insert(k);
    m_changed = true;
    const QList<int> doomed = keyLines(group, key);
    // Lines are removed from the back so earlier indexes stay valid. Every repeat of the key goes,
    // since Qt would read any line left.
    for (int i = doomed.size() - 1; i >= 0; --i)
        m_lines.removeAt(doomed.at(i));
}

bool IniFile::save()
{
    if (!m_changed)
        return true;
    QSaveFile file(m_fileName);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (m_bom)
        file.write(utf8Bom);
    for (QByteArray const& line : qAsConst(m_lines))
        file.write(line + '\n');
    // A failed commit leaves the old file in place, and m_changed stays set so a later save writes
    // again.
    m_changed = !file.commit();
    return !m_changed;
}

QList<int> IniFile::headers(QString const& group) const
{
    QList<int> found;
    for (int i = 0; i < m_lines.size(); ++i) {
        // Every header naming the group counts, since a group may appear more than once.
        if (isHeader(m_lines.at(i)) && headerOf(m_lines.at(i)) == group)
            found.append(i);
    }
    return found;
}

int IniFile::groupEnd(int header) const
{
    int end = header + 1;
    while (end < m_lines.size() && !isHeader(m_lines.at(end)))
        ++end;
    // Blank lines before the next group keep separating it.
    while (end - 1 > header && m_lines.at(end - 1).trimmed().isEmpty())
        --end;
    return end;
}

QList<int> IniFile::keyLines(QString const& group, QString const& key) const
{
    QString current;
    QList<int> found;
    for (int i = 0; i < m_lines.size(); ++i) {
        // Lines before the first header belong to the empty group name.
        if (isHeader(m_lines.at(i)))
            current = headerOf(m_lines.at(i));
        else if (current == group && keyOf(m_lines.at(i)) == key)
            found.append(i);
    }
    return found;
}

QString IniFile::keyOf(QByteArray const& line)
{
    const QByteArray t = line.trimmed();
    const int eq = t.indexOf('=');
    // A line starting with ";" or "#" has no key, even when it holds "=".
    if (eq < 0 || t.startsWith(';') || t.startsWith('#'))
        return QString();
    return QString::fromUtf8(t.left(eq)).trimmed();
}

QByteArray IniFile::written(QString const& group, QString const& key) const
{
    const QList<int> lines = keyLines(group, key);
    if (lines.isEmpty())
        return QByteArray();
    const QByteArray t = m_lines.at(lines.last()).trimmed();
    // Everything after the first "=", trimmed, including a trailing comment; joinedAsWritten stops
    // at its ";".
    return t.mid(t.indexOf('=') + 1).trimmed();
}

QByteArray IniFile::lineOf(QString const& key, QString const& value) const
{
    // The value is written as given, without INI quoting or escaping.
    return (key + QLatin1Char('=') + value).toUtf8() + (m_crlf ? QByteArray("\r") : QByteArray());
}
