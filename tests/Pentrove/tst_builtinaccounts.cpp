// Set-up of the suite: the built-in accounts the programs log in with exist on the test server
// with their default passwords. Made here once and kept; no test drops them.
#include "Pentrove/service.h"

#include "fbconnection.h"
#include "fbtestdb.h"

#include <QSqlError>
#include <QtTest>

class TestBuiltinAccounts : public QObject
{
    Q_OBJECT

private slots:
    void everyBuiltinAccountLogsIn();
};

void TestBuiltinAccounts::everyBuiltinAccountLogsIn()
{
    FB_TEST_DB(base, QStringList(), QStringLiteral("accounts"));
    Service service(QStringLiteral("QFIREBIRD"), FbTestDb::host(), base.path(), FbTestDb::user(),
                    FbTestDb::password());
    const QStringList names = service.getUsersNames();
    QVERIFY2(!service.isError, qPrintable(service.errorText));
    for (User const& user : Service::systemUsers()) {
        // An account that is there is left as it is: the programs that run now may be logged in with it.
        if (names.contains(user.login))
            continue;
        service.addUser(user.login, user.password);
        QVERIFY2(!service.isError, qPrintable(user.login + QLatin1String(": ") + service.errorText));
    }
    for (User const& user : Service::systemUsers()) {
        FbConnection login(base.path(), user.login, user.password);
        QVERIFY2(login.open(), qPrintable(user.login + QLatin1String(": ") + login.db().lastError().text()));
    }
}

QTEST_GUILESS_MAIN(TestBuiltinAccounts)
#include "tst_builtinaccounts.moc"
