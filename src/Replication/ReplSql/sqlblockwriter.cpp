/*
 * Builds and runs an EXECUTE BLOCK that carries many rows of one or more prepared write
 * statements. The constructor checks each statement against the driver's description of its
 * inputs. It then lays out one slot of block variables per row: a selector when there are several
 * statements, then each statement's own variables at m_offsets. It sizes a full block from byte,
 * text and variable limits and halves it until Firebird prepares it. blockOf prepares and caches
 * one block per row count, and run binds each row into its slot and maps a failure back to its row
 * by the block line Firebird reports.
 */
#include "Replication/ReplSql/sqlblockwriter.h"

#include <QRegularExpression>
#include <QSqlRecord>
#include <QSqlResult>
#include <QVariantMap>

namespace {
// Rows of a full block and what one block may carry: far below what Firebird 3 takes (a statement text of
// 10 MB, 32,767 parameters), so a wide row gives a smaller block rather than a refused one. A block whose
// statements touch more tables than a request may (256 contexts) is refused at its prepare and halved.
constexpr int mostRows = 64;
constexpr int mostMessageBytes = 32 * 1024;
constexpr int mostTextBytes = 64 * 1024;
constexpr int mostVariables = 4096;
// A value's null flag and its alignment in the input message.
constexpr int variableOverhead = 8;

// Kinds of statements a block body runs as they are.
bool runsInBlock(QString const& kind)
{
    // Compares the statementType from the driver's description; any other kind, a select for one,
    // leaves the writer with no block.
    return kind == QLatin1String("insert") || kind == QLatin1String("update") || kind == QLatin1String("delete")
        || kind == QLatin1String("exec_procedure");
}

bool isNameChar(QChar c)
{
    // A Q preceded by one of these ends a name rather than opening a q'..' literal, which
    // withVariables refuses.
    return c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('$');
}
}

// A quoted run, a line comment or a block comment is found whole and copied in one step, so a ? or
// : inside it is left alone. For example, "update t set a = ? where b = ?" with first 3 gives
// update t set a = :"P3" where b = :"P4" and a count of 2.
QString sqlBlockWriter::withVariables(QString const& statement, int first, int* count)
{
    *count = 0;
    QString text;
    text.reserve(statement.size() + 16);
    const int n = statement.size();
    for (int i = 0; i < n; ++i) {
        const QChar c = statement.at(i);
        const QChar next = i + 1 < n ? statement.at(i + 1) : QChar();
        int end = -1;
        if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
            // A doubled quote inside ends and begins again, which copies it as it stands.
            if (c == QLatin1Char('\'') && i > 0 && statement.at(i - 1).toUpper() == QLatin1Char('Q')
                && (i < 2 || !isNameChar(statement.at(i - 2))))
                return QString();
            end = statement.indexOf(c, i + 1);
        } else if (c == QLatin1Char('-') && next == QLatin1Char('-')) {
            end = statement.indexOf(QLatin1Char('\n'), i);
        } else if (c == QLatin1Char('/') && next == QLatin1Char('*')) {
            end = statement.indexOf(QLatin1String("*/"), i + 2);
            if (end >= 0)
                ++end;
        } else if (c == QLatin1Char('?')) {
            text += QStringLiteral(":\"P%1\"").arg(first + (*count)++);
            continue;
        } else if (c == QLatin1Char(':')) {
            return QString();
        } else {
            text += c;
            continue;
        }
        // An unclosed literal or comment, or a line comment on the last line, takes the rest of
        // the text.
        if (end < 0)
            end = n - 1;
        text += statement.midRef(i, end - i + 1);
        i = end;
    }
    return text;
}

// With a choice, each row repeats every statement in an IF .. ELSE IF chain on its selector, so
// only the chosen one runs. Variables are numbered in declaration order and withVariables starts
// each statement at the next number, so its :"Pn" names match the header as long as a statement's
// declarations count its placeholders, which the constructor checks.
QString sqlBlockWriter::blockText(QStringList const& statements, QList<QStringList> const& declarations, int rows,
                                  QList<int>* rowLines)
{
    const bool choice = statements.size() > 1;
    QStringList header;
    QString body;
    int variables = 0;
    const auto declare = [&](QString const& type) {
        header << QStringLiteral("\"P%1\" %2 = ?").arg(++variables).arg(type);
    };
    // The header is the first line, each row's statements begin on a line of their own.
    int line = 2;
    for (int r = 0; r < rows; ++r) {
        if (rowLines != nullptr)
            *rowLines << line;
        int selector = 0;
        if (choice) {
            declare(QStringLiteral("SMALLINT"));
            selector = variables;
        }
        for (int s = 0; s < statements.size(); ++s) {
            int count = 0;
            const QString text = withVariables(statements.at(s), variables + 1, &count);
            for (const QString& type : declarations.at(s))
                declare(type);
            QString row = choice ? QStringLiteral("%1IF (:\"P%2\" = %3) THEN ")
                                       .arg(s > 0 ? QStringLiteral("ELSE ") : QString())
                                       .arg(selector)
                                       .arg(s)
                                 : QString();
            // A line comment at the end of a statement would swallow its terminator.
            row += text + (text.contains(QLatin1String("--")) ? QStringLiteral("\n;\n") : QStringLiteral(";\n"));
            line += row.count(QLatin1Char('\n'));
            body += row;
        }
    }
    return QStringLiteral("EXECUTE BLOCK (") + header.join(QLatin1String(", ")) + QStringLiteral(") AS BEGIN\n") + body
        + QStringLiteral("END");
}

