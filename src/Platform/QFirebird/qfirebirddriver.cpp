#include "qfirebirddriver.h"

#include "fbcharset.h"
#include "fbconvert.h"
#include "fbsharedattachment.h"
#include "fbsqlda.h"
#include "fbstatus.h"
#include "fbtransactionoptions.h"
#include "qfirebirdresult.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDynamicPropertyChangeEvent>
#include <QStringList>
#include <QVariant>
#include <QVector>
#include <QtDebug>

#include <chrono>
#include <ctime>

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
const char transactionProperty[] = "Transaction";
const char stallTimeoutProperty[] = "StallTimeout";
const char stallGroupProperty[] = "StallGroup";
const char connectTimeoutProperty[] = "ConnectTimeout";
const char sharedAttachmentProperty[] = "SharedAttachment";
const char keepTransactionProperty[] = "KeepTransaction";
const char unreachableProperty[] = "Unreachable";
const char timeTextsProperty[] = "TimeTexts";

enum class Reach { Connected, Refused, TimedOut };

// A TCP connect to one host: its addresses are tried in turn until one takes the connection.
struct Probe
{
    addrinfo* found = nullptr;
    addrinfo* next = nullptr;
    int fd = -1;
    Reach result = Reach::Refused;
    bool done = false;

    // Starts the connect to the next address; done when one connected at once or none is left.
    void startNext()
    {
        while (next != nullptr) {
            addrinfo* address = next;
            next = address->ai_next;
            fd = socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->ai_protocol);
            if (fd < 0)
                continue;
            if (connect(fd, address->ai_addr, address->ai_addrlen) == 0) {
                result = Reach::Connected;
                break;
            }
            if (errno == EINPROGRESS)
                return;
            close(fd);
            fd = -1;
        }
        finish();
    }

    void finish()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
        done = true;
    }
};

// Whether each of `hosts` ("name" or "name/port", as in a connection string) takes a TCP connection within `ms`,
// all tried side by side. The client library bounds its wait for the server's answer by the attach's connect
// time-out, not its wait for the connection itself, which on a link that drops packets lasts as long as the
// system's retries.
QVector<Reach> reachAll(QStringList const& hosts, int port, int ms)
{
    QVector<Probe> probes(hosts.size());
    for (int i = 0; i < hosts.size(); ++i) {
        QString name = hosts.at(i);
        QString service = port > 0 ? QString::number(port) : QStringLiteral("3050");
        const int slash = name.indexOf(QLatin1Char('/'));
        if (slash >= 0) {
            service = name.mid(slash + 1);
            name = name.left(slash);
        }
        if (name.startsWith(QLatin1Char('[')) && name.endsWith(QLatin1Char(']')))
            name = name.mid(1, name.size() - 2);
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        if (getaddrinfo(name.toUtf8().constData(), service.toUtf8().constData(), &hints, &probes[i].found) != 0)
            probes[i].found = nullptr;
        probes[i].next = probes[i].found;
        probes[i].startNext();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        QVector<pollfd> waits;
        QVector<int> waiting;
        for (int i = 0; i < probes.size(); ++i) {
            if (!probes.at(i).done) {
                waits.append(pollfd{probes.at(i).fd, POLLOUT, 0});
                waiting.append(i);
            }
        }
        if (waits.isEmpty())
            break;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int ready = poll(waits.data(), nfds_t(waits.size()), int(qMax<qint64>(0, left.count())));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            for (int i : waiting) {
                probes[i].result = Reach::TimedOut;
                probes[i].finish();
            }
            break;
        }
        for (int w = 0; w < waits.size(); ++w) {
            if (waits.at(w).revents == 0)
                continue;
            Probe& probe = probes[waiting.at(w)];
            int error = 0;
            socklen_t length = sizeof error;
            if (getsockopt(probe.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
                probe.result = Reach::Connected;
                probe.finish();
            } else {
                close(probe.fd);
                probe.fd = -1;
                probe.startNext();
            }
        }
    }
    QVector<Reach> results;
    for (Probe const& probe : probes) {
        if (probe.found != nullptr)
            freeaddrinfo(probe.found);
        results.append(probe.result);
    }
    return results;
}

// The one integer column of the one row that `sql` answers in `transaction`; false when it failed or was NULL.
bool oneNumber(isc_db_handle* db, isc_tr_handle* transaction, QByteArray const& sql, qint64* value)
{
    FbSqlda out;
    out.reserve(1);
    out.get()->sqld = 1;
    out[0].sqltype = SQL_INT64;
    out[0].sqlscale = 0;
    out[0].sqllen = sizeof(ISC_INT64);
    out.allocate();
    ISC_STATUS_ARRAY status;
    if (isc_dsql_exec_immed2(status, db, transaction, 0, sql.constData(), SQL_DIALECT_V6, nullptr, out.get()) != 0
        || *out[0].sqlind != 0)
        return false;
    *value = *reinterpret_cast<ISC_INT64*>(out[0].sqldata);
    return true;
}

