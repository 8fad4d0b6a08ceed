/*
 * Flags old rows of goods, docgoods, docrec and documents as deleted through is_del, in seven
 * numbered steps, and takes the flags back where a live row still depends on a flagged one. Each
 * step keeps its progress (cursor, counts, isFinished, times) as a JSON record in T_CLEAN_DB_LOG
 * under its own id. One doClean call therefore does at most batchesPerCall batches of a step, and
 * the next call resumes from the stored cursor. doClean chains the steps with &&, so an unfinished
 * or failing step stops the rest until a later call. Database errors reach errorCount through the
 * lastErrorChanged signal, and each helper compares it before and after to catch failures its
 * return value misses.
 */
#include "replicator_server/cleandb/cleandbworker.h"

#include "Ambrisk/Network/convertation.h"
#include "Ambrisk/exceptiontext.h"
#include "Ambrisk/recordjson.h"
#include "Replication/ReplSql/sqltransaction.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QList>
#include <QSqlError>
#include <QSqlQuery>

namespace {
// Record ids of steps 4 and 5, also read by the gate of the later steps and by checkUnCleanSteps.
const int stepUnCleanDocrecs = 4;
const int stepUnCleanGoods = 5;

const QString keyFinished = QStringLiteral("isFinished");
const QString keyAllCount = QStringLiteral("allRecordCount");

// One docrec still flagged while a live docgoods line refers to it; used to check step 4 after it
// reports finished.
const QString flaggedDocrecQuery = QStringLiteral(
    "select first(1) dr.docrec_id from docrec dr where dr.is_del = 1 and exists(select 1 from docgoods dg where "
    "dr.docrec_id = dg.docrec_id and dg.is_del is null) ");
// The same check for a flagged goods under a live docgoods line, for step 5.
const QString flaggedGoodsQuery = QStringLiteral(
    "select first(1) g.goods_id from goods g where g.is_del = 1 and exists(select 1 from docgoods dg where "
    "g.goods_id = dg.goods_id and dg.is_del is null) ");

// Stored numbers come back as JSON doubles, so ids are exact only up to 2^53; a missing key or a
// string value gives 0.
qint64 numberOf(QJsonObject const& record, QString const& key)
{
    const QJsonValue value = record.value(key);
    return value.isDouble() ? qint64(value.toDouble()) : 0;
}

int rowCount(QJsonObject const& json)
{
    // 0 when the records key is missing or not an array.
    return json.value(RecordJson::records()).toArray().size();
}
}

// Everything runStep needs for one step: its record, its select, the values bound to it, its
// update statements and how its walk finishes.
struct CleanDBWorker::Step
{
    // Values bound after the cursor: none, the end date, or the goods limit and the end date.
    enum class Bound { Cursor, CursorAndDate, CursorLimitAndDate };
    // How a walk that comes back empty ends: finished, or (the take-back walks) only when the
    // whole call found nothing.
    enum class Completion { Plain, Goods, Docrecs };

    // Both the step's number in the log and the id of its record in T_CLEAN_DB_LOG.
    int id = 0;
    QString name;
    // JSON key of the stored cursor. Steps 1 and 5 both use currentGoodsId, and steps 6 and 7 both
    // use currentDocumentId, each in its own record.
    QString cursorKey;
    // Id column that lastId reads for the cursor and that names a skipped row in the log.
    QString column;
    QString select;  // %1: rows per batch
    Bound bound = Bound::Cursor;
    QList<Update> updates;  // the last one is the counting statement
    Completion completion = Completion::Plain;
    bool gated = false;  // waits for steps 4 and 5
    bool reportsFinished = true;  // logs a line when found finished
};

CleanDBWorker::CleanDBWorker(Log const& log, QObject* parent) : QObject(parent)
{
    this->log.copy(log);
    // Every error that the sqlBase reports raises errorCount through this connection.
    connect(&srvDB, &sqlBase::lastErrorChanged, this, &CleanDBWorker::insOrUpdError);
}

void CleanDBWorker::setRowsPerBatch(int rows)
{
    rowsPerBatch = rows;
}

void CleanDBWorker::setBatchesPerCall(int batches)
{
    batchesPerCall = batches;
}

