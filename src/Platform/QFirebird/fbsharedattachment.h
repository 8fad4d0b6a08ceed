// One attachment that several connections of a thread use, each with transactions of its own: the connections of
// one SQL object reach their base over a single login. The last connection to let go detaches it.
#pragma once

#include <QSqlError>
#include <QString>

#include <memory>

#include <ibase.h>

class FbSharedAttachment
{
public:
    // The attachment shared under `key` with connections of the same `identity` (target, login and options), or
    // nullptr when there is none to join: the caller attaches and offers its handle with `offer`.
    static std::shared_ptr<FbSharedAttachment> join(QString const& key, QString const& identity);
    static std::shared_ptr<FbSharedAttachment> offer(QString const& key, QString const& identity,
                                                     isc_db_handle handle);

    isc_db_handle handle() const { return m_handle; }
    // The server's number of the attachment, once one of its connections asked (0 until then).
    qint64 attachmentId() const { return m_attachmentId; }
    void setAttachmentId(qint64 id) { m_attachmentId = id; }
    // Lets go of it: true when no other connection uses it any more, and the caller detaches it.
    bool leave();
    // The link is gone, for `why`: connections that open later attach afresh, and those still on it tell why.
    void lose(QSqlError const& why);
    QSqlError lost() const { return m_lost; }

    FbSharedAttachment(QString const& key, QString const& identity, isc_db_handle handle);

private:
    void forget();

    QString m_key;
    QString m_identity;
    isc_db_handle m_handle;
    int m_users = 1;
    qint64 m_attachmentId = 0;
    QSqlError m_lost;
};
