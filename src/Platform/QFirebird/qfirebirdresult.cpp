/*
 * Runs Firebird statements for Qt SQL through the DSQL client calls. prepareStatement describes
 * the statement's inputs and outputs into Slots, one per parameter in m_params and one per column
 * in m_columns. Those Slots decide how setParameter writes QVariants into the m_in buffers and how
 * value() turns the m_out buffers back into QVariants. run and execBatch execute under the
 * driver's explicit or kept transaction, or else under this result's own implicit one in
 * m_implicit, which is ended when no cursor stays open or when endCursor closes it. Fetched rows
 * live in m_out until the next fetch; scrollable results copy them into m_rows, tracked by
 * m_firstKept, m_keptCount and m_fetched.
 */
#include "qfirebirdresult.h"

#include "fbcharset.h"
#include "fbconvert.h"
#include "qfirebirddriver.h"

#include <QDateTime>
#include <QSqlError>
#include <QSqlField>

#include <cmath>
#include <cstring>
#include <limits>

namespace {
// This is the largest segment length an unsigned short can carry, so blobs are written and read in
// pieces of at most this many bytes: 150000 bytes go out as 65535, 65535 and 18930.
constexpr int maxSegment = 65535;
// Firebird's id of the OCTETS character set.
constexpr int octetsId = 1;

// Reads a T from a descriptor buffer through memcpy, so the alignment of the buffer does not
// matter.
template <typename T>
T load(const char* p)
{
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

template <typename T>
void store(char* p, T value)
{
    std::memcpy(p, &value, sizeof value);
}

// Describes a descriptor entry for error messages. The low bit of sqltype only marks nullability
// and is masked off, and a negative sqlscale becomes a positive scale, so an INTEGER with sqlscale
// -2 reads as NUMERIC scale 2.
QString typeName(XSQLVAR const& var)
{
    const int type = var.sqltype & ~1;
    const int scale = -var.sqlscale;
    switch (type) {
    case SQL_SHORT:
    case SQL_LONG:
    case SQL_INT64:
        if (scale > 0)
            return QStringLiteral("NUMERIC scale %1").arg(scale);
        return QLatin1String(type == SQL_SHORT ? "SMALLINT" : type == SQL_LONG ? "INTEGER" : "BIGINT");
    case SQL_FLOAT:
        return QStringLiteral("FLOAT");
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
        return QStringLiteral("DOUBLE PRECISION");
    case SQL_TEXT:
    case SQL_VARYING:
        return QStringLiteral("VARCHAR(%1 bytes)").arg(var.sqllen);
    case SQL_TYPE_DATE:
        return QStringLiteral("DATE");
    case SQL_TYPE_TIME:
        return QStringLiteral("TIME");
    case SQL_TIMESTAMP:
        return QStringLiteral("TIMESTAMP");
    case SQL_BLOB:
        return QLatin1String(var.sqlsubtype == 1 ? "BLOB SUB_TYPE TEXT" : "BLOB");
    case SQL_BOOLEAN:
        return QStringLiteral("BOOLEAN");
    case SQL_NULL:
        return QStringLiteral("NULL");
    default:
        return QStringLiteral("type %1").arg(type);
    }
}

// The value as it appears in an error message, cut to a readable length.
QString shown(QVariant const& value)
{
    QString text = value.toString();
    // A 100-character value shows as its first 60 characters followed by ..., all inside double
    // quotes.
    if (text.size() > 60)
        text = text.left(60) + QStringLiteral("...");
    return QLatin1Char('"') + text + QLatin1Char('"');
}
}

// Registers with the driver at once; m_driver is used without a check here, so a driver must be
// given.
QFirebirdResult::QFirebirdResult(QFirebirdDriver* driver)
    : QSqlResult(driver), m_driver(driver)
{
    m_driver->addResult(this);
}

// The statement is released and the result unregistered only while it is still attached to a
// driver, because releaseStatement uses the driver's watch and calls.
QFirebirdResult::~QFirebirdResult()
{
    if (m_driver != nullptr) {
        releaseStatement();
        m_driver->removeResult(this);
    }
}

// Closes an open cursor, then ends this result's implicit transaction by commit, trying rollback
// when the commit fails. It then drops the statement handle and leaves m_stmt at 0, so a later
// prepare allocates a new one.
void QFirebirdResult::releaseStatement()
{
    ISC_STATUS_ARRAY status;
    FbCallWatch::Call call(m_driver->watch());
    if (m_cursorOpen)
        isc_dsql_free_statement(status, &m_stmt, DSQL_close);
    m_cursorOpen = false;
    if (m_implicit != 0) {
        m_driver->calls().add(FbCallCount::Commit);
        if (isc_commit_transaction(status, &m_implicit)) {
            m_driver->calls().add(FbCallCount::Rollback);
            if (isc_rollback_transaction(status, &m_implicit))
                m_implicit = 0;
        }
    }
    if (m_stmt != 0)
        isc_dsql_free_statement(status, &m_stmt, DSQL_drop);
    m_stmt = 0;
}

// The cursor is closed only when it is open under the given transaction handle and not under this
// result's own implicit one. The statement stays prepared, and any rows already kept stay in
// m_rows.
void QFirebirdResult::closeCursorIn(isc_tr_handle transaction)
{
    if (!m_cursorOpen || m_implicit != 0 || m_cursorTransaction != transaction)
        return;
    ISC_STATUS_ARRAY status;
    FbCallWatch::Call call(m_driver->watch());
    isc_dsql_free_statement(status, &m_stmt, DSQL_close);
    m_cursorOpen = false;
}

// Every error from a server call becomes a StatementError through the driver's failure, with the
// transaction the call ran in where one is given.
void QFirebirdResult::fail(const ISC_STATUS* status, QString const& what, isc_tr_handle* transaction)
{
    setLastError(m_driver->failure(status, what, QSqlError::StatementError, transaction));
}

bool QFirebirdResult::prepare(QString const& query)
{
    return prepareStatement(query, false);
}

// reset passes an empty value list, and bindValues refuses any count other than the parameter
// count, so a query with placeholders can only run through prepare and exec. forRun makes the
// prepare use m_implicit, which run then reuses.
bool QFirebirdResult::reset(QString const& query)
{
    return prepareStatement(query, true) && run(QVector<QVariant>());
}

bool QFirebirdResult::exec()
{
    return run(boundValues());
}

bool QFirebirdResult::prepareStatement(QString const& query, bool forRun)
{
    // Any open cursor is ended with commit, and every trace of the previous statement is cleared
    // before anything can fail. A failed prepare therefore never leaves old columns or rows
    // visible.
    endCursor(true);
    clearRows();
    setActive(false);
    m_statementType = 0;
    m_params.clear();
    m_columns.clear();
    m_record.clear();
    m_in.clear();
    m_out.clear();
    // Without an open driver there is no attachment to allocate on. A missing driver still yields
    // a ConnectionError, built here.
    if (m_driver == nullptr || !m_driver->isOpen()) {
        setLastError(m_driver != nullptr ? m_driver->notOpen(QSqlError::ConnectionError)
                                         : QSqlError(QStringLiteral("Database is not open"), QString(),
                                                     QSqlError::ConnectionError));
        return false;
    }

    // Literals inside the text travel in the connection's character set.
    FbCharset const* charset = m_driver->connectionCharset();
    QByteArray sql;
    // With no connection character set the text goes as UTF-8 bytes; otherwise a character the set
    // cannot encode stops the prepare before any server call.
    if (charset->isNone())
        sql = query.toUtf8();
    else if (!charset->encode(query, &sql)) {
        setLastError(QSqlError(QStringLiteral("The statement text holds characters that %1 cannot represent")
                                   .arg(QString::fromLatin1(charset->name())),
                               QString(), QSqlError::StatementError));
        return false;
    }

    ISC_STATUS_ARRAY status;
    FbCallWatch::Call call(m_driver->watch());
    // The statement handle is kept across prepares and allocated only when none is held, as after
    // a failed prepare or after releaseStatement.
    if (m_stmt == 0 && isc_dsql_allocate_statement(status, m_driver->attachment(), &m_stmt)) {
        fail(status, QStringLiteral("Unable to allocate statement"));
        return false;
    }
    // Firebird prepares inside a transaction; outside an explicit one a query run at once
    // uses the transaction it will run in, a mere prepare a short read-only one.
    QSqlError error;
    isc_tr_handle prepareTransaction = 0;
    // The transaction is picked in this order: explicit, then kept, then one started here. A
    // failing keptTransaction reports through error even when it returns null.
    isc_tr_handle* transaction = m_driver->explicitTransaction();
    if (transaction == nullptr)
        transaction = m_driver->keptTransaction(&error);
    if (error.isValid()) {
        setLastError(error);
        return false;
    }
    if (transaction == nullptr) {
        // For reset, the prepare transaction is m_implicit and is left open for run to use; for
        // prepare alone it is a local one ended right after.
        transaction = forRun ? &m_implicit : &prepareTransaction;
        if (!m_driver->startTransaction(transaction, &error, !forRun)) {
            setLastError(error);
            return false;
        }
    }

    m_driver->calls().add(FbCallCount::Prepare);
    // The first prepare fills m_out as far as its room allows. When isShort reports more columns
    // than room, the descriptor grows to count() and is described again; the inputs follow the
    // same pattern with describe_bind.
    bool ok = isc_dsql_prepare(status, transaction, &m_stmt, 0, sql.constData(), SQL_DIALECT_V6, m_out.get()) == 0;
    if (ok && m_out.isShort()) {
        m_out.reserve(m_out.count());
        ok = isc_dsql_describe(status, &m_stmt, SQLDA_VERSION1, m_out.get()) == 0;
    }
    if (ok)
        ok = isc_dsql_describe_bind(status, &m_stmt, SQLDA_VERSION1, m_in.get()) == 0;
    if (ok && m_in.isShort()) {
        m_in.reserve(m_in.count());
        ok = isc_dsql_describe_bind(status, &m_stmt, SQLDA_VERSION1, m_in.get()) == 0;
    }
    if (ok) {
        // The info reply is one byte of item, two bytes of length and then the value, both read
        // little-endian by isc_vax_integer; with a length of 4, the type comes from bytes 3 to 6.
        static const char items[] = {isc_info_sql_stmt_type};
        char buffer[16];
        ok = isc_dsql_sql_info(status, &m_stmt, sizeof items, items, sizeof buffer, buffer) == 0;
        if (ok && buffer[0] == isc_info_sql_stmt_type) {
            const short length = short(isc_vax_integer(buffer + 1, 2));
            m_statementType = int(isc_vax_integer(buffer + 3, length));
        }
    }
    // On failure the handle is dropped, a local prepare transaction is rolled back, and an
    // implicit one from reset is rolled back through endImplicit, so no transaction is left open.
    if (!ok) {
        fail(status, QStringLiteral("Unable to prepare statement"));
        m_in.clear();
        m_out.clear();
        // An unprepared handle must not be run; the next prepare allocates afresh.
        ISC_STATUS_ARRAY ignored;
        if (m_stmt != 0)
            isc_dsql_free_statement(ignored, &m_stmt, DSQL_drop);
        m_stmt = 0;
        if (prepareTransaction != 0)
            m_driver->endTransaction(&prepareTransaction, false, &error);
        endImplicit(false);
        return false;
    }
    // The read-only prepare transaction is committed here, and a failed commit fails the prepare
    // before any slots are built.
    if (prepareTransaction != 0 && !m_driver->endTransaction(&prepareTransaction, true, &error)) {
        setLastError(error);
        return false;
    }

    // For a SQL_TEXT parameter the type is switched before m_in.allocate(), and the low bit 1
    // marks the value nullable, so the sqlind set by setParameter is read.
    for (int i = 0; i < m_in.count(); ++i) {
        const Slot slot = describe(m_in[i]);
        // Text parameters always go as VARCHAR: no padding to write, the server converts.
        if (slot.type == SQL_TEXT)
            m_in[i].sqltype = SQL_VARYING | 1;
        m_params.append(slot);
    }
    for (int i = 0; i < m_out.count(); ++i)
        m_columns.append(describe(m_out[i]));
    // Slots and the record are built from the described types before the data buffers are
    // allocated; m_params and m_columns line up with m_in and m_out index for index.
    buildRecord();
    m_in.allocate();
    m_out.allocate();
    return true;
}

// Maps a descriptor entry to the Kind that drives binding and reading. Integer types with a
// negative sqlscale become Scaled, so sqlscale -2 gives scale 2. Text charsets come from the low
// byte of sqlsubtype, and a binary charset turns the column into Bytes.
QFirebirdResult::Slot QFirebirdResult::describe(XSQLVAR const& var) const
{
    Slot slot;
    slot.type = var.sqltype & ~1;
    switch (slot.type) {
    case SQL_SHORT:
    case SQL_LONG:
    case SQL_INT64:
        slot.scale = -var.sqlscale;
        slot.kind = slot.scale > 0 ? Kind::Scaled : Kind::Integer;
        break;
    case SQL_FLOAT:
        slot.kind = Kind::Float;
        break;
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
        slot.kind = Kind::Double;
        break;
    case SQL_TEXT:
    case SQL_VARYING:
        slot.charset = m_driver->charset(var.sqlsubtype & 0xFF);
        slot.kind = slot.charset->isBinary() ? Kind::Bytes : Kind::Text;
        break;
    case SQL_TYPE_DATE:
        slot.kind = Kind::Date;
        break;
    case SQL_TYPE_TIME:
        slot.kind = Kind::Time;
        break;
    case SQL_TIMESTAMP:
        slot.kind = Kind::Timestamp;
        break;
    case SQL_BLOB:
        // A text blob names its character set in sqlscale.
        if (var.sqlsubtype == 1) {
            slot.charset = m_driver->charset(var.sqlscale & 0xFF);
            slot.kind = Kind::TextBlob;
        } else {
            // Bytes, as in an OCTETS column: a text stands for one byte per character.
            slot.charset = m_driver->charset(octetsId);
            slot.kind = Kind::BinaryBlob;
        }
        break;
    case SQL_BOOLEAN:
        slot.kind = Kind::Boolean;
        break;
    case SQL_NULL:
        slot.kind = Kind::Null;
        break;
    default:
        slot.kind = Kind::Unsupported;
        break;
    }
    return slot;
}

// Builds the SQL type of a parameter for handle(): an INTEGER with sqlscale -2 gives NUMERIC(9,2).
// A charset id that byId does not know gives an empty string.
QString QFirebirdResult::declaration(int index) const
{
    XSQLVAR const& var = m_in[index];
    const int type = m_params.at(index).type;
    // Exact numbers keep the storage of the parameter: 4, 9 or 18 digits by its size.
    auto number = [&](char const* integer, int digits) {
        const int scale = -var.sqlscale;
        return scale > 0 ? QStringLiteral("NUMERIC(%1,%2)").arg(digits).arg(scale) : QString::fromLatin1(integer);
    };
    auto text = [&](char const* kind, int charsetId) {
        FbCharset const* set = FbCharset::byId(charsetId);
        if (set == nullptr)
            return QString();
        // The length in characters comes from the byte length: sqllen 40 in a 4-byte charset gives
        // 10. qMax keeps it at least 1 when sqllen is below one character.
        const int chars = var.sqllen / set->bytesPerChar();
        return QStringLiteral("%1(%2) CHARACTER SET %3").arg(QLatin1String(kind)).arg(qMax(chars, 1))
            .arg(QString::fromLatin1(set->name()));
    };
    switch (type) {
    case SQL_SHORT:
        return number("SMALLINT", 4);
    case SQL_LONG:
        return number("INTEGER", 9);
    case SQL_INT64:
        return number("BIGINT", 18);
    case SQL_FLOAT:
        return QStringLiteral("FLOAT");
    case SQL_DOUBLE:
        return QStringLiteral("DOUBLE PRECISION");
    case SQL_TEXT:
        return text("CHAR", var.sqlsubtype & 0xFF);
    case SQL_VARYING:
        return text("VARCHAR", var.sqlsubtype & 0xFF);
    case SQL_TYPE_DATE:
        return QStringLiteral("DATE");
    case SQL_TYPE_TIME:
        return QStringLiteral("TIME");
    case SQL_TIMESTAMP:
        return QStringLiteral("TIMESTAMP");
    case SQL_BOOLEAN:
        return QStringLiteral("BOOLEAN");
    case SQL_BLOB: {
        if (var.sqlsubtype != 1)
            return QStringLiteral("BLOB SUB_TYPE %1").arg(var.sqlsubtype);
        FbCharset const* set = FbCharset::byId(var.sqlscale & 0xFF);
        return set == nullptr ? QString()
                              : QStringLiteral("BLOB SUB_TYPE TEXT CHARACTER SET ") + QString::fromLatin1(set->name());
    }
    default:
        return QString();
    }
}

// Reports the statement kind and each parameter's declaration and buffer length as a map. kinds is
// indexed by the Firebird statement type, and a type of 0 or one past the table gives an empty
// name.
QVariant QFirebirdResult::handle() const
{
    static const char* const kinds[] = {"",       "select",         "insert",      "update",    "delete",
                                        "ddl",    "get_segment",    "put_segment", "exec_procedure",
                                        "start_trans", "commit",    "rollback",    "select_for_upd",
                                        "set_generator", "savepoint"};
    const bool known = m_statementType > 0 && m_statementType < int(sizeof kinds / sizeof kinds[0]);
    QStringList types;
    QVariantList lengths;
    for (int i = 0; i < m_params.size(); ++i) {
        types << declaration(i);
        // Text goes as VARCHAR: two bytes of length before it.
        const bool isText = m_params.at(i).kind == Kind::Text || m_params.at(i).kind == Kind::Bytes;
        // A text parameter with sqllen 20 reports a length of 22.
        lengths << int(m_in[i].sqllen) + (isText ? 2 : 0);
    }
    return QVariantMap{{QStringLiteral("statementType"), QString::fromLatin1(known ? kinds[m_statementType] : "")},
                       {QStringLiteral("inputTypes"), types},
                       {QStringLiteral("inputLengths"), lengths}};
}

// Builds the QSqlRecord once per prepare from m_out. Each field's variant type comes from
// nullValue, so it matches what value() returns for that column.
void QFirebirdResult::buildRecord()
{
    // Names come in the connection's character set, or as stored (UTF-8) without one.
    FbCharset const* charset = m_driver->connectionCharset();
    auto name = [charset](const char* text, int size) {
        return charset->isNone() ? QString::fromUtf8(text, size) : charset->decode(text, size);
    };
    for (int i = 0; i < m_out.count(); ++i) {
        XSQLVAR const& var = m_out[i];
        Slot const& slot = m_columns.at(i);
        QSqlField field(name(var.aliasname, var.aliasname_length), nullValue(slot).type(),
                        name(var.relname, var.relname_length));
        // A set low bit in sqltype means the column accepts NULL.
        field.setRequiredStatus((var.sqltype & 1) ? QSqlField::Optional : QSqlField::Required);
        field.setSqlType(slot.type);
        // Text length is counted in characters, so sqllen 40 in a 4-byte charset is 10; for Bytes
        // it is the raw byte count. A Scaled column reports its scale as its precision.
        if (slot.kind == Kind::Text)
            field.setLength(var.sqllen / slot.charset->bytesPerChar());
        else if (slot.kind == Kind::Bytes)
            field.setLength(var.sqllen);
        if (slot.kind == Kind::Scaled)
            field.setPrecision(slot.scale);
        m_record.append(field);
    }
}

// Only SELECT and SELECT FOR UPDATE open a cursor; statements with outputs but no cursor get their
// one row through execute2.
bool QFirebirdResult::isCursorStatement() const
{
    return m_statementType == isc_info_sql_stmt_select || m_statementType == isc_info_sql_stmt_select_for_upd;
}

// Picks the transaction to run under: the explicit one, then the kept one, then this result's
// implicit one. The implicit one is started only if none is open, so a transaction begun by
// reset's prepare is reused. A null return means lastError is already set.
isc_tr_handle* QFirebirdResult::runTransaction()
{
    if (isc_tr_handle* transaction = m_driver->explicitTransaction())
        return transaction;
    QSqlError error;
    if (isc_tr_handle* transaction = m_driver->keptTransaction(&error))
        return transaction;
    if (error.isValid()) {
        setLastError(error);
        return nullptr;
    }
    if (m_implicit == 0) {
        if (!m_driver->startTransaction(&m_implicit, &error)) {
            setLastError(error);
            return nullptr;
        }
    }
    return &m_implicit;
}

// Runs the prepared statement once with the given values. Without a cursor, the implicit
// transaction is committed at once; with a cursor it stays open until the cursor ends, and any
// failure rolls it back.
bool QFirebirdResult::run(QVector<QVariant> const& values)
{
    if (m_cursorOpen)
        endCursor(true);
    clearRows();
    setAt(QSql::BeforeFirstRow);
    setActive(false);
    // The two checks are split so that a closed connection reports a ConnectionError, while a
    // missing driver or statement handle reports a StatementError.
    if (m_driver != nullptr && !m_driver->isOpen()) {
        setLastError(m_driver->notOpen(QSqlError::ConnectionError));
        return false;
    }
    if (m_driver == nullptr || m_stmt == 0) {
        setLastError(QSqlError(QStringLiteral("The statement is not prepared"), QString(),
                               QSqlError::StatementError));
        return false;
    }
    isc_tr_handle* transaction = runTransaction();
    if (transaction == nullptr)
        return false;
    if (!bindValues(values, transaction) || !execute(transaction)) {
        endImplicit(false);
        return false;
    }
    if (!m_cursorOpen && !endImplicit(true))
        return false;
    setActive(true);
    return true;
}

// Runs a statement that returns no rows once per row of the bound lists, each bound value being
// one column's list. Lists [1,2,3] and [a,b,c] run three times, with (1,a), (2,b) and (3,c).
bool QFirebirdResult::execBatch(bool)
{
    QVector<QVariant> const& values = boundValues();
    const int count = m_params.size();
    auto refuse = [this](QString const& text) {
        setLastError(QSqlError(text, QString(), QSqlError::StatementError));
        return false;
    };
    if (m_driver != nullptr && !m_driver->isOpen()) {
        setLastError(m_driver->notOpen(QSqlError::ConnectionError));
        return false;
    }
    if (m_driver == nullptr || m_stmt == 0)
        return refuse(QStringLiteral("The statement is not prepared"));
    // A statement without parameters, or a count of lists that differs from the parameter count,
    // is refused before any server call.
    if (count == 0 || values.size() != count)
        return refuse(QStringLiteral("The statement has %1 parameters, %2 value lists are bound")
                          .arg(count)
                          .arg(values.size()));
    if (isCursorStatement())
        return refuse(QStringLiteral("A batch cannot run a statement that returns rows"));
    QVector<QVariantList> lists(count);
    for (int j = 0; j < count; ++j) {
        const int type = values.at(j).userType();
        // A QStringList is accepted as well, since toList turns it into a QVariantList.
        if (type != QMetaType::QVariantList && type != QMetaType::QStringList)
            return refuse(QStringLiteral("Batch value %1 is not a list").arg(j + 1));
        lists[j] = values.at(j).toList();
        if (lists.at(j).size() != lists.at(0).size())
            return refuse(QStringLiteral("Batch value lists differ in length (%1 and %2)")
                              .arg(lists.at(0).size())
                              .arg(lists.at(j).size()));
    }

    if (m_cursorOpen)
        endCursor(true);
    clearRows();
    isc_tr_handle* transaction = runTransaction();
    if (transaction == nullptr)
        return false;
    // Outside an explicit transaction the whole batch is one transaction: all rows or none.
    QVector<QVariant> row(count);
    const int rows = lists.at(0).size();
    // Every row binds into the same input buffers and runs under the one transaction. A failing
    // row is reported with its 1-based number, as in Batch row 3, and the implicit transaction is
    // rolled back, so earlier rows are undone too.
    for (int r = 0; r < rows; ++r) {
        for (int j = 0; j < count; ++j)
            row[j] = lists.at(j).at(r);
        if (!bindValues(row, transaction) || !execute(transaction)) {
            const QSqlError error = lastError();
            setLastError(QSqlError(QStringLiteral("Batch row %1: %2").arg(r + 1).arg(error.driverText()),
                                   error.databaseText(), error.type(), error.nativeErrorCode()));
            endImplicit(false);
            return false;
        }
        // Drops any row kept by a statement with outputs before the next row runs.
        clearRows();
    }
    if (!endImplicit(true))
        return false;
    // Counting would cost a round trip to the server per row, more than the row itself.
    m_affected = -1;
    // Marking the count as known stops numRowsAffected from querying the server, so it reports -1.
    m_affectedKnown = true;
    setSelect(false);
    setActive(true);
    return true;
}

// Gives a label such as Parameter 2 INTEGER. When the executed text differs from the one given,
// the placeholder name follows the number in parentheses.
QString QFirebirdResult::parameterLabel(int index) const
{
    QString label = QStringLiteral("Parameter %1").arg(index + 1);
    // Named placeholders were turned into positional ones: the text differs from the original.
    if (executedQuery() != lastQuery())
        label += QStringLiteral(" (%1)").arg(boundValueName(index));
    return label + QLatin1Char(' ') + typeName(m_in[index]);
}

// Binds the values into the input buffers in order and stops at the first one that fails.
bool QFirebirdResult::bindValues(QVector<QVariant> const& values, isc_tr_handle* transaction)
{
    const int count = m_params.size();
    if (values.size() != count) {
        setLastError(QSqlError(QStringLiteral("The statement has %1 parameters, %2 values are bound")
                                   .arg(count)
                                   .arg(values.size()),
                               QString(), QSqlError::StatementError));
        return false;
    }
    for (int i = 0; i < count; ++i) {
        QString why;
        if (!setParameter(i, values.at(i), transaction, &why)) {
            // An empty why means setParameter already set lastError through fail, as for a blob
            // the server refused, so that error is kept.
            if (!why.isEmpty())
                setLastError(QSqlError(QStringLiteral("%1: %2").arg(parameterLabel(i), why), QString(),
                                       QSqlError::StatementError));
            return false;
        }
    }
    return true;
}

// Writes one value into m_in[index] according to the slot's Kind. A null QVariant sets sqlind to
// -1 and writes nothing else; any other value sets sqlind to 0 and stores the data in the column's
// wire format.
bool QFirebirdResult::setParameter(int index, QVariant const& value, isc_tr_handle* transaction, QString* why)
{
    XSQLVAR& var = m_in[index];
    Slot const& slot = m_params.at(index);
    if (value.isNull()) {
        *var.sqlind = -1;
        return true;
    }
    *var.sqlind = 0;
    char* data = var.sqldata;
    auto cannot = [&]() {
        *why = QStringLiteral("cannot convert %1").arg(shown(value));
        return false;
    };

    switch (slot.kind) {
    case Kind::Integer:
    case Kind::Scaled: {
        qint64 n = 0;
        // The integer from toScaled is range-checked against the column width. A SMALLINT holds
        // -32768 to 32767, so 40000 is out of range, while BIGINT takes any qint64.
        if (!FbConvert::toScaled(value, slot.scale, &n))
            return cannot();
        if (slot.type == SQL_SHORT) {
            if (n < std::numeric_limits<ISC_SHORT>::min() || n > std::numeric_limits<ISC_SHORT>::max()) {
                *why = QStringLiteral("%1 is out of range").arg(shown(value));
                return false;
            }
            store(data, ISC_SHORT(n));
        } else if (slot.type == SQL_LONG) {
            if (n < std::numeric_limits<ISC_LONG>::min() || n > std::numeric_limits<ISC_LONG>::max()) {
                *why = QStringLiteral("%1 is out of range").arg(shown(value));
                return false;
            }
            store(data, ISC_LONG(n));
        } else {
            store(data, ISC_INT64(n));
        }
        return true;
    }
    case Kind::Float:
    case Kind::Double: {
        double d = 0;
        if (!FbConvert::toDouble(value, &d))
            return cannot();
        // Only finite values beyond the range of float are refused, so 1e39 fails, while
        // infinities and NaN are stored as they are.
        if (slot.kind == Kind::Float) {
            if (std::isfinite(d) && std::fabs(d) > double(std::numeric_limits<float>::max())) {
                *why = QStringLiteral("%1 is out of range").arg(shown(value));
                return false;
            }
            store(data, float(d));
        } else {
            store(data, d);
        }
        return true;
    }
    case Kind::Text:
    case Kind::Bytes:
        return setText(index, value, why);
    case Kind::Date:
    case Kind::Time:
    case Kind::Timestamp: {
        FbConvert::Moment moment;
        const bool ok = FbConvert::toMoment(value, &moment);
        // A TIME column needs a time part, and DATE and TIMESTAMP columns need a date part.
        if (!ok || (slot.kind == Kind::Time ? !moment.hasTime : !moment.hasDate))
            return cannot();
        if (slot.kind == Kind::Date)
            store(data, moment.date);
        else if (slot.kind == Kind::Time)
            store(data, moment.time);
        else
            store(data, ISC_TIMESTAMP{moment.date, moment.time});
        return true;
    }
    case Kind::TextBlob:
    case Kind::BinaryBlob: {
        QByteArray bytes;
        // A QByteArray goes to the blob unchanged. Any other value is encoded in the slot's
        // charset, which is OCTETS for binary blobs, and the new blob's id lands in the
        // parameter's data.
        if (value.userType() == QMetaType::QByteArray) {
            bytes = value.toByteArray();
        } else if (!value.canConvert<QString>()) {
            return cannot();
        } else if (!slot.charset->encode(value.toString(), &bytes)) {
            *why = QStringLiteral("the text holds characters that %1 cannot represent")
                       .arg(QString::fromLatin1(slot.charset->name()));
            return false;
        }
        return writeBlob(bytes, transaction, reinterpret_cast<ISC_QUAD*>(data));
    }
    case Kind::Boolean: {
        bool b = false;
        if (!FbConvert::toBoolean(value, &b))
            return cannot();
        store(data, FB_BOOLEAN(b ? FB_TRUE : FB_FALSE));
        return true;
    }
    // A parameter of type NULL takes no data; sqlind was already set to 0.
    case Kind::Null:
        return true;
    case Kind::Unsupported:
        break;
    }
    *why = QStringLiteral("the parameter's type is not supported");
    return false;
}

// Encodes the value into m_scratch and writes it as a VARCHAR: a two-byte length, then the bytes.
bool QFirebirdResult::setText(int index, QVariant const& value, QString* why)
{
    XSQLVAR& var = m_in[index];
    Slot const& slot = m_params.at(index);
    if (value.userType() == QMetaType::QByteArray) {
        m_scratch = value.toByteArray();
    } else if (!value.canConvert<QString>()) {
        *why = QStringLiteral("cannot convert a value of type %1").arg(QLatin1String(value.typeName()));
        return false;
    } else if (!slot.charset->encode(value.toString(), &m_scratch)) {
        *why = QStringLiteral("the text holds characters that %1 cannot represent")
                   .arg(QString::fromLatin1(slot.charset->name()));
        return false;
    }
    int length = m_scratch.size();
    // With sqllen 5, abc followed by three blanks is 6 bytes: one trailing blank is dropped and
    // the 5 bytes fit. abcdef stays at 6 bytes and is refused as truncation.
    if (length > var.sqllen) {
        // Firebird drops trailing padding that does not fit (zero bytes for OCTETS, else blanks);
        // anything else is truncation.
        const char pad = slot.charset->isBinary() ? '\0' : ' ';
        int end = length;
        while (end > var.sqllen && m_scratch.at(end - 1) == pad)
            --end;
        if (end > var.sqllen) {
            *why = QStringLiteral("string right truncation: %1 bytes, room for %2").arg(length).arg(var.sqllen);
            return false;
        }
        length = end;
    }
    store(var.sqldata, ISC_USHORT(length));
    std::memcpy(var.sqldata + 2, m_scratch.constData(), size_t(length));
    return true;
}

// Creates a blob in the given transaction, and isc_create_blob2 fills id. It then writes the bytes
// in segments of at most maxSegment and closes the blob. A failed write cancels the blob, and an
// empty array creates an empty blob.
bool QFirebirdResult::writeBlob(QByteArray const& bytes, isc_tr_handle* transaction, ISC_QUAD* id)
{
    ISC_STATUS_ARRAY status;
    FbCallWatch::Call call(m_driver->watch());
    isc_blob_handle blob = 0;
    m_driver->calls().add(FbCallCount::Blob);
    if (isc_create_blob2(status, m_driver->attachment(), transaction, &blob, id, 0, nullptr)) {
        fail(status, QStringLiteral("Unable to create blob"));
        return false;
    }
    const char* p = bytes.constData();
    for (int left = bytes.size(); left > 0;) {
        const unsigned short chunk = ISC_USHORT(qMin(left, maxSegment));
        if (isc_put_segment(status, &blob, chunk, p)) {
            fail(status, QStringLiteral("Unable to write blob"));
            ISC_STATUS_ARRAY ignored;
            isc_cancel_blob(ignored, &blob);
            return false;
        }
        p += chunk;
        left -= chunk;
    }
    m_driver->calls().add(FbCallCount::Blob);
    if (isc_close_blob(status, &blob)) {
        fail(status, QStringLiteral("Unable to write blob"));
        return false;
    }
    return true;
}

// Takes one of three paths. A cursor statement opens a cursor and records its transaction for blob
// reads and fetch errors; a statement with outputs gets its single row through execute2, kept at
// once as row 0; anything else just runs. m_affectedKnown is reset so the count is asked for
// afresh.
bool QFirebirdResult::execute(isc_tr_handle* transaction)
{
    ISC_STATUS_ARRAY status;
    FbCallWatch::Call call(m_driver->watch());
    XSQLDA* in = m_in.count() > 0 ? m_in.get() : nullptr;
    m_affectedKnown = false;
    if (isCursorStatement()) {
        m_driver->calls().add(FbCallCount::Open);
        if (isc_dsql_execute(status, transaction, &m_stmt, SQLDA_VERSION1, in)) {
            fail(status, QStringLiteral("Unable to execute statement"), transaction);
            return false;
        }
        m_cursorOpen = true;
        m_cursorTransaction = *transaction;
        setSelect(true);
        return true;
    }
    if (m_out.count() > 0) {
        // EXECUTE PROCEDURE and RETURNING give one row at once.
        m_driver->calls().add(FbCallCount::Execute);
        if (isc_dsql_execute2(status, transaction, &m_stmt, SQLDA_VERSION1, in, m_out.get())) {
            fail(status, QStringLiteral("Unable to execute statement"), transaction);
            return false;
        }
        // This row's blobs are read in keepCurrentRow under this transaction, before run commits
        // an implicit one. A failed blob read sets lastError and fails the call.
        m_cursorTransaction = *transaction;
        m_fetched = 1;
        keepCurrentRow();
        setSelect(true);
        return !lastError().isValid();
    }
    m_driver->calls().add(FbCallCount::Execute);
    if (isc_dsql_execute(status, transaction, &m_stmt, SQLDA_VERSION1, in)) {
        fail(status, QStringLiteral("Unable to execute statement"), transaction);
        return false;
    }
    setSelect(false);
    return true;
}

// Fetches the next row into the buffers of m_out. A result of 100 marks the end of the cursor,
// which is then closed with commit; any other failure rolls the implicit transaction back.
bool QFirebirdResult::fetchRow()
{
    if (!m_cursorOpen)
        return false;
    ISC_STATUS_ARRAY status;
    FbCallWatch::Call call(m_driver->watch());
    m_driver->calls().add(m_fetched == 0 ? FbCallCount::FirstFetch : FbCallCount::Fetch);
    const ISC_STATUS result = isc_dsql_fetch(status, &m_stmt, SQLDA_VERSION1, m_out.get());
    if (result == 0) {
        ++m_fetched;
        return true;
    }
    if (result == 100) {
        endCursor(true);
        return false;
    }
    // A selectable procedure does its work as its rows are fetched, lock waits included.
    fail(status, QStringLiteral("Unable to fetch row"), &m_cursorTransaction);
    endCursor(false);
    return false;
}

// Appends the current row's values to m_rows, all columns in order, so row r of n columns starts
// at (r - m_firstKept) * n. m_firstKept is set from the first row kept.
void QFirebirdResult::keepCurrentRow()
{
    if (m_keptCount == 0)
        m_firstKept = m_fetched - 1;
    for (int i = 0; i < m_columns.size(); ++i)
        m_rows.append(value(i));
    ++m_keptCount;
}

void QFirebirdResult::clearRows()
{
    m_rows.clear();
    m_firstKept = 0;
    m_keptCount = 0;
    m_fetched = 0;
}

// Rows that isKept accepts are served from m_rows. Otherwise rows are fetched forward until index
// is reached, and are kept only when the result is scrollable; with index 5 and 2 rows fetched,
// four more fetches run.
bool QFirebirdResult::fetch(int index)
{
    if (index < 0)
        return false;
    if (isKept(index)) {
        setAt(index);
        return true;
    }
    // A forward-only result cannot come back to a row it has left.
    if (index < m_fetched)
        return index == at() && index == m_fetched - 1;
    while (m_fetched <= index) {
        if (!fetchRow())
            return false;
        if (!isForwardOnly())
            keepCurrentRow();
    }
    setAt(index);
    return true;
}

bool QFirebirdResult::fetchFirst()
{
    return fetch(0);
}

// A scrollable result fetches and keeps every remaining row, then moves to the last kept one.
bool QFirebirdResult::fetchLast()
{
    if (!isForwardOnly()) {
        while (fetchRow())
            keepCurrentRow();
        return m_keptCount > 0 && fetch(m_firstKept + m_keptCount - 1);
    }
    if (!m_cursorOpen)
        return m_keptCount > 0 && fetch(m_firstKept + m_keptCount - 1);
    // Forward only: walk to the end, keeping only the row last seen.
    QVector<QVariant> last;
    // If the result sits on the last fetched row and the cursor is already at its end, that row is
    // the last one. Its values are copied first because fetchRow overwrites m_out.
    const bool onRow = at() >= 0 && at() == m_fetched - 1;
    if (onRow)
        for (int i = 0; i < m_columns.size(); ++i)
            last.append(value(i));
    bool found = onRow;
    while (fetchRow()) {
        last.clear();
        for (int i = 0; i < m_columns.size(); ++i)
            last.append(value(i));
        found = true;
    }
    // A fetch error also ends in false. Otherwise the last row becomes the only kept row, at its
    // own index, so data() can serve it after the cursor has closed.
    if (!found || lastError().isValid())
        return false;
    m_rows = last;
    m_firstKept = m_fetched - 1;
    m_keptCount = 1;
    setAt(m_firstKept);
    return true;
}

// The row count stays unknown until the cursor has been read to its end.
int QFirebirdResult::size()
{
    return -1;
}

// Kept rows are read from m_rows: with 3 columns and m_firstKept 0, row 2 column 1 is entry 7.
// Otherwise only the most recently fetched row can be read, straight from m_out.
QVariant QFirebirdResult::data(int index)
{
    if (index < 0 || index >= m_columns.size())
        return QVariant();
    const int row = at();
    if (isKept(row))
        return m_rows.at((row - m_firstKept) * m_columns.size() + index);
    if (row < 0 || row != m_fetched - 1)
        return QVariant();
    return value(index);
}

bool QFirebirdResult::isNull(int index)
{
    if (index < 0 || index >= m_columns.size())
        return true;
    const int row = at();
    if (isKept(row))
        return m_rows.at((row - m_firstKept) * m_columns.size() + index).isNull();
    if (row < 0 || row != m_fetched - 1)
        return true;
    // An sqlind of -1 marks NULL in the fetched buffers.
    return *m_out[index].sqlind == -1;
}

// Converts column index of the current buffers into a QVariant; a NULL gives the typed null from
// nullValue.
QVariant QFirebirdResult::value(int index)
{
    XSQLVAR const& var = m_out[index];
    Slot const& slot = m_columns.at(index);
    if (*var.sqlind == -1)
        return nullValue(slot);
    const char* p = var.sqldata;
    switch (slot.kind) {
    case Kind::Integer:
        if (slot.type == SQL_SHORT)
            return int(load<ISC_SHORT>(p));
        if (slot.type == SQL_LONG)
            return int(load<ISC_LONG>(p));
        return qlonglong(load<ISC_INT64>(p));
    case Kind::Scaled: {
        const qint64 raw = slot.type == SQL_SHORT ? load<ISC_SHORT>(p)
            : slot.type == SQL_LONG               ? load<ISC_LONG>(p)
                                                  : load<ISC_INT64>(p);
        return scaledValue(raw, slot.scale);
    }
    case Kind::Float:
        return load<float>(p);
    case Kind::Double:
        return load<double>(p);
    case Kind::Text:
        // VARYING data start with a two-byte length; CHAR data fill all sqllen bytes, padding
        // included.
        if (slot.type == SQL_VARYING)
            return slot.charset->decode(p + 2, load<ISC_USHORT>(p));
        return slot.charset->decode(p, var.sqllen);
    case Kind::Bytes:
        if (slot.type == SQL_VARYING)
            return QByteArray(p + 2, load<ISC_USHORT>(p));
        return QByteArray(p, var.sqllen);
    case Kind::Date:
        return FbConvert::fromIscDate(load<ISC_DATE>(p));
    case Kind::Time:
        // When timeTexts() holds, times and timestamps come back as text from FbConvert instead of
        // as QTime and QDateTime.
        if (timeTexts())
            return FbConvert::timeText(load<ISC_TIME>(p));
        return FbConvert::fromIscTime(load<ISC_TIME>(p));
    case Kind::Timestamp: {
        const ISC_TIMESTAMP ts = load<ISC_TIMESTAMP>(p);
        if (timeTexts())
            return FbConvert::timestampText(ts);
        return QDateTime(FbConvert::fromIscDate(ts.timestamp_date), FbConvert::fromIscTime(ts.timestamp_time));
    }
    case Kind::TextBlob:
    case Kind::BinaryBlob:
        return readBlob(load<ISC_QUAD>(p), slot);
    case Kind::Boolean:
        return load<FB_BOOLEAN>(p) != FB_FALSE;
    case Kind::Null:
    case Kind::Unsupported:
        break;
    }
    return QVariant();
}

// Converts a scaled integer according to the numerical precision policy. With scale 2 and raw
// 12345, and power10(2) being 100, Int32 and Int64 give 123 because integer division drops the
// fraction. Double gives 123.45, and HighPrecision gives the text from decimalText.
QVariant QFirebirdResult::scaledValue(qint64 raw, int scale) const
{
    switch (numericalPrecisionPolicy()) {
    case QSql::LowPrecisionInt32:
        return int(raw / FbConvert::power10(scale));
    case QSql::LowPrecisionInt64:
        return qlonglong(raw / FbConvert::power10(scale));
    case QSql::LowPrecisionDouble:
        return double(raw) / double(FbConvert::power10(scale));
    case QSql::HighPrecision:
        break;
    }
    return FbConvert::decimalText(raw, scale);
}

// Gives a null of the same type that value() returns for the slot, so QSqlField types and null
// values agree.
QVariant QFirebirdResult::nullValue(Slot const& slot) const
{
    switch (slot.kind) {
    case Kind::Integer:
        return QVariant(slot.type == SQL_INT64 ? QVariant::LongLong : QVariant::Int);
    case Kind::Scaled:
        switch (numericalPrecisionPolicy()) {
        case QSql::LowPrecisionInt32:
            return QVariant(QVariant::Int);
        case QSql::LowPrecisionInt64:
            return QVariant(QVariant::LongLong);
        case QSql::LowPrecisionDouble:
            return QVariant(QVariant::Double);
        case QSql::HighPrecision:
            break;
        }
        return QVariant(QVariant::String);
    case Kind::Float:
        return QVariant(QVariant::Type(QMetaType::Float));
    case Kind::Double:
        return QVariant(QVariant::Double);
    case Kind::Text:
    case Kind::TextBlob:
        return QVariant(QVariant::String);
    case Kind::Bytes:
    case Kind::BinaryBlob:
        return QVariant(QVariant::ByteArray);
    case Kind::Date:
        return QVariant(QVariant::Date);
    case Kind::Time:
        return QVariant(timeTexts() ? QVariant::String : QVariant::Time);
    case Kind::Timestamp:
        return QVariant(timeTexts() ? QVariant::String : QVariant::DateTime);
    case Kind::Boolean:
        return QVariant(QVariant::Bool);
    case Kind::Null:
    case Kind::Unsupported:
        break;
    }
    return QVariant();
}

// Reads a whole blob under the transaction of the current cursor or row. The reported total length
// sizes the buffer up front; when no length is reported, the buffer starts at 0 and grows.
QVariant QFirebirdResult::readBlob(ISC_QUAD const& id, Slot const& slot)
{
    ISC_STATUS_ARRAY status;
    FbCallWatch::Call call(m_driver->watch());
    isc_blob_handle blob = 0;
    isc_tr_handle transaction = m_cursorTransaction;
    ISC_QUAD blobId = id;
    m_driver->calls().add(FbCallCount::Blob);
    if (isc_open_blob2(status, m_driver->attachment(), &transaction, &blob, &blobId, 0, nullptr)) {
        fail(status, QStringLiteral("Unable to open blob"));
        return nullValue(slot);
    }
    static const char items[] = {isc_info_blob_total_length};
    char info[32];
    int total = 0;
    m_driver->calls().add(FbCallCount::Info);
    if (isc_blob_info(status, &blob, sizeof items, items, sizeof info, info) == 0
        && info[0] == isc_info_blob_total_length) {
        const short length = short(isc_vax_integer(info + 1, 2));
        total = int(isc_vax_integer(info + 3, length));
    }
    QByteArray bytes;
    bytes.resize(total);
    int filled = 0;
    // Each read has room for maxSegment bytes past filled. isc_segment means only part of a
    // segment fit and more follows, and isc_segstr_eof ends the blob.
    for (;;) {
        if (bytes.size() - filled < maxSegment)
            bytes.resize(filled + maxSegment);
        unsigned short got = 0;
        m_driver->calls().add(FbCallCount::Fetch);
        const ISC_STATUS result = isc_get_segment(status, &blob, &got, maxSegment, bytes.data() + filled);
        if (result != 0 && result != isc_segment) {
            if (result == isc_segstr_eof)
                break;
            fail(status, QStringLiteral("Unable to read blob"));
            ISC_STATUS_ARRAY ignored;
            isc_close_blob(ignored, &blob);
            return nullValue(slot);
        }
        filled += got;
    }
    bytes.resize(filled);
    isc_close_blob(status, &blob);
    // A text blob is decoded in its own charset; any other blob comes back as bytes.
    if (slot.kind == Kind::TextBlob)
        return slot.charset->decode(bytes.constData(), bytes.size());
    return bytes;
}

// Closes an open cursor, then commits or rolls back the implicit transaction; that second step
// runs even when no cursor was open.
void QFirebirdResult::endCursor(bool commit)
{
    if (m_cursorOpen) {
        m_cursorOpen = false;
        ISC_STATUS_ARRAY status;
        FbCallWatch::Call call(m_driver->watch());
        isc_dsql_free_statement(status, &m_stmt, DSQL_close);
    }
    endImplicit(commit);
}

// Ends this result's implicit transaction if one is open. When ending fails and the handle is
// still set, a rollback is tried, and the first error is kept in lastError.
bool QFirebirdResult::endImplicit(bool commit)
{
    if (m_implicit == 0 || m_driver == nullptr)
        return true;
    QSqlError error;
    if (m_driver->endTransaction(&m_implicit, commit, &error))
        return true;
    setLastError(error);
    if (m_implicit != 0) {
        QSqlError ignored;
        m_driver->endTransaction(&m_implicit, false, &ignored);
    }
    return false;
}

// Asks the server for the statement's record counts. The reply is a cluster of items, each one
// byte of kind, two bytes of size and then a value; insert, update and delete counts are summed
// and other items skipped. Parsing stops at isc_info_end or at a size that would run past the
// data.
int QFirebirdResult::affectedRows()
{
    if (m_stmt == 0 || isCursorStatement())
        return -1;
    static const char items[] = {isc_info_sql_records};
    char buffer[64];
    ISC_STATUS_ARRAY status;
    FbCallWatch::Call call(m_driver->watch());
    m_driver->calls().add(FbCallCount::Info);
    if (isc_dsql_sql_info(status, &m_stmt, sizeof items, items, sizeof buffer, buffer)
        || buffer[0] != isc_info_sql_records)
        return -1;
    const int length = int(isc_vax_integer(buffer + 1, 2));
    const char* p = buffer + 3;
    // end is clamped to the 64-byte buffer, so a length taken from the reply cannot carry reads
    // beyond it.
    const char* end = qMin<const char*>(p + length, buffer + sizeof buffer);
    int count = 0;
    while (p + 3 <= end && *p != isc_info_end) {
        const char item = *p++;
        const short size = short(isc_vax_integer(p, 2));
        p += 2;
        if (p + size > end)
            break;
        if (item == isc_info_req_insert_count || item == isc_info_req_update_count
            || item == isc_info_req_delete_count)
            count += int(isc_vax_integer(p, size));
        p += size;
    }
    return count;
}

// The count is queried once per execution and then cached; execute clears m_affectedKnown.
int QFirebirdResult::numRowsAffected()
{
    if (!m_affectedKnown) {
        m_affected = affectedRows();
        m_affectedKnown = true;
    }
    return m_affected;
}

QSqlRecord QFirebirdResult::record() const
{
    return m_record;
}

// Closes the cursor and commits the implicit transaction. m_rows is not cleared, so rows already
// kept stay readable.
void QFirebirdResult::detachFromResultSet()
{
    endCursor(true);
}