sqlBlockWriter::sqlBlockWriter(QSqlDatabase& db, QStringList const& statements,
                               QList<QSqlQuery const*> const& prepared, int most)
    : m_db(db), m_statements(statements)
{
    // The selector's share is a SMALLINT's 2 bytes plus overhead; a single statement needs no
    // selector and no slot place for one.
    int slotBytes = statements.size() > 1 ? variableOverhead + 2 : 0;
    m_slotSize = statements.size() > 1 ? 1 : 0;
    for (int s = 0; s < statements.size(); ++s) {
        // The prepared result's handle is read as a map; a handle that is not one gives no
        // inputTypes, and the constructor then returns with no block.
        const QVariantMap description = prepared.at(s)->result()->handle().toMap();
        const QStringList types = description.value(QStringLiteral("inputTypes")).toStringList();
        const QVariantList lengths = description.value(QStringLiteral("inputLengths")).toList();
        int placeholders = 0;
        const bool carried = !withVariables(statements.at(s), 1, &placeholders).isEmpty();
        if (!carried || types.isEmpty() || placeholders != types.size() || types.contains(QString())
            || !runsInBlock(description.value(QStringLiteral("statementType")).toString())
            || prepared.at(s)->record().count() > 0
            || statements.at(s).trimmed().startsWith(QLatin1String("EXECUTE BLOCK"), Qt::CaseInsensitive))
            return;
        m_declarations << types;
        m_offsets << m_slotSize;
        // With the selector first, two statements of two inputs each get offsets 1 and 3 and a
        // slot of 5.
        m_slotSize += types.size();
        for (const QVariant& length : lengths)
            slotBytes += length.toInt() + variableOverhead;
    }
    const int slotText = blockText(m_statements, m_declarations, 2).size() - blockText(m_statements, m_declarations, 1).size();
    // Two statements of two 8-byte inputs give 10 + 4 × 16 = 74 bytes a row, so 32,768 / 74 = 442
    // rows by bytes, and the 64-row cap wins unless the text or `most` is smaller.
    int rows = qMin(mostRows, qMin(mostMessageBytes / qMax(slotBytes, 1), mostTextBytes / qMax(slotText, 1)));
    rows = qMin(qMin(rows, most), mostVariables / m_slotSize);
    // Halved until the base takes it: a statement may touch more tables than its text tells.
    for (; rows >= 2; rows /= 2) {
        if (blockOf(rows).query) {
            m_rowsPerBlock = rows;
            return;
        }
    }
}

// A failed prepare is not cached, so a later call for that count prepares again; the empty Block
// it returns has a null query, which callers test.
sqlBlockWriter::Block sqlBlockWriter::blockOf(int rows)
{
    Block block = m_blocks.value(rows);
    if (block.query)
        return block;
    block.query.reset(new QSqlQuery(m_db));
    if (!block.query->prepare(blockText(m_statements, m_declarations, rows, &block.rowLines))) {
        m_error = block.query->lastError();
        return Block();
    }
    m_blocks.insert(rows, block);
    return block;
}

bool sqlBlockWriter::run(QList<Row> const& rows)
{
    m_failedRow = -1;
    for (Row const& row : rows) {
        if (row.statement < 0 || row.statement >= m_statements.size()
            || row.values.size() != m_declarations.at(row.statement).size()) {
            m_error = QSqlError(QStringLiteral("A row of the block does not match its statement's parameters"),
                                QString(), QSqlError::StatementError);
            return false;
        }
    }
    // A block of exactly rows.size() rows is used, so a short final block is prepared once for its
    // own count and then reused.
    const Block block = blockOf(rows.size());
    if (!block.query)
        return false;
    const bool choice = m_statements.size() > 1;
    for (int r = 0; r < rows.size(); ++r) {
        Row const& row = rows.at(r);
        const int slot = r * m_slotSize;
        if (choice)
            block.query->bindValue(slot, row.statement);
        for (int s = 0; s < m_statements.size(); ++s) {
            const int size = m_declarations.at(s).size();
            for (int v = 0; v < size; ++v) {
                // The slot's other statements get a null string for each of their variables; the
                // IF chain does not run them.
                const QVariant value = s == row.statement ? row.values.at(v) : QVariant(QVariant::String);
                // With a slot of 5 and offsets 1 and 3, row 2's second-statement values go to
                // positions 13 and 14.
                block.query->bindValue(slot + m_offsets.at(s) + v, value);
            }
        }
    }
    if (block.query->exec()) {
        m_error = QSqlError();
        return true;
    }
    // Firebird ends its text with the place in the block: the row's statement alone gives the rest.
    const QSqlError error = block.query->lastError();
    QStringList lines = error.databaseText().split(QLatin1Char('\n'));
    static const QRegularExpression place(QStringLiteral("^At block line: (\\d+), col: \\d+$"));
    for (int i = lines.size() - 1; i >= 0; --i) {
        const QRegularExpressionMatch match = place.match(lines.at(i));
        if (!match.hasMatch())
            continue;
        const int line = match.captured(1).toInt();
        for (int r = 0; r < block.rowLines.size() && block.rowLines.at(r) <= line; ++r)
            m_failedRow = r;
        lines.removeAt(i);
    }
    m_error = QSqlError(error.driverText(), lines.join(QLatin1Char('\n')), error.type(), error.nativeErrorCode());
    return false;
}
