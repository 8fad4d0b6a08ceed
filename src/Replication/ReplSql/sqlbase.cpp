/*
 * Reads and writes one base through two connections that Init opens from one description: readDB
 * for reads and writeDB for writes, and Init must come first. Reads turn each row into record
 * JSON: a field count, the field names, and records that hold every value as text, with a null as
 * RecordJson::isNull(). Writes take that JSON back, bind each record's texts in name order and
 * commit every countToCommit rows, in blocks where sqlBlockWriter allows. Each failure is gathered
 * in lastError through addErrorToLog, which emits lastErrorChanged with the write connection and
 * the last statement. The server's user accounts are listed, added and removed through Service
 * with the same connection data.
 */
#include "Replication/ReplSql/sqlbase.h"

#include "Ambrisk/db.h"
#include "Ambrisk/exceptiontext.h"
#include "Ambrisk/recordjson.h"
#include "Ambrisk/Network/convertation.h"
#include "Pentrove/service.h"
#include "Replication/CopySql/copysql.h"
#include "Replication/ReplSql/runningcalls.h"
#include "Replication/ReplSql/scopeddriverproperty.h"
#include "Replication/ReplSql/sqlblockwriter.h"
#include "Replication/ReplSql/sqltransaction.h"

#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QMetaObject>
#include <QRegularExpression>
#include <QSet>
#include <QSqlDriver>
#include <QSqlRecord>
#include <QThread>
#include <QTime>
#include <QtDebug>

// Gives each method that opens with it the `fn` that its reports pass to position(fn, __LINE__).
#define SQLBASE_FN AMB_FN("Replication/ReplSql/sqlBase.cpp")

namespace {
const QString isNullText = RecordJson::isNull();
const QString keyCount = RecordJson::fieldsCount();
const QString keyNames = RecordJson::fieldsNames();
const QString keyRecords = RecordJson::records();
// The column that selectUpdQueryFromJson adds to each result row when asked. It holds the first
// parameter of the record that produced the row.
const QString keyParam = QStringLiteral("ParamRec0ID");
const QString keyDocrecCount = RecordJson::docrecFieldsCount();
const QString keyDocrecNames = RecordJson::docrecFieldsNames();
const QString keyDocrecs = QStringLiteral("Docrecs");
const QString keyLogin = QStringLiteral("USER_LOGIN");
// The column that setUserIsInDB adds to each user record, as "1" or "0". applyAllUsers reads it
// back as its flag.
const QString keyInDB = QStringLiteral("IS_IN_DB");

// "Error <text> in <place>", the failure line of the user synchronisation.
QString userErrorLine(QString const& text, QString const& place)
{
    return QStringLiteral("Error %1 in %2").arg(text, place);
}

// After a request to the service: `done` when it did not report an error, else its error line at `place`.
void userOutcome(sqlBase& object, Service const& service, QString const& done, QString const& place)
{
    // applyAllUsers passes an empty `done` only after the service has failed, so then only the
    // error line is logged.
    if (!service.isError) {
        object.log.add(done);
        return;
    }
    object.log.add(userErrorLine(service.errorText, place));
    // The error also joins lastError, without a position.
    object.addErrorMessage(service.errorText);
}

// Why the server cannot hold a login (already in its account form) as it is given; empty when it can. The
// service manager cuts a name at its first blank and refuses more than 31 bytes.
QString loginFault(QString const& name)
{
    if (name.isEmpty())
        return QStringLiteral("the login is empty");
    // Any whitespace, not only a space, refuses the login, and so does a control character.
    for (QChar const c : name)
        if (c.isSpace() || c.category() == QChar::Other_Control)
            return QStringLiteral("the login %1 holds a blank or control character").arg(name);
    // The limit counts UTF-8 bytes, not characters: 16 Cyrillic letters make 32 bytes and are
    // refused, while 31 ASCII letters pass.
    if (name.toUtf8().size() > 31)
        return QStringLiteral("the login %1 is longer than 31 bytes").arg(name);
    return QString();
}

// A missing key, or a value that is not an array, gives an empty array, so the callers' loops run
// over nothing.
QJsonArray arrayOf(QJsonObject const& json, QString const& key)
{
    const QJsonValue v = json.value(key);
    return v.isArray() ? v.toArray() : QJsonArray();
}

const QString maskText = QStringLiteral("***");

// The match ignores case and may fall anywhere in the name, so USER_PASSWORD and user_keyword both
// count as secret.
bool holdsSecret(QString const& column)
{
    const QString name = column.toUpper();
    return name.contains(QLatin1String("PASSWORD")) || name.contains(QLatin1String("KEYWORD"));
}

// A record as a failure report shows it: values of columns that hold secrets are masked.
QJsonObject reportedRecord(QJsonObject record)
{
    // The record is a copy, so the caller's record stays as it was. A secret value is masked even
    // where it holds the null marker.
    for (auto it = record.begin(); it != record.end(); ++it) {
        if (holdsSecret(it.key()))
            it.value() = maskText;
    }
    return record;
}

// A text of the database about a record, as a failure report shows it: a key violation or a conversion
// failure quotes the value, so the values of the record's secret columns are masked there too, also where
// the server or the driver cut a long value short with "...".
QString reportedText(QString text, QJsonObject const& record)
{
    // Prefixes shorter than this are not looked for, so a short stretch of a secret that also
    // appears elsewhere in the text is left alone.
    constexpr int shortestCut = 16;
    const QString cut = QStringLiteral("...");
    for (auto it = record.begin(); it != record.end(); ++it) {
        const QString value = it.value().toString();
        // An empty value would match everywhere, and the null marker is no secret, so both are
        // passed over.
        if (!holdsSecret(it.key()) || value.isEmpty() || value == isNullText)
            continue;
        text.replace(value, maskText);
        // Next come the cut forms, longest first. A value of 20 characters is looked for as its
        // first 19, 18, 17 and 16 characters followed by "...", and each match is replaced by the
        // mask and the dots.
        for (int size = value.size() - 1; size >= shortestCut; --size)
            text.replace(value.left(size) + cut, maskText + cut);
    }
    return text;
}

// Both texts are masked. The type and the native code are kept, so a test such as writeCannotGoOn
// decides as it would on the error itself.
QSqlError reportedError(QSqlError const& error, QJsonObject const& record)
{
    return QSqlError(reportedText(error.driverText(), record), reportedText(error.databaseText(), record),
                     error.type(), error.nativeErrorCode());
}

bool hasRecordJsonShape(QJsonObject const& json)
{
    // Only the kinds of the three values are checked, not whether the count and the names agree.
    return json.value(keyCount).isDouble() && json.value(keyNames).isArray() && json.value(keyRecords).isArray();
}

// Appends to `names`, which callers pass empty, and returns the same names as a JSON array, ready
// for the field names key.
QJsonArray columnNames(QSqlRecord const& record, QStringList& names)
{
    QJsonArray array;
    for (int i = 0; i < record.count(); ++i) {
        names << record.fieldName(i);
        array.append(names.last());
    }
    return array;
}

// Record JSON takes TIME and TIMESTAMP values as the exact texts of the driver, to the tenth of a millisecond
// Firebird keeps; QTime and QDateTime hold milliseconds only.
const QByteArray exactTimes = QByteArrayLiteral("TimeTexts");

// The failure a driver's call at once (valueAtOnce, executeAtOnce) answered, as the statement would have told it.
QSqlError atOnceError(QVariantMap const& answer)
{
    // The type comes back as a number and is cast back to QSqlError::ErrorType, so writeCannotGoOn
    // still sees a transaction error told at once.
    return QSqlError(answer.value(QStringLiteral("driverText")).toString(),
                     answer.value(QStringLiteral("databaseText")).toString(),
                     QSqlError::ErrorType(answer.value(QStringLiteral("errorType")).toInt()),
                     answer.value(QStringLiteral("nativeCode")).toString());
}

// A failure of a call at once that a statement prepared would not tell better: the base did not refuse the
// statement as it stands, the call itself failed (the link, a stop, a lock).
bool failedAtOnce(QVariantMap const& answer)
{
    // An answer marked "refused" does not count here, even when it carries an error; the caller
    // then runs the statement prepared.
    return answer.contains(QStringLiteral("error")) && !answer.value(QStringLiteral("refused")).toBool();
}

// Characters a value adds to record JSON text besides its name and text: quotes, colon and comma.
constexpr int framingCharacters = 6;

// `characters` grows by the length of the row's text as record JSON.
QJsonObject rowObject(QSqlQuery const& query, QStringList const& names, qint64& characters)
{
    QJsonObject row;
    for (int i = 0; i < names.size(); ++i) {
        // Each value goes through toString, so nulls, times and bytes read in the form the writes
        // expect back.
        const QString text = sqlBase::toString(query, i);
        characters += names.at(i).size() + text.size() + framingCharacters;
        row.insert(names.at(i), text);
    }
    return row;
}

// Appended to the position of the failure it reports, so lastError shows both where and why.
const QString overBudgetText = QStringLiteral("\nTHE ROWS READ DO NOT FIT THE MEMORY ALLOWED FOR THEM");

// One Row per record of well-formed record JSON: `take(row, name, text)` for each field among the
// first "FieldsCount" names that the record holds as a text, in name order.
template <typename Row, typename Take>
QList<Row> recordRows(QJsonObject const& json, Take take)
{
    QList<Row> rows;
    if (!hasRecordJsonShape(json))
        return rows;
    // Names are read up to the count and in their order; fields beyond the count are not taken.
    const int n = json.value(keyCount).toInt();
    const QJsonArray names = json.value(keyNames).toArray();
    for (const QJsonValue& item : json.value(keyRecords).toArray()) {
        const QJsonObject record = item.toObject();
        Row row;
        for (int i = 0; i < n; ++i) {
            const QString name = names.at(i).toString();
            const QJsonValue value = record.value(name);
            if (value.isString())
                take(row, name, value.toString());
        }
        // A row is appended even when none of its fields was a text, so there is one row for each
        // record.
        rows << row;
    }
    return rows;
}
}

