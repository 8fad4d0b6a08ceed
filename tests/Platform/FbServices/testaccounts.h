// Accounts one test run creates on the shared test server: names no other run uses, and
// their removal, which touches nothing else.
#pragma once

#include "Platform/FbServices/fbservice.h"

#include "fbtestdb.h"

#include <QString>
#include <QStringList>

#include <memory>

class TestAccounts
{
public:
    // Names start with "FRLT<tag><pid>_" (upper case, as the server keeps them).
    explicit TestAccounts(QString const& tag);

    QString name(QString const& suffix) const;
    // Removes every account of this run still on the server, and those that runs which
    // ended without cleaning up left, and returns their names. Never throws.
    QStringList removeAll() const;

    // A service attached as SYSDBA to the test server.
    static std::unique_ptr<FbService> admin();
    static QStringList serverLogins();
    // Removes an account with an empty name, which only a failed refusal can have made; the
    // service layer itself refuses to send that request.
    static void removeEmptyName();
    // One statement that grants `login` every right on the user tables, procedures and sequences of a base.
    static QString grantAllSql(QString const& login);
    // Whether isql can open `db` as this account.
    static bool canLogIn(FbTestDb const& db, QString const& login, QString const& password);
    // "127.0.0.1/<port>" where nothing listens.
    static QString closedPortHost();

private:
    // Whether the name has this tag and the pid of a process that no longer runs.
    bool ofEndedRun(QString const& login) const;

    QString m_tagPrefix;
    QString m_prefix;
};