void CleanDBWorker::insOrUpdError(QSqlDatabase const& db, QString const& lastError, QString const& lastQuery)
{
    // Helpers read this counter before and after a call, so an error behind a success value still
    // fails the call.
    ++errorCount;
    log.add(QStringLiteral("!!Error"));
    log.add(QStringLiteral(" DB: ") + db.hostName() + QLatin1Char(':') + db.databaseName());
    log.add(QStringLiteral(" Last query: ") + lastQuery);
    log.add(QStringLiteral(" Last error: ") + lastError);
}

bool CleanDBWorker::doClean(sDataBase const& db, QDate const& endDate)
{
    // An invalid date returns before any connection is opened, so no step record changes.
    if (!endDate.isValid()) {
        log.add(QStringLiteral("Error! doClean %1:%2: the end date is not valid, nothing cleaned")
                    .arg(db.hostName, db.databaseName));
        return false;
    }
    this->endDate = endDate;
    log.add(QStringLiteral("Start: doClean %1:%2").arg(db.hostName, db.databaseName));
    if (!srvDB.Init(db, log, 500, QStringLiteral("CleanDB")))
        return false;
    log.add(QStringLiteral("Start: srvDB is inited"));
    // progressForEndDate runs first because it may reset every record before a step reads one.
    // Each && stops at the first step that is unfinished or has failed, so true needs every step
    // through 7 to report finished.
    return progressForEndDate() && prepeareCleanGoods(1) && prepeareCleanDocrecs(2) && unCleanByDocrecs(3)
        && unCleanDocrecs(stepUnCleanDocrecs) && unCleanGoods(stepUnCleanGoods) && checkUnCleanSteps()
        && prepeareCleanDocuments(6) && prepeareCleanEmptyDocuments(7);
}

qint64 CleanDBWorker::lastId(QJsonObject const& json, QString const& field)
{
    const QJsonValue records = json.value(RecordJson::records());
    if (!records.isArray())
        return 0;
    const QJsonArray rows = records.toArray();
    const QString key = field.toUpper();
    qint64 id = 0;
    // Only the last two rows are read, and the later one wins when it holds a non-null string.
    // Example: ids 10 and 11 give 11; 10 followed by the null marker gives 10. An empty batch
    // reads two empty values and gives 0, which resets a step's cursor to 0.
    for (int i = rows.size() - 2; i < rows.size(); ++i) {
        const QJsonValue value = i >= 0 ? rows.at(i).toObject().value(key) : QJsonValue();
        if (value.isString() && value.toString() != RecordJson::isNull())
            id = value.toString().toLongLong();
    }
    return id;
}

QString CleanDBWorker::now()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("dd.MM.yy hh:mm:ss"));
}

int CleanDBWorker::isFinished(QJsonObject const& record)
{
    return int(numberOf(record, keyFinished));
}

bool CleanDBWorker::logFromId(int const& id, QJsonObject& record)
{
    const int errorsBefore = errorCount;
    QString text;
    const int result = srvDB.queryLine(QStringLiteral("select json_text from T_CLEAN_DB_LOG where id = %1").arg(id), text);
    // A negative result or a new error means the read failed, and the record is left untouched.
    if (result < 0 || errorCount != errorsBefore)
        return false;
    // A result of 1 yields an empty record; any other result has its text parsed.
    record = result == 1 ? QJsonObject() : Convertation::jsonObjectFromString(text);
    return true;
}

bool CleanDBWorker::logToDB(QJsonObject const& record, int const& id)
{
    const int errorsBefore = errorCount;
    const QJsonObject json = RecordJson::oneRecord(
        {QStringLiteral("ID"), QStringLiteral("JSON_TEXT")},
        {QString::number(id), QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Indented))});
    int count = 0;
    // update or insert creates the record on its first store; exactly one affected row counts as
    // success.
    const bool ok = srvDB.execUpdQueryFromJson(
        json, QStringLiteral("update or insert into t_clean_db_log (id, json_text) values (?, ?) matching (id)"), count,
        0, -1);
    return ok && count == 1 && errorCount == errorsBefore;
}

bool CleanDBWorker::selectRows(QString const& sql, QStringList const& values, QJsonObject& json)
{
    const int errorsBefore = errorCount;
    QStringList names;
    // Values bind by position as P0, P1 and so on, in the order of the ? marks.
    for (int i = 0; i < values.size(); ++i)
        names << QStringLiteral("P%1").arg(i);
    const QJsonObject params = RecordJson::oneRecord(names, values);
    int runs = 0;
    const bool ok = srvDB.selectUpdQueryFromJson(params, sql, json, runs, 0, -1, 0);
    // The statement must run exactly once and yield a records array; an empty array still
    // succeeds.
    return ok && runs == 1 && errorCount == errorsBefore && json.value(RecordJson::records()).isArray();
}

