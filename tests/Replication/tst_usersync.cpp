// User synchronisation against the real service manager of the test server: users flagged by
// whether the server has their account, accounts created, re-applied in the evening and removed,
// built-in accounts never touched, and passwords never written to a log or an error text.
// Every account a case creates carries this run's prefix and is removed after the case.
#include "Replication/ReplSql/sqlclient.h"
#include "Replication/ReplSql/sqlserver.h"

#include "Ambrisk/credentials.h"
#include "Pentrove/service.h"

#include "fbtestdb.h"
#include "replsqltest.h"
#include "testaccounts.h"

#include <QScopedPointer>
#include <QtTest>

#include <functional>

namespace {
// A client object whose evening starts when the test says.
class ClockedClient : public sqlClient
{
public:
    QTime now;

protected:
    QTime timeOfDay() const override { return now; }
};

QJsonObject userList(QJsonArray const& records)
{
    return QJsonObject{{"FieldsCount", 2}, {"FieldsNames", QJsonArray{"USER_LOGIN", "USER_KEYWORD"}}, {"Records", records}};
}

QJsonObject user(QString const& login, QString const& keyword, QJsonValue const& inDB = QJsonValue::Undefined)
{
    QJsonObject record{{"USER_LOGIN", login}, {"USER_KEYWORD", keyword}};
    if (!inDB.isUndefined())
        record.insert(QStringLiteral("IS_IN_DB"), inDB);
    return record;
}

const QString errorPlace = QStringLiteral(" in '../../src/Replication/ReplSql/sqlBase.cpp::%1', line:");
}

class TestUserSync : public QObject
{
    Q_OBJECT

    QScopedPointer<FbTestDb> m_db;
    TestAccounts m_accounts{QStringLiteral("U")};
    int m_role = 0;
    // Built-in logins a case listed, and the password they were listed with (one no other run uses).
    QStringList m_listedBuiltIns;
    const QString m_builtInKeyword = QStringLiteral("Kw-b-%1").arg(QCoreApplication::applicationPid());

    // Listed built-in accounts that exist with this run's password: only a broken guard makes them.
    QStringList builtInsMadeHere() const
    {
        QStringList made;
        const QStringList logins = TestAccounts::serverLogins();
        for (const QString& login : m_listedBuiltIns)
            if (logins.contains(login) && TestAccounts::canLogIn(*m_db, login, m_builtInKeyword))
                made << login;
        return made;
    }

    QString nextRole() { return QStringLiteral("u%1").arg(++m_role); }

    bool createAccount(QString const& login, QString const& password)
    {
        try {
            FbServiceUser account;
            account.userName = login.toStdString();
            account.password = password.toStdString();
            TestAccounts::admin()->addUser(account);
            return true;
        } catch (std::exception const& e) {
            qWarning("%s", e.what());
            return false;
        }
    }

    // Fails when a password shows up in the object's log or error text.
    static void secretsNotShown(TestLogFile const& logFile, sqlBase const& object, QStringList const& secrets)
    {
        const QString text = logFile.lines().join(QLatin1Char('\n')) + object.lastError;
        for (const QString& secret : secrets)
            QVERIFY2(!text.contains(secret), qPrintable(secret));
    }

private slots:
    void initTestCase()
    {
        FB_REQUIRE_SERVER();
        Credentials::set(QString::fromLatin1(Credentials::SysdbaPassword), FbTestDb::password());
        m_db.reset(new FbTestDb(FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("users")));
        QVERIFY2(m_db->isValid(), qPrintable(m_db->error()));
    }

    void cleanup()
    {
        if (!FbTestDb::serverReachable())
            return;
        m_accounts.removeAll();
        try {
            for (const QString& login : builtInsMadeHere())
                TestAccounts::admin()->removeUser(login.toStdString());
        } catch (std::exception const& e) {
            qWarning("%s", e.what());
        }
        m_listedBuiltIns.clear();
    }

    void cleanupTestCase() { m_db.reset(); }

