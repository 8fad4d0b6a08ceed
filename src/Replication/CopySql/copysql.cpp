/*
 * Builds the SQL text for copying rows from a source table into a destination. A query is cut into
 * its keyword parts, and a read query is put back together from those parts with timestamp bounds
 * and an order. A write statement is then made from the columns both sides share. The parts from
 * parseQuery reach readQuery through Read. The insert list and count from columnLists feed
 * writeStatement, so the two must come from the same call. No function keeps state between calls.
 */
#include "Replication/CopySql/copysql.h"

#include <QRegularExpression>

namespace {
// Column and keyword names are matched without regard to case.
bool containsName(QStringList const& names, QString const& name)
{
    return names.contains(name, Qt::CaseInsensitive);
}

// The keyword part of an upper-cased query: from its own keyword up to the bounding one, or to
// the end when the bound is missing, at position 0 or before the part.
QString queryPart(QString const& upper, int start, int bound)
{
    // Example: a missing WHERE (bound -1) makes the FROM part run on to the end of the query.
    if (bound <= 0 || bound < start)
        return upper.mid(start);
    return upper.mid(start, bound - start);
}
}

namespace CopySql {

QueryParts parseQuery(QString const& query)
{
    // Upper case outside quotes only: a text literal keeps its value and a quoted name its spelling. The
    // keywords are looked for with the quoted parts blanked out, so a literal never cuts the query.
    QString upper = query;
    QString bare = query;
    // quote holds the open quote character and is null outside quotes; the closing quote ends it
    // unchanged, and only characters between the quotes become '_' in bare.
    QChar quote;
    for (int i = 0; i < query.size(); ++i) {
        const QChar c = query.at(i);
        if (!quote.isNull()) {
            if (c == quote)
                quote = QChar();
            else
                bare[i] = QLatin1Char('_');
            continue;
        }
        if (c == QLatin1Char('\'') || c == QLatin1Char('"'))
            quote = c;
        upper[i] = c.toUpper();
        bare[i] = upper.at(i);
    }
    // Each keyword is taken at its first occurrence in bare, and a part ends where the next
    // keyword starts; a missing keyword leaves its part empty. Example: "select a from t where
    // x=1" gives "SELECT A ", "FROM T " and "WHERE X=1".
    const int s = bare.indexOf(QLatin1String("SELECT"));
    const int f = bare.indexOf(QLatin1String("FROM"));
    const int w = bare.indexOf(QLatin1String("WHERE"));
    const int g = bare.indexOf(QLatin1String("GROUP BY"));
    QueryParts parts;
    if (s >= 0)
        parts.select = queryPart(upper, s, f);
    if (f >= 0)
        parts.from = queryPart(upper, f, w);
    if (w >= 0)
        parts.where = queryPart(upper, w, g);
    if (g >= 0)
        parts.groupBy = upper.mid(g);
    return parts;
}

// One name per comma item: the last word, after its last dot. Example: "T.ID, T.NAME N" keeps "ID"
// and leaves out the one-character "N", so names is "ID" and the count is 1.
int countParam(QString const& selectList, QString& names)
{
    QStringList kept;
    for (const QString& item : selectList.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QStringList words = item.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.isEmpty())
            continue;
        const QStringList parts = words.last().split(QLatin1Char('.'), Qt::SkipEmptyParts);
        if (!parts.isEmpty() && parts.last().size() > 1)
            kept << parts.last();
    }
    names = kept.join(QLatin1String(", "));
    return kept.size();
}

// Example: 3 gives "?, ?, ?"; zero or less gives an empty string.
QString placeholders(int n)
{
    return n > 0 ? QStringLiteral("?, ").repeated(n - 1) + QLatin1Char('?') : QString();
}

// Each single quote is doubled, so O'Brien becomes 'O''Brien'.
QString textLiteral(QString value)
{
    return QLatin1Char('\'') + value.replace(QLatin1Char('\''), QLatin1String("''")) + QLatin1Char('\'');
}

QStringList trimmedEntries(QString const& list)
{
    // Empty entries are kept, so an empty list gives one empty entry, which matches no column.
    QStringList entries = list.split(QLatin1Char(','), Qt::KeepEmptyParts);
    for (QString& entry : entries)
        entry = entry.trimmed();
    return entries;
}

// Columns follow the local order and are kept only when the remote side has them and
// notTransferable does not name them. Both lists get the same columns in the same order, and the
// count returned is the number of placeholders writeStatement needs. Example: prefix S and column
// ID give S."ID" and "ID".
int columnLists(QStringList const& localColumns, QStringList const& remoteColumns, QString const& notTransferable,
                QString const& prefix, QString& selectList, QString& insertList)
{
    const QStringList excluded = trimmedEntries(notTransferable);
    QStringList selectItems;
    QStringList insertItems;
    for (const QString& column : localColumns) {
        if (containsName(excluded, column) || !containsName(remoteColumns, column))
            continue;
        const QString quoted = QLatin1Char('"') + column + QLatin1Char('"');
        selectItems << prefix + QLatin1Char('.') + quoted;
        insertItems << quoted;
    }
    selectList = selectItems.join(QLatin1String(", "));
    insertList = insertItems.join(QLatin1String(", "));
    return selectItems.size();
}

