// Writes many rows in one round trip to the base: an EXECUTE BLOCK whose input parameters are copies of the
// parameters of prepared write statements, typed from their own description, and whose body runs a statement once
// per row. Firebird runs the block whole or not at all, so a block that fails has written none of its rows.
#pragma once

#include <QHash>
#include <QList>
#include <QSharedPointer>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariantList>

class sqlBlockWriter
{
public:
    // One row of a block: the statement it runs (an index into the statements given) and its values in the order
    // of that statement's placeholders.
    struct Row
    {
        int statement = 0;
        QVariantList values;
    };

    // `statements` are the texts of `prepared`, each prepared on `db`. A full block carries at most `most` rows;
    // it is prepared here, in the transaction open on `db`, and stays prepared while this object lives.
    sqlBlockWriter(QSqlDatabase& db, QStringList const& statements, QList<QSqlQuery const*> const& prepared, int most);

    // Rows in a full block; 0 when the statements cannot run in a block: every row then takes the per-row path.
    int rowsPerBlock() const { return m_rowsPerBlock; }
    // Runs 1 to rowsPerBlock() rows as one block; false when it failed, and error() tells why.
    bool run(QList<Row> const& rows);
    // Why the last run failed, as the statement of the failing row gives it alone (without the block's place in
    // Firebird's text), and which row of the block that was: -1 when the failure tells no row.
    QSqlError error() const { return m_error; }
    int failedRow() const { return m_failedRow; }

    // The statement with each "?" outside literals, quoted names and comments made the block variable :"P<n>",
    // numbered from `first`; `count` receives how many there were. Empty when the text holds what a block could
    // not carry over: a ":" outside them (a named placeholder), or a literal in Firebird's q'..' form.
    static QString withVariables(QString const& statement, int first, int* count);
    // The block of `rows` slots, each with variables declared as `declarations` give them per statement and the
    // statements' texts made by withVariables. With more than one statement a slot begins with a SMALLINT variable
    // that picks the statement its row runs.
    // `rowLines`, when given, receives the line of the block text on which each row's statement begins.
    static QString blockText(QStringList const& statements, QList<QStringList> const& declarations, int rows,
                             QList<int>* rowLines = nullptr);

private:
    struct Block
    {
        QSharedPointer<QSqlQuery> query;
        QList<int> rowLines;
    };
    Block blockOf(int rows);

    QSqlDatabase m_db;
    QStringList m_statements;
    QList<QStringList> m_declarations;
    // Variables per slot, and where each statement's own begin in a slot.
    int m_slotSize = 0;
    QList<int> m_offsets;
    int m_rowsPerBlock = 0;
    QHash<int, Block> m_blocks;
    QSqlError m_error;
    int m_failedRow = -1;
};