sqlBase::sqlBase(QObject* parent) : QObject(parent)
{
    // Lets a QSqlDatabase travel in a queued signal, as lastErrorChanged carries writeDB.
    qRegisterMetaType<QSqlDatabase>();
}

sqlBase::~sqlBase()
{
    // The kept statements are queries on writeDB, so they go before the connections are closed and
    // removed.
    dropPrepared();
    releaseConnection(readDB);
    releaseConnection(writeDB);
}

QString sqlBase::position(QString const& fn, int line)
{
    return QStringLiteral("'%1', line:%2").arg(fn, QString::number(line));
}

bool sqlBase::fetchFailed(QSqlQuery const& query)
{
    // next() answers false both at the end of the rows and when a fetch fails; only the query's
    // last error tells the two apart.
    return query.lastError().type() != QSqlError::NoError;
}

void sqlBase::releaseConnection(QSqlDatabase& db)
{
    // Taken out of RunningCalls before it is closed, as the RunningCalls contract asks.
    RunningCalls::remove(db);
    const QString name = db.connectionName();
    db.close();
    // The handle is emptied before removeDatabase, because Qt expects no handle to be using the
    // connection at that point. The name is read first, since an empty handle has none.
    db = QSqlDatabase();
    if (!name.isEmpty())
        QSqlDatabase::removeDatabase(name);
}

bool sqlBase::Init(sDataBase const& db, Log& log, int countToCommit, QString const& name)
{
    SQLBASE_FN;
    this->log.copy(log);
    this->countToCommit = countToCommit;
    this->log.add(QStringLiteral("Init DB"));
    dataBase = db;
    // Kept reads and statements prepared on the old connections would not hold on the new ones, so
    // both are reset before the handles are replaced.
    readsKept = false;
    dropPrepared();
    // Removed under the old handles and added under the new ones, in this thread, because
    // RunningCalls::add belongs to the thread that opens the connection.
    RunningCalls::remove(readDB);
    RunningCalls::remove(writeDB);
    DB::initSQLDatabase(db, readDB, true, name);
    DB::initSQLDatabase(db, writeDB, false, name);
    RunningCalls::add(readDB);
    RunningCalls::add(writeDB);
    // writeDB is set up before either call, so the read connection's SharedAttachment names the
    // write connection. Both get their options before they open.
    applyOpenOptions(readDB);
    applyOpenOptions(writeDB);
    // Both connections must open. On failure the errors of both are reported, and connected keeps
    // its earlier value.
    if (readDB.open() && writeDB.open()) {
        this->log.add(QStringLiteral("Connect to bases: OK"));
        connected = true;
        return true;
    }
    addErrorToLog(readDB, writeDB, position(fn, __LINE__));
    return false;
}

int sqlBase::skipErrorCount()
{
    // runPerRecord stops taking records once this many of them have failed.
    return skipErrorLimit;
}

void sqlBase::setStallTimeout(int seconds)
{
    // Stored for the Service objects of the user synchronisation, which take it as well, and set
    // on both drivers at once.
    stallSeconds = seconds;
    applyStallTimeout(readDB, seconds);
    applyStallTimeout(writeDB, seconds);
}

void sqlBase::applyStallTimeout(QSqlDatabase& db, int seconds) const
{
    if (!db.isValid())
        return;
    db.driver()->setProperty("StallTimeout", seconds);
    // Both connections name the write connection as their group.
    db.driver()->setProperty("StallGroup", writeDB.connectionName());
}

void sqlBase::applyOpenOptions(QSqlDatabase& db) const
{
    if (!db.isValid())
        return;
    // Zero or less leaves the property as the driver had it.
    if (connectTimeout > 0)
        db.driver()->setProperty("ConnectTimeout", connectTimeout);
    db.driver()->setProperty("Unreachable", unreachable);
    if (sharesAttachment)
        db.driver()->setProperty("SharedAttachment", writeDB.connectionName());
}

void sqlBase::setReadsInOneTransaction(bool on)
{
    // With other drivers readsKept stays false, as Init left it.
    if (!readDB.isValid() || readDB.driverName() != QLatin1String("QFIREBIRD"))
        return;
    readsKept = on;
    // The kept transaction reads past records of transactions in limbo, as a read-committed read sees only what
    // committed: the reads of a copy by time stamp, which must pass over them, then share it instead of needing a
    // transaction of their own.
    static const QString reads = QStringLiteral("TAM=amRead, TIL=ilReadCommitted, TLR=lrNoWait, TFF=0");
    static const QString readsPastLimbo = QStringLiteral("TAM=amRead, TIL=ilReadCommitted, TLR=lrNoWait, TFF=1");
    QSqlDriver* driver = readDB.driver();
    // The transaction text is swapped only when it is exactly the usual reads text, so parameters
    // set some other way are left alone. Turning the option off restores the text only if it still
    // reads past limbo.
    const QString transaction = driver->property("Transaction").toString();
    if (on && transaction == reads)
        driver->setProperty("Transaction", readsPastLimbo);
    driver->setProperty("KeepTransaction", on);
    if (!on && transaction == readsPastLimbo)
        driver->setProperty("Transaction", reads);
}

bool sqlBase::lost() const
{
    // Either connection closed counts as lost.
    return !readDB.isOpen() || !writeDB.isOpen();
}

bool sqlBase::reopen()
{
    SQLBASE_FN;
    // All of them: the others share the link of the one found lost, and may have been cut with it. All are closed
    // before one opens: sharing one attachment, the first to open again attaches afresh.
    for (QSqlDatabase* db : {&readDB, &writeDB})
        db->close();
    for (QSqlDatabase* db : {&readDB, &writeDB}) {
        // The first connection that fails to open ends the attempt and is reported. Whatever has
        // not opened stays closed, so lost() stays true.
        if (!db->open()) {
            addErrorToLog(db->lastError(), QSqlError(), position(fn, __LINE__));
            return false;
        }
    }
    return true;
}

bool sqlBase::isConnected() const
{
    return connected;
}

void sqlBase::setIsConnected(bool const& value)
{
    connected = value;
}

void sqlBase::addErrorMessage(QString const& text)
{
    // lastError grows by one line per message until addErrorToLog(position) clears it for the next
    // report.
    lastError += text + QLatin1Char('\n');
    log.add(text);
}

void sqlBase::addErrorToLog(QString const& position, bool const& emitSignal)
{
    // Each report starts afresh. The overload with two errors passes false here, adds their
    // descriptions, then emits once, so the signal carries the whole text.
    lastError.clear();
    addErrorMessage(QStringLiteral("Error! ") + position);
    addErrorMessage(QStringLiteral("DB: ") + baseName());
    if (emitSignal)
        emit lastErrorChanged(writeDB, lastError, lastQuery);
}

void sqlBase::addErrorToLog(QSqlError const& first, QSqlError const& second, QString const& position)
{
    addErrorToLog(position, false);
    for (const QSqlError* error : {&first, &second}) {
        // An error of type NoError adds nothing, so either argument may be an empty QSqlError.
        if (error->type() != QSqlError::NoError)
            addErrorMessage(QStringLiteral("Description: ") + error->text());
    }
    emit lastErrorChanged(writeDB, lastError, lastQuery);
}

void sqlBase::addErrorToLog(QSqlDatabase const& db, QSqlQuery const& query, QString const& position)
{
    // Taken before the report, because the signal carries lastQuery.
    lastQuery = query.lastQuery();
    addErrorToLog(db.lastError(), query.lastError(), position);
}

void sqlBase::addErrorToLog(QSqlDatabase const& first, QSqlDatabase const& second, QString const& position)
{
    addErrorToLog(first.lastError(), second.lastError(), position);
}

QString sqlBase::baseName() const
{
    // Taken from the read connection; Init opens both connections from the same description.
    return readDB.hostName() + QLatin1Char(':') + readDB.databaseName();
}

