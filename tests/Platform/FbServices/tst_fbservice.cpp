// The service-manager layer against the real test server.
#include "Platform/FbServices/fbservice.h"
#include "Platform/FbServices/fbserviceerror.h"

#include "fbtestdb.h"
#include "tcpproxy.h"
#include "testaccounts.h"

#include <QtTest>

#include <algorithm>

namespace {
// Selects which FbService call a refusals row makes.
enum class Operation { GetUser, AddUser, ModifyUser, RemoveUser };

// Runs `op` and gives the text of the FbServiceError it throws, or "no error".
template <typename Op>
QString errorOf(Op op)
{
    try {
        op();
    } catch (FbServiceError const& e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("no error");
}

// Builds the FbServiceUser passed to the service calls. An empty QString becomes an empty
// std::string, and both ids default to zero.
FbServiceUser account(QString const& name, QString const& password = QString(), int userId = 0, int groupId = 0)
{
    FbServiceUser user;
    user.userName = name.toStdString();
    user.password = password.toStdString();
    user.userId = userId;
    user.groupId = groupId;
    return user;
}
}

// Lets Operation serve as a QTest data column.
Q_DECLARE_METATYPE(Operation)

class TestFbService : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void attachFailures_data();
    void attachFailures();
    void refusals_data();
    void refusals();
    void accountRoundTrip();
    void listLongerThanOneAnswer();
    void stalledLink_data();
    void stalledLink();

private:
    // Every account these tests create carries this run's "FRLTW<pid>_" prefix, so cleanup() can
    // find and remove it.
    TestAccounts m_accounts{QStringLiteral("W")};
};

void TestFbService::initTestCase()
{
    FB_REQUIRE_SERVER();
}

void TestFbService::cleanup()
{
    // Runs after each test function, also after a failed one, so no account from one test is left
    // for the next.
    m_accounts.removeAll();
}

void TestFbService::attachFailures_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("expected");

    QTest::newRow("wrong password") << FbTestDb::host() << QStringLiteral("not-the-password")
                                    << QStringLiteral("isc_service_attach failed: Your user name and password are not "
                                                      "defined. Ask your database administrator to set up a Firebird "
                                                      "login.");
    // Nothing listens on this port, so the attach fails in the network layer before any login
    // check.
    QTest::newRow("closed port") << TestAccounts::closedPortHost() << FbTestDb::password()
                                 << QStringLiteral("isc_service_attach failed: Unable to complete network request to "
                                                   "host \"127.0.0.1\".; Failed to establish a connection.");
}

void TestFbService::attachFailures()
{
    QFETCH(QString, server);
    QFETCH(QString, password);
    QFETCH(QString, expected);

    FbService service(server.toStdString(), "SYSDBA", password.toStdString());
    // Only the start of the message is compared, so further text after it does not fail the row.
    QVERIFY(errorOf([&] { service.connect(); }).startsWith(expected));
    // A failed attach leaves the service unattached: later calls are refused on the client, and
    // disconnect() does not throw.
    QVERIFY(!service.connected());
    QCOMPARE(errorOf([&] {
                 std::vector<FbServiceUser> users;
                 service.getUsers(users);
             }),
             QStringLiteral("getUsers: not connected to the service manager"));
    QCOMPARE(errorOf([&] { service.disconnect(); }), QStringLiteral("no error"));
}

void TestFbService::refusals_data()
{
    QTest::addColumn<Operation>("operation");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("expected");

    // A name of this run, so cleanup() would remove it if the refused add had created it anyway.
    const QString fresh = m_accounts.name(QStringLiteral("NOPW"));
    QTest::newRow("get, no name") << Operation::GetUser << QString() << QString()
                                  << QStringLiteral("getUser: a user name is required");
    QTest::newRow("add, no name") << Operation::AddUser << QString() << QStringLiteral("pw")
                                  << QStringLiteral("addUser: a user name is required");
    QTest::newRow("add, no password") << Operation::AddUser << fresh << QString()
                                      << QStringLiteral("addUser: a password is required");
    QTest::newRow("modify, no name") << Operation::ModifyUser << QString() << QStringLiteral("pw")
                                     << QStringLiteral("modifyUser: a user name is required");
    QTest::newRow("remove, no name") << Operation::RemoveUser << QString() << QString()
                                     << QStringLiteral("removeUser: a user name is required");
}

