/*
 * Reads and edits an INI file while keeping its lines as written. QSettings answers reads of the
 * file as it was loaded; the raw lines are kept for rewriting. Each edit goes into the m_set or
 * m_removed overlay and is applied to the lines at the same time. Reads look at removals first,
 * then set values, then QSettings, and save writes the edited lines through QSaveFile only after a
 * change; line endings follow the file's first line.
 */
#include "replicator_server/inifile.h"

#include <QFile>
#include <QSaveFile>
#include <QVariant>

namespace {
QString settingsKey(QString const& group, QString const& key)
{
    return group + QLatin1Char('/') + key;
}

// The group a header line opens; empty for any other line.
QString headerOf(QByteArray const& line)
{
    const QByteArray t = line.trimmed();
    return t.startsWith('[') && t.endsWith(']') ? QString::fromUtf8(t.mid(1, t.size() - 2)).trimmed() : QString();
}

bool isHeader(QByteArray const& line)
{
    // Any line starting with '[' ends the current group, even without a closing bracket; its group
    // name is then empty.
    return line.trimmed().startsWith('[');
}
}

IniFile::IniFile(QString const& fileName) : m_fileName(fileName), m_settings(fileName, QSettings::IniFormat)
{
    QFile file(fileName);
    // A missing or unreadable file leaves no lines, and setValue then builds its groups from
    // nothing.
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QByteArray data = file.readAll();
    if (data.isEmpty())
        return;
    m_lines = data.split('\n');
    // Splitting leaves an empty last piece when the file ends in a newline; it is dropped so that
    // save adds no blank line. Each '\r' stays on its line.
    if (data.endsWith('\n'))
        m_lines.removeLast();
    m_crlf = m_lines.value(0).endsWith('\r');
}

bool IniFile::contains(QString const& group, QString const& key) const
{
    const QString k = settingsKey(group, key);
    // A removal outranks both the overlay and the file as loaded.
    if (m_removed.contains(k))
        return false;
    return m_set.contains(k) || m_settings.contains(k);
}

int IniFile::intValue(QString const& group, QString const& key, int def) const
{
    const QString k = settingsKey(group, key);
    if (!contains(group, key))
        return def;
    // Text that is not a number converts to 0.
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
    // Qt splits an unquoted value at its commas; a password or a path is taken as written.
    return v.type() == QVariant::StringList ? written(group, key) : v.toString();
}

void IniFile::setValue(QString const& group, QString const& key, QString const& value)
{
    const QString k = settingsKey(group, key);
    m_set.insert(k, value);
    m_removed.remove(k);
    m_changed = true;
    // The line goes at the end of the last section of that group, after any earlier line of the
    // same key; written reads the last such line.
    const QList<int> found = headers(group);
    if (!found.isEmpty()) {
        m_lines.insert(groupEnd(found.last()), lineOf(key, value));
        return;
    }
    const QByteArray cr = m_crlf ? QByteArray("\r") : QByteArray();
    // A blank line, carrying '\r' when the file uses CRLF, separates the new group from text
    // before it.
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
    QString current;
    QList<int> doomed;
    for (int i = 0; i < m_lines.size(); ++i) {
        if (isHeader(m_lines.at(i)))
            current = headerOf(m_lines.at(i));
        else if (current == group && keyOf(m_lines.at(i)) == key)
            doomed.prepend(i);
    }
    for (int i : doomed)
        m_lines.removeAt(i);
}

bool IniFile::save()
{
    // With nothing changed, true is returned and the file is left untouched.
    if (!m_changed)
        return true;
    QSaveFile file(m_fileName);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    for (QByteArray const& line : qAsConst(m_lines))
        file.write(line + '\n');
    // A failed commit keeps the change flag set, so a later save writes again.
    m_changed = !file.commit();
    return !m_changed;
}

QList<int> IniFile::headers(QString const& group) const
{
    QList<int> found;
    for (int i = 0; i < m_lines.size(); ++i) {
        // A group may appear in more than one section, so every matching header is collected.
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

QString IniFile::keyOf(QByteArray const& line)
{
    const QByteArray t = line.trimmed();
    const int eq = t.indexOf('=');
    // Comment lines and lines without '=' have no key.
    if (eq < 0 || t.startsWith(';') || t.startsWith('#'))
        return QString();
    return QString::fromUtf8(t.left(eq)).trimmed();
}

QString IniFile::written(QString const& group, QString const& key) const
{
    QString current;
    QString value;
    for (QByteArray const& line : m_lines) {
        if (isHeader(line)) {
            current = headerOf(line);
        } else if (current == group && keyOf(line) == key) {
            const QByteArray t = line.trimmed();
            value = QString::fromUtf8(t.mid(t.indexOf('=') + 1)).trimmed();
        }
    }
    return value;
}

QByteArray IniFile::lineOf(QString const& key, QString const& value) const
{
    // No spaces are put around '='; '\r' is added when the file uses CRLF.
    return (key + QLatin1Char('=') + value).toUtf8() + (m_crlf ? QByteArray("\r") : QByteArray());
}