QString sqlBase::errorSummary() const
{
    // For "Error! 'a.cpp', line:3" followed by "DB: h:b", this gives "Error! 'a.cpp', line:3; DB:
    // h:b".
    return lastError.trimmed().split(QLatin1Char('\n'), Qt::SkipEmptyParts).join(QStringLiteral("; "));
}

QString sqlBase::toString(QSqlQuery const& query, int const& column)
{
    const QVariant value = query.value(column);
    // Null is tested before the type, so a null of any type gives the marker text.
    if (query.isNull(column))
        return isNullText;
    switch (value.type()) {
    case QVariant::DateTime:
        // Milliseconds always appear, so a time of 12:30:05.25 reads 12:30:05.250.
        return value.toDateTime().toString(Qt::ISODateWithMs);
    case QVariant::Date:
        return value.toDate().toString(Qt::ISODateWithMs);
    case QVariant::Time:
        return value.toTime().toString(Qt::ISODateWithMs);
    case QVariant::ByteArray: {
        // One character per byte, zero bytes included, so the bytes come back exactly.
        const QByteArray bytes = value.toByteArray();
        return QString::fromLatin1(bytes.constData(), bytes.size());
    }
    default:
        return value.toString();
    }
}

QVariant sqlBase::toBindValue(QString const& text)
{
    // The marker binds as a null string. Any other text binds as it stands, so an empty text stays
    // empty and is not null.
    if (text == isNullText)
        return QVariant(QVariant::String);
    return QVariant(text);
}

bool sqlBase::jsonFromSql(QString const& sql, QJsonObject& json)
{
    SQLBASE_FN;
    log.add(QStringLiteral("       Begin: sqlBase::jsonFromSql: %1").arg(sql));
    // taken feeds only the log line; the records read are in json.
    int taken = 0;
    lastReadCut = false;
    try {
        const ScopedDriverProperty exact(readDB, exactTimes, true);
        sqlTransaction transaction(readDB, !readsKept);
        QSqlQuery query(readDB);
        query.setForwardOnly(true);
        // A failed statement is reported, yet the method still answers true. The outcome is in
        // lastError, and the records key is not set.
        if (!query.prepare(sql) || !query.exec()) {
            addErrorToLog(readDB, query, position(fn, __LINE__));
        } else {
            QStringList names;
            // Names and count go in before any row, so a failed read still leaves them in json.
            json.insert(keyNames, columnNames(query.record(), names));
            json.insert(keyCount, names.size());
            QJsonArray records;
            bool overBudget = false;
            while (query.next()) {
                // The limit is tested once another row has arrived. With maxRecords 100, a 101st
                // row sets lastReadCut and is dropped, while exactly 100 rows leave it false.
                if (taken >= maxRecords) {
                    lastReadCut = true;
                    break;
                }
                qint64 characters = 0;
                const QJsonObject row = rowObject(query, names, characters);
                // When holdRead is set, it is asked about each row's size in characters; a refusal
                // ends the read as over budget.
                if (holdRead && !holdRead(characters)) {
                    overBudget = true;
                    break;
                }
                records.append(row);
                ++taken;
            }
            // A row that fails while it is fetched ends the loop like the last row would:
            // rows cut short are a failed read, never a complete one.
            if (fetchFailed(query)) {
                addErrorToLog(readDB, query, position(fn, __LINE__));
                taken = 0;
            } else if (overBudget) {
                addErrorToLog(position(fn, __LINE__) + overBudgetText, true);
                taken = 0;
            } else if (lastReadCut && wholeReads) {
                addErrorToLog(position(fn, __LINE__) + QStringLiteral("\nMORE ROWS THAN THE LIMIT OF %1").arg(maxRecords),
                              true);
                taken = 0;
            } else {
                // Records go in only when nothing ended the read early, and only then is the read
                // committed.
                json.insert(keyRecords, records);
                transaction.commit();
            }
        }
    } catch (...) {
        // A read that threw reports no cut.
        lastReadCut = false;
        addErrorToLog(position(fn, __LINE__), true);
        log.add(QStringLiteral("       End: sqlBase::jsonFromSql record_count:%1 res:%2").arg(taken).arg(0));
        return false;
    }
    log.add(QStringLiteral("       End: sqlBase::jsonFromSql record_count:%1 res:%2").arg(taken).arg(1));
    return true;
}

// Answers false when the statement fails, when more than `most` rows come, when a fetch fails, or
// when the commit fails. With most 10, an eleventh row answers false and the first ten rows stay
// in rows.
bool sqlBase::rowsOf(QString const& sql, QList<QStringList>& rows, int most, QStringList* columns)
{
    rows.clear();
    try {
        sqlTransaction transaction(readDB, !readsKept);
        QSqlQuery query(readDB);
        query.setForwardOnly(true);
        if (!query.prepare(sql) || !query.exec())
            return false;
        QStringList names;
        columnNames(query.record(), names);
        // The names are given even when the rows then fail.
        if (columns != nullptr)
            *columns = names;
        while (query.next()) {
            if (rows.size() >= most)
                return false;
            QStringList row;
            for (int i = 0; i < names.size(); ++i)
                row << toString(query, i);
            rows << row;
        }
        return !fetchFailed(query) && transaction.commit();
    } catch (...) {
        return false;
    }
}

QString sqlBase::displayValue(QJsonObject const& row, QString const& field, bool& isNull, QString const& def)
{
    // The field is looked up upper-cased, so "login" finds LOGIN. Missing, non-text and
    // null-marker values all give def, with isNull true.
    isNull = true;
    const QJsonValue value = row.value(field.toUpper());
    if (value.isString() && value.toString() != isNullText) {
        isNull = false;
        return value.toString();
    }
    return def;
}

QString sqlBase::displayValue(QJsonObject const& row, QString const& field, QString const& def)
{
    bool isNull = true;
    return displayValue(row, field, isNull, def);
}

QList<StringMap> sqlBase::genListOfStringMap(QJsonObject const& json)
{
    // Names are upper-cased both in fieldNames and as keys, so lookups do not depend on the case
    // the JSON held.
    return recordRows<StringMap>(json, [](StringMap& row, QString const& name, QString const& text) {
        const QString upper = name.toUpper();
        row.fieldNames << upper;
        row.values.insert(upper, text);
    });
}

QList<QVariantList> sqlBase::genListOfQVariantList(QJsonObject const& json)
{
    // Fields that are not texts are left out, so such a row is shorter than the count;
    // recordValues binds a null in their place instead.
    return recordRows<QVariantList>(json, [](QVariantList& row, QString const&, QString const& text) {
        row << toBindValue(text);
    });
}

void sqlBase::parseQuery(QString const& query, QString& select, QString& from, QString& where, QString& groupBy)
{
    // A part that the parser finds empty leaves the caller's value, so callers pass their defaults
    // in.
    const CopySql::QueryParts parts = CopySql::parseQuery(query);
    select = parts.select.isEmpty() ? select : parts.select;
    from = parts.from.isEmpty() ? from : parts.from;
    where = parts.where.isEmpty() ? where : parts.where;
    groupBy = parts.groupBy.isEmpty() ? groupBy : parts.groupBy;
}

int sqlBase::queryLine(QString const& sql, QString& value)
{
    return queryLine(sql, QVariantList(), value);
}

int sqlBase::queryLine(QString const& sql, QVariantList const& values, QString& value)
{
    SQLBASE_FN;
    // An empty value starts as "now". It is kept when the statement gives no row, and restored
    // when a fetch fails or the call throws.
    if (value.isEmpty())
        value = QStringLiteral("now");
    const QString preset = value;
    try {
        sqlTransaction transaction(readDB, !readsKept);
        QSqlQuery query(readDB);
        query.setForwardOnly(true);
        // Values are bound even after a failed prepare, but exec is then not tried.
        bool done = query.prepare(sql);
        for (const QVariant& bound : values)
            query.addBindValue(bound);
        if (!done || !query.exec()) {
            addErrorToLog(readDB, query, position(fn, __LINE__));
            return -1;
        }
        int result = 0;
        // The last row decides the value. A null first column gives "null" and result 1, and later
        // rows do not set the result back to 0. No row at all gives 0 with the value untouched.
        while (query.next()) {
            if (query.isNull(0)) {
                value = QStringLiteral("null");
                result = 1;
            } else {
                value = query.value(0).toString();
            }
        }
        // A row that fails while it is fetched ends the loop as the last row would.
        if (fetchFailed(query)) {
            value = preset;
            addErrorToLog(readDB, query, position(fn, __LINE__));
            return -1;
        }
        transaction.commit();
        return result;
    } catch (...) {
        value = preset;
        addErrorToLog(position(fn, __LINE__), true);
        return -1;
    }
}

