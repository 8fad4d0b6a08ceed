// The user administration facade: choice of back end, its error record, and the built-in
// accounts with their passwords from the credentials record.
#include "Pentrove/service.h"
#include "Pentrove/servicefb.h"

#include "Ambrisk/credentials.h"

#include "fbtestdb.h"
#include "messagelog.h"
#include "testaccounts.h"

#include <QTemporaryDir>
#include <QtTest>

#include <stdexcept>

namespace {
// Stands in for a back end whose failure escapes it (the Firebird one lets only standard
// exceptions such as a failed allocation through).
class EscapingBackend : public ServiceBase
{
public:
    // The exception text carries the login, so the two calls in escapedFailures can be told apart.
    void addUser(User user) override { throw std::runtime_error(("cannot add " + user.login).toStdString()); }
};

using Accounts = QList<QStringList>;

// Turns users into rows of login, password, user id and group id as strings, so a whole list
// compares in one QCOMPARE and a failure shows the row that differs.
Accounts accounts(QList<User> const& users)
{
    Accounts rows;
    for (User const& u : users)
        rows.append({u.login, u.password, QString::number(u.userId), QString::number(u.groupId)});
    return rows;
}
}

class TestService : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void driverNames_data();
    void driverNames();
    void systemUsers();
    void credentialsReachSystemUsers();
    void addUserAndNames();
    void caughtFailuresReachTheCaller();
    void eachCallAnswersForItself();
    void escapedFailures();

private:
    static void useTestServerPassword();

    // Names this suite's accounts on the server; cleanup removes them after each test.
    TestAccounts m_accounts{QStringLiteral("S")};
};

// Resetting first stops values loaded from an INI file in credentialsReachSystemUsers from
// reaching later tests.
void TestService::useTestServerPassword()
{
    Credentials::reset();
    Credentials::set(QString::fromLatin1(Credentials::SysdbaPassword), FbTestDb::password());
}

void TestService::initTestCase()
{
    useTestServerPassword();
}

void TestService::cleanup()
{
    useTestServerPassword();
    // Accounts are only removed when the server answers, so tests that need no server still pass
    // without one.
    if (FbTestDb::serverReachable())
        m_accounts.removeAll();
}

void TestService::driverNames_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("QFIREBIRD") << QStringLiteral("QFIREBIRD") << true;
    QTest::newRow("QPSQL") << QStringLiteral("QPSQL") << false;
    QTest::newRow("QIBASE") << QStringLiteral("QIBASE") << false;
    // Names are matched exactly: other letter case and a trailing blank are both refused.
    QTest::newRow("lower case") << QStringLiteral("qfirebird") << false;
    QTest::newRow("mixed case") << QStringLiteral("QFirebird") << false;
    QTest::newRow("with a blank") << QStringLiteral("QFIREBIRD ") << false;
    QTest::newRow("empty") << QString() << false;
}

// Only "QFIREBIRD" makes a facade, even when its server cannot be reached: the back end
// logs that and the facade records no error.
void TestService::driverNames()
{
    QFETCH(QString, driver);
    QFETCH(bool, accepted);
    // A host whose port is closed, so construction never reaches a server, yet the facade must
    // still be made.
    const QString host = TestAccounts::closedPortHost();
    MessageLog log;
    QString thrown;
    QScopedPointer<Service> service;
    try {
        // An unknown driver throws a runtime_error whose text is compared word for word.
        service.reset(new Service(driver, host, QStringLiteral("/data/base.fdb"), QStringLiteral("RS"),
                                  QStringLiteral("caller-password"), nullptr));
    } catch (std::runtime_error const& e) {
        thrown = QString::fromUtf8(e.what());
    }
    if (!accepted) {
        QCOMPARE(thrown, QStringLiteral("'../../src/Pentrove/Service::Service', line: '16' descriptions: "
                                        "'Unknown driver name'."));
        // An unknown driver fails before any back end exists, so nothing is logged.
        EXPECT_LOG(log, ({}));
        return;
    }
    QCOMPARE(thrown, QString());
    QVERIFY(!service->isError);
    QCOMPARE(service->errorText, QString());
    // The back end is a ServiceFB that keeps host and database name and has replaced the given
    // user RS with SYSDBA.
    QVERIFY(dynamic_cast<ServiceFB*>(service->backend.data()));
    QCOMPARE(service->backend->host, host);
    QCOMPARE(service->backend->databaseName(), QStringLiteral("/data/base.fdb"));
    QCOMPARE(service->backend->userName, QStringLiteral("SYSDBA"));
    EXPECT_LOG(log, ({QStringLiteral("debug: init isc_service_attach failed: Unable to complete network request")}));
    // Listing from the unreachable server yields an empty list instead of throwing.
    QCOMPARE(service->getUsersNames(), QStringList());
}