// The lock time-out of the transaction whose statement waits for another transaction's lock on attachment
// `attachmentId` now, asked of the server through an attachment of its own (FbCallWatch::Probe); each of its
// calls is bounded by the watch, its attach by the connect time-out in `dpb`.
int probeLockWait(QString const& host, int port, QByteArray const& target, QByteArray const& dpb, qint64 attachmentId)
{
    if (!host.isEmpty() && reachAll({host}, port, FbCallWatch::probeMs).first() != Reach::Connected)
        return -1;
    ISC_STATUS_ARRAY status;
    isc_db_handle db = 0;
    if (isc_attach_database(status, 0, target.constData(), &db, short(dpb.size()), dpb.constData()))
        return -1;
    FbCallWatch watch;
    watch.setLimit(FbCallWatch::probeMs / 1000, QString());
    watch.attach(db);
    int answer = -1;
    {
        FbCallWatch::Call call(watch);
        static const char tpb[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_read_committed, isc_tpb_rec_version,
                                   isc_tpb_nowait};
        isc_tr_handle transaction = 0;
        if (isc_start_transaction(status, &transaction, 1, &db, sizeof tpb, tpb) == 0) {
            const QByteArray sql = "SELECT COALESCE((SELECT FIRST 1 CAST(T.MON$LOCK_TIMEOUT AS BIGINT) "
                                   "FROM MON$STATEMENTS S JOIN MON$TRANSACTIONS T "
                                   "ON T.MON$TRANSACTION_ID = S.MON$TRANSACTION_ID JOIN MON$RECORD_STATS R "
                                   "ON R.MON$STAT_ID = S.MON$STAT_ID WHERE S.MON$ATTACHMENT_ID = "
                + QByteArray::number(attachmentId)
                + " AND S.MON$STATE = 1 AND R.MON$RECORD_WAITS > 0), 0) FROM RDB$DATABASE";
            qint64 timeout = 0;
            // -1 is a wait without a time-out: no bound to give it.
            if (oneNumber(&db, &transaction, sql, &timeout))
                answer = int(qMax<qint64>(0, timeout));
            isc_commit_transaction(status, &transaction);
        }
        isc_detach_database(status, &db);
    }
    watch.detach();
    return answer;
}

// A parameter block item with a one-byte length.
bool addItem(QByteArray& block, char item, QByteArray const& value)
{
    if (value.size() > 255)
        return false;
    block += item;
    block += char(value.size());
    block += value;
    return true;
}
}

QFirebirdDriver::QFirebirdDriver(QObject* parent)
    : QSqlDriver(parent)
{
    // Exact numbers unless the caller asks for less.
    setNumericalPrecisionPolicy(QSql::HighPrecision);
}

QFirebirdDriver::~QFirebirdDriver()
{
    close();
    for (QFirebirdResult* result : qAsConst(m_results))
        result->detachDriver();
}

bool QFirebirdDriver::hasFeature(DriverFeature feature) const
{
    switch (feature) {
    case Transactions:
    case BLOB:
    case Unicode:
    case PreparedQueries:
    case PositionalPlaceholders:
    case BatchOperations:
    case LowPrecisionNumbers:
    case FinishQuery:
        return true;
    default:
        return false;
    }
}