    // Each user gets IS_IN_DB by a case-blind look-up of its login among the server's accounts.
    void setUserIsInDB()
    {
        const QString login = m_accounts.name(QStringLiteral("flagged"));
        QVERIFY(createAccount(login, QStringLiteral("Flag-kw-1")));
        const QJsonObject list{
            {"FieldsCount", 3},
            {"FieldsNames", QJsonArray{"USER_ID", "USER_LOGIN", "IS_IN_DB"}},
            {"Records", QJsonArray{QJsonObject{{"USER_ID", "1"}, {"USER_LOGIN", login}},
                                   QJsonObject{{"USER_ID", "2"}, {"USER_LOGIN", login.toLower()}},
                                   QJsonObject{{"USER_ID", "3"}, {"USER_LOGIN", m_accounts.name("absent")}},
                                   QJsonObject{{"USER_ID", "4"}},
                                   QJsonObject{{"USER_ID", "5"}, {"USER_LOGIN", 5}},
                                   QJsonObject{{"USER_ID", "6"}, {"USER_LOGIN", login}, {"IS_IN_DB", "0"}}}}};

        TestLogFile logFile;
        sqlServer server;
        QVERIFY(server.Init(m_db->description(), logFile.log, 500, nextRole()));
        logFile.clear();
        QJsonObject json = list;
        QCOMPARE(server.setUserIsInDB(json), 1);
        QCOMPARE(json.value(QLatin1String("FieldsCount")).toInt(), 4);
        QCOMPARE(json.value(QLatin1String("FieldsNames")).toArray(),
                 QJsonArray({"USER_ID", "USER_LOGIN", "IS_IN_DB", "IS_IN_DB"}));
        QStringList flags;
        const QJsonArray records = json.value(QLatin1String("Records")).toArray();
        for (int i = 0; i < records.size(); ++i) {
            QJsonObject record = records.at(i).toObject();
            flags << record.take(QStringLiteral("IS_IN_DB")).toString();
            QJsonObject original = list.value(QLatin1String("Records")).toArray().at(i).toObject();
            original.remove(QStringLiteral("IS_IN_DB"));
            QCOMPARE(record, original);
        }
        QCOMPARE(flags, QStringList({"1", "1", "0", "0", "0", "1"}));
        QCOMPARE(logFile.lines(), QStringList{"OK"});
    }

    void setUserIsInDBRefusesOtherShapes_data()
    {
        QTest::addColumn<QJsonObject>("json");
        const QJsonArray records{QJsonObject{{"USER_LOGIN", "SYSDBA"}}};
        QTest::newRow("no FieldsCount") << QJsonObject{{"FieldsNames", QJsonArray{"USER_LOGIN"}}, {"Records", records}};
        QTest::newRow("FieldsCount as text")
            << QJsonObject{{"FieldsCount", "1"}, {"FieldsNames", QJsonArray{"USER_LOGIN"}}, {"Records", records}};
        QTest::newRow("FieldsNames not an array")
            << QJsonObject{{"FieldsCount", 1}, {"FieldsNames", "USER_LOGIN"}, {"Records", records}};
        QTest::newRow("no Records") << QJsonObject{{"FieldsCount", 1}, {"FieldsNames", QJsonArray{"USER_LOGIN"}}};
    }

    void setUserIsInDBRefusesOtherShapes()
    {
        QFETCH(QJsonObject, json);

        TestLogFile logFile;
        sqlServer server;
        QVERIFY(server.Init(m_db->description(), logFile.log, 500, nextRole()));
        QJsonObject flagged = json;
        QCOMPARE(server.setUserIsInDB(flagged), -1);
        QCOMPARE(flagged, json);
    }

    void modifyUser_data()
    {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("refusal");

        QTest::newRow("both empty") << QString() << QString() << "Login is Empty";
        QTest::newRow("login empty") << QString() << "Kw-m-1" << "Login is Empty";
        QTest::newRow("password empty") << "modified" << QString() << "Password is Empty";
        QTest::newRow("new account") << "modified" << "Kw-m-1" << QString();
    }