bool CleanDBWorker::firstId(QString const& sql, QString const& field, qint64& id)
{
    const int errorsBefore = errorCount;
    QJsonObject json;
    if (!srvDB.jsonFromSql(sql, json) || errorCount != errorsBefore || !json.value(RecordJson::records()).isArray())
        return false;
    // Meant for first(1) queries: one row gives its id, none gives 0.
    id = lastId(json, field);
    return true;
}

bool CleanDBWorker::goodsIdByDate(QDate const& date, qint64& goodsId)
{
    QJsonObject json;
    // The smallest goods_id on a document with typedoc_id 1 dated on or after the end date; step 1
    // flags only goods below it.
    if (!selectRows(QStringLiteral("select first(1) dg.goods_id from documents d inner join docrec dr on dr.document_id = "
                               "d.document_id inner join docgoods dg on dg.docrec_id = dr.docrec_id where d.doc_date >= "
                               "cast(? as date) and d.typedoc_id = 1 order by dg.goods_id"),
                {date.toString(Qt::ISODate)}, json))
        return false;
    const QJsonArray rows = json.value(RecordJson::records()).toArray();
    // No such row gives 0, and step 1's bound goods_id < 0 then admits no goods.
    goodsId = rows.isEmpty() ? 0 : sqlBase::displayValue(rows.first().toObject(), QStringLiteral("goods_id"), QStringLiteral("0")).toLongLong();
    return true;
}

bool CleanDBWorker::unCleanDocrecsDone(bool& done)
{
    done = false;
    QJsonObject goods;
    // Step 4 may finish only once step 5 is finished and no flagged goods remains under a live
    // line. Otherwise done stays false and step 4 walks again at the next call.
    if (!logFromId(stepUnCleanGoods, goods))
        return false;
    if (isFinished(goods) <= 0)
        return true;
    qint64 goodsId = 0;
    if (!firstId(flaggedGoodsQuery, QStringLiteral("goods_id"), goodsId))
        return false;
    done = goodsId == 0;
    return true;
}

// The progress belongs to the end date it was made for (step 1 keeps it): a new date starts a
// new cleaning. Step 1 is reset last, so a reset cut short is done again at the next call.
bool CleanDBWorker::progressForEndDate()
{
    QJsonObject goods;
    if (!logFromId(1, goods))
        return false;
    const QString stored = goods.value(QStringLiteral("endDate")).toString();
    const QString wanted = endDate.toString(QStringLiteral("dd.MM.yyyy"));
    if (stored.isEmpty() || stored == wanted)
        return true;
    log.add(QStringLiteral("New end date %1, the progress was for %2: the cleaning starts again").arg(wanted, stored));
    // Empty records drop every isFinished, cursor, count, stored date and maxGoodsId, so each step
    // starts over with a new startTime.
    for (int id = 7; id >= 1; --id)
        if (!logToDB(QJsonObject(), id))
            return false;
    return true;
}