bool QFirebirdDriver::open(QString const& db, QString const& user, QString const& password, QString const& host,
                           int port, QString const& connectOptions)
{
    if (m_db != 0)
        close();
    setOpenError(false);
    m_lost = QSqlError();

    auto fail = [this](QString const& text) {
        setLastError(QSqlError(text, QString(), QSqlError::ConnectionError));
        setOpenError(true);
        return false;
    };

    QByteArray charsetName("NONE");
    QByteArray role;
    for (const QString& rawOption : connectOptions.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString option = rawOption.trimmed();
        const int eq = option.indexOf(QLatin1Char('='));
        const QString key = option.left(eq).trimmed().toUpper();
        const QString value = eq < 0 ? QString() : option.mid(eq + 1).trimmed();
        if (eq > 0 && key == QLatin1String("CHARSET"))
            charsetName = value.toUpper().toUtf8();
        else if (eq > 0 && key == QLatin1String("ROLE"))
            role = value.toUtf8();
        else if (!option.isEmpty())
            qWarning("QFIREBIRD: unknown connect option \"%s\" ignored", qPrintable(option));
    }
    FbCharset const* charset = FbCharset::byName(charsetName);
    if (charset == nullptr)
        return fail(QStringLiteral("Unsupported character set \"%1\"").arg(QString::fromUtf8(charsetName)));

    QByteArray tpb;
    QString tpbError;
    if (!transactionBlock(&tpb, &tpbError))
        return fail(tpbError);

    QByteArray dpb(1, char(isc_dpb_version1));
    bool dpbOk = addItem(dpb, isc_dpb_utf8_filename, QByteArray()) && addItem(dpb, isc_dpb_user_name, user.toUtf8())
        && addItem(dpb, isc_dpb_password, password.toUtf8()) && addItem(dpb, isc_dpb_lc_ctype, charsetName);
    if (!role.isEmpty())
        dpbOk = dpbOk && addItem(dpb, isc_dpb_sql_role_name, role);
    if (!dpbOk)
        return fail(QStringLiteral("User name, password, character set or role longer than 255 bytes"));
    const auto withConnectTimeout = [](QByteArray block, int seconds) {
        QByteArray value;
        for (int shift = 0; shift < 32; shift += 8)
            value += char((seconds >> shift) & 0xFF);
        addItem(block, isc_dpb_connect_timeout, value);
        return block;
    };
    const QByteArray probeDpb = withConnectTimeout(dpb, FbCallWatch::probeMs / 1000);

    QString target = db;
    if (!host.isEmpty())
        target = host + (port > 0 ? QStringLiteral("/%1").arg(port) : QString()) + QLatin1Char(':') + db;
    const QByteArray targetBytes = target.toUtf8();
    const auto probe = [host, port, targetBytes, probeDpb](qint64 attachmentId) {
        return probeLockWait(host, port, targetBytes, probeDpb, attachmentId);
    };
    const QString shareKey = property(sharedAttachmentProperty).toString();
    const QString identity = QStringList{target, user, QString::fromUtf8(charsetName), QString::fromUtf8(role),
                                         QString::fromLatin1(QCryptographicHash::hash(password.toUtf8(),
                                                                                      QCryptographicHash::Sha256)
                                                                 .toHex())}
                                 .join(QLatin1Char('\n'));
    m_calls.setDatabase(target);
    // The other connections of its object use the attachment already: no probe, no login.
    if (!shareKey.isEmpty()) {
        m_shared = FbSharedAttachment::join(shareKey, identity);
        if (m_shared) {
            m_db = m_shared->handle();
            m_charset = charset;
            m_watch.attach(m_db, probe);
            if (m_watch.limitSeconds() > 0)
                learnAttachmentId();
            setOpen(true);
            return true;
        }
    }

    const int connectTimeout = property(connectTimeoutProperty).toInt();
    if (connectTimeout > 0) {
        dpb = withConnectTimeout(dpb, connectTimeout);
        // A host that a probe found to take no connection (unreachableHosts) is not waited for again.
        if (!host.isEmpty()
            && (property(unreachableProperty).toBool()
                || reachAll({host}, port, connectTimeout * 1000).first() == Reach::TimedOut))
            return fail(QStringLiteral("Unable to open database: %1 took no connection within %2 s")
                            .arg(host)
                            .arg(connectTimeout));
    }

    ISC_STATUS_ARRAY status;
    isc_db_handle handle = 0;
    const auto attachStart = std::chrono::steady_clock::now();
    m_calls.add(FbCallCount::Attach);
    if (isc_attach_database(status, 0, targetBytes.constData(), &handle, short(dpb.size()), dpb.constData())) {
        // A host that took the connection and never answered: the library's time-out ran out, and it
        // calls that a rejected connection.
        if (connectTimeout > 0 && !host.isEmpty() && FbStatus::isNoAnswer(status)
            && std::chrono::steady_clock::now() - attachStart >= std::chrono::seconds(connectTimeout))
            return fail(QStringLiteral("Unable to open database: %1 did not answer within %2 s")
                            .arg(host)
                            .arg(connectTimeout));
        setLastError(FbStatus::error(status, QStringLiteral("Unable to open database"), QSqlError::ConnectionError,
                                     charset));
        setOpenError(true);
        return false;
    }
    m_db = handle;
    m_charset = charset;
    if (!shareKey.isEmpty())
        m_shared = FbSharedAttachment::offer(shareKey, identity, handle);
    m_watch.attach(handle, probe);
    if (m_watch.limitSeconds() > 0)
        learnAttachmentId();
    setOpen(true);
    return true;
}

