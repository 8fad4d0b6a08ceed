/*
 * Runs the till side of replication on its read and write connections. jsonDocuments reads the
 * documents due for upload and records in readDocuments each one's row version, its lines'
 * versions and the line ids sent. setServerIdFromJson checks each answered document against that
 * record inside its write transaction, stores the server's ids (lines before their document, in
 * blocks when sqlBlockWriter can carry them), commits in batches and clears the mark again for a
 * document that gained a line meanwhile. lateLinesDueAgain makes a sent document due again when
 * one of its lines has no server id.
 */
#include "Replication/ReplSql/sqlclient.h"

#include "Ambrisk/exceptiontext.h"
#include "Ambrisk/recordjson.h"
#include "Replication/ReplSql/scopeddriverproperty.h"
#include "Replication/ReplSql/sqlblockwriter.h"
#include "Replication/ReplSql/sqltransaction.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QScopedPointer>
#include <QSqlDriver>
#include <QtDebug>

#define SQLCLIENT_FN AMB_FN("Replication/ReplSql/sqlClient.cpp")

namespace {
// Ids in one IN list at most: far below the 1,500 Firebird takes.
constexpr int idsPerList = 500;

// A document of an import answer: its ids and those of its lines (server, client).
struct Answered
{
    qint64 serverId = 0;
    qint64 clientId = 0;
    // Pairs are (server line id, client line id); an entry is kept only when every id in it was
    // read exactly.
    QList<QPair<qint64, qint64>> lines;
};

// The driver property a ScopedDriverProperty sets on a connection while it lives; the values given
// with it below set access mode, isolation and lock resolution.
const QByteArray transactionProperty = QByteArrayLiteral("Transaction");
}

sqlClient::sqlClient()
{
    isClient = true;
    // A till behind a shop link: one login for reading and writing.
    sharesAttachment = true;
}

sqlClient::~sqlClient() = default;

int sqlClient::setSyncIsOk(int const& n)
{
    SQLCLIENT_FN;
    // Widened before the +1 so n at the int limit does not overflow; n = 41 updates or inserts the
    // row of ID 42 with SYNC_NO 42.
    const QString id = QString::number(qint64(n) + 1);
    try {
        return execWrite(QStringLiteral("UPDATE OR INSERT INTO TL_SYNC (ID, SYNC_NO, TS) VALUES (%1, %1, 'NOW') "
                                        "MATCHING (ID)")
                             .arg(id),
                         {}, position(fn, __LINE__))
            ? 1
            : 0;
    } catch (...) {
        addErrorToLog(position(fn, __LINE__), true);
    }
    return 0;
}