int sqlBase::queryValue(QString const& sql, QVariantList const& values, QString& value)
{
    SQLBASE_FN;
    // The driver is asked directly only when reads are kept in one transaction, and its values are
    // passed as texts. A driver without valueAtOnce makes invokeMethod fail, and the prepared path
    // is taken.
    if (readsKept && readDB.isOpen()) {
        QStringList params;
        for (const QVariant& bound : values)
            params << bound.toString();
        QVariantMap answer;
        if (QMetaObject::invokeMethod(readDB.driver(), "valueAtOnce", Qt::DirectConnection,
                                      Q_RETURN_ARG(QVariantMap, answer), Q_ARG(QString, sql),
                                      Q_ARG(QStringList, params), Q_ARG(bool, false))) {
            // The result codes match queryLine's: 0 with a value, and 1 with "null" for an empty
            // answer.
            if (answer.contains(QStringLiteral("value"))) {
                value = answer.value(QStringLiteral("value")).toString();
                return 0;
            }
            if (answer.isEmpty()) {
                value = QStringLiteral("null");
                return 1;
            }
            // Where the base refused it as it stands, the prepared statement tells why, as ever.
            if (failedAtOnce(answer)) {
                lastQuery = sql;
                addErrorToLog(readDB.lastError(), atOnceError(answer), position(fn, __LINE__));
                return -1;
            }
        }
    }
    // Reached when reads are not kept, when the call was not made, or when the base refused the
    // statement as sent at once.
    return queryLine(sql, values, value);
}

QStringList sqlBase::fieldsList(QString const& table)
{
    SQLBASE_FN;
    QStringList names;
    try {
        sqlTransaction transaction(readDB, !readsKept);
        QSqlQuery query(readDB);
        query.setForwardOnly(true);
        // first(1) reads at most one row; only the record's column names are used.
        const bool prepared = query.prepare(QStringLiteral("SELECT first(1) * FROM ") + table);
        if (prepared && query.exec()) {
            columnNames(query.record(), names);
            transaction.commit();
        } else {
            qWarning().noquote() << QStringLiteral("fieldsList ERROR ") + query.lastError().text() << query.lastQuery()
                                 << (prepared ? "true" : "false");
            addErrorToLog(readDB, query, position(fn, __LINE__));
        }
    } catch (...) {
        addErrorToLog(position(fn, __LINE__), true);
        // Whatever was read before a throw is dropped.
        names.clear();
    }
    return names;
}

int sqlBase::fieldsLists(QStringList const& tables, QHash<QString, QStringList>& lists)
{
    SQLBASE_FN;
    // Before each table's columns a column of its own name, which no column of a base has.
    const auto marker = [](int i) { return QStringLiteral("columns of table %1").arg(i); };
    QStringList columns;
    QStringList from;
    for (int i = 0; i < tables.size(); ++i) {
        // For tables A and B the statement reads: select 1 as "columns of table 0", t0.*, 1 as
        // "columns of table 1", t1.* from A t0, B t1.
        columns << QStringLiteral("1 as \"%1\", t%2.*").arg(marker(i)).arg(i);
        from << tables.at(i) + QStringLiteral(" t") + QString::number(i);
    }
    try {
        sqlTransaction transaction(readDB, !readsKept);
        QSqlQuery query(readDB);
        query.setForwardOnly(true);
        // The statement is only prepared, never executed: the prepared record holds every column
        // name without reading a row of the joined tables.
        if (!query.prepare(QStringLiteral("select ") + columns.join(QLatin1String(", ")) + QStringLiteral(" from ")
                           + from.join(QLatin1String(", ")))) {
            // A statement error on an open connection answers 0, as does any other sign that the
            // names cannot be split. Only other prepare failures answer -1.
            if (query.lastError().type() == QSqlError::StatementError && readDB.isOpen())
                return 0;
            addErrorToLog(readDB, query, position(fn, __LINE__));
            return -1;
        }
        QStringList names;
        columnNames(query.record(), names);
        if (!transaction.commit())
            return 0;
        QHash<QString, QStringList> found;
        int table = -1;
        // The names are walked in order. A marker of the next table moves to that table, and every
        // other name belongs to the current one. A table whose marker never shows, or that has no
        // column, answers 0.
        for (const QString& name : names) {
            if (name == marker(table + 1))
                ++table;
            else if (table >= 0)
                found[tables.at(table)] << name;
        }
        if (table != tables.size() - 1)
            return 0;
        for (const QString& name : tables) {
            if (found.value(name).isEmpty())
                return 0;
        }
        // lists is written only on success, merged with what it already held.
        for (auto it = found.cbegin(); it != found.cend(); ++it)
            lists.insert(it.key(), it.value());
        return 1;
    } catch (...) {
        return 0;
    }
}

int sqlBase::countParam(QString const& selectList, QString& names)
{
    return CopySql::countParam(selectList, names);
}

QString sqlBase::genInterrogationParam(int const& n)
{
    return CopySql::placeholders(n);
}

// The list starts with -1000, so it is never empty. Records with IDs 5, 7 and a null give "-1000,
// 5, 7"; without a field name the result is only "-1000".
QString sqlBase::genIdList(QJsonObject const& json, QString const& field)
{
    QString name = field;
    // An empty field means the first column.
    if (name.isEmpty()) {
        const QJsonArray names = arrayOf(json, keyNames);
        if (!names.isEmpty())
            name = names.first().toString();
    }
    QStringList ids{QStringLiteral("-1000")};
    if (name.isEmpty())
        return ids.first();
    for (const QJsonValue& item : arrayOf(json, keyRecords)) {
        const QJsonValue value = item.toObject().value(name);
        if (value.isString() && value.toString() != isNullText)
            ids << value.toString();
    }
    return ids.join(QLatin1String(", "));
}

QString sqlBase::genIdList(QJsonObject const& json, int const& field)
{
    const QJsonArray names = arrayOf(json, keyNames);
    // An index out of range gives an empty name, and the first column is then used.
    const QString name = (field >= 0 && field < names.size()) ? names.at(field).toString() : QString();
    return genIdList(json, name);
}

int sqlBase::tableTS(QString const& tableAndColumn, QString& ts, QString const& whereField, QString const& whereValue,
                     QString const& atLeast)
{
    // "DOCS.CHANGED" reads column CHANGED of DOCS; "DOCS" alone reads column TS.
    const QStringList parts = tableAndColumn.split(QLatin1Char('.'));
    const QString table = parts.first();
    const QString column = parts.size() == 1 ? QStringLiteral("TS") : parts.at(1);
    log.add(QStringLiteral("       Begin: sqlBase::tableTS: %1 %2 %3").arg(tableAndColumn, whereField, whereValue));
    ts = QStringLiteral("now");
    QString sql = QStringLiteral("SELECT cast(max(%1) as varchar(30)) FROM %2 ").arg(column, table);
    QStringList conditions;
    // The condition needs both parts, and the value goes into the text as it stands.
    if (!whereField.isEmpty() && !whereValue.isEmpty())
        conditions << QStringLiteral("%1 = %2").arg(whereField, whereValue);
    int result = 1;
    // The newest of the rows from a stamp the table held on is its newest, and an index on the column finds it
    // without reading every row; when none is left there, the whole table tells.
    if (!atLeast.isEmpty()) {
        const QStringList bounded = conditions + QStringList{column + QStringLiteral(" >= ?")};
        // With whereField KIND, value 3 and atLeast given, the first statement ends WHERE KIND = 3
        // AND CHANGED >= ?. queryValue answers 0 for a stamp, 1 for none and -1 on failure.
        result = queryValue(sql + QStringLiteral(" WHERE ") + bounded.join(QLatin1String(" AND ")), {atLeast}, ts);
        if (result == 1)
            ts = QStringLiteral("now");
    }
    if (!conditions.isEmpty())
        sql += QStringLiteral(" WHERE ") + conditions.first();
    // A failure of the bounded read (-1) is not retried on the whole table.
    if (result == 1)
        result = queryValue(sql, {}, ts);
    log.add(QStringLiteral("       End: sqlBase::tableTS: %1, isInserting:%2").arg(ts, QString::number(result)));
    return result;
}

bool sqlBase::execUpdQuery(QString const& sql)
{
    SQLBASE_FN;
    try {
        // Runs one statement in a write transaction of its own, executed without preparing.
        sqlTransaction transaction(writeDB);
        if (!began(transaction, position(fn, __LINE__)))
            return false;
        QSqlQuery query(writeDB);
        if (query.exec(sql))
            return committed(transaction, query, position(fn, __LINE__));
        addErrorToLog(writeDB, query, position(fn, __LINE__));
        return false;
    } catch (...) {
        addErrorToLog(position(fn, __LINE__), true);
        return false;
    }
}

bool sqlBase::committed(sqlTransaction& transaction, QSqlQuery const& query, QString const& place)
{
    if (transaction.commit())
        return true;
    // The statement of the failed commit becomes lastQuery, so the report shows what was being
    // committed.
    lastQuery = query.lastQuery();
    addErrorToLog(transaction.error(), QSqlError(), place);
    return false;
}

