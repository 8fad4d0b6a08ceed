// Turns a Firebird status vector into a QSqlError and recognises a lost connection.
#pragma once

#include <QSqlError>
#include <QString>

#include <ibase.h>

class FbCharset;

class FbStatus
{
public:
    // Every message of the vector, one per line; the server writes them in the connection's
    // character set (names and values quoted in them included).
    static QString text(const ISC_STATUS* status, FbCharset const* charset);
    // `what` names the failed step; the messages, SQLCODE and GDS code come from the vector.
    static QSqlError error(const ISC_STATUS* status, QString const& what, QSqlError::ErrorType type,
                           FbCharset const* charset);
    // True when the vector reports a broken link to the server or a shut down attachment.
    static bool isConnectionLost(const ISC_STATUS* status);
    // True when an attach got no usable answer from the server's host: the link failed, or the
    // client library gave up on the handshake (which it reports as a rejected connection).
    static bool isNoAnswer(const ISC_STATUS* status);
    // True when the statement met another transaction's lock (a lock wait that timed out, a
    // no-wait conflict, an update conflict) or was cancelled.
    static bool isConflictOrCancel(const ISC_STATUS* status);
    // True for a primary or unique key violation.
    static bool isDuplicateKey(const ISC_STATUS* status);
};