int sqlClient::jsonDocuments(QJsonObject& json, QSet<qint64> const& passedOver)
{
    SQLCLIENT_FN;
    readDocuments.clear();
    // The limit grows by the ids passed over: with 3 of them the read takes first(503).
    const QString documentSql =
        QStringLiteral("select first(%1) odocument_id, odoc_date, odoc_num, odoc_mark, otypedoc_id, oobjects_id, "
                       "oclients_id, ostaff_id, odate_cr, odoc_sum, odoc_lock, ouser_name, oblok, oauth_id, "
                       "odiscont_id, odisc_persent, olock_date, ooplata_state, ooplata_type, otime_cr, odelay_pay, "
                       "onotarization, okards_id, otime_fix, okasses_id, omaker_id, oreserving_time, "
                       "oprew_document_id, ots, olight, ocoupon_ean_id, ostore_doc_id, ois_bonuses, ouuid "
                       "from kas_sync_exp_documents_v1")
            .arg(500 + passedOver.size());
    const QString lineSql =
        QStringLiteral("select odocrec_id, onomen_id, okilk, oprice, odate_cr, otime_cr, ouser_cr, odisc_persent, "
                       "otypepdv_id, otypepdv_pdv, oinsum_pdv, oinsum, ois_in_discount, ouser_confirm, ots, "
                       "ocoupon_ean_id, osku_quantity, odiscount_value, owarehouse_id, omodifer_val, orn, ozn, "
                       "ono_excise, osg_id from kas_sync_exp_doc_recs_v4(?)");
    // Called with a read's JSON. It takes document ids by the first field name and line ids by the
    // first line field name, skips a document whose id does not parse, reads current row versions
    // into readDocuments and stores per document the line ids actually sent.
    const auto sameRead = [&](QJsonObject const& read) {
        const QString idName = read.value(RecordJson::fieldsNames()).toArray().at(0).toString();
        const QString lineIdName = read.value(RecordJson::docrecFieldsNames()).toArray().at(0).toString();
        QList<qint64> ids;
        QHash<qint64, QSet<qint64>> exported;
        for (const QJsonValue& item : read.value(RecordJson::records()).toArray()) {
            const QJsonObject document = item.toObject();
            qint64 id = 0;
            if (!RecordJson::idOf(document.value(idName), &id))
                continue;
            ids << id;
            for (const QJsonValue& line : document.value(QLatin1String("Docrecs")).toArray()) {
                qint64 lineId = 0;
                if (RecordJson::idOf(line.toObject().value(lineIdName), &lineId))
                    exported[id].insert(lineId);
            }
        }
        if (!rowVersions(readDB, ids, readDocuments, position(fn, __LINE__)))
            return false;
        // Only documents rowVersions found in t_documents have entries, so only they get an
        // exported set.
        for (auto it = readDocuments.begin(); it != readDocuments.end(); ++it)
            it->exported = exported.value(it.key());
        return true;
    };
    // Most runs find no document due: the connection's kept read-committed read tells that at no transaction's
    // cost, and only documents found are read again in a snapshot of their own.
    int taken = documentsDue;
    // Without the shared read-committed read this pass is skipped, taken stays documentsDue and
    // the snapshot read below always runs.
    if (readsInOneTransaction())
        taken = selectDocuments(documentSql, lineSql, json, passedOver, 500, sameRead, true);
    // Documents were found: the first pass's JSON and versions are dropped and read again, so all
    // of them come from the one snapshot.
    if (taken == documentsDue) {
        json = QJsonObject();
        readDocuments.clear();
        // The documents, their lines and the versions that tell a later change, all of one moment.
        const ScopedDriverProperty snapshot(readDB, transactionProperty,
                                            QStringLiteral("TAM=amRead, TIL=ilConcurrency, TLR=lrNoWait, TFF=0"));
        taken = selectDocuments(documentSql, lineSql, json, passedOver, 500, sameRead);
    }
    // A failed read leaves nothing in readDocuments for setServerIdFromJson to match.
    if (taken < 0)
        readDocuments.clear();
    return taken;
}

// Each slice's %1 is filled by genInterrogationParam for the slice size, with the ids bound in
// order, and every fetched row goes to `row`. An empty list runs nothing and returns true; a
// failing slice is logged and returns false after earlier slices' rows were already handed over.
bool sqlClient::rowsOfIds(QSqlDatabase& db, QString const& sql, QList<qint64> const& ids,
                          std::function<void(QSqlQuery const&)> const& row, QString const& place)
{
    for (int first = 0; first < ids.size(); first += idsPerList) {
        const QList<qint64> slice = ids.mid(first, idsPerList);
        QSqlQuery query(db);
        query.setForwardOnly(true);
        bool ok = query.prepare(sql.arg(genInterrogationParam(slice.size())));
        for (int i = 0; ok && i < slice.size(); ++i)
            query.bindValue(i, slice.at(i));
        ok = ok && query.exec();
        while (ok && query.next())
            row(query);
        if (!ok || fetchFailed(query)) {
            addErrorToLog(db, query, place);
            return false;
        }
    }
    return true;
}