bool sqlBase::began(sqlTransaction const& transaction, QString const& place)
{
    if (transaction.isOpen())
        return true;
    addErrorToLog(transaction.error(), QSqlError(), place);
    return false;
}

bool sqlBase::execWrite(QString const& sql, QVariantList const& values, QString const& place, bool keep)
{
    sqlTransaction transaction(writeDB);
    if (!began(transaction, place))
        return false;
    // A statement without values costs one call sent at once; where the base refuses it so, the prepared statement
    // tells why.
    QVariantMap answer;
    // The call at once needs no values, no kept statement, and a Firebird driver with
    // executeAtOnce. An answer marked unsupported or refused falls through to the prepared
    // statement.
    if (values.isEmpty() && !keep && writeDB.driverName() == QLatin1String("QFIREBIRD")
        && QMetaObject::invokeMethod(writeDB.driver(), "executeAtOnce", Qt::DirectConnection,
                                     Q_RETURN_ARG(QVariantMap, answer), Q_ARG(QString, sql))
        && !answer.contains(QStringLiteral("unsupported")) && !answer.value(QStringLiteral("refused")).toBool()) {
        lastQuery = sql;
        if (failedAtOnce(answer)) {
            addErrorToLog(writeDB.lastError(), atOnceError(answer), place);
            return false;
        }
        // Committed here directly: there is no query for committed() to name, and lastQuery was
        // set above.
        if (transaction.commit())
            return true;
        addErrorToLog(transaction.error(), QSqlError(), place);
        return false;
    }
    QSqlQuery once(writeDB);
    bool prepared = false;
    // With keep, the statement is prepared once per connection and text and then reused; otherwise
    // the statement belongs to this call only.
    QSqlQuery& query = keep ? keptStatement(writeDB, sql, &prepared) : once;
    if (keep ? prepared : query.prepare(sql)) {
        // Values bind by position, starting from 0.
        for (int i = 0; i < values.size(); ++i)
            query.bindValue(i, values.at(i));
        if (query.exec())
            return committed(transaction, query, place);
    }
    addErrorToLog(writeDB, query, place);
    return false;
}

QSqlQuery& sqlBase::keptStatement(QSqlDatabase& db, QString const& sql, bool* prepared)
{
    // The key joins the connection name and the text, so the same text on two connections gets two
    // statements. The statement lives behind a shared pointer, so the reference returned stays
    // valid when the hash grows.
    QSharedPointer<KeptStatement>& statement = kept[db.connectionName() + QLatin1Char('\n') + sql];
    if (!statement)
        statement.reset(new KeptStatement{QSqlQuery(db), false});
    // A prepare that failed is tried again on the next call rather than being kept as failed.
    if (!statement->prepared) {
        statement->query.setForwardOnly(true);
        statement->prepared = statement->query.prepare(sql);
    }
    *prepared = statement->prepared;
    return statement->query;
}

void sqlBase::dropPrepared()
{
    // Each kept query goes with its entry. Init and the destructor call this before the
    // connections change.
    kept.clear();
}

bool sqlBase::execBatchUpdQuery(QString const& sql, QList<QVariantList> const& lists, int const& from, int const& to)
{
    SQLBASE_FN;
    try {
        // Each list holds one parameter's values for all rows. from and to pick the parameters; a
        // to below 0 or past the end means all parameters after from.
        const int end = (to >= 0 && to < lists.size()) ? to : lists.size();
        sqlTransaction transaction(writeDB);
        if (!began(transaction, position(fn, __LINE__)))
            return false;
        QSqlQuery query(writeDB);
        // Bound even when the prepare failed; the batch is then not run, and the prepare's error
        // is reported.
        const bool prepared = query.prepare(sql);
        for (int i = qMax(0, from); i < end; ++i)
            query.addBindValue(lists.at(i));
        // What a block met that the batch would meet again: a lock, a cancel or a lost connection.
        QSqlError stop;
        if (prepared) {
            QSqlError error;
            int failedRow = 0;
            const int inBlocks =
                batchInBlocks(query, sql, lists.mid(qMax(0, from), end - qMax(0, from)), &error, &failedRow);
            if (inBlocks > 0)
                return committed(transaction, query, position(fn, __LINE__));
            // The blocks number rows from 0, but the report counts from 1: a failure at row 4
            // reads "Batch row 5: ...". The batch is not run then, because it would meet the same
            // lock, cancel or loss.
            if (inBlocks < 0 && writeCannotGoOn(error)) {
                // Told as the batch tells a failing row.
                stop = QSqlError(QStringLiteral("Batch row %1: %2").arg(failedRow + 1).arg(error.driverText()),
                                 error.databaseText(), error.type(), error.nativeErrorCode());
            } else if (inBlocks < 0) {
                // A row failed: the batch runs again as one, so that row is reported as ever.
                transaction.rollback();
                // A new transaction for the batch run after the rollback; the values are still
                // bound to the query.
                transaction.begin();
                if (!began(transaction, position(fn, __LINE__)))
                    return false;
            }
        }
        // Reached when blocks were not used (0), after a row failed in a block, or when the
        // prepare failed.
        if (prepared && !stop.isValid() && query.execBatch())
            return committed(transaction, query, position(fn, __LINE__));
        lastQuery = query.lastQuery();
        // The stop, when set, takes the place of the query's error.
        addErrorToLog(writeDB.lastError(), stop.isValid() ? stop : query.lastError(), position(fn, __LINE__));
        return false;
    } catch (...) {
        addErrorToLog(position(fn, __LINE__), true);
        return false;
    }
}

int sqlBase::batchInBlocks(QSqlQuery const& query, QString const& sql, QList<QVariantList> const& lists,
                           QSqlError* error, int* failedRow)
{
    // Rows are counted by the first list. Lists of different sizes, fewer than two rows, blocks
    // turned off, or a writer with no room for a block all answer 0, and the caller then runs the
    // plain batch.
    const int rows = lists.isEmpty() ? 0 : lists.first().size();
    for (const QVariantList& list : lists) {
        if (list.size() != rows)
            return 0;
    }
    if (rows < 2 || !writeInBlocks)
        return 0;
    sqlBlockWriter blocks(writeDB, {sql}, {&query}, rows);
    if (blocks.rowsPerBlock() == 0)
        return 0;
    // With 10 rows and 4 per block, the blocks are rows 0-3, 4-7 and 8-9.
    for (int first = 0; first < rows; first += blocks.rowsPerBlock()) {
        QList<sqlBlockWriter::Row> block;
        for (int r = first; r < qMin(rows, first + blocks.rowsPerBlock()); ++r) {
            sqlBlockWriter::Row row;
            // Turned from one list per parameter into one value list per row.
            for (const QVariantList& list : lists)
                row.values << list.at(r);
            block << row;
        }
        if (!blocks.run(block)) {
            *error = blocks.error();
            *failedRow = first + qMax(0, blocks.failedRow());
            return -1;
        }
    }
    return 1;
}

sqlBase::BoundFields sqlBase::boundFields(QJsonObject const& json, int const& from, int const& to)
{
    BoundFields bound;
    // from is clamped to 0. end is to, or the field count when to is below 0, and never past the
    // names: to -1, count 5 and 4 names give end 4. With to below 0 and no count, end stays
    // negative and no name is bound.
    bound.from = qMax(0, from);
    bound.end = to;
    const QJsonValue count = json.value(keyCount);
    if (bound.end < 0 && count.isDouble())
        bound.end = count.toInt();
    const QJsonArray names = arrayOf(json, keyNames);
    bound.end = qMin(bound.end, names.size());
    for (int f = bound.from; f < bound.end; ++f)
        bound.names << names.at(f).toString();
    return bound;
}

QVariantList sqlBase::recordValues(QJsonObject const& record, QStringList const& names)
{
    QVariantList values;
    values.reserve(names.size());
    for (const QString& name : names) {
        // A missing or non-text field binds a null string, so every name keeps its position.
        const QJsonValue value = record.value(name);
        values << (value.isString() ? toBindValue(value.toString()) : QVariant(QVariant::String));
    }
    return values;
}

void sqlBase::bindRecord(QSqlQuery& query, QJsonObject const& record, QStringList const& names, int offset)
{
    const QVariantList values = recordValues(record, names);
    // Parameters offset, offset + 1 and so on take the values in name order.
    for (int i = 0; i < values.size(); ++i)
        query.bindValue(offset + i, values.at(i));
}

QString sqlBase::fieldItems(QJsonObject const& row, QStringList const& names)
{
    // Masked first, so neither the values nor the whole record shown for a missing field gives a
    // secret away.
    const QJsonObject record = reportedRecord(row);
    QStringList items;
    for (const QString& name : names) {
        const QJsonValue value = record.value(name);
        if (value.isString())
            items << name + QLatin1Char(':') + value.toString();
        else
            items << name + QStringLiteral(":!rec.contains(fieldName):") + Convertation::jsonObjectToString(record);
    }
    return QStringLiteral("FIELDS:") + items.join(QLatin1String("\n\t"));
}

