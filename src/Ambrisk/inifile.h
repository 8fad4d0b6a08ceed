// One of the programs' INI files, read as UTF-8: values as Qt's INI format reads them, but a
// value holding commas whole, and write-backs as edits of the text that leave every other
// line (comments, other values, a byte order mark, line ends) as written.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QSet>
#include <QSettings>
#include <QString>

class IniFile
{
public:
    explicit IniFile(QString const& fileName);

    bool contains(QString const& group, QString const& key) const;
    // A text that is not a number reads as 0.
    int intValue(QString const& group, QString const& key, int def) const;
    QString text(QString const& group, QString const& key, QString const& def) const;
    // Replaces the key's line, or appends "key=value" to the group, and the group to the file
    // when it has none.
    void setValue(QString const& group, QString const& key, QString const& value);
    void remove(QString const& group, QString const& key);
    // Writes the file only when something was set or removed; false when that fails.
    bool save();

private:
    // Line numbers of the headers "[group]".
    QList<int> headers(QString const& group) const;
    // The first line after the group's last key line that belongs to the group.
    int groupEnd(int header) const;
    // Line numbers of the key's lines in the group, in file order.
    QList<int> keyLines(QString const& group, QString const& key) const;
    static QString keyOf(QByteArray const& line);
    // The bytes after "key=" as the file holds them.
    QByteArray written(QString const& group, QString const& key) const;
    QByteArray lineOf(QString const& key, QString const& value) const;

    QString m_fileName;
    QSettings m_settings;
    QList<QByteArray> m_lines;
    bool m_crlf = false;
    bool m_bom = false;
    QMap<QString, QString> m_set;   // "group/key": the value set
    QSet<QString> m_removed;
    bool m_changed = false;
};
