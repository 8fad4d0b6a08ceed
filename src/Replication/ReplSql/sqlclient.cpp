#include "Replication/ReplSql/sqlclient.h"

#include "Ambrisk/exceptiontext.h"
#include "Ambrisk/recordjson.h"
#include "Replication/ReplSql/sqlblockwriter.h"
#include "Replication/ReplSql/sqltransaction.h"

#include <QJsonArray>
#include <QScopedPointer>
#include <QtDebug>

#define SQLCLIENT_FN AMB_FN("Replication/ReplSql/sqlClient.cpp")

namespace {
qint64 idOf(QJsonObject const& object, QString const& key)
{
    return static_cast<qint64>(object.value(key).toDouble());
}
}

sqlClient::sqlClient()
{
    isClient = true;
}

sqlClient::~sqlClient()
{
    qDebug() << "sqlClient::~sqlClient()";
}

int sqlClient::setSyncIsOk(int const& n)
{
    SQLCLIENT_FN;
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

int sqlClient::jsonDocuments(QJsonObject& json)
{
    return selectDocuments(
        QStringLiteral("select first(500) odocument_id, odoc_date, odoc_num, odoc_mark, otypedoc_id, oobjects_id, "
                       "oclients_id, ostaff_id, odate_cr, odoc_sum, odoc_lock, ouser_name, oblok, oauth_id, "
                       "odiscont_id, odisc_persent, olock_date, ooplata_state, ooplata_type, otime_cr, odelay_pay, "
                       "onotarization, okards_id, otime_fix, okasses_id, omaker_id, oreserving_time, "
                       "oprew_document_id, ots, olight, ocoupon_ean_id, ostore_doc_id, ois_bonuses, ouuid "
                       "from kas_sync_exp_documents_v1"),
        QStringLiteral("select odocrec_id, onomen_id, okilk, oprice, odate_cr, otime_cr, ouser_cr, odisc_persent, "
                       "otypepdv_id, otypepdv_pdv, oinsum_pdv, oinsum, ois_in_discount, ouser_confirm, ots, "
                       "ocoupon_ean_id, osku_quantity, odiscount_value, owarehouse_id, omodifer_val, orn, ozn, "
                       "ono_excise, osg_id from kas_sync_exp_doc_recs_v4(?)"),
        json);
}

int sqlClient::setServerIdFromJson(QJsonObject const& answer, int& count)
{
    SQLCLIENT_FN;
    count = 0;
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
                return;
            }
            if (!transaction.commit())
                addErrorToLog(writeDB, documentQuery, position(fn, line));
        };
        if (!prepareBoth()) {
            addErrorToLog(writeDB, documentQuery, position(fn, __LINE__));
            addErrorToLog(writeDB, lineQuery, position(fn, __LINE__));
            commit(__LINE__);
            return 1;
        }
        // The writes in their order: each document's lines, then the document.
        struct Step
        {
            bool document;
            qint64 serverId;
            qint64 clientId;
        };
        QList<Step> steps;
        for (const QJsonValue& item : documents) {
            const QJsonObject document = item.toObject();
            for (const QJsonValue& lineItem : document.value(QLatin1String("Docrecs")).toArray()) {
                const QJsonObject line = lineItem.toObject();
                steps << Step{false, idOf(line, QStringLiteral("serverDocrecId")), idOf(line, QStringLiteral("clientDocrecId"))};
            }
            steps << Step{true, idOf(document, QStringLiteral("serverDocumentId")),
                          idOf(document, QStringLiteral("clientDocumentId"))};
        }
        QScopedPointer<sqlBlockWriter> blocks;
        if (writeInBlocks && steps.size() > 1)
            blocks.reset(new sqlBlockWriter(writeDB, {lineSql, documentSql}, {&lineQuery, &documentQuery}, steps.size()));
        const int perBlock = blocks ? blocks->rowsPerBlock() : 0;
        int pending = 0;
        const auto documentDone = [&](Step const& step) {
            log.add(QStringLiteral("       doc_id:%1 store_doc_id:%2").arg(step.clientId).arg(step.serverId));
            if (++pending == countToCommit) {
                log.add(QStringLiteral("       Commited :%1 doc_id:%2 store_doc_id:%3")
                            .arg(count)
                            .arg(step.clientId)
                            .arg(step.serverId));
                commit(__LINE__);
                transaction.begin();
                // Blocks and their statements stay prepared from one transaction to the next.
                if (perBlock == 0)
                    prepareBoth();
                pending = 0;
            }
        };
        // The steps before this one run one by one: they are those of a block that failed.
        int oneByOne = 0;
        // A step that met what ends the loop inside a block, and what it met.
        int stoppedAt = -1;
        QSqlError stop;
        for (int i = 0; i < steps.size();) {
            // Without a transaction the writes would commit one by one.
            if (!began(transaction, position(fn, __LINE__)))
                break;
            // A block ends at the latest with the document that completes a batch.
            int rows = 0;
            for (int documentsThen = pending; rows < perBlock && i + rows < steps.size();) {
                if (steps.at(i + rows++).document && ++documentsThen == countToCommit)
                    break;
            }
            if (i >= oneByOne && rows >= 2) {
                QList<sqlBlockWriter::Row> block;
                for (int r = i; r < i + rows; ++r)
                    block << sqlBlockWriter::Row{steps.at(r).document ? 1 : 0,
                                                 QVariantList{steps.at(r).serverId, steps.at(r).clientId}};
                if (blocks->run(block)) {
                    for (int end = i + rows; i < end; ++i) {
                        if (steps.at(i).document) {
                            ++count;
                            documentDone(steps.at(i));
                        }
                    }
                    continue;
                }
                // None of the block's writes was made. They run again one by one, so a failing write is reported
                // as ever; one that met a lock, a cancel or a lost connection is reported without running again.
                oneByOne = i + rows;
                if (writeCannotGoOn(blocks->error())) {
                    stoppedAt = i + qMax(0, blocks->failedRow());
                    stop = blocks->error();
                }
            }
            Step const& step = steps.at(i);
            QSqlQuery& query = step.document ? documentQuery : lineQuery;
            const bool stopsHere = i++ == stoppedAt;
            if (!stopsHere) {
                query.bindValue(0, step.serverId);
                query.bindValue(1, step.clientId);
            }
            if (!stopsHere && query.exec()) {
                if (step.document)
                    ++count;
            } else {
                const QSqlError error = stopsHere ? stop : query.lastError();
                lastQuery = query.lastQuery();
                addErrorToLog(writeDB.lastError(), error, position(fn, __LINE__));
                if (writeCannotGoOn(error))
                    break;
            }
            if (step.document)
                documentDone(step);
        }
        commit(__LINE__);
        return 1;
    } catch (...) {
        addErrorToLog(position(fn, __LINE__), true);
    }
    return 0;
}