// Writes each record with one prepared statement on writeDB, in transactions of countToCommit
// rows; with countToCommit 0 or less all rows go in one transaction, since sinceCommit never
// equals it. succeeded runs after each executed row and may fail it, and failed reports a row with
// the error count so far. commitLine gives the log line before each inner commit, and batchEnded
// tells whether each transaction's commit held. lastWriteCut ends true when any record was left
// unwritten or uncommitted.
void sqlBase::runPerRecord(QJsonObject const& json, QString const& sql, BoundFields const& bound, QString const& fn,
                           bool inBlocks, std::function<bool(QSqlQuery&, QJsonObject const&)> const& succeeded,
                           std::function<void(QSqlError const&, QJsonObject const&, int)> const& failed,
                           std::function<QString(QJsonObject const&)> const& commitLine,
                           std::function<void(bool)> const& batchEnded)
{
    const QJsonArray records = arrayOf(json, keyRecords);
    lastWriteCut = false;
    // With no records, no transaction is opened and batchEnded is not called.
    if (records.isEmpty())
        return;
    // Every way out before the last record was tried and committed leaves the write cut.
    lastWriteCut = true;
    const auto ended = [&batchEnded, this](bool kept) {
        if (!kept)
            lastWriteCut = true;
        batchEnded(kept);
    };
    sqlTransaction transaction(writeDB);
    if (!began(transaction, position(fn, __LINE__))) {
        // batchEnded is called directly, so lastWriteCut stays true from above.
        batchEnded(false);
        return;
    }
    QSqlQuery query(writeDB);
    query.setForwardOnly(true);
    if (!query.prepare(sql)) {
        addErrorToLog(writeDB, query, position(fn, __LINE__));
        // The empty transaction is still ended, and batchEnded learns whether that commit held;
        // lastWriteCut stays true.
        batchEnded(commitOrReport(transaction, fn));
        return;
    }
    // From here on, only the error limit, a stop, a lost connection or a failed commit sets it
    // again.
    lastWriteCut = false;
    QScopedPointer<sqlBlockWriter> blocks;
    if (inBlocks && writeInBlocks && records.size() > 1) {
        // A block is never larger than one commit's rows.
        const int batch = countToCommit > 0 ? countToCommit : records.size();
        blocks.reset(new sqlBlockWriter(writeDB, {sql}, {&query}, qMin(batch, records.size())));
    }
    // With no writer every row runs alone, because fewer than 2 rows never form a block.
    const int perBlock = blocks ? blocks->rowsPerBlock() : 0;
    int errors = 0;
    int sinceCommit = 0;
    // The rows before this one run one by one: they are those of a block that failed.
    int oneByOne = 0;
    // A row that met what ends the loop inside a block, and what it met.
    int stoppedAt = -1;
    QSqlError stop;
    for (int i = 0; i < records.size();) {
        // Reaching the skip limit stops taking records; the rows written so far are still
        // committed at the end.
        if (skipErrorCount() <= errors) {
            lastWriteCut = true;
            break;
        }
        // A block never crosses a commit. With 50 rows per block, countToCommit 120 and 100 rows
        // since the last commit, the block takes 20 rows and the commit lands at 120.
        int rows = qMin(perBlock, records.size() - i);
        if (countToCommit > 0)
            rows = qMin(rows, countToCommit - sinceCommit);
        // Rows before oneByOne, which are those of a block that failed, run alone.
        if (i >= oneByOne && rows >= 2) {
            QList<sqlBlockWriter::Row> block;
            for (int r = i; r < i + rows; ++r)
                block << sqlBlockWriter::Row{0, recordValues(records.at(r).toObject(), bound.names)};
            if (blocks->run(block)) {
                for (; rows > 0; --rows, ++i)
                    succeeded(query, records.at(i).toObject());
                sinceCommit += block.size();
            } else {
                // None of the block's rows was written. They run again one by one, so a failing row is reported
                // as ever. A row that met a lock, a cancel or a lost connection is not run again: the rows before
                // it are, and then it is reported (the block's first row when the failure tells no row).
                oneByOne = i + rows;
                if (writeCannotGoOn(blocks->error())) {
                    stoppedAt = i + qMax(0, blocks->failedRow());
                    stop = blocks->error();
                }
                // i stays where the block began, so the loop takes those rows again one by one.
                continue;
            }
        } else {
            const QJsonObject record = records.at(i).toObject();
            // The row that stopped the block is not executed again. It is reported with the error
            // the block met, and that error ends the loop below.
            const bool stopsHere = i == stoppedAt;
            if (!stopsHere)
                bindRecord(query, record, bound.names);
            if (stopsHere || !query.exec() || !succeeded(query, record)) {
                const QSqlError error = stopsHere ? stop : query.lastError();
                // The count passed includes this row, so the limit check at the top sees it on the
                // next turn.
                failed(error, record, ++errors);
                if (writeCannotGoOn(error)) {
                    log.add(QStringLiteral("       Stopped: the rows after it wait for the next run"));
                    lastWriteCut = true;
                    break;
                }
            }
            ++i;
            // Failed rows count toward a batch too.
            ++sinceCommit;
        }
        // This can be equal only when countToCommit is positive, since sinceCommit is at least 1
        // here.
        if (sinceCommit == countToCommit) {
            // The line is built before the commit, from the last record taken.
            log.add(commitLine(records.at(i - 1).toObject()));
            // Blocks and their statement stay prepared from one transaction to the next.
            if (perBlock == 0)
                query.clear();
            // ended marks the write as cut when the commit did not hold.
            ended(commitOrReport(transaction, fn));
            // A commit that lost the connection was reported; the rows after it would only report that their
            // statement is gone, over the cause.
            const bool more = i < records.size();
            if (!writeDB.isOpen()) {
                log.add(QStringLiteral("       Stopped: the rows after it wait for the next run"));
                lastWriteCut = lastWriteCut || more;
                return;
            }
            // A stop takes effect only here, right after a commit, and only with stopsAtCommit
            // set.
            if (stopsAtCommit && QThread::currentThread()->isInterruptionRequested()) {
                log.add(QStringLiteral("       Stop requested: the rest is left to the next run"));
                lastWriteCut = lastWriteCut || more;
                return;
            }
            // Without a transaction the rows after it would commit one by one.
            transaction.begin();
            if (!began(transaction, position(fn, __LINE__))) {
                log.add(QStringLiteral("       Stopped: the rows after it wait for the next run"));
                // A transaction that did not begin leaves the remaining rows unwritten.
                lastWriteCut = true;
                return;
            }
            if (perBlock == 0) {
                query.setForwardOnly(true);
                // Re-prepared in the new transaction after the clear above. Its result is not
                // checked here; a failure shows up when the rows execute.
                query.prepare(sql);
            }
            sinceCommit = 0;
        }
    }
    // Commits the rows since the last commit, including after a break. If the last commit fell on
    // the final record, this commits an empty transaction and batchEnded carries nothing pending,
    // as with 100 records and countToCommit 100.
    ended(commitOrReport(transaction, fn));
}

bool sqlBase::writeCannotGoOn(QSqlError const& error) const
{
    // A transaction error or a closed write connection: what every later row of the same run would
    // meet again.
    return error.type() == QSqlError::TransactionError || !writeDB.isOpen();
}

int sqlBase::lockWaitSeconds(QSqlError const& error)
{
    // The driver's own words for it.
    static const QRegularExpression waited(QStringLiteral(" after waiting (\\d+) s for another transaction's lock"));
    // A transaction error whose driver text holds " after waiting 12 s for another transaction's
    // lock" gives 12; anything else gives -1.
    const QRegularExpressionMatch match = waited.match(error.driverText());
    return error.type() == QSqlError::TransactionError && match.hasMatch() ? match.captured(1).toInt() : -1;
}

// A commit that fails is reported like any failed statement; the rows of its batch are gone. A lost
// connection took its transaction along, and the failure that found it gone was reported.
bool sqlBase::commitOrReport(sqlTransaction& transaction, QString const& fn)
{
    if (!writeDB.isOpen()) {
        transaction.rollback();
        return false;
    }
    if (transaction.commit())
        return true;
    addErrorToLog(transaction.error(), QSqlError(), position(fn, __LINE__));
    return false;
}

