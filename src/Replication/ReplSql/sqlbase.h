// The SQL object of one database: a read and a write connection, record JSON, batched writes and error reports.
#pragma once

#include "Ambrisk/log.h"
#include "Ambrisk/sdatabase.h"
#include "Ambrisk/stringmap.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QSet>
#include <QSharedPointer>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QTime>
#include <QVariant>

#include <functional>

Q_DECLARE_METATYPE(QSqlDatabase)

class sqlTransaction;

class sqlBase : public QObject
{
    Q_OBJECT
public:
    explicit sqlBase(QObject* parent = nullptr);
    ~sqlBase() override;

    virtual bool Init(sDataBase const& db, Log& log, int countToCommit, QString const& name);
    virtual int skipErrorCount();
    // After Init: a call that gets no answer from the base for `seconds` (0: no limit) is cancelled, and when
    // the link is dead the object's connections, which share it, are cut together.
    virtual void setStallTimeout(int seconds);

    // On: reads (jsonFromSql, queryLine, fieldsList) run in one read-only transaction that the read connection keeps
    // open across them, rather than one each; off ends it. A read-committed read still sees what committed before
    // each statement, and such a transaction holds nothing back on the server.
    void setReadsInOneTransaction(bool on);
    bool readsInOneTransaction() const { return readsKept; }
    // The statements kept prepared go: a statement holds its tables and procedures against changes on the base
    // while it is prepared, so they are kept only as long as a piece of work needs them.
    void dropPrepared();
    // `sql` prepared on `db` (a connection of this object), forward only, kept for later calls until
    // dropPrepared(); `prepared` false (the query holds why) when it did not prepare, and then the next call
    // prepares it again. Inside a transaction the prepare costs no transaction of its own.
    QSqlQuery& keptStatement(QSqlDatabase& db, QString const& sql, bool* prepared);

    bool isConnected() const;
    void setIsConnected(bool const& value);
    // A connection of this object was lost: its attachment was deleted on the server, or its link cut.
    virtual bool lost() const;
    // Opens its connections again, as they were set up (those that share a lost one's link may have been cut with
    // it); false, after a report, when one does not open.
    virtual bool reopen();

    // Error reports: each replaces lastError and emits lastErrorChanged at most once.
    void addErrorMessage(QString const& text);
    void addErrorToLog(QString const& position, bool const& emitSignal);
    void addErrorToLog(QSqlError const& first, QSqlError const& second, QString const& position);
    void addErrorToLog(QSqlDatabase const& db, QSqlQuery const& query, QString const& position);
    void addErrorToLog(QSqlDatabase const& first, QSqlDatabase const& second, QString const& position);
    // The latest report on one line, for an answer or an exception text.
    QString errorSummary() const;
    // "host:database" of this side, as its connections name it.
    QString baseName() const;
    // The seconds a failed statement waited for another transaction's lock until the server's lock time-out,
    // as the driver tells it; -1 for any other failure.
    static int lockWaitSeconds(QSqlError const& error);

    // Record JSON: {"FieldsCount", "FieldsNames", "Records"}, every value a text, NULL as "IS_NULL", bytes
    // (OCTETS, binary blobs) as one character per byte, U+0000..U+00FF, times and time stamps in ISO 8601 with
    // milliseconds and, when it is not 0, the tenth of one that Firebird keeps (as the record JSON readers
    // here read them).
    static QString toString(QSqlQuery const& query, int const& column);
    static QVariant toBindValue(QString const& text);
    bool jsonFromSql(QString const& sql, QJsonObject& json);
    // The rows of `sql` on the read connection, each its columns' record-JSON texts in order (their names in
    // `columns` when given), for a read that only spares a write: false, with nothing reported or logged, when it
    // fails or has more than `most` rows.
    bool rowsOf(QString const& sql, QList<QStringList>& rows, int most, QStringList* columns = nullptr);
    static QString displayValue(QJsonObject const& row, QString const& field, bool& isNull, QString const& def);
    static QString displayValue(QJsonObject const& row, QString const& field, QString const& def);
    static QList<StringMap> genListOfStringMap(QJsonObject const& json);
    static QList<QVariantList> genListOfQVariantList(QJsonObject const& json);