// The server itself would create, change or delete an account with an empty name, so
// these requests must never leave the client.
void TestFbService::refusals()
{
    QFETCH(Operation, operation);
    QFETCH(QString, name);
    QFETCH(QString, password);
    QFETCH(QString, expected);

    // Recorded before the call, so an empty-named account already on the server is neither blamed
    // on this row nor removed by it.
    const bool emptyNameBefore = TestAccounts::serverLogins().contains(QString());
    const auto service = TestAccounts::admin();
    FbServiceUser user = account(name, password);
    const QString error = errorOf([&] {
        switch (operation) {
        case Operation::GetUser: service->getUser(user); break;
        case Operation::AddUser: service->addUser(user); break;
        case Operation::ModifyUser: service->modifyUser(user); break;
        case Operation::RemoveUser: service->removeUser(user.userName); break;
        }
    });
    const QStringList after = TestAccounts::serverLogins();
    // The removal comes before the checks, because a failing QCOMPARE or QVERIFY returns from the
    // function and would leave the account behind.
    if (!emptyNameBefore && after.contains(QString()))
        TestAccounts::removeEmptyName();
    QCOMPARE(error, expected);
    QVERIFY(!after.contains(QString()) || emptyNameBefore);
    QVERIFY(!after.contains(m_accounts.name(QStringLiteral("NOPW"))));
    // A refusal leaves the attachment usable.
    QVERIFY(service->connected());
}

void TestFbService::accountRoundTrip()
{
    const QString name = m_accounts.name(QStringLiteral("A"));
    const auto service = TestAccounts::admin();

    // Ids 1001 and 2002 are checked below through both getUser and getUsers.
    service->addUser(account(name, QStringLiteral("first-pw"), 1001, 2002));

    // The server looks names up without regard to case and reports its own spelling.
    FbServiceUser found = account(name.toLower());
    service->getUser(found);
    // Compared with the upper-case name, not the lower-case one that was asked for.
    QCOMPARE(QString::fromStdString(found.userName), name);
    QCOMPARE(found.userId, 1001);
    QCOMPARE(found.groupId, 2002);

    std::vector<FbServiceUser> all;
    service->getUsers(all);
    const auto listed = std::find_if(all.begin(), all.end(), [&](FbServiceUser const& u) {
        return u.userName == name.toStdString();
    });
    QVERIFY(listed != all.end());
    QCOMPARE(listed->userId, 1001);
    QCOMPARE(listed->groupId, 2002);

    // The new ids 3 and 4 must replace 1001 and 2002.
    service->modifyUser(account(name, QString(), 3, 4));
    found = account(name);
    service->getUser(found);
    QCOMPARE(found.userId, 3);
    QCOMPARE(found.groupId, 4);

    // A refused action reports every line of the server's status, and the service is free
    // for the next action.
    const QString duplicate = errorOf([&] { service->addUser(account(name, QStringLiteral("x"))); });
    // The parts of the server status are joined with "; ", so the text starts with the general
    // message and names the duplicate account further on.
    QVERIFY2(duplicate.startsWith(QStringLiteral("isc_service_start failed: An error occurred while attempting to "
                                                 "add the user.; violation of PRIMARY or UNIQUE KEY constraint")),
             qPrintable(duplicate));
    QVERIFY2(duplicate.contains(name), qPrintable(duplicate));
    // The same service object still answers after the refused add.
    found = account(name);
    service->getUser(found);
    QCOMPARE(QString::fromStdString(found.userName), name);

    service->removeUser(name.toStdString());
    // Filled with stale values so the checks show that getUser on a missing account clears every
    // field instead of leaving the input as it was.
    found = account(name, QStringLiteral("stale"), 7, 8);
    service->getUser(found);
    QCOMPARE(QString::fromStdString(found.userName), QString());
    QCOMPARE(QString::fromStdString(found.password), QString());
    QCOMPARE(found.userId, 0);
    QCOMPARE(found.groupId, 0);
    // A second removal of the same account fails on the server rather than passing silently.
    QCOMPARE(errorOf([&] { service->removeUser(name.toStdString()); }),
             QStringLiteral("isc_service_start failed: The user name specified was not found in the security database"));

    // After disconnect the client refuses calls itself, and connect() on the same object attaches
    // again.
    service->disconnect();
    QVERIFY(!service->connected());
    QCOMPARE(errorOf([&] { service->getUser(found); }),
             QStringLiteral("getUser: not connected to the service manager"));
    service->connect();
    QVERIFY(service->connected());
}

