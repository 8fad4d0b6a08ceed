// Back end of the user administration: settings and the account operations, which do
// nothing here.
#pragma once

#include "Ambrisk/user.h"

#include <QList>
#include <QString>

class ServiceBase
{
public:
    ServiceBase();
    virtual ~ServiceBase();

    virtual void init();
    virtual QList<User> getUsers();
    virtual bool isUserExists(QString const& login);
    // Creates the account, or updates it when it exists.
    virtual void addUser(User user);
    virtual void removeUser(QString const& login);

    QString databaseName() const;
    void setDatabaseName(QString const& databaseName);

    QString host;
    QString userName;
    QString password;
    // Why the last account operation failed; empty after one that worked. Failures are
    // caught inside the back end, so this is how a caller learns of them.
    QString lastError;
    // The last failure was a server that did not answer within stallTimeout: the link is given up.
    bool lastStalled = false;
    // The last failure was another writer holding the account's record: worth trying again.
    bool lastConflict = false;
    // Seconds one call to the server may wait (0: no limit); read by init.
    int stallTimeout = 0;

private:
    QString m_databaseName;
};
