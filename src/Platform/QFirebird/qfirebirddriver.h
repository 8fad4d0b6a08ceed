// The "QFIREBIRD" Qt SQL driver: one Firebird attachment, its explicit transaction and the
// transactions its statements start on their own.
#pragma once

#include "fbcallcount.h"
#include "fbcallwatch.h"

#include <QByteArray>
#include <QSet>
#include <QSqlDriver>
#include <QSqlError>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <ibase.h>

#include <map>
#include <memory>

class FbCharset;
class FbSharedAttachment;
class FbSqlda;
class QFirebirdResult;

class QFirebirdDriver : public QSqlDriver
{
    Q_OBJECT
public:
    explicit QFirebirdDriver(QObject* parent = nullptr);
    ~QFirebirdDriver() override;

    bool hasFeature(DriverFeature feature) const override;
    // Driver properties besides "Transaction": "StallTimeout", the seconds a call may wait for the
    // server's answer before it is cancelled (0 or none: no limit), and "StallGroup", a text naming
    // the attachments that are cut together when one of them stops answering (see FbCallWatch), and
    // "ConnectTimeout", the seconds an open may wait for the server's host to connect and answer (0 or none:
    // the client library's own limit), "SharedAttachment", a text naming the connections of one thread that
    // use one attachment to their database (same target, login and options), each with its own transactions,
    // "KeepTransaction": while true, statements run outside an explicit transaction, and their prepares, share one
    // transaction that stays open across them, begun at the first of them with the "Transaction" parameters as
    // they were when the property was set (a statement run while they differ runs in a transaction of its own, or,
    // where both are read-only read-committed, in one kept beside it); false ends them (committed). "Unreachable"
    // true: a probe found the host to take no connection (unreachableHosts), and an open with a connect time-out
    // fails at once as it would.
    // "TimeTexts": while true, TIME and TIMESTAMP values come as their exact ISO 8601 texts
    // (FbConvert::timeText), since QTime and QDateTime drop the tenth of a millisecond.
    // Connect options, separated by ";": CHARSET=<Firebird character set>, ROLE=<role>.
    bool open(QString const& db, QString const& user, QString const& password, QString const& host, int port,
              QString const& connectOptions) override;
    void close() override;
    QSqlResult* createResult() const override;
    bool beginTransaction() override;
    bool commitTransaction() override;
    bool rollbackTransaction() override;

    // For code that holds only the QSqlDatabase (QMetaObject::invokeMethod): the transactions of the whole
    // database active now, whoever started them, from the server's transaction inventory (no rights needed, no
    // monitoring snapshot). Keys: "active" (a list of numbers; absent when the answer did not fit), "limbo" (the
    // transactions prepared for a two-phase commit and neither committed nor rolled back, in limbo; absent when
    // the answer did not fit, or when one of them was still held by its client for longer than limboWaitSeconds),
    // "next" (the number the next transaction gets), "oldest" (the oldest active, as the database header keeps it),
    // "oldestInteresting" (the oldest not known committed), "created" (when the database was created: a restore
    // makes a new one); "error" instead when the server could not be asked.
    Q_INVOKABLE QVariantMap activeTransactions();
    // The one value of the one row `sql` answers, sent with `params` (texts, which the server converts to the types
    // of the parameters; a null text is NULL) in one call, with no statement prepared before: in the transaction the
    // connection is in, or the one it keeps for its reads. `timestamp`: the value comes as a date and time, otherwise
    // as text. Keys:
    // "value" (absent when NULL); or "error", "errorType", "databaseText", "driverText" and "nativeCode" when the call
    // failed, with "refused" true where the server refused the statement as it stands (a name it does not know, no
    // row, more than one) and the connection stays: a statement prepared then tells what it would; or "unsupported"
    // where there is no such transaction.
    Q_INVOKABLE QVariantMap valueAtOnce(QString const& sql, QStringList const& params, bool timestamp);
    // `sql`, a statement that answers nothing, sent in one call with no statement prepared before, in the
    // transaction the connection is in. An empty answer when it ran; else the keys of valueAtOnce's failures.
    Q_INVOKABLE QVariantMap executeAtOnce(QString const& sql);
    // The same with `params`, as valueAtOnce takes them.
    Q_INVOKABLE QVariantMap executeAtOnce(QString const& sql, QStringList const& params);
    static constexpr int limboWaitSeconds = 2;
    // The client-library calls of this attachment, and of every database of the process by attach target
    // ("host[/port]:path"): see FbCallCount::counts().
    Q_INVOKABLE QVariantMap callCounts() const { return m_calls.counts(); }
    // Of `hosts` ("name" or "name/port", as in a connection string, port 3050 by default), those that took no TCP
    // connection within `seconds`, all tried side by side.
    Q_INVOKABLE QStringList unreachableHosts(QStringList const& hosts, int seconds) const;
    Q_INVOKABLE QVariantMap callCountsByDatabase() const { return FbCallCount::byDatabase(); }