void TestService::systemUsers()
{
    // Order matters: other tests reach accounts by index, such as 1 for RS, 2 for RSKASA and 7 for
    // BUHGALTER.
    const Accounts expected{
        {"ADMIN", "vesquardo", "0", "0"},     {"RS", "qelmorvatu", "0", "0"},
        {"RSKASA", "pundrelvask", "0", "0"},  {"RSSLV", "morlank", "0", "0"},
        {"SS", "tavuskelno", "0", "0"},       {"REVISION", "glimsoterav", "0", "0"},
        {"REVIZOR", "bradulesk", "0", "0"},   {"BUHGALTER", "kov847", "0", "0"},
    };
    QCOMPARE(accounts(Service::systemUsers()), expected);
}

// Operators change the built-in passwords in the group "Credentials" of the INI file.
void TestService::credentialsReachSystemUsers()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString ini = dir.filePath(QStringLiteral("rep_srv.ini"));
    QFile file(ini);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // BuhgalterPassword holds a comma and must come back whole, not split.
    file.write("[Credentials]\nRsPassword=site-rs\nBuhgalterPassword=with,comma\n");
    file.close();

    Credentials::load(ini);
    QList<User> users = Service::systemUsers();
    QCOMPARE(users.at(1).login, QStringLiteral("RS"));
    QCOMPARE(users.at(1).password, QStringLiteral("site-rs"));
    QCOMPARE(users.at(7).password, QStringLiteral("with,comma"));
    // A key the file does not set keeps its built-in password.
    QCOMPARE(users.at(2).password, QStringLiteral("pundrelvask"));

    // A value set directly takes effect in the next systemUsers call, with no reload.
    Credentials::set(QString::fromLatin1(Credentials::RskasaPassword), QStringLiteral("kasa-override"));
    users = Service::systemUsers();
    QCOMPARE(users.at(2).login, QStringLiteral("RSKASA"));
    QCOMPARE(users.at(2).password, QStringLiteral("kasa-override"));
}

void TestService::addUserAndNames()
{
    FB_REQUIRE_SERVER();
    const QString login = m_accounts.name(QStringLiteral("F"));
    // Empty database, user and password still work, since the back end logs in as SYSDBA with the
    // record's password.
    Service service(QStringLiteral("QFIREBIRD"), FbTestDb::host(), QString(), QString(), QString(), nullptr);
    QVERIFY(!service.isError);

    service.addUser(login, QStringLiteral("pw-1"));
    QVERIFY(!service.isError);
    const QStringList names = service.getUsersNames();
    QVERIFY(names.contains(login));
    QVERIFY(names.contains(QStringLiteral("SYSDBA")));

    // The existing account is changed, ids included.
    FbServiceUser record;
    // Ids 42 and 43 are set on the account directly, so the next addUser must overwrite them.
    record.userName = login.toStdString();
    record.userId = 42;
    record.groupId = 43;
    TestAccounts::admin()->modifyUser(record);
    // Service::addUser takes no ids, and the account comes back with 0 for both.
    service.addUser(login, QStringLiteral("pw-2"));
    QVERIFY(!service.isError);
    record = FbServiceUser();
    record.userName = login.toStdString();
    TestAccounts::admin()->getUser(record);
    QCOMPARE(record.userId, 0);
    QCOMPARE(record.groupId, 0);
    QCOMPARE(service.errorText, QString());
}