// Fills `into` with each document's record version, store_doc_id and is_from_store, then each
// line's record version keyed by docrec_id. Existing entries are updated, not replaced, and a line
// whose document the first query did not return is dropped. Comparing two readings tells whether a
// document or any of its lines changed, appeared or went between them.
bool sqlClient::rowVersions(QSqlDatabase& db, QList<qint64> const& ids, QHash<qint64, ReadDocument>& into,
                            QString const& place)
{
    return rowsOfIds(db,
                     QStringLiteral("select d.document_id, d.rdb$record_version, d.store_doc_id, d.is_from_store "
                                    "from t_documents d where d.document_id in (%1)"),
                     ids,
                     [&](QSqlQuery const& row) {
                         ReadDocument& document = into[row.value(0).toLongLong()];
                         document.version = row.value(1).toLongLong();
                         document.storeDocId = row.value(2);
                         document.isFromStore = row.value(3);
                     },
                     place)
        && rowsOfIds(db,
                     QStringLiteral("select r.document_id, r.docrec_id, r.rdb$record_version from t_doc_rec r "
                                    "where r.document_id in (%1)"),
                     ids,
                     [&](QSqlQuery const& row) {
                         const auto document = into.find(row.value(0).toLongLong());
                         if (document != into.end())
                             document->lines.insert(row.value(1).toLongLong(), row.value(2).toLongLong());
                     },
                     place);
}

// Finds sent documents (store_doc_id set, not from the store) having a line with no store_dr_id
// and clears their store_doc_id so they go again; returns how many were cleared, or -1 on an
// error.
int sqlClient::lateLinesDueAgain()
{
    SQLCLIENT_FN;
    try {
        QList<QPair<qint64, qint64>> late;
        {
            // A read-committed read: the one the connection keeps for its reads serves as well as one of its own.
            sqlTransaction reading(readDB, !readsInOneTransaction());
            QSqlQuery query(readDB);
            query.setForwardOnly(true);
            if (!query.exec(QStringLiteral("select distinct d.document_id, d.store_doc_id from t_doc_rec r "
                                           "join t_documents d on d.document_id = r.document_id "
                                           "where r.store_dr_id is null and d.store_doc_id is not null "
                                           "and coalesce(d.is_from_store, 0) = 0"))) {
                addErrorToLog(readDB, query, position(fn, __LINE__));
                return -1;
            }
            while (query.next())
                late << qMakePair(query.value(0).toLongLong(), query.value(1).toLongLong());
            if (fetchFailed(query)) {
                addErrorToLog(readDB, query, position(fn, __LINE__));
                return -1;
            }
            reading.commit();
        }
        if (late.isEmpty())
            return 0;
        // A document a front end holds now is not waited for: its line is not committed yet either.
        const ScopedDriverProperty noWait(writeDB, transactionProperty,
                                          QStringLiteral("TAM=amWrite, TIL=ilReadCommitted, TLR=lrNoWait, TFF=0"));
        sqlTransaction transaction(writeDB);
        if (!began(transaction, position(fn, __LINE__)))
            return -1;
        QSqlQuery update(writeDB);
        // The store_doc_id match clears only a document still holding the id read above; one
        // changed in between affects no row and is not counted.
        if (!update.prepare(QStringLiteral("update t_documents d set d.store_doc_id = null where d.document_id = ? "
                                           "and d.store_doc_id = ?"))) {
            addErrorToLog(writeDB, update, position(fn, __LINE__));
            return -1;
        }
        int due = 0;
        for (auto const& document : late) {
            update.bindValue(0, document.first);
            update.bindValue(1, document.second);
            const QString named = QStringLiteral("       doc_id:%1 store_doc_id:%2").arg(document.first).arg(document.second);
            if (update.exec()) {
                if (update.numRowsAffected() == 1) {
                    ++due;
                    log.add(named + QStringLiteral(" due again: a line of it was committed after it was sent"));
                }
                continue;
            }
            // Under no wait, a transaction error on an open connection is taken as another holder
            // of the row: that document is logged and left, and the rest go on; any other failure
            // ends the run.
            if (update.lastError().type() != QSqlError::TransactionError || !writeDB.isOpen()) {
                addErrorToLog(writeDB, update, position(fn, __LINE__));
                return -1;
            }
            log.add(named + QStringLiteral(" has a line committed after it was sent; another transaction holds it now, "
                                           "it goes once that has ended"));
        }
        return committed(transaction, update, position(fn, __LINE__)) ? due : -1;
    } catch (...) {
        addErrorToLog(position(fn, __LINE__), true);
    }
    return -1;
}