    void modifyUser()
    {
        QFETCH(QString, login);
        QFETCH(QString, password);
        QFETCH(QString, refusal);

        if (!login.isEmpty())
            login = m_accounts.name(login);
        TestLogFile logFile;
        sqlClient client;
        QVERIFY(client.Init(m_db->description(), logFile.log, 500, nextRole()));
        logFile.clear();
        QCOMPARE(client.modifyUser(login, password), -1);
        const QStringList lines = logFile.lines();
        if (!refusal.isEmpty()) {
            QCOMPARE(client.lastError, refusal + QLatin1Char('\n'));
            QCOMPARE(lines.size(), 2);
            QCOMPARE(lines.at(0), refusal);
            QVERIFY2(lines.at(1).startsWith(QStringLiteral("Error ") + refusal + errorPlace.arg("modifyUser")),
                     qPrintable(lines.at(1)));
            if (!login.isEmpty())
                QVERIFY(!TestAccounts::serverLogins().contains(login));
            return;
        }
        QCOMPARE(lines, QStringList{QStringLiteral("User added ") + login});
        QVERIFY(TestAccounts::canLogIn(*m_db, login, password));
        // An existing account takes the new password.
        QCOMPARE(client.modifyUser(login, QStringLiteral("Kw-m-2")), -1);
        QVERIFY(TestAccounts::canLogIn(*m_db, login, QStringLiteral("Kw-m-2")));
        QVERIFY(!TestAccounts::canLogIn(*m_db, login, password));
        secretsNotShown(logFile, client, {password, QStringLiteral("Kw-m-2")});
    }

    void applyAllUsers_data()
    {
        QTest::addColumn<QTime>("now");
        QTest::addColumn<bool>("reapplied");

        QTest::newRow("20:59: only missing accounts") << QTime(20, 59) << false;
        QTest::newRow("21:00:00.000 still only missing ones") << QTime(21, 0) << false;
        QTest::newRow("21:00:00.001 every flagged account") << QTime(21, 0, 0, 1) << true;
        QTest::newRow("23:59:59.999") << QTime(23, 59, 59, 999) << true;
        QTest::newRow("midnight") << QTime(0, 0) << false;
    }

    // The client's server follows the flags: creates, removes, and in the evening re-applies passwords.
    void applyAllUsers()
    {
        QFETCH(QTime, now);
        QFETCH(bool, reapplied);

        const QString kept = m_accounts.name(QStringLiteral("kept"));
        const QString missing = m_accounts.name(QStringLiteral("missing"));
        const QString withdrawn = m_accounts.name(QStringLiteral("withdrawn"));
        const QString unflagged = m_accounts.name(QStringLiteral("unflagged"));
        const QString gone = m_accounts.name(QStringLiteral("gone"));
        QVERIFY(createAccount(kept, QStringLiteral("Old-kw-1")));
        QVERIFY(createAccount(withdrawn, QStringLiteral("Kw-w-1")));
        QVERIFY(createAccount(unflagged, QStringLiteral("Kw-u-1")));

        // Built-in logins in other letter case: with their guard gone they would be created. Only
        // those the server lacks are listed, so a faulty guard never changes an existing account.
        const QStringList serverBefore = TestAccounts::serverLogins();
        for (User const& builtIn : Service::systemUsers())
            if (!serverBefore.contains(builtIn.login, Qt::CaseInsensitive) && m_listedBuiltIns.size() < 2)
                m_listedBuiltIns << builtIn.login;

        QJsonArray records{user(kept, QStringLiteral("New-kw-1"), "1"),
                           user(missing, QStringLiteral("Kw-n-1"), "1"),
                           user(withdrawn, QStringLiteral("Kw-w-1"), "0"),
                           user(unflagged, QStringLiteral("Kw-u-1"), "yes"),
                           user(gone, QStringLiteral("Kw-g-1"), "0")};
        for (const QString& builtIn : m_listedBuiltIns)
            records.append(user(builtIn.toLower(), m_builtInKeyword, "1"));

        TestLogFile logFile;
        ClockedClient client;
        client.now = now;
        QVERIFY(client.Init(m_db->description(), logFile.log, 500, nextRole()));
        logFile.clear();
        QCOMPARE(client.applyAllUsers(userList(records)), -1);

        QStringList lines = logFile.lines();
        QVERIFY(lines.takeFirst().startsWith(QStringLiteral("userList.size = ")));
        QStringList expected;
        if (reapplied)
            expected << QStringLiteral("User added ") + kept;
        expected << QStringLiteral("User added ") + missing << QStringLiteral("User removed ") + withdrawn
                 << QStringLiteral("User removed ") + unflagged;
        QCOMPARE(lines, expected);

        const QStringList serverAfter = TestAccounts::serverLogins();
        QVERIFY(serverAfter.contains(kept));
        QVERIFY(serverAfter.contains(missing));
        QVERIFY(!serverAfter.contains(withdrawn));
        QVERIFY(!serverAfter.contains(unflagged));
        QVERIFY(!serverAfter.contains(gone));
        QCOMPARE(builtInsMadeHere(), QStringList());
        QVERIFY(TestAccounts::canLogIn(*m_db, kept, reapplied ? QStringLiteral("New-kw-1") : QStringLiteral("Old-kw-1")));
        QVERIFY(TestAccounts::canLogIn(*m_db, missing, QStringLiteral("Kw-n-1")));
        secretsNotShown(logFile, client, {"New-kw-1", "Old-kw-1", "Kw-n-1", "Kw-w-1", "Kw-u-1", "Kw-g-1", m_builtInKeyword});
    }

