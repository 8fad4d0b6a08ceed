// The SQL object of a client base: its documents for upload, their server ids and the sync mark.
#pragma once

#include "Replication/ReplSql/sqlrsbase.h"

#include <QJsonObject>

class sqlClient : public sqlRSBase
{
    Q_OBJECT
public:
    sqlClient();
    ~sqlClient() override;

    // Sets the TL_SYNC row n + 1 to SYNC_NO n + 1 and the database's time; 1 on success, 0 on failure.
    int setSyncIsOk(int const& n);
    // Document JSON of at most 500 documents due for upload; the number of documents, -1 after an exception.
    int jsonDocuments(QJsonObject& json);
    // Stores the server ids of an import answer beside the client's own; `count` = documents written back.
    int setServerIdFromJson(QJsonObject const& answer, int& count);
};