// A failure the back end catches itself still reaches the caller: no "OK" for an account
// that was never made.
void TestService::caughtFailuresReachTheCaller()
{
    Service service(QStringLiteral("QFIREBIRD"), TestAccounts::closedPortHost(), QString(), QString(), QString(),
                    nullptr);
    QVERIFY(!service.isError);
    service.addUser(QStringLiteral("FRLTNEVER"), QStringLiteral("pw"));
    QVERIFY(service.isError);
    QVERIFY2(service.errorText.contains(QStringLiteral("isc_service_attach")), qPrintable(service.errorText));
    // The error text must not repeat the password given to addUser.
    QVERIFY(!service.errorText.contains(QStringLiteral("pw")));
}

// A refusal is the answer of its own call only: the next call that works clears it. A listing that
// fails, and a removal that leaves the account on the server, are errors too.
void TestService::eachCallAnswersForItself()
{
    FB_REQUIRE_SERVER();
    const QString login = m_accounts.name(QStringLiteral("E"));
    Service service(QStringLiteral("QFIREBIRD"), FbTestDb::host(), QString(), QString(), QString(), nullptr);
    // A name too long for the server is refused, and the server's wording is kept in errorText.
    service.addUser(m_accounts.name(QStringLiteral("a-login-longer-than-the-server-takes")), QStringLiteral("pw-1"));
    QVERIFY(service.isError);
    QVERIFY2(service.errorText.contains(QStringLiteral("Invalid user name")), qPrintable(service.errorText));
    // The next successful call clears both isError and errorText.
    service.addUser(login, QStringLiteral("pw-1"));
    QVERIFY(!service.isError);
    QCOMPARE(service.errorText, QString());
    QVERIFY(service.getUsersNames().contains(login));
    QVERIFY(!service.isError);

    service.removeUser(login);
    QVERIFY(!service.isError);
    // Checked through the server's own list, not through the facade.
    QVERIFY(!TestAccounts::serverLogins().contains(login));
    // Gone already: nothing to remove is no error.
    service.removeUser(login);
    QVERIFY(!service.isError);

    // Against a closed port the empty listing is marked as an error, and so is a removal that
    // could not run.
    Service closed(QStringLiteral("QFIREBIRD"), TestAccounts::closedPortHost(), QString(), QString(), QString(),
                   nullptr);
    QCOMPARE(closed.getUsersNames(), QStringList());
    QVERIFY(closed.isError);
    QVERIFY2(closed.errorText.contains(QStringLiteral("isc_service_attach")), qPrintable(closed.errorText));
    closed.removeUser(login);
    QVERIFY(closed.isError);
}

// What escapes the back end is recorded, call by call.
void TestService::escapedFailures()
{
    Service service(QStringLiteral("QFIREBIRD"), TestAccounts::closedPortHost(), QString(), QString(), QString(),
                    nullptr);
    // Swapping the back end after construction puts a throwing one behind the same facade.
    service.backend.reset(new EscapingBackend);
    service.addUser(QStringLiteral("A"), QStringLiteral("pw"));
    QVERIFY(service.isError);
    QCOMPARE(service.errorText, QStringLiteral("cannot add A"));
    // The second error's text replaces the first one's rather than adding to it.
    service.addUser(QStringLiteral("B"), QStringLiteral("pw"));
    QVERIFY(service.isError);
    QCOMPARE(service.errorText, QStringLiteral("cannot add B"));
}

QTEST_GUILESS_MAIN(TestService)
#include "tst_service.moc"