    // Query text utilities.
    static void parseQuery(QString const& query, QString& select, QString& from, QString& where, QString& groupBy);
    int queryLine(QString const& sql, QString& value);
    // The same with `values` bound in order.
    int queryLine(QString const& sql, QVariantList const& values, QString& value);
    // queryLine for a statement that answers one row of one column: in the kept read transaction of a Firebird
    // connection it goes in one call, with no statement prepared (see valueAtOnce of the driver).
    int queryValue(QString const& sql, QVariantList const& values, QString& value);
    QStringList fieldsList(QString const& table);
    // The column lists of `tables` (as fieldsList gives each) from one statement prepared, not run, so that several
    // cost the base one call: 1. 0, with nothing reported, when the base refused the statement (a table it lacks,
    // a name that does not fit the statement): fieldsList then asks for each and tells what fails. -1, reported as
    // fieldsList reports, when the call failed (the link, a stop).
    int fieldsLists(QStringList const& tables, QHash<QString, QStringList>& lists);
    static int countParam(QString const& selectList, QString& names);
    static QString genInterrogationParam(int const& n);
    static QString genIdList(QJsonObject const& json, QString const& field);
    static QString genIdList(QJsonObject const& json, int const& field);
    // The newest value of a table's column (TS unless named), of the rows whose `whereField` is `whereValue` (an SQL
    // literal) when both are given: 0 with it in `ts`, 1 when there is none ("null"), -1 when it cannot be read.
    // `atLeast`, a value the column held, lets an index on it answer when a row from it on is left.
    int tableTS(QString const& tableAndColumn, QString& ts, QString const& whereField, QString const& whereValue,
                QString const& atLeast = QString());

    // Writes on the write connection; `from`/`to` are field numbers into "FieldsNames" (to < 0: all).
    bool execUpdQuery(QString const& sql);
    bool execBatchUpdQuery(QString const& sql, QList<QVariantList> const& lists, int const& from, int const& to);
    bool execUpdQueryFromJson(QJsonObject const& json, QString const& sql, int& count, int const& from, int const& to);
    bool execProcedureFromJson(QJsonObject const& json, QString const& procedure, int& count, int const& from,
                               int const& to);
    bool selectUpdQueryFromJson(QJsonObject const& params, QString const& sql, QJsonObject& result, int& count,
                                int const& from, int const& to, int const& addFirstParam);

    // Document JSON: the record JSON of `documentSql` with "DocrecFieldsCount", "DocrecFieldsNames" and, per
    // document, a "Docrecs" array of the rows `lineSql` gives for the document's id (its one parameter).
    // Documents whose id is in `passedOver` are left out, at most `limit` are taken (0: all), and `sameRead`,
    // when given, runs in the read's transaction once the documents are in `json`; when it answers false (after
    // its own report) the result is -1.
    // With `inKeptRead` the read runs in the transaction the connection keeps for its reads, and ends with
    // documentsDue at the first document it would take, before any line is read: where none is due, its answer is
    // the one a read in a transaction of its own would give.
    int selectDocuments(QString const& documentSql, QString const& lineSql, QJsonObject& json,
                        QSet<qint64> const& passedOver = QSet<qint64>(), int limit = 0,
                        std::function<bool(QJsonObject const&)> const& sameRead = nullptr, bool inKeptRead = false);
    static constexpr int documentsDue = -2;

    // Database users on the server of this object's base, through its service manager. Passwords are
    // never written to the log or to lastError.
    // Adds "IS_IN_DB" ("1"/"0") to a user list by whether the server has an account of USER_LOGIN, matched as
    // the server matches logins (trimmed, without regard to case).
    int setUserIsInDB(QJsonObject& json);
    // Creates the account or gives an existing one the password; a login the server cannot hold as given is
    // refused, as applyAllUsers refuses it.
    int modifyUser(QString const& login, QString const& password);
    // Makes the server follow a flagged user list, logins compared as the server compares them. The server's
    // administrator, the cleaning's login and the built-in accounts are never touched, and a login the server
    // cannot hold as given is refused. A server that stops answering ends the run (setStallTimeout).
    int applyAllUsers(QJsonObject const& json);