void QFirebirdDriver::learnAttachmentId()
{
    // The connections that share an attachment ask for its number once.
    if (m_shared && m_shared->attachmentId() != 0) {
        m_watch.setAttachmentId(m_shared->attachmentId());
        return;
    }
    static const char items[] = {isc_info_attachment_id, isc_info_end};
    char info[32];
    ISC_STATUS_ARRAY status;
    FbCallWatch::Call call(m_watch);
    m_calls.add(FbCallCount::Info);
    if (isc_database_info(status, &m_db, sizeof items, items, sizeof info, info) == 0
        && info[0] == isc_info_attachment_id) {
        const short length = short(isc_vax_integer(info + 1, 2));
        m_watch.setAttachmentId(isc_portable_integer(reinterpret_cast<const ISC_UCHAR*>(info + 3), length));
        if (m_shared)
            m_shared->setAttachmentId(m_watch.attachmentId());
    }
}

void QFirebirdDriver::close()
{
    release();
    setOpen(false);
    setOpenError(false);
}

void QFirebirdDriver::release()
{
    // An attachment found lost was cut on this side (failure()), under this connection or another one sharing it.
    m_calls.setCut(m_lost.isValid() || (m_shared && m_shared->lost().isValid()));
    const QSet<QFirebirdResult*> results = m_results;
    for (QFirebirdResult* result : results)
        result->releaseStatement();
    ISC_STATUS_ARRAY status;
    endKept(false);
    {
        FbCallWatch::Call call(m_watch);
        if (m_transaction != 0) {
            m_calls.add(FbCallCount::Rollback);
            if (isc_rollback_transaction(status, &m_transaction))
                m_transaction = 0;
        }
        // A shared attachment stays while another connection uses it; one that was lost under another
        // connection leaves this one the reason.
        if (m_shared && !m_lost.isValid())
            m_lost = m_shared->lost();
        if (m_shared && !m_shared->leave())
            m_db = 0;
        m_shared.reset();
        // The server refuses to detach an attachment that still has a transaction of its own (one a cancelled
        // call left open): cut on this side, the attachment goes, and the server rolls that transaction back.
        // Shared, it is cut only once no other connection uses it.
        if (m_db != 0) {
            m_calls.add(FbCallCount::Detach);
            if (isc_detach_database(status, &m_db)
                && (fb_cancel_operation(status, &m_db, fb_cancel_abort) || isc_detach_database(status, &m_db)))
                m_db = 0;
        }
    }
    m_watch.detach();
    m_calls.setCut(false);
}

bool QFirebirdDriver::event(QEvent* event)
{
    if (event->type() == QEvent::DynamicPropertyChange) {
        const QByteArray name = static_cast<QDynamicPropertyChangeEvent*>(event)->propertyName();
        if (name == stallTimeoutProperty || name == stallGroupProperty) {
            m_watch.setLimit(property(stallTimeoutProperty).toInt(), property(stallGroupProperty).toString());
            // A probe of a late call looks for it by the server's number.
            if (m_db != 0 && m_watch.limitSeconds() > 0 && m_watch.attachmentId() == 0)
                learnAttachmentId();
        }
        else if (name == timeTextsProperty)
            m_timeTexts = property(timeTextsProperty).toBool();
        else if (name == keepTransactionProperty) {
            const bool keep = property(keepTransactionProperty).toBool();
            if (keep && !m_keep)
                transactionBlock(&m_keptTpb, &m_keptTpbError);
            if (!keep)
                endKept(true);
            m_keep = keep;
        }
    }
    return QSqlDriver::event(event);
}

QSqlResult* QFirebirdDriver::createResult() const
{
    return new QFirebirdResult(const_cast<QFirebirdDriver*>(this));
}

bool QFirebirdDriver::transactionBlock(QByteArray* tpb, QString* error)
{
    const QString text = property(transactionProperty).toString();
    if (!m_tpbKnown || text != m_tpbText) {
        m_tpbText = text;
        m_tpbError.clear();
        m_tpbKnown = true;
        if (!FbTransactionOptions::parse(text, &m_tpb, &m_lockTimeout, &m_tpbError))
            m_tpb.clear();
    }
    *tpb = m_tpb;
    *error = m_tpbError;
    return m_tpbError.isEmpty();
}

bool QFirebirdDriver::startTransaction(isc_tr_handle* transaction, QSqlError* error, bool forPrepare)
{
    static const char prepareBlock[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_read_committed, isc_tpb_rec_version,
                                        isc_tpb_nowait};
    QByteArray tpb;
    QString tpbError;
    if (forPrepare) {
        tpb = QByteArray::fromRawData(prepareBlock, sizeof prepareBlock);
    } else if (!transactionBlock(&tpb, &tpbError)) {
        *error = QSqlError(tpbError, QString(), QSqlError::TransactionError);
        return false;
    }
    return startWith(transaction, tpb, error);
}

