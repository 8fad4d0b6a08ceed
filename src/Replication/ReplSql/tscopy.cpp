#include "Replication/ReplSql/tscopy.h"

#include "Ambrisk/recordjson.h"
#include "Replication/ReplSql/sqltransaction.h"
#include "Replication/ReplSql/tscopystate.h"
#include "Replication/ReplSql/tsreadbound.h"

#include <QDate>
#include <QJsonArray>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <QVariant>

namespace {
// A time stamp as a base gives it ("2026-12-13 10:20:30.5000") or record JSON carries it ("2026-12-13T10:20:30.500"),
// to the millisecond; invalid when it is none.
QDateTime stampOf(QString text)
{
    text.replace(QLatin1Char('T'), QLatin1Char(' '));
    const QDateTime stamp = QDateTime::fromString(text.left(23), QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
    return stamp.isValid() ? stamp : QDateTime::fromString(text.left(19), QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}

// The record-JSON column that carries the TS field, empty when the rows have none.
QString tsColumnOf(QJsonObject const& json, QString const& tsField)
{
    for (const QJsonValue& name : json.value(RecordJson::fieldsNames()).toArray()) {
        if (name.toString().compare(tsField, Qt::CaseInsensitive) == 0)
            return name.toString();
    }
    return QString();
}

// Whether the read's column `tsField` holds a time stamp: a copy by a version number or text has no clock to bound,
// and one by a date reads the mark's whole day again at every run. The destination's newest stamp `tsValue` tells;
// a first copy, which has none, asks the read's statement, where a column the read does not name is taken as a time.
bool readsByTime(QSqlDatabase const& db, QString const& query, QString const& tsField, bool tsKnown,
                 QString const& tsValue)
{
    if (tsKnown)
        return tsValue.size() > 10 && tsValue.at(10) == QLatin1Char(' ')
            && QDate::fromString(tsValue.left(10), QStringLiteral("yyyy-MM-dd")).isValid();
    QSqlQuery prepared(db);
    if (!prepared.prepare(query))
        return true;
    const QSqlRecord record = prepared.record();
    for (int i = 0; i < record.count(); ++i) {
        if (record.fieldName(i).compare(tsField, Qt::CaseInsensitive) == 0) {
            return record.field(i).type() == QVariant::DateTime;
        }
    }
    return true;
}

// While it lives, the transactions `db` begins read past the records of transactions in limbo rather than fail on
// them: such a transaction commits maybe never, and its rows are read again once it has.
class LimboPassedOver
{
public:
    explicit LimboPassedOver(QSqlDatabase& db) : m_driver(db.isValid() ? db.driver() : nullptr)
    {
        if (m_driver == nullptr)
            return;
        m_previous = m_driver->property(property);
        QStringList options;
        for (const QString& option : m_previous.toString().split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            if (!option.trimmed().startsWith(QLatin1String("TFF"), Qt::CaseInsensitive))
                options << option.trimmed();
        }
        options << QStringLiteral("TFF=1");
        m_driver->setProperty(property, options.join(QLatin1String(", ")));
    }
    ~LimboPassedOver()
    {
        if (m_driver != nullptr)
            m_driver->setProperty(property, m_previous);
    }
    LimboPassedOver(LimboPassedOver const&) = delete;
    LimboPassedOver& operator=(LimboPassedOver const&) = delete;

private:
    static constexpr char property[] = "Transaction";
    QSqlDriver* m_driver;
    QVariant m_previous;
};
}

TsCopy::TsCopy(sqlBase& source, sqlBase& destination, sqlRSBase& server, Log& log, QSet<QString>& named)
    : m_source(source), m_destination(destination), m_server(server), m_log(log), m_named(named)
{
}

QString TsCopy::run(Copy copy, QString const& place, s_res& result)
{
    CopySql::Read& read = copy.read;
    const int window = copy.windowSeconds;
    const QString& sourceTable = read.sourceTable;
    const QString bases = m_source.baseName() + QStringLiteral(" -> ") + m_destination.baseName();
    const TsCopyState::Key key{m_server.kasa_id, m_server.scenario_id, m_server.step_id,
                               sourceTable + QStringLiteral(" -> ") + copy.destinationTable
                                   + (copy.objectValue.isEmpty() ? QString() : QLatin1Char(' ') + copy.objectValue)};
    const QString stateTable = TsCopyState::tableOf(m_server.dataBase.type);
    TsCopyState state;
    // Read before the destination's mark, which it may spare a scan; a failure is told once the copy is known to
    // need it.
    QString stateError;
    const bool stateLoaded = !read.byTs || window <= 0
        || TsCopyState::load(m_server.readDB, stateTable, key, &state, &stateError, !m_server.readsInOneTransaction(),
                             &m_server);
    if (read.byTs) {
        const bool keptMark = state.present && state.bases == bases;
        const int found = m_destination.tableTS(copy.destinationTable + QLatin1Char('.') + read.tsField, read.tsValue,
                                                copy.objectIdField, copy.objectValue,
                                                keptMark ? state.readFrom : QString());
        if (found < 0) {
            m_log.add(QStringLiteral("       Error! RETURNED: baseFromTo(): toDB.tableTS(%1.%2, ts, %3, %4)")
                          .arg(copy.destinationTable, read.tsField, copy.objectIdField, copy.objectValue));
            m_server.insOrUpdError(m_server, place, result);
            return QString();
        }
        read.tsKnown = found == 0;
    }
    const QDateTime mark = stampOf(read.tsValue);
    const bool bounded = read.byTs && window > 0
        && readsByTime(m_source.readDB, CopySql::readQuery(read), read.tsField, read.tsKnown, read.tsValue);
    TsSourcePoint point;
    if (bounded) {
        point = TsSourcePoint::of(m_source.readDB, !m_source.readsInOneTransaction());
        if (!point.known) {
            recordError(m_source, QString(), place,
                        QStringLiteral("ERROR! The open transactions of %1 could not be read: %2")
                            .arg(sourceTable, point.error),
                        result);
            result.connectionLost = m_source.writeDB.isOpen() ? 0 : 1;
            return QString();
        }
        if (!stateLoaded)
            recordError(m_server, QString(), place,
                        QStringLiteral("ERROR! Where the copy of %1 by TS stands could not be read from %2: %3")
                            .arg(sourceTable, stateTable, stateError),
                        result);
        read.tsBefore = TsReadBound::stampText(point.now);
        const bool fits = state.fits(point, bases);
        // Without a state of this base nothing tells which rows came late: the whole window goes again.
        const QDateTime from = fits ? state.readAgainFrom(window) : mark.addSecs(-window);
        const bool lateBelow = read.tsKnown && mark.isValid() && from < mark;
        // The last whole read went on from this mark or one below it, up to its clock past this one: each row at the
        // mark that had committed then came with it, and one written since is of a transaction the state names.
        read.tsValueRead = fits && read.tsKnown && mark.isValid() && !state.readFrom.isEmpty()
            && read.tsValue >= state.readFrom && mark < state.point.now;
        if (lateBelow)
            read.lateFrom = TsReadBound::stampText(from);
        if (fits && (lateBelow || read.tsValueRead)) {
            read.lateListed = state.point.uncommitted();
            read.lateSince = state.point.uncommittedSince();
        }
        // A step's own query may read its time stamp where no single table's row versions can be named (a join, a
        // view of several tables): it then takes every row of the window again, and each row at the mark.
        QSqlQuery prepared(m_source.readDB);
        if ((!read.lateListed.isEmpty() || read.lateSince > 0) && read.parts.from.size() > 6
            && !prepared.prepare(CopySql::readQuery(read))) {
            if (lateBelow)
                m_log.add(QStringLiteral("        %1 reads again every row below its mark from %2: %3")
                              .arg(sourceTable, read.lateFrom, prepared.lastError().text()));
            read.lateListed.clear();
            read.lateSince = 0;
            read.tsValueRead = false;
        }
        if (fits)
            noteLateCommits(point, state.oldestActiveSince(point), window);
        noteLimbo(point, window);
    }

    // Every row read was written: what was left to read again is done.
    bool complete = true;
    // And no row cap cut the last read.
    bool whole = false;
    QString query;
    QJsonObject rows;
    int readAgain = 0;
    const QString readAgainFrom = read.lateFrom;
    for (;;) {
        query = CopySql::readQuery(read);
        rows = QJsonObject();
        bool readDone;
        {
            QScopedPointer<LimboPassedOver> passedOver(bounded ? new LimboPassedOver(m_source.readDB) : nullptr);
            readDone = m_source.jsonFromSql(query, rows);
        }
        if (!readDone) {
            m_server.insOrUpdError(m_source, place, result);
            complete = false;
            break;
        }
        // A read that failed was reported and brings no rows.
        if (!rows.value(RecordJson::records()).isArray()) {
            complete = false;
            break;
        }
        if (copy.beforeWrite)
            copy.beforeWrite(rows, result.recordCount);
        const QJsonArray records = rows.value(RecordJson::records()).toArray();
        const QString tsColumn = tsColumnOf(rows, read.tsField);
        if (!read.lateFrom.isEmpty() && !tsColumn.isEmpty()) {
            for (const QJsonValue& record : records)
                readAgain += stampOf(record.toObject().value(tsColumn).toString()) < mark ? 1 : 0;
        }
        if (!write(rows, copy.statement, place, result)) {
            complete = false;
            break;
        }
        // A read cut at the row cap below the mark goes on from its last stamp: the rows above the mark wait for
        // the next run as ever, those below it would never come again.
        whole = !m_source.lastReadCut;
        if (!m_source.lastReadCut || read.lateFrom.isEmpty() || tsColumn.isEmpty())
            break;
        const QString first = records.first().toObject().value(tsColumn).toString();
        const QString last = records.last().toObject().value(tsColumn).toString();
        if (!(stampOf(last) < mark) || first == last)
            break;
        read.lateFrom = TsReadBound::stampText(stampOf(last));
    }
    if (!readAgainFrom.isEmpty())
        m_log.add(QStringLiteral("        read again from %1: %2 rows").arg(readAgainFrom, QString::number(readAgain)));

    // ">=" brings the newest TS back every run: a full read whose rows all share one TS never gets past it.
    const QJsonArray records = rows.value(RecordJson::records()).toArray();
    const QString tsColumn = tsColumnOf(rows, read.tsField);
    if (read.byTs && !tsColumn.isEmpty() && !records.isEmpty() && records.size() >= m_source.maxRecords) {
        const QString first = records.first().toObject().value(tsColumn).toString();
        if (first == records.last().toObject().value(tsColumn).toString()) {
            complete = complete && !(stampOf(first) < mark);
            recordError(m_source, query, place,
                        QStringLiteral("ERROR! %1 rows of %2 read, all with %3 = %4: the copy cannot move past this "
                                       "time stamp")
                            .arg(QString::number(records.size()), sourceTable, read.tsField, first),
                        result);
        }
    }

    // Kept only now that the rows are at the destination: a state that claimed more than reached it would lose
    // rows, while one that could not be kept leaves the older one, which reads again all this one had to.
    if (bounded) {
        TsCopyState next = state.after(point, bases, complete, window);
        if (whole && read.tsKnown)
            next.readFrom = read.tsValue;
        QString error;
        QSqlDatabase* ownCommits = m_server.ownCommitConnection();
        if (next.present
            && !next.save(ownCommits != nullptr ? *ownCommits : m_server.writeDB, stateTable, key, &error, &m_server,
                          ownCommits != nullptr))
            recordError(m_server, QString(), place,
                        QStringLiteral("ERROR! Where the copy of %1 by TS stands could not be kept in %2: %3")
                            .arg(sourceTable, stateTable, error),
                        result);
    }
    return query;
}

bool TsCopy::write(QJsonObject const& rows, QString const& statement, QString const& place, s_res& result)
{
    // A copy may end at any commit on a stop: the next run reads on from what the destination holds.
    m_destination.stopsAtCommit = true;
    const bool written = m_destination.execUpdQueryFromJson(rows, statement, result.recordCount, 0, -1);
    m_destination.stopsAtCommit = false;
    if (!written)
        m_server.insOrUpdError(m_destination, place, result);
    return written && !m_destination.lastWriteCut;
}

void TsCopy::recordError(sqlBase& failed, QString const& query, QString const& place, QString const& message,
                         s_res& result)
{
    m_log.add(QStringLiteral("       ") + message);
    m_server.insOrUpdError(failed, query, place, message, result);
}

bool TsCopy::namedOnce(QString const& key)
{
    if (m_named.contains(key))
        return false;
    m_named.insert(key);
    return true;
}

void TsCopy::noteLateCommits(TsSourcePoint const& point, QDateTime const& since, int windowSeconds)
{
    if (!since.isValid() || since.addSecs(windowSeconds) >= point.now)
        return;
    const QString base = m_source.baseName();
    const QString id = QString::number(point.oldest);
    if (!namedOnce(base + QLatin1Char(' ') + id))
        return;
    // Who holds it, when this login may see that.
    QString holder = QStringLiteral("not seen by %1").arg(m_source.readDB.userName());
    {
        sqlTransaction transaction(m_source.readDB);
        QSqlQuery query(m_source.readDB);
        query.setForwardOnly(true);
        if (query.prepare(QStringLiteral("select trim(a.mon$user) || ', ' || coalesce(a.mon$remote_process, '') || "
                                         "', ' || coalesce(a.mon$remote_address, '') from mon$transactions t join "
                                         "mon$attachments a on a.mon$attachment_id = t.mon$attachment_id where "
                                         "t.mon$transaction_id = ?"))) {
            query.addBindValue(point.oldest);
            if (query.exec() && query.next())
                holder = query.value(0).toString();
        }
    }
    m_log.add(QStringLiteral("WARNING! Transaction %1 (%2, open %3 s) on %4 is open longer than LateCommitWindow (%5 s): "
                             "rows it commits with a TS before %6 may be missed")
                  .arg(id, holder, QString::number(since.secsTo(point.now)), base, QString::number(windowSeconds),
                       TsReadBound::stampText(point.now.addSecs(-windowSeconds))));
}

void TsCopy::noteLimbo(TsSourcePoint const& point, int windowSeconds)
{
    const QString base = m_source.baseName();
    if (!point.limboKnown && namedOnce(base + QStringLiteral(" limbo")))
        m_log.add(QStringLiteral("WARNING! The transactions in limbo on %1 could not be listed (one prepared for a "
                                 "two-phase commit is still held by its client): the next copies by TS read again the "
                                 "rows of every transaction from %2 on")
                      .arg(base, QString::number(point.oldestUncommitted())));
    for (const qint64 number : point.limbo) {
        const QString id = QString::number(number);
        if (!namedOnce(base + QStringLiteral(" limbo ") + id))
            continue;
        m_log.add(QStringLiteral("WARNING! Transaction %1 on %2 is in limbo: copies by TS pass over its rows until it "
                                 "is committed or rolled back (gfix -commit %1 or -rollback %1); once it is committed, "
                                 "its rows stamped within LateCommitWindow (%3 s) of the last run are copied")
                      .arg(id, base, QString::number(windowSeconds)));
    }
}