// count is added to, not reset: each committed transaction adds the rows it carried. The answer is
// false only when an exception escapes. Failed rows are in lastError and the log, and lastWriteCut
// tells whether every record was written.
bool sqlBase::execUpdQueryFromJson(QJsonObject const& json, QString const& sql, int& count, int const& from,
                                   int const& to)
{
    SQLBASE_FN;
    log.add(QStringLiteral("       Begin: sqlBase::execUpdQueryFromJson"));
    try {
        const BoundFields bound = boundFields(json, from, to);
        // Rows executed since the last commit: they count once their commit succeeded.
        int pending = 0;
        const auto succeeded = [&pending](QSqlQuery&, QJsonObject const&) {
            ++pending;
            return true;
        };
        // Each failing row gets a full report of its own, with the record and its fields masked
        // and the error count set against the limit.
        const auto failed = [&](QSqlError const& error, QJsonObject const& record, int errors) {
            lastQuery = sql;
            addErrorToLog(QSqlError(), reportedError(error, record),
                          QStringLiteral("SQL: ") + sql + QLatin1Char('\n')
                              + QStringLiteral("FROM_FIELD_NUM:%1\n").arg(bound.from)
                              + QStringLiteral("sqlParamCount:%1\n").arg(bound.end)
                              + QStringLiteral("REC:%1\n").arg(Convertation::jsonObjectToString(reportedRecord(record)))
                              + fieldItems(record, bound.names)
                              + QStringLiteral("SkipErrorCount:%1, ErrorCount:%2\n").arg(skipErrorCount()).arg(errors));
        };
        const auto commitLine = [&count, &pending](QJsonObject const& record) {
            const QJsonValue ts = record.value(QStringLiteral("TS"));
            // Counted before the commit it announces, so 200 committed and 100 pending log
            // "Commited: 300".
            const int total = count + pending;
            return ts.isString() ? QStringLiteral("       Commited: %1 TS: %2").arg(QString::number(total), ts.toString())
                                 : QStringLiteral("       Commited: %1").arg(total);
        };
        const auto batchEnded = [&count, &pending](bool kept) {
            if (kept)
                count += pending;
            pending = 0;
        };
        // inBlocks is true: a plain write may run its records in blocks.
        runPerRecord(json, sql, bound, fn, true, succeeded, failed, commitLine, batchEnded);
    } catch (...) {
        addErrorToLog(position(fn, __LINE__), true);
        return false;
    }
    log.add(QStringLiteral("       End: sqlBase::execUpdQueryFromJson record_count:%1 res:%2").arg(count).arg(1));
    return true;
}

bool sqlBase::execProcedureFromJson(QJsonObject const& json, QString const& procedure, int& count, int const& from,
                                    int const& to)
{
    const QJsonValue fieldsCount = json.value(keyCount);
    // m is the number of placeholders: the fields up to to, or all of the field count when to is
    // below 0. A field count of 4 with to 2 gives 2. m is passed on as to, so the bound fields
    // stop where the placeholders do.
    const int fc = fieldsCount.isDouble() ? fieldsCount.toInt() : 0;
    const int m = to < 0 ? fc : qMin(to, fc);
    const QString sql = QStringLiteral("execute procedure ") + procedure + QLatin1Char('(') + genInterrogationParam(m)
        + QLatin1Char(')');
    return execUpdQueryFromJson(json, sql, count, from, m);
}

bool sqlBase::selectUpdQueryFromJson(QJsonObject const& params, QString const& sql, QJsonObject& result, int& count,
                                     int const& from, int const& to, int const& addFirstParam)
{
    SQLBASE_FN;
    log.add(QStringLiteral("       Begin: sqlBase::selectUpdQueryFromJson"));
    // count starts from 0 here, unlike in execUpdQueryFromJson.
    count = 0;
    try {
        // Set on writeDB, where the statements run and their rows are read.
        const ScopedDriverProperty exact(writeDB, exactTimes, true);
        const BoundFields bound = boundFields(params, from, to);
        const QJsonArray paramNames = arrayOf(params, keyNames);
        // The first parameter name of the JSON, whatever from is; its value goes into the
        // ParamRec0ID column of the rows.
        const QString firstParam = paramNames.isEmpty() ? QString() : paramNames.first().toString();
        QStringList names;
        QJsonArray rows;
        QJsonArray resultNames;
        bool overCap = false;
        bool overBudget = false;
        // Runs since the last commit and their rows: they count once their commit succeeded.
        int pending = 0;
        QJsonArray pendingRows;
        const auto succeeded = [&](QSqlQuery& query, QJsonObject const& record) {
            // The result's names come from the first run that succeeds, and later runs are read
            // with the same names.
            if (names.isEmpty()) {
                resultNames = columnNames(query.record(), names);
                if (addFirstParam)
                    resultNames.append(keyParam);
            }
            // Read before the rows, from the record that drove this run.
            const QJsonValue first = record.value(firstParam);
            QJsonArray runRows;
            while (query.next()) {
                // Past the cap or the memory allowed the statements still run, but their rows are no longer kept.
                if (overBudget)
                    continue;
                // The cap counts committed, pending and this run's rows: with maxResultRows 1000
                // and 990 rows already held, a run gives at most 10 more.
                if (maxResultRows > 0 && rows.size() + pendingRows.size() + runRows.size() >= maxResultRows) {
                    overCap = true;
                    continue;
                }
                qint64 characters = 0;
                // Each row carries every column of the run as text, plus ParamRec0ID when asked
                // for and the first parameter is a text.
                QJsonObject row = rowObject(query, names, characters);
                if (addFirstParam && first.isString()) {
                    row.insert(keyParam, first);
                    characters += keyParam.size() + first.toString().size() + framingCharacters;
                }
                if (holdRead && !holdRead(characters)) {
                    overBudget = true;
                    continue;
                }
                runRows.append(row);
            }
            // A selectable procedure does its work while its rows are fetched: a failure there fails the record.
            if (fetchFailed(query))
                return false;
            // A run's rows join the pending ones only when the run succeeded, and pending rows
            // join the result only when their commit holds.
            for (const QJsonValue& row : runRows)
                pendingRows.append(row);
            ++pending;
            return true;
        };
        const auto failed = [&](QSqlError const& queryError, QJsonObject const& record, int) {
            const QSqlError error = reportedError(queryError, record);
            lastQuery = sql;
            // Reported twice. The second report clears lastError and replaces the first there,
            // while the log keeps both and lastErrorChanged is emitted for each.
            addErrorToLog(reportedError(writeDB.lastError(), record), error, position(fn, __LINE__));
            addErrorToLog(QSqlError(), error,
                          QStringLiteral("SQL: ") + sql + QLatin1Char('\n') + fieldItems(record, bound.names));
        };
        const auto commitLine = [&count, &pending](QJsonObject const&) {
            return QStringLiteral("       Commited :%1").arg(count + pending);
        };
        const auto batchEnded = [&](bool kept) {
            if (kept) {
                count += pending;
                for (const QJsonValue& row : pendingRows)
                    rows.append(row);
            }
            pending = 0;
            pendingRows = QJsonArray();
        };
        // Each run's rows are read: one statement per record.
        runPerRecord(params, sql, bound, fn, false, succeeded, failed, commitLine, batchEnded);
        // Over the memory budget or the cap, the answer is false even though the writes were
        // committed, and result is left as it was.
        if (overBudget) {
            addErrorToLog(position(fn, __LINE__) + overBudgetText, true);
            return false;
        }
        if (overCap) {
            addErrorToLog(position(fn, __LINE__) + QStringLiteral("\nMORE ROWS THAN THE LIMIT OF %1").arg(maxResultRows),
                          true);
            return false;
        }
        // Assigned once: re-inserting the growing array after every run would copy it each time.
        if (count > 0) {
            result.insert(keyCount, resultNames.size());
            result.insert(keyNames, resultNames);
            result.insert(keyRecords, rows);
        }
    } catch (...) {
        addErrorToLog(position(fn, __LINE__), true);
        return false;
    }
    log.add(QStringLiteral("       End: sqlBase::selectUpdQueryFromJson record_count:%1 res:%2").arg(count).arg(1));
    return true;
}