bool QFirebirdDriver::startWith(isc_tr_handle* transaction, QByteArray const& tpb, QSqlError* error)
{
    if (m_db == 0) {
        *error = notOpen(QSqlError::ConnectionError);
        return false;
    }
    ISC_STATUS_ARRAY status;
    *transaction = 0;
    FbCallWatch::Call call(m_watch);
    m_calls.add(FbCallCount::Start);
    if (isc_start_transaction(status, transaction, 1, &m_db, unsigned(tpb.size()), tpb.constData())) {
        *transaction = 0;
        *error = failure(status, QStringLiteral("Unable to start transaction"), QSqlError::TransactionError);
        return false;
    }
    return true;
}

isc_tr_handle* QFirebirdDriver::keptTransaction(QSqlError* error)
{
    if (!m_keep)
        return nullptr;
    // A statement run with other transaction parameters than those it was begun with runs in a transaction of
    // its own; where both are read-only read-committed (a read that passes over records in limbo), in one that is
    // kept beside it.
    QByteArray tpb;
    QString tpbError;
    if (transactionBlock(&tpb, &tpbError) && tpb != m_keptTpb) {
        if (!readsCommitted(tpb) || !readsCommitted(m_keptTpb))
            return nullptr;
        isc_tr_handle& other = m_keptOthers[tpb];
        if (other == 0 && !startWith(&other, tpb, error)) {
            m_keptOthers.erase(tpb);
            return nullptr;
        }
        return &other;
    }
    if (m_kept == 0) {
        if (!m_keptTpbError.isEmpty()) {
            *error = QSqlError(m_keptTpbError, QString(), QSqlError::TransactionError);
            return nullptr;
        }
        if (!startWith(&m_kept, m_keptTpb, error))
            return nullptr;
    }
    return &m_kept;
}

void QFirebirdDriver::endKept(bool commit)
{
    // Taken first: a lost connection found on the way releases the driver, which ends them again.
    QVector<isc_tr_handle> kept{m_kept};
    for (auto const& other : m_keptOthers)
        kept << other.second;
    m_kept = 0;
    m_keptOthers.clear();
    for (isc_tr_handle transaction : kept) {
        if (transaction == 0)
            continue;
        closeCursors(transaction);
        QSqlError error;
        if (!endTransaction(&transaction, commit, &error) && transaction != 0)
            endTransaction(&transaction, false, &error);
    }
}

bool QFirebirdDriver::readsCommitted(QByteArray const& tpb)
{
    // As FbTransactionOptions lays it out: version, access, isolation.
    return tpb.size() > 2 && tpb.at(1) == char(isc_tpb_read) && tpb.at(2) == char(isc_tpb_read_committed);
}

bool QFirebirdDriver::endTransaction(isc_tr_handle* transaction, bool commit, QSqlError* error)
{
    if (*transaction == 0)
        return true;
    ISC_STATUS_ARRAY status;
    FbCallWatch::Call call(m_watch);
    m_calls.add(commit ? FbCallCount::Commit : FbCallCount::Rollback);
    const bool failed = commit ? isc_commit_transaction(status, transaction) != 0
                               : isc_rollback_transaction(status, transaction) != 0;
    if (!failed)
        return true;
    *error = failure(status, commit ? QStringLiteral("Unable to commit transaction")
                                    : QStringLiteral("Unable to roll back transaction"),
                     QSqlError::TransactionError);
    // A failed commit can still be rolled back; a failed rollback leaves nothing to use.
    if (!commit)
        *transaction = 0;
    return false;
}

QStringList QFirebirdDriver::unreachableHosts(QStringList const& hosts, int seconds) const
{
    const QVector<Reach> reached = reachAll(hosts, 0, seconds * 1000);
    QStringList unreachable;
    for (int i = 0; i < hosts.size(); ++i) {
        if (reached.at(i) == Reach::TimedOut)
            unreachable << hosts.at(i);
    }
    return unreachable;
}

