// The Firebird back end of the user administration against the real test server: the
// accounts it leaves and the lines it writes to Qt's message log.
#include "Pentrove/servicefb.h"

#include "Ambrisk/credentials.h"

#include "fbtestdb.h"
#include "messagelog.h"
#include "testaccounts.h"

#include <QtTest>

namespace {
// Which ServiceFB method an emptyInputs row calls.
enum class Operation { IsUserExists, AddUser, RemoveUser };

User user(QString const& login, QString const& password, int userId = 0, int groupId = 0)
{
    User u;
    u.login = login;
    u.password = password;
    u.userId = userId;
    u.groupId = groupId;
    return u;
}

// The account as the back end lists it; an empty login when it is not listed.
User listed(ServiceFB& backend, QString const& login)
{
    const QList<User> users = backend.getUsers();
    for (User const& u : users) {
        if (u.login == login)
            return u;
    }
    return User();
}

// Wraps a login in double quotes as the back end writes it in log lines, so an empty login shows
// as "".
QString quoted(QString const& login)
{
    return QLatin1Char('"') + login + QLatin1Char('"');
}
}

// Registered so Operation can be a QTest data column.
Q_DECLARE_METATYPE(Operation)

class TestServiceFB : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void administratorAccount_data();
    void administratorAccount();
    void roundTrip();
    void letterCase();
    void emptyInputs_data();
    void emptyInputs();
    void unusableBackend_data();
    void unusableBackend();

private:
    // The back end takes the administrator password from the credentials record; point it
    // at the test server's.
    static void useTestServerPassword();

    TestAccounts m_accounts{QStringLiteral("B")};
    // The test database, made once in initTestCase; canLogIn uses it to check a password by
    // logging in.
    QScopedPointer<FbTestDb> m_db;
};

void TestServiceFB::useTestServerPassword()
{
    Credentials::reset();
    Credentials::set(QString::fromLatin1(Credentials::SysdbaPassword), FbTestDb::password());
}

void TestServiceFB::initTestCase()
{
    FB_REQUIRE_SERVER();
    useTestServerPassword();
    m_db.reset(new FbTestDb(QStringList(), QStringLiteral("pentrove")));
    QVERIFY2(m_db->isValid(), qPrintable(m_db->error()));
}

void TestServiceFB::cleanup()
{
    useTestServerPassword();
    // Removes every account made through m_accounts, so a failed test leaves nothing behind for
    // the next one.
    m_accounts.removeAll();
}

void TestServiceFB::administratorAccount_data()
{
    QTest::addColumn<bool>("rightPassword");
    QTest::newRow("record holds the server's password") << true;
    QTest::newRow("record holds another password") << false;
}

// Whatever account the caller stored, the back end works as SYSDBA with the password of the
// credentials record.
void TestServiceFB::administratorAccount()
{
    QFETCH(bool, rightPassword);
    const QString adminPassword = rightPassword ? FbTestDb::password() : QStringLiteral("not-the-password");
    Credentials::set(QString::fromLatin1(Credentials::SysdbaPassword), adminPassword);

    ServiceFB backend;
    backend.host = FbTestDb::host();
    // RS and its password stand for what a caller passes; init replaces both.
    backend.userName = QStringLiteral("RS");
    backend.password = QStringLiteral("caller-password");
    // The log starts after the fields are set, so it sees init's own lines.
    MessageLog log;
    backend.init();
    QCOMPARE(backend.userName, QStringLiteral("SYSDBA"));
    QCOMPARE(backend.password, adminPassword);

    const QList<User> users = backend.getUsers();
    const QString refused = QStringLiteral("isc_service_attach failed: Your user name and password are not defined.");
    if (rightPassword) {
        // SYSDBA in the listing shows the attach worked, and every line logged must be at info
        // level.
        QVERIFY(!listed(backend, QStringLiteral("SYSDBA")).login.isEmpty());
        for (QString const& line : log.lines())
            QVERIFY2(line.startsWith(QLatin1String("info: ")), qPrintable(line));
    } else {
        QVERIFY(users.isEmpty());
        // init logs the refusal, and getUsers attaches again and logs the same refusal after its
        // info line.
        EXPECT_LOG(log, ({QStringLiteral("debug: init ") + refused, QStringLiteral("info: getUsers"),
                          QStringLiteral("debug: getUsers ") + refused}));
    }
    for (QString const& line : log.lines())
        QVERIFY2(!line.contains(adminPassword), qPrintable(line));
}

