// Turns a Firebird status vector into a QSqlError and recognises a lost connection.
#pragma once

#include <QSqlError>
#include <QString>

#include <ibase.h>

class FbStatus
{
public:
    // Every message of the vector, one per line.
    static QString text(const ISC_STATUS* status);
    // `what` names the failed step; the messages, SQLCODE and GDS code come from the vector.
    static QSqlError error(const ISC_STATUS* status, QString const& what, QSqlError::ErrorType type);
    // True when the vector reports a broken link to the server or a shut down attachment.
    static bool isConnectionLost(const ISC_STATUS* status);
};
