// The statement texts of a table copy between two bases, built by pure code: the parts of a step's stored query,
// the column lists both tables share, the read with its time-stamp condition and the write that stores each row.
// Nothing here touches a base; the copy itself reads the column names and the last time stamp and hands them in.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace CopySql {

// The keyword parts of a query ("SELECT ...", "FROM ...", "WHERE ...", "GROUP BY ..."), upper-cased outside
// quotes; a part the query lacks stays empty.
struct QueryParts
{
    QString select;
    QString from;
    QString where;
    QString groupBy;
};
QueryParts parseQuery(QString const& query);

// The names a select list gives its columns (the last word of each item, without its table), joined by ", ";
// their number.
int countParam(QString const& selectList, QString& names);
// "?, ?, ?" for n placeholders; empty for none.
QString placeholders(int n);
// A value as an SQL text literal: embedded quotes are doubled.
QString textLiteral(QString value);
// The entries of a comma-separated list, trimmed; empty entries kept.
QStringList trimmedEntries(QString const& list);

// The local table's columns that the remote table also has (names compared in any case) and that
// `notTransferable` does not name, in the local table's order: the select items `prefix`."NAME" and the quoted
// names of the write. Their number.
int columnLists(QStringList const& localColumns, QStringList const& remoteColumns, QString const& notTransferable,
                QString const& prefix, QString& selectList, QString& insertList);

// The expression a stored query's select part gives the time-stamp column `tsField` (its item without the last
// word when that word names it), or `tsField` itself.
QString tsExpressionOf(QString const& selectQuery, QString const& selectPart, QString const& tsField);
// The number of the transaction that wrote a row, of the table `tsExpression` reads its time stamp from: qualified
// as the expression is when it is a qualified column.
QString versionExpressionOf(QString const& tsExpression);

// What the read of a copy is made of.
struct Read
{
    // The step's stored query (may be empty) and its parts, with select set to the column list when the stored
    // query had none.
    QString selectQuery;
    QueryParts parts;
    QString sourceTable;
    // By time stamp: read from the destination's newest `tsValue` on (none known: `tsKnown` false, all rows),
    // in the order of the time stamp.
    bool byTs = false;
    QString tsField;
    bool tsKnown = false;
    QString tsValue;
    // The read stops before this time stamp (empty: no end): the source's clock, so a row stamped ahead of it waits.
    QString tsBefore;
    // Rows written since the last read may have committed below `tsValue`: the read takes again those stamped
    // from `lateFrom` on (empty: none) whose transaction number (RDB$RECORD_VERSION of the table the time stamp is
    // read from) is listed in `lateListed` or is `lateSince` or more (neither given: every row).
    QString lateFrom;
    QList<qint64> lateListed;
    qint64 lateSince = 0;
    // Every row stamped `tsValue` that had committed by the last read came with it: of those, the read takes only
    // the ones written since, as `lateListed` and `lateSince` name them (neither given: every one).
    bool tsValueRead = false;
};
QString readQuery(Read const& read);

// "update or insert into <table> (<names>) values (?, ...) [matching (<keys>)]".
QString writeStatement(QString const& destinationTable, QString const& insertList, int count,
                       QString const& matchingKeys);

}