QVariantMap QFirebirdDriver::runAtOnce(QString const& sql, QStringList const& params, FbSqlda* out, bool kept)
{
    const QVariantMap unsupported{{QStringLiteral("unsupported"), true}};
    if (m_db == 0)
        return unsupported;
    isc_tr_handle* transaction = explicitTransaction();
    QSqlError error;
    if (transaction == nullptr && kept)
        transaction = keptTransaction(&error);
    if (transaction == nullptr)
        return unsupported;
    const auto encoded = [this](QString const& text, QByteArray* bytes) {
        if (m_charset->isNone()) {
            *bytes = text.toUtf8();
            return true;
        }
        return m_charset->encode(text, bytes);
    };
    QByteArray statement;
    QVector<QByteArray> values(params.size());
    bool ok = encoded(sql, &statement);
    for (int i = 0; ok && i < params.size(); ++i)
        ok = encoded(params.at(i), &values[i]) && values.at(i).size() <= 32767;
    if (!ok)
        return unsupported;
    FbSqlda in;
    in.reserve(qMax(1, int(params.size())));
    in.get()->sqld = short(params.size());
    for (int i = 0; i < params.size(); ++i) {
        in[i].sqltype = SQL_TEXT;
        in[i].sqlsubtype = ISC_SHORT(m_charset->id());
        in[i].sqlscale = 0;
        in[i].sqllen = ISC_SHORT(values.at(i).size());
    }
    in.allocate();
    for (int i = 0; i < params.size(); ++i) {
        memcpy(in[i].sqldata, values.at(i).constData(), size_t(values.at(i).size()));
        *in[i].sqlind = params.at(i).isNull() ? -1 : 0;
    }
    ISC_STATUS_ARRAY status;
    FbCallWatch::Call call(m_watch);
    m_calls.add(FbCallCount::Execute);
    if (isc_dsql_exec_immed2(status, &m_db, transaction, 0, statement.constData(), SQL_DIALECT_V6,
                             params.isEmpty() ? nullptr : in.get(), out != nullptr ? out->get() : nullptr)
        == 0)
        return QVariantMap();
    error = failure(status, QStringLiteral("Unable to execute statement"), QSqlError::StatementError, transaction);
    return {{QStringLiteral("error"), error.text()},
            {QStringLiteral("errorType"), int(error.type())},
            {QStringLiteral("databaseText"), error.databaseText()},
            {QStringLiteral("driverText"), error.driverText()},
            {QStringLiteral("nativeCode"), error.nativeErrorCode()},
            {QStringLiteral("refused"), error.type() == QSqlError::StatementError && isOpen()}};
}

QVariantMap QFirebirdDriver::valueAtOnce(QString const& sql, QStringList const& params, bool timestamp)
{
    // Room for any value as text: the server refuses one longer than that.
    constexpr int textRoom = 1024;
    FbSqlda out;
    out.reserve(1);
    out.get()->sqld = 1;
    out[0].sqltype = timestamp ? SQL_TIMESTAMP : SQL_VARYING;
    out[0].sqlsubtype = timestamp ? 0 : ISC_SHORT(m_charset->id());
    out[0].sqlscale = 0;
    out[0].sqllen = timestamp ? ISC_SHORT(sizeof(ISC_TIMESTAMP)) : ISC_SHORT(textRoom);
    out.allocate();
    const QVariantMap failed = runAtOnce(sql, params, &out, true);
    if (!failed.isEmpty())
        return failed;
    if (*out[0].sqlind != 0)
        return QVariantMap();
    if (timestamp) {
        ISC_TIMESTAMP stamp;
        memcpy(&stamp, out[0].sqldata, sizeof stamp);
        return {{QStringLiteral("value"),
                 QDateTime(FbConvert::fromIscDate(stamp.timestamp_date), FbConvert::fromIscTime(stamp.timestamp_time))}};
    }
    ISC_USHORT length = 0;
    memcpy(&length, out[0].sqldata, sizeof length);
    const char* text = out[0].sqldata + 2;
    return {{QStringLiteral("value"),
             m_charset->isNone() ? QString::fromUtf8(text, length) : m_charset->decode(text, length)}};
}

QVariantMap QFirebirdDriver::executeAtOnce(QString const& sql)
{
    return runAtOnce(sql, QStringList(), nullptr, false);
}

QVariantMap QFirebirdDriver::executeAtOnce(QString const& sql, QStringList const& params)
{
    return runAtOnce(sql, params, nullptr, false);
}