bool CleanDBWorker::runStep(Step const& step)
{
    log.add(QStringLiteral("Start step %1: %2").arg(step.id).arg(step.name));
    if (step.gated) {
        QJsonObject docrecs;
        QJsonObject goods;
        if (!logFromId(stepUnCleanDocrecs, docrecs) || !logFromId(stepUnCleanGoods, goods))
            return false;
        // A finished record holds 1, so a sum below 2 means one is still open. False stops the
        // chain, which holds back step 7 as well.
        if (isFinished(docrecs) + isFinished(goods) < 2) {
            log.add(QStringLiteral("Step %1 %2: Exit. Previous steps not finished").arg(step.id).arg(step.name));
            return false;
        }
    }
    QJsonObject record;
    if (!logFromId(step.id, record))
        return false;
    const QJsonValue finished = record.value(keyFinished);
    // A finished step returns true at once, so the chain passes over it on every later call.
    if (finished.isDouble() && finished.toDouble() > 0) {
        if (step.reportsFinished)
            log.add(QStringLiteral("Step %1: %2->isFinished > 0").arg(step.id).arg(step.name));
        return true;
    }
    // Only a record with no number yet gets startTime, so startTime keeps the time of the first
    // call.
    if (!finished.isDouble()) {
        record.insert(keyFinished, 0);
        record.insert(QStringLiteral("startTime"), now());
    }
    const QString date = endDate.toString(Qt::ISODate);
    qint64 maxGoodsId = 0;
    if (step.bound == Step::Bound::CursorLimitAndDate) {
        // Step 1's record carries the end date that progressForEndDate compares.
        record.insert(QStringLiteral("endDate"), endDate.toString(QStringLiteral("dd.MM.yyyy")));
        // maxGoodsId is computed once and stored, so later calls keep the same bound while new
        // documents arrive.
        const QJsonValue stored = record.value(QStringLiteral("maxGoodsId"));
        if (stored.isDouble())
            maxGoodsId = qint64(stored.toDouble());
        else if (!goodsIdByDate(endDate, maxGoodsId))
            return false;
        record.insert(QStringLiteral("maxGoodsId"), maxGoodsId);
    }
    qint64 cursor = numberOf(record, step.cursorKey);
    qint64 allCount = numberOf(record, keyAllCount);
    qint64 callCount = 0;
    // A failure returns false without storing the batch, so the stored cursor still points before
    // it and the batch is selected again. Rows that updateRows already committed stay changed.
    const auto refused = [&]() {
        log.add(QStringLiteral("Step %1: %2 batch not accepted, nothing stored").arg(step.id).arg(step.name));
        return false;
    };

    for (int batch = 0; batch < batchesPerCall; ++batch) {
        const int errorsBefore = errorCount;
        // The order matches the ? marks. For step 1: goods_id > cursor, goods_id < maxGoodsId,
        // doc_date < date.
        QStringList values{QString::number(cursor)};
        if (step.bound == Step::Bound::CursorLimitAndDate)
            values << QString::number(maxGoodsId);
        if (step.bound != Step::Bound::Cursor)
            values << date;
        QJsonObject rows;
        if (!selectRows(step.select.arg(rowsPerBatch), values, rows))
            return refused();
        const int count = rowCount(rows);
        qint64 counted = 0;
        if (!updateRows(step, rows, counted) || errorCount != errorsBefore)
            return refused();
        // Example: a batch ending at goods_id 81234 stores cursor 81234, and the next select reads
        // goods_id > 81234.
        cursor = lastId(rows, step.column);
        allCount += counted;
        callCount += counted;
        record.insert(step.cursorKey, cursor);
        record.insert(keyAllCount, allCount);
        // lastRecordCount holds only what this call took back; the running total stays in
        // allRecordCount.
        if (step.completion != Step::Completion::Plain)
            record.insert(QStringLiteral("lastRecordCount"), callCount);
        if (count == 0) {
            // Plain steps finish on their first empty batch. The take-back steps finish only when
            // this whole call took nothing back; otherwise the cursor, now 0, sends the next call
            // over the whole table again.
            bool finishes = step.completion == Step::Completion::Plain || callCount == 0;
            if (finishes && step.completion == Step::Completion::Docrecs && !unCleanDocrecsDone(finishes))
                return refused();
            if (finishes) {
                record.insert(keyFinished, 1);
                record.insert(QStringLiteral("finishTime"), now());
            }
            log.add(QStringLiteral("======FINISHED======"));
        }
        // Each batch is stored right after its rows are committed, so a later failure loses at
        // most the batch in progress.
        if (!logToDB(record, step.id) || errorCount != errorsBefore)
            return refused();
        if (step.bound == Step::Bound::CursorLimitAndDate)
            log.add(QStringLiteral("   %1 : %2, maxGoodsId : %3,  allRecordCount : %4")
                        .arg(step.cursorKey).arg(cursor).arg(maxGoodsId).arg(allCount));
        else
            log.add(QStringLiteral("   %1 : %2, allRecordCount : %3").arg(step.cursorKey).arg(cursor).arg(allCount));
        // An empty batch ends the walk with true even when the step stays open, so the chain goes
        // on. An open step 4 or 5 then holds back step 6 through its gate.
        if (count == 0)
            return true;
    }
    // Every batch was full, so the step has more rows; false stops the chain until the next call.
    // With the defaults a call handles at most 5 × 30000 rows per step.
    return false;
}