// Returns 1 whenever it ran, even when a prepare, begin, read or commit failed and nothing was
// marked, and 0 only after an exception; count and the member set marked tell what was stored.
int sqlClient::setServerIdFromJson(QJsonObject const& answer, int& count)
{
    SQLCLIENT_FN;
    count = 0;
    marked.clear();
    const QJsonArray documents = answer.value(RecordJson::records()).toArray();
    if (documents.isEmpty())
        return 1;
    try {
        const QString documentSql =
            QStringLiteral("update t_documents d set d.store_doc_id = ?, d.is_from_store = 0 where d.document_id = ?");
        const QString lineSql = QStringLiteral("update t_doc_rec dr set dr.store_dr_id = ? where dr.docrec_id = ?");
        sqlTransaction transaction(writeDB);
        QSqlQuery documentQuery(writeDB);
        QSqlQuery lineQuery(writeDB);
        const auto prepareBoth = [&]() { return documentQuery.prepare(documentSql) && lineQuery.prepare(lineSql); };
        // A failed commit is reported (the guard rolled it back). A lost connection took its transaction along, and
        // the failure that found it gone was reported.
        const auto commit = [&](int line) {
            if (!writeDB.isOpen()) {
                transaction.rollback();
                return false;
            }
            if (transaction.commit())
                return true;
            addErrorToLog(writeDB, documentQuery, position(fn, line));
            return false;
        };
        // Both queries' errors are logged and the transaction is ended before returning 1 with
        // count 0.
        if (!prepareBoth()) {
            addErrorToLog(writeDB, documentQuery, position(fn, __LINE__));
            addErrorToLog(writeDB, lineQuery, position(fn, __LINE__));
            commit(__LINE__);
            return 1;
        }
        const auto named = [](Answered const& document) {
            return QStringLiteral("       doc_id:%1 store_doc_id:%2").arg(document.clientId).arg(document.serverId);
        };
        QList<Answered> answered;
        int mostSteps = 0;
        for (const QJsonValue& item : documents) {
            const QJsonObject document = item.toObject();
            Answered entry;
            // One unparsed id, of the document or of any line, drops the whole document.
            bool exact = RecordJson::idOf(document.value(QLatin1String("serverDocumentId")), &entry.serverId)
                && RecordJson::idOf(document.value(QLatin1String("clientDocumentId")), &entry.clientId);
            for (const QJsonValue& lineItem : document.value(QLatin1String("Docrecs")).toArray()) {
                const QJsonObject line = lineItem.toObject();
                QPair<qint64, qint64> ids;
                exact = exact && RecordJson::idOf(line.value(QLatin1String("serverDocrecId")), &ids.first)
                    && RecordJson::idOf(line.value(QLatin1String("clientDocrecId")), &ids.second);
                entry.lines << ids;
            }
            if (!exact) {
                log.add(QStringLiteral("       not marked, the answer holds no exact id for it: ")
                        + QString::fromUtf8(QJsonDocument(document).toJson(QJsonDocument::Compact)));
                continue;
            }
            answered << entry;
            // mostSteps counts every write: documents of 2, 0 and 4 lines give 3 + 1 + 5 = 9,
            // which caps a block at the number of writes there are.
            mostSteps += entry.lines.size() + 1;
        }
        // Why a document is not marked, checked against its rows as this transaction sees them: a row changed
        // after that fails its write, so a document is marked only as it was read. Empty when it is.
        const auto notAsRead = [&](Answered const& document, QHash<qint64, ReadDocument> const& now) {
            const auto read = readDocuments.constFind(document.clientId);
            if (read == readDocuments.constEnd())
                return QStringLiteral("it was not read for this upload");
            const auto current = now.constFind(document.clientId);
            if (current == now.constEnd())
                return QStringLiteral("deleted on the till after it was read");
            if (current->version != read->version || current->lines != read->lines)
                return QStringLiteral("changed on the till after it was read, it goes again");
            QSet<qint64> lines;
            for (const auto& line : document.lines)
                lines.insert(line.second);
            // The line ids in the answer must equal those sent; a line missing from it or added to
            // it keeps the document unmarked.
            if (lines != read->exported)
                return QStringLiteral("the answer does not hold the lines that were sent");
            return QString();
        };

        QScopedPointer<sqlBlockWriter> blocks;
        if (writeInBlocks && mostSteps > 1)
            blocks.reset(new sqlBlockWriter(writeDB, {lineSql, documentSql}, {&lineQuery, &documentQuery}, mostSteps));
        const int perBlock = blocks ? blocks->rowsPerBlock() : 0;
        // With countToCommit at 0 or less all documents form one batch; 10 documents and
        // countToCommit 4 form batches of 4, 4 and 2.
        const int perBatch = countToCommit > 0 ? countToCommit : answered.size();
        bool stopped = false;
        for (int first = 0; first < answered.size() && !stopped; first += perBatch) {
            const QList<Answered> batch = answered.mid(first, perBatch);
            // Without a transaction the writes would commit one by one.
            if (!transaction.isOpen())
                transaction.begin();
            if (!began(transaction, position(fn, __LINE__)))
                break;
            QList<qint64> ids;
            for (Answered const& document : batch)
                ids << document.clientId;
            // Read inside the write transaction, so notAsRead compares rows as the updates below
            // will see them.
            QHash<qint64, ReadDocument> now;
            if (!rowVersions(writeDB, ids, now, position(fn, __LINE__)))
                break;
            // The writes in their order: each document's lines, then the document.
            struct Step
            {
                bool document;
                qint64 serverId;
                qint64 clientId;
                int of;
            };
            QList<Step> steps;
            // A document that fails the check adds no step, so none of its rows is written.
            for (int d = 0; d < batch.size(); ++d) {
                const QString why = notAsRead(batch.at(d), now);
                if (!why.isEmpty()) {
                    log.add(named(batch.at(d)) + QStringLiteral(" not marked: ") + why);
                    continue;
                }
                for (const auto& line : batch.at(d).lines)
                    steps << Step{false, line.first, line.second, d};
                steps << Step{true, batch.at(d).serverId, batch.at(d).clientId, d};
            }
            // Documents of the batch whose write ended or that a line of theirs kept from it.
            QSet<int> failed;
            // Batch indexes of documents written; it hides the member set of the same name,
            // reached below as this->marked.
            QList<int> marked;
            const auto documentWritten = [&](Step const& step) {
                marked << step.of;
                log.add(named(batch.at(step.of)));
            };
            // The steps before this one run one by one: they are those of a block that failed.
            int oneByOne = 0;
            // A step that met what ends the loop inside a block, and what it met.
            int stoppedAt = -1;
            QSqlError stop;
            for (int i = 0; i < steps.size();) {
                if (failed.contains(steps.at(i).of)) {
                    ++i;
                    continue;
                }
                // Steps before oneByOne belong to a block that failed and run alone. Otherwise up
                // to perBlock steps of documents not failed are gathered from i, and fewer than
                // two fall through to a single write.
                if (i >= oneByOne && perBlock >= 2) {
                    QList<int> taken;
                    int end = i;
                    for (; end < steps.size() && taken.size() < perBlock; ++end) {
                        if (!failed.contains(steps.at(end).of))
                            taken << end;
                    }
                    if (taken.size() >= 2) {
                        QList<sqlBlockWriter::Row> block;
                        for (int t : taken)
                            block << sqlBlockWriter::Row{steps.at(t).document ? 1 : 0,
                                                         QVariantList{steps.at(t).serverId, steps.at(t).clientId}};
                        if (blocks->run(block)) {
                            for (int t : taken) {
                                if (steps.at(t).document)
                                    documentWritten(steps.at(t));
                            }
                            i = end;
                            continue;
                        }
                        // None of the block's writes was made. They run again one by one, so a failing write is
                        // reported as ever; one that met a lock, a cancel or a lost connection is reported without
                        // running again.
                        oneByOne = end;
                        if (writeCannotGoOn(blocks->error())) {
                            // A failedRow of -1 bounds to the block's first step. Example: a block
                            // of steps 4 to 9 stopped by a lock at its row 2 gives stoppedAt 6.
                            // Steps 4 and 5 run alone, step 6 is reported with the block's error
                            // without running, and the loop stops there.
                            stoppedAt = taken.at(qBound(0, blocks->failedRow(), taken.size() - 1));
                            stop = blocks->error();
                        }
                    }
                }
                Step const& step = steps.at(i);
                QSqlQuery& query = step.document ? documentQuery : lineQuery;
                // i moves on here, so each continue below goes on to the next step.
                const bool stopsHere = i++ == stoppedAt;
                if (!stopsHere) {
                    query.bindValue(0, step.serverId);
                    query.bindValue(1, step.clientId);
                }
                if (!stopsHere && query.exec()) {
                    // No row changed means the row no longer matches the id; the document is then
                    // failed, so its later lines and its own write are skipped.
                    if (query.numRowsAffected() == 1) {
                        if (step.document)
                            documentWritten(step);
                        continue;
                    }
                    failed.insert(step.of);
                    log.add(named(batch.at(step.of))
                            + QStringLiteral(" not marked: the write of %1 %2 changed no row")
                                  .arg(step.document ? QStringLiteral("document") : QStringLiteral("line"))
                                  .arg(step.clientId));
                    continue;
                }
                failed.insert(step.of);
                const QSqlError error = stopsHere ? stop : query.lastError();
                lastQuery = query.lastQuery();
                addErrorToLog(writeDB.lastError(), error, position(fn, __LINE__));
                // Unless writeCannotGoOn holds, only this document is dropped and the next goes
                // on.
                if (writeCannotGoOn(error)) {
                    log.add(QStringLiteral("       Stopped: the documents after it stay due"));
                    stopped = true;
                    break;
                }
            }
            // The batch commits even after a stop, keeping the writes made before it; a failed
            // commit ends all batches.
            if (!commit(__LINE__))
                break;
            count += marked.size();
            for (int d : marked)
                this->marked.insert(batch.at(d).clientId);
            // The commit line is logged only for a full batch that marked something, naming the
            // last document marked.
            if (!marked.isEmpty() && batch.size() == countToCommit)
                log.add(QStringLiteral("       Commited :%1 doc_id:%2 store_doc_id:%3")
                            .arg(count)
                            .arg(batch.at(marked.last()).clientId)
                            .arg(batch.at(marked.last()).serverId));
            // A line added after this transaction began is not among the rows it saw: its document goes again.
            QList<qint64> markedIds;
            for (int d : marked)
                markedIds << batch.at(d).clientId;
            QHash<qint64, QSet<qint64>> linesNow;
            {
                // A fresh read transaction sees lines others committed up to now, including those
                // added after the write transaction began.
                sqlTransaction reading(readDB);
                if (!rowsOfIds(readDB,
                               QStringLiteral("select r.document_id, r.docrec_id from t_doc_rec r "
                                              "where r.document_id in (%1)"),
                               markedIds,
                               [&](QSqlQuery const& row) {
                                   linesNow[row.value(0).toLongLong()].insert(row.value(1).toLongLong());
                               },
                               position(fn, __LINE__)))
                    break;
                reading.commit();
            }
            for (int d : marked) {
                Answered const& document = batch.at(d);
                // Every marked document passed notAsRead, so readDocuments holds its entry with
                // the lines read at upload.
                ReadDocument const& read = readDocuments[document.clientId];
                bool grown = false;
                for (qint64 line : linesNow.value(document.clientId))
                    grown = grown || !read.lines.contains(line);
                // A document with a line not among those read gets back the store_doc_id and
                // is_from_store read at upload, but only while it still holds the server id just
                // written; when execWrite returns false it stays counted as marked.
                if (grown
                    && execWrite(QStringLiteral("update t_documents d set d.store_doc_id = ?, d.is_from_store = ? "
                                                "where d.document_id = ? and d.store_doc_id = ?"),
                                 {read.storeDocId, read.isFromStore, document.clientId, document.serverId},
                                 position(fn, __LINE__))) {
                    --count;
                    this->marked.remove(document.clientId);
                    log.add(named(document) + QStringLiteral(" due again: a line was added on the till while it "
                                                             "was marked"));
                }
            }
            // Blocks and their statements stay prepared from one transaction to the next.
            if (perBlock == 0)
                prepareBoth();
        }
        return 1;
    } catch (...) {
        addErrorToLog(position(fn, __LINE__), true);
    }
    return 0;
}
