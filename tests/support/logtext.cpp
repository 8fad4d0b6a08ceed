#include "logtext.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTextStream>

namespace {
const QRegularExpression& stamp()
{
    static const QRegularExpression s(QStringLiteral("^\\d\\d\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d "));
    return s;
}
}

QStringList logFileLines(QString const& file)
{
    QStringList lines;
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly | QIODevice::Text))
        return lines;
    QTextStream stream(&in);
    stream.setCodec("UTF-8");
    while (!stream.atEnd())
        lines << stream.readLine().remove(stamp());
    return lines;
}

QStringList logFolderLines(QString const& dir)
{
    QStringList lines;
    const QDir logs(dir);
    for (QString const& name : logs.entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name)) {
        QFile in(logs.filePath(name));
        if (!in.open(QIODevice::ReadOnly))
            continue;
        for (QString line : QString::fromUtf8(in.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            lines << line.remove(stamp());
    }
    return lines;
}

QStringList queryRows(QSqlQuery& query)
{
    QStringList rows;
    while (query.next()) {
        QStringList columns;
        for (int i = 0; i < query.record().count(); ++i)
            columns << (query.isNull(i) ? QStringLiteral("NULL") : query.value(i).toString());
        rows << columns.join(QLatin1Char('|'));
    }
    return rows;
}