    // What the statements of this connection use.
    isc_db_handle* attachment() { return &m_db; }
    // The transaction begun by beginTransaction(), or nullptr.
    isc_tr_handle* explicitTransaction() { return m_transaction != 0 ? &m_transaction : nullptr; }
    // While "KeepTransaction" is set: the kept transaction, begun now if it was not (nullptr with `error` when it
    // could not begin). Otherwise nullptr.
    isc_tr_handle* keptTransaction(QSqlError* error);
    // Starts a transaction with the parameters of the "Transaction" property as it reads now;
    // `forPrepare` gives a read-only read-committed one instead.
    bool startTransaction(isc_tr_handle* transaction, QSqlError* error, bool forPrepare = false);
    bool endTransaction(isc_tr_handle* transaction, bool commit, QSqlError* error);
    // The text form of a column or parameter in character set `id` (0 means the connection's own).
    FbCharset const* charset(int id) const;
    FbCharset const* connectionCharset() const { return m_charset; }
    // The error of a failed call in `transaction` (when it ran in one). A lock conflict, a key that another
    // transaction held until the lock wait ran out, or a cancelled call is a TransactionError; a lost connection
    // also closes this driver.
    QSqlError failure(const ISC_STATUS* status, QString const& what, QSqlError::ErrorType type,
                      isc_tr_handle* transaction = nullptr);
    // What a call on this closed driver answers; after a lost connection it carries the reason the server or
    // the link gave, which later calls would otherwise hide.
    QSqlError notOpen(QSqlError::ErrorType type) const;
    // Every call to the server is marked on it.
    FbCallWatch& watch() { return m_watch; }
    FbCallCount& calls() { return m_calls; }
    bool timeTexts() const { return m_timeTexts; }
    // From any thread, by name (the program does not link the plug-in): ends the call in progress, or else the
    // next one, as the program stops (FbCallWatch::setStopping); false withdraws the mark.
    Q_INVOKABLE void setStopping(bool stopping) { m_watch.setStopping(stopping); }
    // The same for a replication run, which ends at its next commit: no call is cancelled, and one still waiting
    // 3 s after the stop (a dead link) is cut. A cancel racing a busy attachment's calls can leave a call with no
    // answer at all.
    Q_INVOKABLE void setEnding() { m_watch.setStopping(true, false); }

    void addResult(QFirebirdResult* result) const { m_results.insert(result); }
    void removeResult(QFirebirdResult* result) const { m_results.remove(result); }

protected:
    bool event(QEvent* event) override;

private:
    bool transactionBlock(QByteArray* tpb, QString* error);
    bool startWith(isc_tr_handle* transaction, QByteArray const& tpb, QSqlError* error);
    void endKept(bool commit);
    // Whether `tpb` begins a read-only read-committed transaction: the server counts one committed as it begins, so
    // it holds nothing back and no copy by time stamp lists it.
    static bool readsCommitted(QByteArray const& tpb);
    // valueAtOnce and executeAtOnce: `out` null for a statement that answers nothing; `kept` lets it run in the
    // transaction kept for reads.
    QVariantMap runAtOnce(QString const& sql, QStringList const& params, FbSqlda* out, bool kept);
    bool endExplicitTransaction(bool commit);
    void closeCursors(isc_tr_handle transaction);
    void release();
    // Tells the watch the server's number of the attachment, for its probes.
    void learnAttachmentId();
    // Lock waits the server counted for `transaction` since this was last asked about it; -1 when it cannot tell.
    qint64 newLockWaits(isc_tr_handle* transaction);

    isc_db_handle m_db = 0;
    isc_tr_handle m_transaction = 0;
    bool m_keep = false;
    QByteArray m_keptTpb;
    QString m_keptTpbError;
    isc_tr_handle m_kept = 0;
    // Beside it, by their parameters: the kept transactions of other read-only read-committed ones.
    std::map<QByteArray, isc_tr_handle> m_keptOthers;
    FbCharset const* m_charset = nullptr;
    // The last "Transaction" text seen and what it gave.
    QString m_tpbText;
    QByteArray m_tpb;
    QString m_tpbError;
    int m_lockTimeout = 0;
    bool m_tpbKnown = false;
    bool m_timeTexts = false;
    // The transaction last asked about by newLockWaits() and its waits then.
    qint64 m_waitsTransaction = -1;
    qint64 m_waitsSeen = 0;
    FbCallWatch m_watch;
    FbCallCount m_calls;
    std::shared_ptr<FbSharedAttachment> m_shared;
    // Why the connection was lost, until it is opened again.
    QSqlError m_lost;
    mutable QSet<QFirebirdResult*> m_results;
};