bool CleanDBWorker::updateRows(Step const& step, QJsonObject const& rows, qint64& counted)
{
    AMB_FN("replicator_server/cleandb/CleanDBWorker.cpp");
    const auto place = [](int line) { return QStringLiteral("'%1', line:%2").arg(fn).arg(line); };
    const QJsonArray records = rows.value(RecordJson::records()).toArray();
    // An empty batch opens no transaction.
    if (records.isEmpty())
        return true;
    QStringList names;
    // Column names in select order, used to bind each statement from its fromField onward.
    for (const QJsonValue& name : rows.value(RecordJson::fieldsNames()).toArray())
        names << name.toString();
    const QString idName = step.column.toUpper();
    QSqlDatabase& db = srvDB.writeDB;
    sqlTransaction transaction(db);
    // Without a transaction the rows would commit one by one.
    const auto began = [&]() {
        if (transaction.isOpen())
            return true;
        srvDB.addErrorToLog(transaction.error(), QSqlError(), place(__LINE__));
        return false;
    };
    if (!began())
        return false;
    QList<QSqlQuery> queries;
    // The statements of one row belong together: a row that fails half-way is undone whole, so
    // that no goods stays live over flagged lines.
    const bool together = step.updates.size() > 1;
    QSqlQuery rowStart(db);
    QSqlQuery rowUndo(db);
    // Runs again after each commit, so the statements are prepared afresh in the new transaction;
    // savepoint statements are prepared only when a row has two or more statements.
    const auto prepareAll = [&]() {
        queries.clear();
        if (together) {
            rowStart = QSqlQuery(db);
            rowUndo = QSqlQuery(db);
            if (!rowStart.prepare(QStringLiteral("SAVEPOINT clean_row"))) {
                srvDB.addErrorToLog(db, rowStart, place(__LINE__));
                return false;
            }
            if (!rowUndo.prepare(QStringLiteral("ROLLBACK TO SAVEPOINT clean_row"))) {
                srvDB.addErrorToLog(db, rowUndo, place(__LINE__));
                return false;
            }
        }
        for (const Update& update : step.updates) {
            queries << QSqlQuery(db);
            if (!queries.last().prepare(update.sql)) {
                srvDB.addErrorToLog(db, queries.last(), place(__LINE__));
                return false;
            }
        }
        return true;
    };
    // A commit that fails takes the rows since the last one with it: the batch is selected again.
    const auto commit = [&]() {
        if (transaction.commit())
            return true;
        // Keeps the last statement's text for the error log.
        srvDB.lastQuery = queries.last().lastQuery();
        srvDB.addErrorToLog(transaction.error(), QSqlError(), place(__LINE__));
        return false;
    };
    if (!prepareAll())
        return false;
    int sinceCommit = 0;
    for (const QJsonValue& item : records) {
        const QJsonObject row = item.toObject();
        if (together && !rowStart.exec()) {
            srvDB.addErrorToLog(db, rowStart, place(__LINE__));
            return false;
        }
        int done = 0;
        for (; done < step.updates.size(); ++done) {
            QSqlQuery& query = queries[done];
            // fromField skips leading columns. Step 2 selects docgoods_id, docrec_id, and
            // fromField 1 binds docrec_id as the first parameter; every later column binds in
            // turn.
            for (int f = step.updates.at(done).fromField; f < names.size(); ++f)
                query.bindValue(f - step.updates.at(done).fromField,
                                sqlBase::toBindValue(row.value(names.at(f)).toString()));
            if (!query.exec()) {
                log.add(QStringLiteral("Step %1: %2 skips %3 %4: %5")
                            .arg(step.id)
                            .arg(step.name, step.column, row.value(idName).toString(), query.lastError().text()));
                // A refused statement skips only the rest of its row; the batch goes on.
                break;
            }
        }
        // A row counts only when every statement ran, the counting one last. A row cut short after
        // its first statement is rolled back to its savepoint; one refused at its first statement
        // has nothing to undo.
        if (done == step.updates.size()) {
            ++counted;
        } else if (together && done > 0 && !rowUndo.exec()) {
            srvDB.addErrorToLog(db, rowUndo, place(__LINE__));
            return false;
        }
        // Skipped rows count toward the commit interval as well.
        if (++sinceCommit == srvDB.countToCommit) {
            if (!commit())
                return false;
            transaction.begin();
            if (!began() || !prepareAll())
                return false;
            sinceCommit = 0;
        }
    }
    // Commits the rows since the last interval.
    return commit();
}