    void applyAllUsersWithoutRecords()
    {
        TestLogFile logFile;
        sqlClient client;
        QVERIFY(client.Init(m_db->description(), logFile.log, 500, nextRole()));
        logFile.clear();
        QCOMPARE(client.applyAllUsers(QJsonObject{{"Records", "x"}}), -1);
        QCOMPARE(logFile.lines().size(), 1);
        QVERIFY(logFile.lines().first().startsWith(QStringLiteral("userList.size = ")));
    }

    // A listing that failed is no server without accounts: flagging every user absent would make a peer
    // remove them all. The list stays as it was and the failure reaches lastError.
    void setUserIsInDBWhenTheListingFails()
    {
        TestLogFile logFile;
        sqlServer server;
        QVERIFY(server.Init(m_db->description(), logFile.log, 500, nextRole()));
        server.dataBase.hostName = TestAccounts::closedPortHost();
        logFile.clear();
        const QJsonObject list = userList(QJsonArray{user(QStringLiteral("SYSDBA"), QString())});
        QJsonObject json = list;
        QCOMPARE(server.setUserIsInDB(json), -1);
        QCOMPARE(json, list);
        QVERIFY2(server.lastError.contains(QLatin1String("isc_service_attach")), qPrintable(server.lastError));
        const QStringList lines = logFile.lines();
        QVERIFY(!lines.contains(QStringLiteral("OK")));
        QVERIFY2(!lines.filter(errorPlace.arg("setUserIsInDB")).isEmpty(), qPrintable(lines.join('\n')));
    }