QVariantMap QFirebirdDriver::activeTransactions()
{
    QVariantMap answer;
    if (m_db == 0) {
        answer.insert(QStringLiteral("error"), QStringLiteral("Database is not open"));
        return answer;
    }
    // The lists come last: an answer cut short still carries the items before them. The server waits for a
    // transaction that its client prepared and still holds before it tells whether it is in limbo: that wait is
    // cut short, and the answer then comes without the limbo list.
    static const char items[] = {isc_info_creation_date, isc_info_next_transaction, isc_info_oldest_active,
                                 isc_info_oldest_transaction, isc_info_active_transactions, isc_info_limbo,
                                 isc_info_end};
    // The same without the limbo list.
    static const char itemsBeforeLimbo[] = {isc_info_creation_date, isc_info_next_transaction, isc_info_oldest_active,
                                            isc_info_oldest_transaction, isc_info_active_transactions, isc_info_end};
    QByteArray buffer(1 << 16, '\0');
    ISC_STATUS_ARRAY status;
    const auto ask = [&](const char* asked, short length) {
        FbCallWatch::Call call(m_watch);
        m_calls.add(FbCallCount::Info);
        return isc_database_info(status, &m_db, length, asked, short(buffer.size() - 1), buffer.data()) == 0;
    };
    const int ownLimit = property(stallTimeoutProperty).toInt();
    const QString group = property(stallGroupProperty).toString();
    m_watch.setLimit(ownLimit > 0 ? qMin(ownLimit, limboWaitSeconds) : limboWaitSeconds, group);
    bool asked = ask(items, short(sizeof items));
    const bool withLimbo = asked || m_watch.outcome() != FbCallWatch::Outcome::Cancelled;
    m_watch.setLimit(ownLimit, group);
    if (!withLimbo)
        asked = ask(itemsBeforeLimbo, short(sizeof itemsBeforeLimbo));
    if (!asked) {
        answer.insert(QStringLiteral("error"),
                      failure(status, QStringLiteral("Unable to read the active transactions"),
                              QSqlError::ConnectionError)
                          .text());
        return answer;
    }
    QVariantList active;
    QVariantList limbo;
    bool activeComplete = false;
    bool complete = false;
    const char* p = buffer.constData();
    const char* const end = p + buffer.size();
    while (p + 3 <= end) {
        const char item = *p;
        if (item == isc_info_end) {
            complete = true;
            break;
        }
        if (item == isc_info_truncated)
            break;
        const int length = int(isc_vax_integer(p + 1, 2));
        const char* data = p + 3;
        if (data + length > end)
            break;
        const auto number = [&] {
            return qlonglong(isc_portable_integer(reinterpret_cast<const ISC_UCHAR*>(data), short(length)));
        };
        if (item == isc_info_active_transactions) {
            active << number();
        } else if (item == isc_info_limbo) {
            activeComplete = true;
            limbo << number();
        } else if (item == isc_info_next_transaction) {
            answer.insert(QStringLiteral("next"), number());
        } else if (item == isc_info_oldest_active) {
            answer.insert(QStringLiteral("oldest"), number());
        } else if (item == isc_info_oldest_transaction) {
            answer.insert(QStringLiteral("oldestInteresting"), number());
        } else if (item == isc_info_creation_date && length == 8) {
            ISC_TIMESTAMP stamp;
            stamp.timestamp_date = ISC_DATE(isc_vax_integer(data, 4));
            stamp.timestamp_time = ISC_TIME(isc_vax_integer(data + 4, 4));
            tm parts{};
            isc_decode_timestamp(&stamp, &parts);
            answer.insert(QStringLiteral("created"),
                          QDateTime(QDate(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday),
                                    QTime(parts.tm_hour, parts.tm_min, parts.tm_sec,
                                          int(stamp.timestamp_time % 10000) / 10)));
        }
        p = data + length;
    }
    if (complete || activeComplete)
        answer.insert(QStringLiteral("active"), active);
    if (complete && withLimbo)
        answer.insert(QStringLiteral("limbo"), limbo);
    return answer;
}

bool QFirebirdDriver::beginTransaction()
{
    if (!isOpen()) {
        setLastError(notOpen(QSqlError::TransactionError));
        return false;
    }
    if (m_transaction != 0) {
        setLastError(QSqlError(QStringLiteral("A transaction is already active"), QString(),
                               QSqlError::TransactionError));
        return false;
    }
    QSqlError error;
    if (!startTransaction(&m_transaction, &error)) {
        setLastError(error);
        return false;
    }
    return true;
}

bool QFirebirdDriver::commitTransaction()
{
    return endExplicitTransaction(true);
}

bool QFirebirdDriver::rollbackTransaction()
{
    return endExplicitTransaction(false);
}

bool QFirebirdDriver::endExplicitTransaction(bool commit)
{
    if (m_transaction == 0) {
        setLastError(QSqlError(QStringLiteral("No transaction is active"), QString(), QSqlError::TransactionError));
        return false;
    }
    closeCursors(m_transaction);
    QSqlError error;
    if (!endTransaction(&m_transaction, commit, &error)) {
        setLastError(error);
        return false;
    }
    return true;
}

void QFirebirdDriver::closeCursors(isc_tr_handle transaction)
{
    const QSet<QFirebirdResult*> results = m_results;
    for (QFirebirdResult* result : results)
        result->closeCursorIn(transaction);
}

FbCharset const* QFirebirdDriver::charset(int id) const
{
    if (id == 0 && m_charset != nullptr)
        return m_charset;
    FbCharset const* set = FbCharset::byId(id);
    return set != nullptr ? set : FbCharset::byId(0);
}