void TestServiceFB::roundTrip()
{
    const QString login = m_accounts.name(QStringLiteral("RT"));
    // The line each addUser and removeUser writes while checking whether the account is there.
    const QString exists = QStringLiteral("info: isUserExists ") + quoted(login);
    ServiceFB backend;
    backend.host = FbTestDb::host();
    backend.init();
    MessageLog log;
    QStringList written;

    // A new account is added with its ids.
    backend.addUser(user(login, QStringLiteral("first-pw"), 501, 502));
    // A new account logs only the existence check, with no other line.
    EXPECT_LOG(log, ({exists}));
    QVERIFY(backend.isUserExists(login));
    // written gathers every line of the test, so the passwords can be searched for at the end.
    written += log.take();
    const QList<User> users = backend.getUsers();
    // getUsers logs three fixed lines and then one quoted login per account, in the order they are
    // returned.
    QStringList listing{QStringLiteral("info: getUsers"), QStringLiteral("info: _service->GetUsers(user_vector);"),
                        QStringLiteral("info: _service->GetUsers(user_vector); OK")};
    for (User const& u : users)
        listing.append(QStringLiteral("info: ") + quoted(u.login));
    QCOMPARE(log.lines(), listing);
    written += log.take();
    User found = listed(backend, login);
    QCOMPARE(found.userId, 501);
    QCOMPARE(found.groupId, 502);
    // Passwords are never listed back.
    QCOMPARE(found.password, QString());
    QVERIFY(TestAccounts::canLogIn(*m_db, login, QStringLiteral("first-pw")));
    written += log.take();

    // The same login again changes the existing account: its password and its ids.
    backend.addUser(user(login, QStringLiteral("second-pw")));
    EXPECT_LOG(log, ({exists}));
    // The old password stops working and the new one works, so the account was changed, not
    // duplicated.
    QVERIFY(!TestAccounts::canLogIn(*m_db, login, QStringLiteral("first-pw")));
    QVERIFY(TestAccounts::canLogIn(*m_db, login, QStringLiteral("second-pw")));
    found = listed(backend, login);
    // No ids given means 0 and 0, overwriting 501 and 502.
    QCOMPARE(found.userId, 0);
    QCOMPARE(found.groupId, 0);
    written += log.take();

    // An empty password never blanks an existing account's password.
    backend.addUser(user(login, QString(), 7, 8));
    QVERIFY(TestAccounts::canLogIn(*m_db, login, QStringLiteral("second-pw")));
    // The ids of the same call still apply; only the password is kept.
    QCOMPARE(listed(backend, login).userId, 7);
    written += log.take();

    backend.removeUser(login);
    // removeUser logs its own line and then the existence check.
    EXPECT_LOG(log, ({QStringLiteral("info: removeUser ") + quoted(login), exists}));
    QVERIFY(!backend.isUserExists(login));
    QVERIFY(!TestAccounts::canLogIn(*m_db, login, QStringLiteral("second-pw")));
    written += log.take();

    // Removing a missing account sends nothing: a sent removal would fail and be logged.
    backend.removeUser(login);
    // The same two lines and no debug line show that nothing was sent.
    EXPECT_LOG(log, ({QStringLiteral("info: removeUser ") + quoted(login), exists}));

    for (QString const& line : written) {
        QVERIFY2(!line.contains(QLatin1String("first-pw")) && !line.contains(QLatin1String("second-pw")),
                 qPrintable(line));
    }
}

// The server reports its own spelling of a name; only an exact match counts as existing, so
// a login in other letter case is sent as a new account, which the server refuses.
void TestServiceFB::letterCase()
{
    const QString login = m_accounts.name(QStringLiteral("CASE"));
    const QString lower = login.toLower();
    ServiceFB backend;
    backend.host = FbTestDb::host();
    backend.init();
    backend.addUser(user(login, QStringLiteral("upper-pw")));
    MessageLog log;

    QVERIFY(backend.isUserExists(login));
    QVERIFY(!backend.isUserExists(lower));
    // Discards the existence-check lines, so the next EXPECT_LOG sees only addUser's.
    log.take();

    backend.addUser(user(lower, QStringLiteral("lower-pw")));
    // The check with the lower-case name finds nothing, so the add is sent and the server's
    // unique-key refusal is logged at debug level.
    EXPECT_LOG(log, ({QStringLiteral("info: isUserExists ") + quoted(lower),
                      QStringLiteral("debug: addUser isc_service_start failed: An error occurred while attempting "
                                     "to add the user.; violation of PRIMARY or UNIQUE KEY constraint")}));
    QVERIFY(TestAccounts::canLogIn(*m_db, login, QStringLiteral("upper-pw")));
    QVERIFY(!TestAccounts::canLogIn(*m_db, login, QStringLiteral("lower-pw")));

    // Removing the lower-case name deletes nothing, as it is not an exact match.
    backend.removeUser(lower);
    QVERIFY(backend.isUserExists(login));
}