// Forty accounts take more than one answer buffer, so account items arrive split over
// several answers.
void TestFbService::listLongerThanOneAnswer()
{
    const auto service = TestAccounts::admin();
    const int count = 40;
    // Account Li gets user id i + 1 and group id 100 + i, so each listed item can be checked
    // against its own number.
    for (int i = 0; i < count; ++i)
        service->addUser(account(m_accounts.name(QStringLiteral("L%1").arg(i)), QStringLiteral("pw"), i + 1, 100 + i));

    std::vector<FbServiceUser> all;
    service->getUsers(all);
    const QString prefix = m_accounts.name(QStringLiteral("L"));
    QSet<int> seen;
    for (FbServiceUser const& user : all) {
        const QString login = QString::fromStdString(user.userName);
        if (!login.startsWith(prefix))
            continue;
        // The prefix ends in "L", so a name ending "_L17" gives 17. An item cut wrongly at an
        // answer boundary would give a wrong number or wrong ids.
        const int i = login.mid(prefix.size()).toInt();
        QCOMPARE(user.userId, i + 1);
        QCOMPARE(user.groupId, 100 + i);
        seen.insert(i);
    }
    // Forty distinct numbers mean every account was listed; a missing one shrinks the set.
    QCOMPARE(seen.size(), count);
}

void TestFbService::stalledLink_data()
{
    QTest::addColumn<bool>("attached");
    QTest::newRow("silent before the attach") << false;
    QTest::newRow("silent after the attach") << true;
}

// A link that falls silent without closing: the call gives up after the stall limit, the attachment is
// dropped, and a later attach over a live link works again.
void TestFbService::stalledLink()
{
    QFETCH(bool, attached);

    // The proxy sits between the client and the server's port 3050 and can stop passing data
    // without closing the link.
    TcpProxy proxy(FbTestDb::host(), 3050);
    QVERIFY(proxy.start());
    FbService service(proxy.firebirdHost().toStdString(), "SYSDBA", FbTestDb::password().toStdString());
    // The stall limit is one second, which the expected message below repeats.
    service.setStallTimeout(1);
    // In the second row the service is attached before the link goes silent; in the first, the
    // silence meets connect() itself.
    if (attached)
        service.connect();
    proxy.setStalled(true);
    bool stalled = false;
    QString error;
    try {
        std::vector<FbServiceUser> users;
        service.connect();
        service.getUsers(users);
    } catch (FbServiceError const& e) {
        stalled = e.stalled();
        error = QString::fromUtf8(e.what());
    }
    // Traffic resumes before the checks so that the reattach below runs over a live link.
    proxy.setStalled(false);
    QVERIFY2(stalled, qPrintable(error));
    QVERIFY2(error.contains(QLatin1String("no answer from the service manager within 1 s")), qPrintable(error));
    // The stalled call dropped the attachment.
    QVERIFY(!service.connected());

    service.connect();
    std::vector<FbServiceUser> users;
    service.getUsers(users);
    // SYSDBA must appear in the list, which shows that the new attachment works end to end.
    QVERIFY(std::any_of(users.cbegin(), users.cend(), [](FbServiceUser const& u) { return u.userName == "SYSDBA"; }));
}

QTEST_GUILESS_MAIN(TestFbService)
#include "tst_fbservice.moc"