bool CleanDBWorker::prepeareCleanGoods(int const& stepId)
{
    // Step 1: goods not yet flagged, with a rest within ±0.002, whose latest document is before
    // the end date and whose id lies between the cursor and maxGoodsId; the goods and all its
    // docgoods lines are flagged.
    return runStep({stepId, QStringLiteral("prepeareCleanGoods"), QStringLiteral("currentGoodsId"),
                    QStringLiteral("goods_id"),
                    QStringLiteral("select first(%1) g.goods_id from goods g inner join docgoods dg on g.goods_id = "
                                   "dg.goods_id inner join docrec dr on dg.docrec_id = dr.docrec_id inner join documents d "
                                   "on dr.document_id = d.document_id where g.goods_id > ? and g.goods_id < ? and "
                                   "g.goods_rest between -0.002 and 0.002 and g.is_del is null group by g.goods_id "
                                   "having max(d.doc_date) < cast(? as date) order by g.goods_id"),
                    Step::Bound::CursorLimitAndDate,
                    {{QStringLiteral("update docgoods set is_del = 1 where goods_id = ?"), 0},
                     {QStringLiteral("update    goods set is_del = 1 where goods_id = ?"), 0}}});
}

bool CleanDBWorker::prepeareCleanDocrecs(int const& stepId)
{
    // Step 2: a live docrec whose docgoods lines are all flagged gets flagged, with fromField 1
    // binding docrec_id. A docrec comes once per flagged line, so allCount counts lines, not
    // docrecs.
    return runStep({stepId, QStringLiteral("prepeareCleanDocrecs"), QStringLiteral("currentDocgoodsId"),
                    QStringLiteral("docgoods_id"),
                    QStringLiteral("select first(%1) dg.docgoods_id, dr.docrec_id from docgoods dg inner join docrec dr "
                                   "on dg.docrec_id = dr.docrec_id where dg.docgoods_id > ? and dg.is_del = 1 and "
                                   "dr.is_del is null and not exists(select * from docgoods where docrec_id = "
                                   "dr.docrec_id and is_del is null) order by dg.docgoods_id"),
                    Step::Bound::Cursor,
                    {{QStringLiteral("update docrec set is_del = 1 where docrec_id = ?"), 1}}});
}

bool CleanDBWorker::unCleanByDocrecs(int const& stepId)
{
    // Step 3: a flagged line under a live docrec takes back its goods and every line of that
    // goods; fromField 1 binds goods_id.
    return runStep({stepId, QStringLiteral("unCleanByDocrecs"), QStringLiteral("currentDocgoodsId"),
                    QStringLiteral("docgoods_id"),
                    QStringLiteral("select first(%1) dg.docgoods_id, dg.goods_id from docgoods dg inner join docrec dr "
                                   "on dg.docrec_id = dr.docrec_id where dg.docgoods_id > ? and dg.is_del = 1 and "
                                   "dr.is_del is null order by dg.docgoods_id"),
                    Step::Bound::Cursor,
                    {{QStringLiteral("update docgoods set is_del = null where goods_id = ?"), 1},
                     {QStringLiteral("update goods set is_del = null where goods_id = ?"), 1}}});
}

bool CleanDBWorker::unCleanDocrecs(int const& stepId)
{
    // Lines first: a document line that keeps its flag after a failure is selected again, whereas
    // a live document line over flagged lines would be seen by no step.
    return runStep({stepId, QStringLiteral("unCleanDocrecs"), QStringLiteral("currentDocrecId"),
                    QStringLiteral("docrec_id"),
                    QStringLiteral("select first(%1) dr.docrec_id from docrec dr where dr.docrec_id > ? and dr.is_del = "
                                   "1 and exists(select 1 from docgoods dg where dr.docrec_id = dg.docrec_id and "
                                   "dg.is_del is null) order by dr.docrec_id"),
                    Step::Bound::Cursor,
                    {{QStringLiteral("update docgoods set is_del = null where docrec_id = ?"), 0},
                     {QStringLiteral("update docrec set is_del = null where docrec_id = ?"), 0}},
                    Step::Completion::Docrecs});
}