    QString lastError;
    // The statement of the latest query-form or failed-row report.
    QString lastQuery;
    int skipErrorLimit = 100;
    // Writes of many rows go many rows to a statement (sqlBlockWriter); off, one statement per row. New objects
    // take writeInBlocksDefault (a bench sets it to measure the per-row path through a whole run).
    static inline bool writeInBlocksDefault = true;
    bool writeInBlocks = writeInBlocksDefault;
    // Rows one jsonFromSql reads at most; lastReadCut tells that the latest read stopped there with rows left.
    int maxRecords = 60000;
    bool lastReadCut = false;
    // When set, a jsonFromSql that stops at maxRecords with rows left gives no rows and is reported as an error
    // ("MORE ROWS THAN THE LIMIT OF n"): for callers that must never take part of a result for all of it.
    bool wholeReads = false;
    // When set, called with the characters each row read into JSON by jsonFromSql, selectUpdQueryFromJson or
    // selectDocuments adds to the text of the result; false ends that read as an error, with no rows.
    std::function<bool(qint64 characters)> holdRead;
    // The latest record-driven write ended before it had tried and committed every record (a lock, a lost
    // connection, a failed commit, a stop, too many failed rows): the records after the cut were not written.
    bool lastWriteCut = false;
    // Rows one selectUpdQueryFromJson gathers at most when above 0: more fail it, with nothing in the result.
    int maxResultRows = 0;
    sDataBase dataBase;
    QSqlDatabase readDB;
    QSqlDatabase writeDB;
    Log log;
    int countToCommit = 0;
    // The stall limit of setStallTimeout, also for the calls to the server's service manager.
    int stallSeconds = 0;
    // Seconds an open of this object's connections may take to reach its base and get an answer (0: the client
    // library's own limit, minutes on a link that drops packets); Init applies it.
    int connectTimeout = 0;
    // When set before Init, the object's connections reach its base over one attachment, each with its own
    // transactions: one login instead of one per connection.
    bool sharesAttachment = false;
    // When set before Init, a probe found the base's host to take no connection within connectTimeout: the open
    // fails at once, as it would after that time.
    bool unreachable = false;
    // When set, a record-driven write ends after a commit once its thread is asked to stop
    // (QThread::requestInterruption): for copies whose next run picks up where they ended.
    bool stopsAtCommit = false;

signals:
    void lastErrorChanged(QSqlDatabase baseDB, QString lastError, QString lastQuery);

protected:
    // "'<source>::<operation>', line:<n>", the place of a failure in a report.
    static QString position(QString const& fn, int line);
    // Closes the connection and removes it from Qt's registry.
    static void releaseConnection(QSqlDatabase& db);
    // Whether the rows of an executed query ended on an error rather than on the last row.
    static bool fetchFailed(QSqlQuery const& query);
    // The stall limit of one connection of this object, in the group of its write connection.
    void applyStallTimeout(QSqlDatabase& db, int seconds) const;
    // What a connection of this object takes before it opens: connectTimeout and unreachable, and with
    // sharesAttachment the attachment of the object's other connections.
    void applyOpenOptions(QSqlDatabase& db) const;
    // Binds the record's fields `names` from position `offset` on; a field the record lacks (or holds as
    // other than text) binds SQL NULL, so later fields keep their placeholders.
    static void bindRecord(QSqlQuery& query, QJsonObject const& record, QStringList const& names, int offset = 0);
    static QVariantList recordValues(QJsonObject const& record, QStringList const& names);
    // Runs one statement with `values` bound in order on writeDB, in a transaction of its own. A failure
    // is reported at `place` and rolled back, so no transaction stays open; true when it was committed. With
    // `keep` the statement stays prepared for the next call (keptStatement).
    bool execWrite(QString const& sql, QVariantList const& values, QString const& place, bool keep = false);
    // False, after a report at `place`, when `transaction` did not begin: the call then runs no statement.
    bool began(sqlTransaction const& transaction, QString const& place);
    // Commits the transaction of `query`; a failed commit is reported at `place` and leaves nothing open.
    bool committed(sqlTransaction& transaction, QSqlQuery const& query, QString const& place);
    // After a failed write: the row met another transaction's lock (its wait ran out), the call was cancelled
    // or the connection is gone. The rows after it would wait or fail the same way, so a loop over rows stops
    // there; what it wrote before stays, and the next run tries the rest again.
    bool writeCannotGoOn(QSqlError const& error) const;
    // The local time of day that applyAllUsers reads once per call.
    virtual QTime timeOfDay() const;

private:
    // Fields from..n-1 of "FieldsNames" and the n that bounds them, as the record-driven writes bind them.
    struct BoundFields
    {
        int from = 0;
        int end = 0;
        QStringList names;
    };
    static BoundFields boundFields(QJsonObject const& json, int const& from, int const& to);
    static QString fieldItems(QJsonObject const& record, QStringList const& names);
    // Runs `sql` on the write connection once per record with the bound fields, committing every
    // countToCommit records and stopping after skipErrorCount() failures; no record, no transaction.
    // A record fails when it does not execute or `succeeded` answers false. `batchEnded` tells after each
    // commit whether the records since the previous one were kept. With `inBlocks` the records may run many
    // to a statement (see sqlBlockWriter); `succeeded` then also answers for records of a block, with a query
    // that holds nothing of them, and a block that fails runs its records again one by one.
    void runPerRecord(QJsonObject const& json, QString const& sql, BoundFields const& bound, QString const& fn,
                      bool inBlocks, std::function<bool(QSqlQuery&, QJsonObject const&)> const& succeeded,
                      std::function<void(QSqlError const&, QJsonObject const&, int)> const& failed,
                      std::function<QString(QJsonObject const&)> const& commitLine,
                      std::function<void(bool)> const& batchEnded);
    bool commitOrReport(sqlTransaction& transaction, QString const& fn);
    // Runs the rows of value lists (one list per placeholder of the prepared `query`) in blocks, in the open
    // transaction: 1 when every row was written, 0 when none ran (fewer than two rows, or the statement cannot
    // run in a block), -1 when a block failed, with `error` telling why and `failedRow` at which row (from 0; the
    // block's first when the failure tells no row).
    int batchInBlocks(QSqlQuery const& query, QString const& sql, QList<QVariantList> const& lists, QSqlError* error,
                      int* failedRow);

    struct KeptStatement
    {
        QSqlQuery query;
        bool prepared;
    };

    bool connected = false;
    bool readsKept = false;
    QHash<QString, QSharedPointer<KeptStatement>> kept;
};
