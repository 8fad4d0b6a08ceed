#include "Replication/ReplSql/sqlclient.h"

#include "Ambrisk/exceptiontext.h"

#include <QJsonArray>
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
    const QJsonArray documents = answer.value(QLatin1String("Records")).toArray();
    if (documents.isEmpty())
        return 1;
    try {
        const QString documentSql =
            QStringLiteral("update t_documents d set d.store_doc_id = ?, d.is_from_store = 0 where d.document_id = ?");
        const QString lineSql = QStringLiteral("update t_doc_rec dr set dr.store_dr_id = ? where dr.docrec_id = ?");
        writeDB.transaction();
        QSqlQuery documentQuery(writeDB);
        QSqlQuery lineQuery(writeDB);
        const auto prepareBoth = [&]() { return documentQuery.prepare(documentSql) && lineQuery.prepare(lineSql); };
        // A failed commit leaves its transaction open on the connection: it is rolled back and reported. A lost
        // connection took its transaction along, and the failure that found it gone was reported.
        const auto commit = [&](int line) {
            if (!writeDB.isOpen() || writeDB.commit())
                return;
            addErrorToLog(writeDB, documentQuery, position(fn, line));
            writeDB.rollback();
        };
        if (!prepareBoth()) {
            addErrorToLog(writeDB, documentQuery, position(fn, __LINE__));
            addErrorToLog(writeDB, lineQuery, position(fn, __LINE__));
            commit(__LINE__);
            return 1;
        }
        int pending = 0;
        bool stop = false;
        for (const QJsonValue& item : documents) {
            const QJsonObject document = item.toObject();
            // Lines first: a document's store_doc_id is set only after its lines were handled.
            for (const QJsonValue& lineItem : document.value(QLatin1String("Docrecs")).toArray()) {
                const QJsonObject line = lineItem.toObject();
                lineQuery.bindValue(0, idOf(line, QStringLiteral("serverDocrecId")));
                lineQuery.bindValue(1, idOf(line, QStringLiteral("clientDocrecId")));
                if (!lineQuery.exec()) {
                    addErrorToLog(writeDB, lineQuery, position(fn, __LINE__));
                    stop = writeCannotGoOn(lineQuery.lastError());
                    if (stop)
                        break;
                }
            }
            if (stop)
                break;
            const qint64 serverId = idOf(document, QStringLiteral("serverDocumentId"));
            const qint64 clientId = idOf(document, QStringLiteral("clientDocumentId"));
            documentQuery.bindValue(0, serverId);
            documentQuery.bindValue(1, clientId);
            if (documentQuery.exec()) {
                ++count;
            } else {
                addErrorToLog(writeDB, documentQuery, position(fn, __LINE__));
                if (writeCannotGoOn(documentQuery.lastError()))
                    break;
            }
            log.add(QStringLiteral("       doc_id:%1 store_doc_id:%2").arg(clientId).arg(serverId));
            if (++pending == countToCommit) {
                log.add(QStringLiteral("       Commited :%1 doc_id:%2 store_doc_id:%3")
                            .arg(count)
                            .arg(clientId)
                            .arg(serverId));
                commit(__LINE__);
                writeDB.transaction();
                prepareBoth();
                pending = 0;
            }
        }
        commit(__LINE__);
        return 1;
    } catch (...) {
        writeDB.rollback();
        addErrorToLog(position(fn, __LINE__), true);
    }
    return 0;
}