bool CleanDBWorker::unCleanGoods(int const& stepId)
{
    // Step 5: a flagged goods that still has a live line is taken back together with all its
    // lines.
    return runStep({stepId, QStringLiteral("unCleanGoods"), QStringLiteral("currentGoodsId"), QStringLiteral("goods_id"),
                    QStringLiteral("select first(%1) g.goods_id from goods g where g.goods_id > ? and g.is_del = 1 and "
                                   "exists(select 1 from docgoods dg where g.goods_id = dg.goods_id and dg.is_del is "
                                   "null) order by g.goods_id"),
                    Step::Bound::Cursor,
                    {{QStringLiteral("update docgoods set is_del = null where goods_id = ?"), 0},
                     {QStringLiteral("update goods set is_del = null where goods_id = ?"), 0}},
                    Step::Completion::Goods});
}

bool CleanDBWorker::checkUnCleanSteps()
{
    log.add(QStringLiteral("Start checkUnCleanSteps"));
    struct Check
    {
        int stepId;
        QString label;
        QString query;
        QString field;
        QString idLabel;
        QJsonObject record;
        qint64 id = 0;
    };
    // Steps 4 and 5 that are marked finished are checked again against the tables.
    Check checks[] = {{stepUnCleanDocrecs, QStringLiteral("UnCleanDocrecs"), flaggedDocrecQuery,
                       QStringLiteral("docrec_id"), QStringLiteral("docrecId"), {}, 0},
                      {stepUnCleanGoods, QStringLiteral("UnCleanGoods"), flaggedGoodsQuery, QStringLiteral("goods_id"),
                       QStringLiteral("goodsId"), {}, 0}};
    bool found = false;
    for (Check& check : checks) {
        if (!logFromId(check.stepId, check.record))
            return false;
        // A record with no number yet was never started and is not checked.
        if (!check.record.value(keyFinished).isDouble())
            continue;
        log.add(QStringLiteral("  %1.isFinished = %2").arg(check.label).arg(isFinished(check.record)));
        if (isFinished(check.record) != 1)
            continue;
        if (!firstId(check.query, check.field, check.id))
            return false;
        log.add(QStringLiteral("  %1: %2").arg(check.idLabel).arg(check.id));
        // Either check finding a row resets both steps.
        found = found || check.id > 0;
    }
    if (found) {
        for (Check& check : checks) {
            // Both records are written with isFinished 0, even one never started. False stops the
            // chain, so the next call walks steps 4 and 5 again from cursor 0.
            check.record.insert(keyFinished, 0);
            if (!logToDB(check.record, check.stepId))
                return false;
        }
        log.add(QStringLiteral("  RESET STEPS: IS_FINISHED = 0"));
        return false;
    }
    log.add(QStringLiteral("======FINISHED======"));
    // True lets the chain reach step 6, whose gate still needs both records at 1.
    return true;
}

bool CleanDBWorker::prepeareCleanDocuments(int const& stepId)
{
    // Step 6: documents before the end date that have flagged lines and no live line are flagged.
    // The step is gated on steps 4 and 5 and logs nothing once finished.
    return runStep({stepId, QStringLiteral("prepeareCleanDocuments"), QStringLiteral("currentDocumentId"),
                    QStringLiteral("document_id"),
                    QStringLiteral("select first(%1) d.document_id from documents d where d.document_id > ? and "
                                   "exists(select 1 from docrec dr where dr.document_id = d.document_id and dr.is_del = "
                                   "1) and not exists(select 1 from docrec dr where dr.document_id = d.document_id and "
                                   "dr.is_del is null) and d.doc_date < cast(? as date) order by d.document_id"),
                    Step::Bound::CursorAndDate,
                    {{QStringLiteral("update documents set is_del = 1 where document_id = ?"), 0}},
                    Step::Completion::Plain, true, false});
}

bool CleanDBWorker::prepeareCleanEmptyDocuments(int const& stepId)
{
    // Step 7: documents before the end date with no lines at all are flagged; this step is not
    // gated.
    return runStep({stepId, QStringLiteral("prepeareCleanEmptyDocuments"), QStringLiteral("currentDocumentId"),
                    QStringLiteral("document_id"),
                    QStringLiteral("select first(%1) d.document_id from documents d where d.document_id > ? and not "
                                   "exists(select 1 from docrec dr where dr.document_id = d.document_id) and d.doc_date "
                                   "< cast(? as date) order by d.document_id"),
                    Step::Bound::CursorAndDate,
                    {{QStringLiteral("update documents set is_del = 1 where document_id = ?"), 0}}});
}