QString tsExpressionOf(QString const& selectQuery, QString const& selectPart, QString const& tsField)
{
    QString expression = tsField;
    if (!selectQuery.contains(QLatin1String("SELECT"), Qt::CaseInsensitive))
        return expression;
    // mid(7) skips "SELECT " at the start of the select part. An item holding tsField as one of
    // its later words gives its words without the last one, so "T.CHANGED TS" with field TS
    // becomes "T.CHANGED". A later such item overrides an earlier one, and with none the field
    // itself is used.
    for (const QString& piece : selectPart.mid(7).split(QLatin1Char(','), Qt::KeepEmptyParts)) {
        const QString item = piece.trimmed();
        if (!item.contains(QLatin1Char(' ') + tsField, Qt::CaseInsensitive))
            continue;
        QStringList words = item.split(QLatin1Char(' '), Qt::KeepEmptyParts);
        if (words.size() > 1 && containsName(words, tsField)) {
            words.removeLast();
            expression = words.join(QLatin1Char(' '));
        }
    }
    return expression;
}

QString versionExpressionOf(QString const& tsExpression)
{
    // A qualifier.column expression, with plain or double-quoted names, gives the version column
    // under the same qualifier: "T.TS" becomes "T.RDB$RECORD_VERSION". Anything else gives the
    // bare column.
    static const QRegularExpression qualified(
        QStringLiteral("^\\s*([A-Za-z_][A-Za-z0-9_$]*|\"[^\"]+\")\\s*\\.\\s*([A-Za-z_][A-Za-z0-9_$]*|\"[^\"]+\")\\s*$"));
    const QRegularExpressionMatch match = qualified.match(tsExpression);
    const QString column = QStringLiteral("RDB$RECORD_VERSION");
    return match.hasMatch() ? match.captured(1) + QLatin1Char('.') + column : column;
}

QString readQuery(Read const& read)
{
    const QueryParts& parts = read.parts;
    // A FROM part of six characters or fewer is replaced by one naming sourceTable.
    QString from = parts.from.size() <= 6 ? QStringLiteral("from ") + read.sourceTable : parts.from;
    // Without a where the from part runs on through the group by, which is added again below.
    if (!parts.groupBy.isEmpty() && from.endsWith(parts.groupBy))
        from.chop(parts.groupBy.size());
    QString where = parts.where;
    QString tsExpression = tsExpressionOf(read.selectQuery, parts.select, read.tsField);
    QString order;
    QStringList conditions;
    if (read.byTs) {
        // A WHERE part of eight characters or fewer counts as empty, here and below. With a real
        // WHERE, a bare timestamp field is qualified with sourceTable.
        if (where.size() > 8 && tsExpression == read.tsField && !read.sourceTable.isEmpty())
            tsExpression = read.sourceTable + QLatin1Char('.') + tsExpression;
        const bool lateNamed = !read.lateListed.isEmpty() || read.lateSince > 0;
        const bool markRead = read.tsValueRead && lateNamed;
        // Traced: tsValue 'X', tsValueRead, lateListed {5, 7}, no lateFrom and expression T.TS
        // give T.TS >= 'X' and (T.TS > 'X' or T.RDB$RECORD_VERSION in (5, 7)). Rows at X therefore
        // come again only when their version is listed. A lateFrom moves the lower bound back to
        // it.
        if (read.tsKnown && (!read.lateFrom.isEmpty() || markRead)) {
            conditions << tsExpression + QStringLiteral(" >= ")
                    + textLiteral(read.lateFrom.isEmpty() ? read.tsValue : read.lateFrom);
            const QString version = versionExpressionOf(tsExpression);
            QStringList late{tsExpression + (markRead ? QStringLiteral(" > ") : QStringLiteral(" >= "))
                             + textLiteral(read.tsValue)};
            if (!read.lateListed.isEmpty()) {
                QStringList numbers;
                for (const qint64 number : read.lateListed)
                    numbers << QString::number(number);
                late << version + QStringLiteral(" in (") + numbers.join(QLatin1String(", ")) + QLatin1Char(')');
            }
            if (read.lateSince > 0)
                late << version + QStringLiteral(" >= ") + QString::number(read.lateSince);
            // With lateFrom set but no versions named, late has one entry and only the lateFrom
            // bound limits the read.
            if (late.size() > 1)
                conditions << QLatin1Char('(') + late.join(QLatin1String(" or ")) + QLatin1Char(')');
        } else if (read.tsKnown) {
            conditions << tsExpression + QStringLiteral(" >= ") + textLiteral(read.tsValue);
        }
        // tsBefore is an exclusive upper bound.
        if (!read.tsBefore.isEmpty())
            conditions << tsExpression + QStringLiteral(" < ") + textLiteral(read.tsBefore);
        order = QStringLiteral(" order by ") + tsExpression;
    }
    // The conditions start a new WHERE, or are each joined to the existing one with " and ".
    if (where.size() <= 8) {
        where.clear();
        if (!conditions.isEmpty())
            where = QStringLiteral("where ") + conditions.join(QLatin1String(" and "));
    } else {
        for (const QString& condition : conditions)
            where += QStringLiteral(" and ") + condition;
    }
    // The order by comes after the group by; parts are joined with single spaces, so empty parts
    // leave extra spaces.
    return parts.select + QLatin1Char(' ') + from + QLatin1Char(' ') + where + QLatin1Char(' ') + parts.groupBy
        + QLatin1Char(' ') + order;
}

// insertList must name count columns in the order the values are bound; without matchingKeys no
// matching clause is written.
QString writeStatement(QString const& destinationTable, QString const& insertList, int count,
                       QString const& matchingKeys)
{
    const QString matching =
        matchingKeys.isEmpty() ? QString() : QStringLiteral(" matching (") + matchingKeys + QLatin1Char(')');
    return QStringLiteral("update or insert into ") + destinationTable + QStringLiteral(" (") + insertList
        + QStringLiteral(") values (") + placeholders(count) + QStringLiteral(") ") + matching;
}

}