QSqlError QFirebirdDriver::failure(const ISC_STATUS* status, QString const& what, QSqlError::ErrorType type,
                                   isc_tr_handle* transaction)
{
    // A statement held up by another transaction's lock, or cancelled, is the transaction's
    // failure: a caller writing many rows stops there rather than wait again at every row. A key
    // that another transaction still holds when the wait runs out gets the same vector as a key
    // committed long ago, and a conflict does not say whether it waited. The server counts lock
    // waits per transaction, so the count tells that a statement of it waited, not which one: this
    // one can only have met the time-out when it lasted as long as the server waits before it gives
    // up (its timer ticks in seconds, so a wait may end up to a second early). A statement of a
    // transaction that waited before is otherwise taken for the lock's.
    QString why = what;
    const qint64 waited = m_watch.callElapsedMs();
    const bool conflict = FbStatus::isConflictOrCancel(status);
    if (conflict)
        type = QSqlError::TransactionError;
    if ((conflict || FbStatus::isDuplicateKey(status)) && m_watch.outcome() == FbCallWatch::Outcome::None
        && m_lockTimeout > 0 && waited >= (m_lockTimeout - 1) * 1000 && newLockWaits(transaction) > 0) {
        type = QSqlError::TransactionError;
        why += QStringLiteral(" after waiting %1 s for another transaction's lock").arg(waited / 1000);
    }
    switch (m_watch.outcome()) {
    case FbCallWatch::Outcome::None:
        break;
    case FbCallWatch::Outcome::Cancelled:
        why += QStringLiteral(": no answer from the server for %1 s, the call was cancelled").arg(waited / 1000);
        break;
    case FbCallWatch::Outcome::Cut:
        why += QStringLiteral(": no answer from the server for %1 s, the connection was cut").arg(waited / 1000);
        break;
    case FbCallWatch::Outcome::CutWithGroup:
        why += QStringLiteral(": the connection was cut with another one to the same server that did not answer");
        break;
    case FbCallWatch::Outcome::Stopped:
        why += QStringLiteral(": cancelled by the program's stop");
        // One call is enough: the rollback after it must run.
        m_watch.setStopping(false);
        break;
    }
    QSqlError error = FbStatus::error(status, why, type, m_charset);
    if (m_db != 0 && FbStatus::isConnectionLost(status)) {
        m_lost = FbStatus::error(status, QStringLiteral("Connection lost"), QSqlError::ConnectionError, m_charset);
        if (m_shared)
            m_shared->lose(m_lost);
        // Cut on this side before its transactions and statements are let go: a server that dropped the
        // attachment may leave a call on it without any answer, and it rolls the transactions back itself.
        ISC_STATUS_ARRAY cutStatus;
        fb_cancel_operation(cutStatus, &m_db, fb_cancel_abort);
        release();
        setOpen(false);
        setLastError(m_lost);
    }
    return error;
}

QSqlError QFirebirdDriver::notOpen(QSqlError::ErrorType type) const
{
    if (!m_lost.isValid())
        return QSqlError(QStringLiteral("Database is not open"), QString(), type);
    return QSqlError(QStringLiteral("Database is not open: ") + m_lost.driverText(), m_lost.databaseText(), type,
                     m_lost.nativeErrorCode());
}

qint64 QFirebirdDriver::newLockWaits(isc_tr_handle* transaction)
{
    if (transaction == nullptr || *transaction == 0 || m_db == 0)
        return -1;
    ISC_STATUS_ARRAY status;
    const ISC_SCHAR item = isc_info_tra_id;
    ISC_SCHAR info[32];
    m_calls.add(FbCallCount::Info);
    if (isc_transaction_info(status, transaction, 1, &item, sizeof info, info) || info[0] != isc_info_tra_id)
        return -1;
    const short length = short(isc_vax_integer(info + 1, 2));
    const qint64 id = isc_portable_integer(reinterpret_cast<const ISC_UCHAR*>(info + 3), length);

    // Monitoring data is a snapshot per transaction: a short one of its own reads it afresh.
    isc_tr_handle probe = 0;
    QSqlError ignored;
    if (!startTransaction(&probe, &ignored, true))
        return -1;
    const QByteArray sql = "SELECT r.MON$RECORD_WAITS FROM MON$TRANSACTIONS t JOIN MON$RECORD_STATS r "
                           "ON r.MON$STAT_ID = t.MON$STAT_ID WHERE t.MON$TRANSACTION_ID = "
        + QByteArray::number(id);
    FbCallWatch::Call call(m_watch);
    qint64 waits = 0;
    m_calls.add(FbCallCount::Execute);
    const bool read = oneNumber(&m_db, &probe, sql, &waits);
    m_calls.add(FbCallCount::Commit);
    isc_commit_transaction(status, &probe);
    if (!read)
        return -1;
    const qint64 before = id == m_waitsTransaction ? m_waitsSeen : 0;
    m_waitsTransaction = id;
    m_waitsSeen = waits;
    return waits - before;
}
