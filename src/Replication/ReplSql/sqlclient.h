// The SQL object of a client base: its documents for upload, their server ids and the sync mark.
#pragma once

#include "Replication/ReplSql/sqlrsbase.h"

#include <QHash>
#include <QJsonObject>
#include <QMap>
#include <QSet>
#include <QVariant>

#include <functional>

class sqlClient : public sqlRSBase
{
    Q_OBJECT
public:
    sqlClient();
    ~sqlClient() override;

    // Sets the TL_SYNC row n + 1 to SYNC_NO n + 1 and the database's time; 1 on success, 0 on failure.
    int setSyncIsOk(int const& n);
    // Document JSON of at most 500 documents due for upload, read at one moment of the base and leaving out those
    // in `passedOver` (ids on this base); the number of documents, -1 after a failure.
    int jsonDocuments(QJsonObject& json, QSet<qint64> const& passedOver = QSet<qint64>());
    // Stores the server ids of an import answer beside the client's own: only for documents that the latest
    // jsonDocuments read and that are still as it read them, with every line. `count` = documents written back.
    int setServerIdFromJson(QJsonObject const& answer, int& count);
    // The documents (ids on this base) that the latest setServerIdFromJson marked sent.
    QSet<qint64> marked;
    // Documents made here and marked sent that have a line without its server id (store_dr_id): the line was
    // committed after its document was read for an upload. Each becomes due again, so it goes whole once more
    // and the line arrives under it; one whose row another transaction holds now waits for a later call. The
    // number made due, -1 after a failure.
    int lateLinesDueAgain();

private:
    // A document as jsonDocuments read it: the record versions of its row and of each of its line rows (any
    // later change of them makes new ones), the lines it exported, and the marks the write-back changes.
    struct ReadDocument
    {
        qint64 version = 0;
        QMap<qint64, qint64> lines;
        QSet<qint64> exported;
        QVariant storeDocId;
        QVariant isFromStore;
    };
    // The documents of the latest jsonDocuments, by id.
    QHash<qint64, ReadDocument> readDocuments;

    // The record versions of the documents `ids` and of their lines, and their marks, as a transaction open on
    // `db` sees them; a document missing there is missing in `into`. False after a report at `place`.
    bool rowVersions(QSqlDatabase& db, QList<qint64> const& ids, QHash<qint64, ReadDocument>& into,
                     QString const& place);
    // Runs `sql`, whose "%1" becomes one placeholder per id, for `ids` in slices, handing each row to `row`.
    // False after a report at `place`.
    bool rowsOfIds(QSqlDatabase& db, QString const& sql, QList<qint64> const& ids,
                   std::function<void(QSqlQuery const&)> const& row, QString const& place);
};