    // Each account answers for itself: a refused one does not make the next look refused, a removal that left
    // the account on the server is no removal, and without the server's own list nothing is changed at all.
    void applyAllUsersOutcomes()
    {
        const QString tooLong = m_accounts.name(QStringLiteral("a-login-longer-than-the-server-takes"));
        const QString missing = m_accounts.name(QStringLiteral("missing"));
        // A name kept in lower case: the service manager looks names up in upper case and never finds it.
        const QString lower = m_accounts.name(QStringLiteral("lower")).toLower();
        QString out;
        QVERIFY2(m_db->runSql(QStringLiteral("CREATE USER \"%1\" PASSWORD 'Kw-l-1';\nCOMMIT;\n").arg(lower), &out),
                 qPrintable(out));
        const auto dropLower = [&] { m_db->runSql(QStringLiteral("DROP USER \"%1\";\nCOMMIT;\n").arg(lower)); };
        struct Drop
        {
            std::function<void()> run;
            ~Drop() { run(); }
        } drop{dropLower};
        QVERIFY(TestAccounts::serverLogins().contains(lower));

        const QJsonObject list = userList(QJsonArray{user(tooLong, QStringLiteral("Kw-t-1"), "1"),
                                                     user(missing, QStringLiteral("Kw-n-1"), "1"),
                                                     user(lower, QStringLiteral("Kw-l-1"), "0")});
        TestLogFile logFile;
        ClockedClient client;
        client.now = QTime(12, 0);
        QVERIFY(client.Init(m_db->description(), logFile.log, 500, nextRole()));
        logFile.clear();
        QCOMPARE(client.applyAllUsers(list), -1);

        QStringList lines = logFile.lines();
        QVERIFY(lines.takeFirst().startsWith(QStringLiteral("userList.size = ")));
        QCOMPARE(lines.size(), 5);
        QVERIFY2(lines.at(0).startsWith(QStringLiteral("Error ")) && lines.at(0).contains(errorPlace.arg("applyAllUsers"))
                     && lines.at(0).contains(QLatin1String("Invalid user name")),
                 qPrintable(lines.at(0)));
        QCOMPARE(lines.at(2), QStringLiteral("User added ") + missing);
        QVERIFY2(lines.at(3).startsWith(QStringLiteral("Error ")) && lines.at(3).contains(lower)
                     && lines.at(3).contains(errorPlace.arg("applyAllUsers")),
                 qPrintable(lines.at(3)));
        QVERIFY(client.lastError.contains(QLatin1String("Invalid user name")));
        QVERIFY2(client.lastError.contains(lower), qPrintable(client.lastError));
        QVERIFY(TestAccounts::canLogIn(*m_db, missing, QStringLiteral("Kw-n-1")));
        QVERIFY(TestAccounts::serverLogins().contains(lower));

        // The server's list cannot be read: no account is added or removed, and the failure is told.
        const QString never = m_accounts.name(QStringLiteral("never"));
        ClockedClient blind;
        blind.now = QTime(12, 0);
        QVERIFY(blind.Init(m_db->description(), logFile.log, 500, nextRole()));
        blind.dataBase.hostName = TestAccounts::closedPortHost();
        logFile.clear();
        QCOMPARE(blind.applyAllUsers(userList(QJsonArray{user(never, QStringLiteral("Kw-v-1"), "1"),
                                                         user(missing, QString(), "0")})),
                 -1);
        lines = logFile.lines();
        QVERIFY2(lines.size() == 2 && lines.at(0).contains(errorPlace.arg("applyAllUsers")), qPrintable(lines.join('\n')));
        QVERIFY2(blind.lastError.contains(QLatin1String("isc_service_attach")), qPrintable(blind.lastError));
        const QStringList after = TestAccounts::serverLogins();
        QVERIFY(!after.contains(never));
        QVERIFY(after.contains(missing));
    }

    void otherDriver_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::newRow("setUserIsInDB") << "setUserIsInDB";
        QTest::newRow("modifyUser") << "modifyUser";
        QTest::newRow("applyAllUsers") << "applyAllUsers";
    }

    // An object made for another driver gets no Service: each operation logs the exception, answers -1
    // and changes nothing.
    void otherDriver()
    {
        QFETCH(QString, operation);

        const QString login = m_accounts.name(QStringLiteral("never"));
        sDataBase other = m_db->description();
        other.driverName = QStringLiteral("QPSQL");
        TestLogFile logFile;
        sqlClient client;
        client.Init(other, logFile.log, 500, nextRole());
        logFile.clear();
        QJsonObject json = userList(QJsonArray{user(login, QStringLiteral("Kw-x-1"), "1")});
        const QJsonObject before = json;
        int result = 0;
        if (operation == QLatin1String("setUserIsInDB"))
            result = client.setUserIsInDB(json);
        else if (operation == QLatin1String("modifyUser"))
            result = client.modifyUser(login, QStringLiteral("Kw-x-1"));
        else
            result = client.applyAllUsers(json);
        QCOMPARE(result, -1);
        QCOMPARE(json, before);
        const QStringList lines = logFile.lines();
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().startsWith(QStringLiteral("Error ")) && lines.first().contains("Unknown driver name")
                     && lines.first().contains(errorPlace.arg(operation)),
                 qPrintable(lines.first()));
        QVERIFY(!TestAccounts::serverLogins().contains(login));
    }
};

QTEST_GUILESS_MAIN(TestUserSync)
#include "tst_usersync.moc"
