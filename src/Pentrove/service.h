// Entry point of the user administration: picks the back end by driver name, connects it,
// and records the exceptions that escape it in errorText/isError.
#pragma once

#include "Ambrisk/user.h"
#include "Pentrove/servicebase.h"

#include <QList>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

class Service : public QObject
{
    Q_OBJECT
public:
    // Throws std::runtime_error for a driver other than "QFIREBIRD". A call to the server that gets no
    // answer for stallTimeout seconds (0: no limit) fails and gives the link up.
    Service(QString const& driverName, QString const& host, QString const& databaseName, QString const& userName,
            QString const& password, QObject* parent = nullptr, int stallTimeout = 0);
    ~Service() override;

    // Each operation sets errorText and isError afresh.
    // Creates the account, or gives an existing one this password.
    void addUser(QString const& login, QString const& password);
    // Removes the account; a removal the server refused, or that left the account there, is an error.
    void removeUser(QString const& login);
    // The accounts of the server; a listing that failed is an error, never a server without accounts.
    QStringList getUsersNames();
    // The system's built-in accounts, with their passwords from the credentials record.
    static QList<User> systemUsers();
    // A login as the server keeps it: without surrounding blanks, its ASCII letters in upper case.
    static QString accountName(QString const& login);
    // The server's administrator, the cleaning's own login and the built-in users: logins that no
    // list or remote caller may add, change or remove. Compared as the server compares logins.
    static bool isReservedLogin(QString const& login);

    QSharedPointer<ServiceBase> backend;
    QString errorText;
    bool isError = false;
    // The error is a server that stopped answering: the calls after it would wait the same way.
    bool stalled = false;
    // The error is another writer of the accounts holding the record: the call may work when tried again.
    bool conflict = false;

private:
    void clearError();
    void setError(QString const& text);
    // Takes a failure that the back end caught and kept; false when there was none.
    bool takeBackendError();
};