// Answers the number of documents exported, -1 on a failure that spoils the export, or
// documentsDue when inKeptRead finds one due. A document's first column is its id, bound as the
// only parameter of the lines' statement. Ids in passedOver are skipped without counting toward
// limit, and a limit of 0 or less means no limit.
int sqlBase::selectDocuments(QString const& documentSql, QString const& lineSql, QJsonObject& json,
                             QSet<qint64> const& passedOver, int limit,
                             std::function<bool(QJsonObject const&)> const& sameRead, bool inKeptRead)
{
    SQLBASE_FN;
    try {
        int taken = 0;
        const ScopedDriverProperty exact(readDB, exactTimes, true);
        sqlTransaction transaction(readDB, !(inKeptRead && readsKept));
        QSqlQuery documents(readDB);
        QSqlQuery lines(readDB);
        documents.setForwardOnly(true);
        lines.setForwardOnly(true);
        const bool documentsPrepared = documents.prepare(documentSql);
        // Prepared with the first document: where none is due it is not needed.
        bool linesTried = false;
        bool linesPrepared = false;
        // A document statement that fails answers 0, with the failure in lastError and no records
        // key.
        if (!documentsPrepared || !documents.exec()) {
            addErrorToLog(readDB, documents, position(fn, __LINE__));
        } else {
            QStringList names;
            json.insert(keyNames, columnNames(documents.record(), names));
            json.insert(keyCount, names.size());
            QStringList lineNames;
            bool linesNamed = false;
            QJsonArray records;
            while ((limit <= 0 || taken < limit) && documents.next()) {
                if (passedOver.contains(documents.value(0).toLongLong()))
                    continue;
                // In a kept read the only question is whether a document is due: the first one not
                // passed over answers at once, with no record read.
                if (inKeptRead)
                    return documentsDue;
                qint64 characters = 0;
                QJsonObject document = rowObject(documents, names, characters);
                if (!linesTried) {
                    linesTried = true;
                    linesPrepared = lines.prepare(lineSql);
                    // A line query that does not prepare keeps every document due: said once, or it would never
                    // show.
                    if (!linesPrepared)
                        addErrorToLog(readDB, lines, position(fn, __LINE__));
                }
                // A document whose lines cannot be read stays out of this export; it is due again next time.
                if (!linesPrepared)
                    continue;
                // Each document's id, taken from its first column, selects its lines.
                lines.bindValue(0, documents.value(0).toLongLong());
                if (!lines.exec()) {
                    addErrorToLog(readDB, lines, position(fn, __LINE__));
                    continue;
                }
                if (!linesNamed) {
                    json.insert(keyDocrecNames, columnNames(lines.record(), lineNames));
                    json.insert(keyDocrecCount, lineNames.size());
                    linesNamed = true;
                }
                QJsonArray docrecs;
                // The lines' characters add to the document's, so the budget is asked once per
                // document for both together.
                while (lines.next())
                    docrecs.append(rowObject(lines, lineNames, characters));
                // A document with some of its lines would be imported and closed as it is: it stays due.
                if (fetchFailed(lines)) {
                    addErrorToLog(readDB, lines, position(fn, __LINE__));
                    continue;
                }
                // Past the memory allowed no part of the export is answered.
                if (holdRead && !holdRead(characters)) {
                    addErrorToLog(position(fn, __LINE__) + overBudgetText, true);
                    return -1;
                }
                document.insert(keyDocrecs, docrecs);
                records.append(document);
                ++taken;
            }
            // Records are set even when some documents were left out; those stay due.
            json.insert(keyRecords, records);
            // sameRead sees the whole export and can turn the answer into -1; json keeps what was
            // read.
            if (sameRead && !sameRead(json))
                taken = -1;
        }
        transaction.commit();
        return taken;
    } catch (...) {
        addErrorToLog(position(fn, __LINE__), true);
        return -1;
    }
}

QTime sqlBase::timeOfDay() const
{
    // The clock that applyAllUsers compares with 21:00.
    return QTime::currentTime();
}

// Adds IS_IN_DB to each user record: "1" when its USER_LOGIN, in account form, is among the
// server's accounts. It also raises the field count by one. Answers 1 when done, and -1 when the
// listing failed, when the JSON is not record JSON (json is then unchanged) or when a
// std::exception escaped.
int sqlBase::setUserIsInDB(QJsonObject& json)
{
    SQLBASE_FN;
    try {
        Service service(dataBase.driverName, dataBase.hostName, dataBase.databaseName, dataBase.userName,
                        dataBase.userPassword, this, stallSeconds);
        // Logins as the server matches them, as applyAllUsers compares them.
        QSet<QString> accounts;
        for (const QString& account : service.getUsersNames())
            accounts.insert(Service::accountName(account));
        int result = -1;
        // A listing that failed would flag every user absent, and a peer would then remove them all.
        if (!service.isError && hasRecordJsonShape(json)) {
            // The count grows by one and the name is appended, so the new column reads like any
            // other.
            json.insert(keyCount, json.value(keyCount).toInt() + 1);
            QJsonArray names = json.value(keyNames).toArray();
            names.append(keyInDB);
            json.insert(keyNames, names);
            QJsonArray records;
            for (const QJsonValue& item : json.value(keyRecords).toArray()) {
                QJsonObject record = item.toObject();
                const QJsonValue login = record.value(keyLogin);
                // A missing or non-text login counts as absent.
                const bool inDB = login.isString() && accounts.contains(Service::accountName(login.toString()));
                record.insert(keyInDB, inDB ? QStringLiteral("1") : QStringLiteral("0"));
                records.append(record);
            }
            json.insert(keyRecords, records);
            result = 1;
        }
        // Logs OK or the service's error, whatever shape the JSON had.
        userOutcome(*this, service, QStringLiteral("OK"), position(fn, __LINE__));
        return result;
    } catch (std::exception const& e) {
        log.add(userErrorLine(QString::fromUtf8(e.what()), position(fn, __LINE__)));
        return -1;
    }
}

// Asks the service to add the login, in account form, with the password. The answer is -1 on every
// path; whether the user was added shows in the log and in lastError.
int sqlBase::modifyUser(QString const& login, QString const& password)
{
    SQLBASE_FN;
    // When both are empty, the login is the one named.
    if (login.isEmpty() || password.isEmpty()) {
        const QString text =
            QStringLiteral("%1 is Empty").arg(login.isEmpty() ? QStringLiteral("Login") : QStringLiteral("Password"));
        addErrorMessage(text);
        log.add(userErrorLine(text, position(fn, __LINE__)));
        return -1;
    }
    // Checked as the user synchronisation checks its logins: the server would cut a name at a blank.
    const QString name = Service::accountName(login);
    const QString fault = loginFault(name);
    if (!fault.isEmpty()) {
        addErrorMessage(fault);
        log.add(userErrorLine(fault, position(fn, __LINE__)));
        return -1;
    }
    try {
        Service service(dataBase.driverName, dataBase.hostName, dataBase.databaseName, dataBase.userName,
                        dataBase.userPassword, this, stallSeconds);
        service.addUser(name, password);
        userOutcome(*this, service, QStringLiteral("User added %1").arg(name), position(fn, __LINE__));
    } catch (std::exception const& e) {
        log.add(userErrorLine(QString::fromUtf8(e.what()), position(fn, __LINE__)));
    }
    return -1;
}

// Brings the server's accounts in line with the user records. A record flagged 0 removes its
// account when present, and one flagged 1 adds it when missing; after 21:00 every flagged account
// is added again with its USER_KEYWORD. Reserved logins are skipped and named once in the log, and
// a login the server cannot hold is reported and skipped. The answer is -1 on every path.
int sqlBase::applyAllUsers(QJsonObject const& json)
{
    SQLBASE_FN;
    try {
        const QJsonArray records = arrayOf(json, keyRecords);
        Service service(dataBase.driverName, dataBase.hostName, dataBase.databaseName, dataBase.userName,
                        dataBase.userPassword, this, stallSeconds);
        const QStringList accounts = service.getUsersNames();
        // Without the accounts of the server no decision below would hold.
        if (service.isError) {
            userOutcome(*this, service, QString(), position(fn, __LINE__));
            return -1;
        }
        log.add(QStringLiteral("userList.size = %1").arg(accounts.size()));
        // The server's accounts by the name it matches a login with.
        QHash<QString, QString> byName;
        for (const QString& account : accounts)
            if (!byName.contains(Service::accountName(account)))
                byName.insert(Service::accountName(account), account);
        // Every evening the passwords of all flagged accounts are applied again.
        const bool reapply = timeOfDay() > QTime(21, 0);
        QStringList skipped;
        for (const QJsonValue& item : records) {
            const QJsonObject record = item.toObject();
            const QString name = Service::accountName(displayValue(record, keyLogin, QString()));
            const QString keyword = displayValue(record, QStringLiteral("USER_KEYWORD"), QString());
            // A record without the flag, or with the null marker, counts as 0 and so as a removal.
            const int flag = displayValue(record, keyInDB, QStringLiteral("0")).toInt();
            if (Service::isReservedLogin(name)) {
                if (!skipped.contains(name))
                    skipped << name;
                continue;
            }
            const QString fault = loginFault(name);
            if (!fault.isEmpty()) {
                log.add(userErrorLine(fault, position(fn, __LINE__)));
                addErrorMessage(fault);
                continue;
            }
            if (flag == 0) {
                if (!byName.contains(name))
                    continue;
                // Removed under the server's own spelling of the account.
                service.removeUser(byName.value(name));
                userOutcome(*this, service, QStringLiteral("User removed %1").arg(name), position(fn, __LINE__));
            } else {
                if (!reapply && byName.contains(name))
                    continue;
                // Added under the account form, with USER_KEYWORD as the password; a null keyword
                // gives an empty one.
                service.addUser(name, keyword);
                userOutcome(*this, service, QStringLiteral("User added %1").arg(name), position(fn, __LINE__));
            }
            // The link is given up: every request after it would wait as long again.
            if (service.stalled)
                break;
        }
        if (!skipped.isEmpty())
            log.add(QStringLiteral("Built-in logins skipped: %1").arg(skipped.join(QStringLiteral(", "))));
    } catch (std::exception const& e) {
        log.add(userErrorLine(QString::fromUtf8(e.what()), position(fn, __LINE__)));
    }
    return -1;
}