void TestServiceFB::emptyInputs_data()
{
    QTest::addColumn<Operation>("operation");
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QStringList>("expected");

    const QString fresh = m_accounts.name(QStringLiteral("NOPW"));
    // The back end refuses an empty login with its own check and logs that at debug level.
    const QStringList emptyExists{QStringLiteral("info: isUserExists \"\""),
                                  QStringLiteral("debug: isUserExists getUser: a user name is required")};
    QTest::newRow("exists, empty login") << Operation::IsUserExists << QString() << QString() << emptyExists;
    QTest::newRow("add, empty login")
        << Operation::AddUser << QString() << QStringLiteral("pw")
        << emptyExists + QStringList{QStringLiteral("debug: addUser addUser: a user name is required")};
    QTest::newRow("add, empty password")
        << Operation::AddUser << fresh << QString()
        << QStringList{QStringLiteral("info: isUserExists ") + quoted(fresh),
                       QStringLiteral("debug: addUser addUser: a password is required")};
    QTest::newRow("remove, empty login") << Operation::RemoveUser << QString() << QString()
                                         << QStringList{QStringLiteral("info: removeUser \"\"")} + emptyExists;
}

void TestServiceFB::emptyInputs()
{
    QFETCH(Operation, operation);
    QFETCH(QString, login);
    QFETCH(QString, password);
    QFETCH(QStringList, expected);

    // The server may already hold an account with an empty name; only one made by this call counts
    // as a failure.
    const bool emptyNameBefore = TestAccounts::serverLogins().contains(QString());
    ServiceFB backend;
    backend.host = FbTestDb::host();
    backend.init();
    MessageLog log;
    switch (operation) {
    case Operation::IsUserExists: QVERIFY(!backend.isUserExists(login)); break;
    case Operation::AddUser: backend.addUser(user(login, password)); break;
    case Operation::RemoveUser: backend.removeUser(login); break;
    }
    const QStringList after = TestAccounts::serverLogins();
    // Removed before the checks, so a failing QVERIFY cannot leave it behind.
    if (!emptyNameBefore && after.contains(QString()))
        TestAccounts::removeEmptyName();
    EXPECT_LOG(log, (expected));
    QVERIFY(!after.contains(QString()) || emptyNameBefore);
    // The add with an empty password must not have made the account.
    QVERIFY(!after.contains(m_accounts.name(QStringLiteral("NOPW"))));
}

void TestServiceFB::unusableBackend_data()
{
    QTest::addColumn<bool>("initialise");
    QTest::addColumn<QString>("failure");
    QTest::newRow("server unreachable") << true
                                        << QStringLiteral("isc_service_attach failed: Unable to complete network "
                                                          "request to host \"127.0.0.1\".");
    // Without init there is no handle, and each call logs this text instead.
    QTest::newRow("never initialised") << false << QStringLiteral("no service handle: init() was not called");
}

// Every operation tries to attach again and ends with an empty result, never an exception.
void TestServiceFB::unusableBackend()
{
    QFETCH(bool, initialise);
    QFETCH(QString, failure);
    const QString login = m_accounts.name(QStringLiteral("U"));
    MessageLog log;
    {
        ServiceFB backend;
        backend.host = TestAccounts::closedPortHost();
        if (initialise) {
            backend.init();
            EXPECT_LOG(log, ({QStringLiteral("debug: init ") + failure}));
        }
        QVERIFY(backend.getUsers().isEmpty());
        EXPECT_LOG(log, ({QStringLiteral("info: getUsers"), QStringLiteral("debug: getUsers ") + failure}));
        QVERIFY(!backend.isUserExists(login));
        EXPECT_LOG(log, ({QStringLiteral("info: isUserExists ") + quoted(login),
                          QStringLiteral("debug: isUserExists ") + failure}));
        backend.addUser(user(login, QStringLiteral("pw")));
        // Unlike the other calls, addUser writes no info line first: it fails before it checks for
        // the account.
        EXPECT_LOG(log, ({QStringLiteral("debug: addUser ") + failure}));
        backend.removeUser(login);
        EXPECT_LOG(log, ({QStringLiteral("info: removeUser ") + quoted(login),
                          QStringLiteral("debug: removeUser ") + failure}));
    }
    // Destroying the back end writes nothing to the log.
    EXPECT_LOG(log, ({}));
}

// Runs without a GUI application object; the moc include supplies the Q_OBJECT code for the class
// defined in this file.
QTEST_GUILESS_MAIN(TestServiceFB)
#include "tst_servicefb.moc"
