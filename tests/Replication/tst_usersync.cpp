// User synchronisation against the real service manager of the test server: users flagged by
// whether the server has their account, accounts created, re-applied in the evening and removed,
// built-in accounts never touched, and passwords never written to a log or an error text.
// Every account a case creates carries this run's prefix and is removed after the case; every change the
// sync asks for is recorded, and one for an account without the prefix is kept from the server.
#include "Replication/ReplSql/sqlclient.h"
#include "Replication/ReplSql/sqlserver.h"

#include "Ambrisk/credentials.h"
#include "Pentrove/service.h"
#include "Pentrove/servicefb.h"

#include "fbtestdb.h"
#include "replsqltest.h"
#include "tcpproxy.h"
#include "testaccounts.h"

#include <QMutex>
#include <QScopedPointer>
#include <QtTest>

#include <atomic>
#include <functional>
#include <thread>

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

    // "<action> <login>" of every account change the sync asked for since the last take.
    mutable QMutex m_requestsMutex;
    QStringList m_requests;
    QStringList takeRequests()
    {
        QMutexLocker locker(&m_requestsMutex);
        QStringList taken;
        taken.swap(m_requests);
        return taken;
    }

    // Runs a flagged list on a client whose time of day is `now`.
    QStringList applied(QJsonArray const& records, QTime now, TestLogFile& logFile, QString* lastError = nullptr)
    {
        ClockedClient client;
        client.now = now;
        if (!client.Init(m_db->description(), logFile.log, 500, nextRole()))
            return {QStringLiteral("Init failed")};
        logFile.clear();
        takeRequests();
        client.applyAllUsers(userList(records));
        if (lastError)
            *lastError = client.lastError;
        return logFile.lines();
    }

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
        // This server is shared: only this run's accounts may change, whatever a case gets wrong.
        const QString prefix = m_accounts.name(QString());
        ServiceFB::setRequestHook([this, prefix](QString const& action, QString const& login) {
            QMutexLocker locker(&m_requestsMutex);
            m_requests << action + QLatin1Char(' ') + login;
            return login.startsWith(prefix);
        });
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

    void cleanupTestCase()
    {
        ServiceFB::setRequestHook(ServiceFB::RequestHook());
        m_db.reset();
    }

    // Each user gets IS_IN_DB by a look-up of its login among the server's accounts as the server matches
    // logins: trimmed and without regard to case.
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
                                   QJsonObject{{"USER_ID", "6"}, {"USER_LOGIN", login}, {"IS_IN_DB", "0"}},
                                   QJsonObject{{"USER_ID", "7"}, {"USER_LOGIN", " " + login.toLower() + "  "}}}}};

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
        // Blanks around a login count as the server counts them: not at all.
        QCOMPARE(flags, QStringList({"1", "1", "0", "0", "0", "1", "1"}));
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
        if (!m_listedBuiltIns.isEmpty())
            expected << QStringLiteral("Built-in logins skipped: ") + m_listedBuiltIns.join(QStringLiteral(", "));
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
                     && lines.at(0).contains(QLatin1String("longer than 31 bytes")),
                 qPrintable(lines.at(0)));
        QCOMPARE(lines.at(2), QStringLiteral("User added ") + missing);
        QVERIFY2(lines.at(3).startsWith(QStringLiteral("Error ")) && lines.at(3).contains(lower)
                     && lines.at(3).contains(errorPlace.arg("applyAllUsers")),
                 qPrintable(lines.at(3)));
        QVERIFY(client.lastError.contains(QLatin1String("longer than 31 bytes")));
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

    void applyAllUsersLeavesReservedAccounts_data()
    {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("flag");
        QTest::addColumn<QString>("skipped");

        QTest::newRow("SYSDBA flagged 1") << "SYSDBA" << "1" << "SYSDBA";
        QTest::newRow("sysdba flagged 0") << "sysdba" << "0" << "SYSDBA";
        QTest::newRow("SYSDBA flagged 0") << "SYSDBA" << "0" << "SYSDBA";
        QTest::newRow("DB_CLEANER flagged 1") << "DB_CLEANER" << "1" << "DB_CLEANER";
        QTest::newRow("DB_CLEANER flagged 0") << "DB_CLEANER" << "0" << "DB_CLEANER";
        QTest::newRow("'db_cleaner ' flagged 0") << "db_cleaner " << "0" << "DB_CLEANER";
        QTest::newRow("'RS ' flagged 1") << "RS " << "1" << "RS";
        QTest::newRow("' RSKASA' flagged 1") << " RSKASA" << "1" << "RSKASA";
        QTest::newRow("' admin ' flagged 0") << " admin " << "0" << "ADMIN";
        QTest::newRow("Buhgalter flagged 0") << "Buhgalter" << "0" << "BUHGALTER";
    }

    // The administrator, the cleaning's login and the built-in users are never added, changed or removed,
    // whatever their spelling, even in the evening when every flagged account is applied again; a run logs
    // them once as skipped and goes on with the other users.
    void applyAllUsersLeavesReservedAccounts()
    {
        QFETCH(QString, login);
        QFETCH(QString, flag);
        QFETCH(QString, skipped);

        const QString own = m_accounts.name(QStringLiteral("own"));
        const QString keyword = QStringLiteral("Kw-r-%1").arg(QCoreApplication::applicationPid());
        TestLogFile logFile;
        const QStringList lines =
            applied(QJsonArray{user(login, keyword, flag), user(own, QStringLiteral("Kw-o-1"), "1"), user(login, keyword, flag)},
                    QTime(22, 0), logFile);

        QCOMPARE(takeRequests(), QStringList{QStringLiteral("add ") + own});
        QCOMPARE(lines.mid(1), QStringList({QStringLiteral("User added ") + own,
                                            QStringLiteral("Built-in logins skipped: ") + skipped}));
        const QStringList after = TestAccounts::serverLogins();
        QVERIFY(after.contains(own) && after.contains(QStringLiteral("SYSDBA")));
        QVERIFY(TestAccounts::canLogIn(*m_db, QStringLiteral("SYSDBA"), FbTestDb::password()));
        QVERIFY(!TestAccounts::canLogIn(*m_db, skipped, keyword));
    }

    void applyAllUsersMatchesLoginsAsTheServer_data()
    {
        QTest::addColumn<QString>("spelling");
        QTest::addColumn<QString>("flag");
        QTest::addColumn<QTime>("now");
        QTest::addColumn<QString>("request");  // empty: none
        QTest::addColumn<QString>("password"); // empty: the account is gone

        QTest::newRow("withdrawn in lower case") << "lower" << "0" << QTime(12, 0) << "remove" << QString();
        QTest::newRow("withdrawn with blanks around") << "blanks" << "0" << QTime(12, 0) << "remove" << QString();
        QTest::newRow("kept in lower case by day") << "lower" << "1" << QTime(12, 0) << QString() << "Kw-c-1";
        QTest::newRow("kept in lower case in the evening") << "lower" << "1" << QTime(22, 0) << "modify" << "Kw-c-2";
    }

    // A login is the account the server matches it with: trimmed, in upper case. A withdrawn user written
    // otherwise loses the account; a listed one is not added again, and in the evening gets the new password.
    void applyAllUsersMatchesLoginsAsTheServer()
    {
        QFETCH(QString, spelling);
        QFETCH(QString, flag);
        QFETCH(QTime, now);
        QFETCH(QString, request);
        QFETCH(QString, password);

        const QString account = m_accounts.name(QStringLiteral("cased"));
        QVERIFY(createAccount(account, QStringLiteral("Kw-c-1")));
        const QString login = spelling == QLatin1String("lower") ? account.toLower()
                                                                 : QStringLiteral("  ") + account + QStringLiteral(" ");
        TestLogFile logFile;
        QString lastError;
        const QStringList lines = applied(QJsonArray{user(login, QStringLiteral("Kw-c-2"), flag)}, now, logFile, &lastError);

        QCOMPARE(takeRequests(), request.isEmpty() ? QStringList() : QStringList{request + QLatin1Char(' ') + account});
        QStringList expected;
        if (!request.isEmpty())
            expected << (flag == QLatin1String("0") ? QStringLiteral("User removed ") : QStringLiteral("User added ")) + account;
        QCOMPARE(lines.mid(1), expected);
        QCOMPARE(lastError, QString());
        QCOMPARE(TestAccounts::serverLogins().contains(account), !password.isEmpty());
        if (!password.isEmpty())
            QVERIFY(TestAccounts::canLogIn(*m_db, account, password));
    }

    void applyAllUsersRefusesLoginsTheServerCannotHold_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QString>("flag");
        QTest::addColumn<QString>("reason");

        QTest::newRow("blank inside") << "A B" << "1" << "blank";
        QTest::newRow("blank inside, withdrawn") << "A B" << "0" << "blank";
        QTest::newRow("tab inside") << QStringLiteral("A\tB") << "1" << "blank";
        QTest::newRow("longer than 31 bytes") << QString(31, QLatin1Char('L')) << "1" << "longer than 31 bytes";
        QTest::newRow("31 characters, more bytes") << QString(12, QChar(0x0416)) << "1" << "longer than 31 bytes";
    }

    // A login the server would cut or refuse is refused, told in the log and lastError, and never becomes
    // another account.
    void applyAllUsersRefusesLoginsTheServerCannotHold()
    {
        QFETCH(QString, suffix);
        QFETCH(QString, flag);
        QFETCH(QString, reason);

        const QString login = m_accounts.name(QString()) + suffix;
        const QString cut = m_accounts.name(QString()) + suffix.section(QRegularExpression(QStringLiteral("\\s")), 0, 0);
        if (flag == QLatin1String("0"))
            QVERIFY(createAccount(cut, QStringLiteral("Kw-b-1")));
        const QString next = m_accounts.name(QStringLiteral("next"));
        TestLogFile logFile;
        QString lastError;
        const QStringList lines = applied(QJsonArray{user(login, QStringLiteral("Kw-b-2"), flag), user(next, QStringLiteral("Kw-n-2"), "1")},
                                          QTime(12, 0), logFile, &lastError);

        QCOMPARE(takeRequests(), QStringList{QStringLiteral("add ") + next});
        QCOMPARE(lines.size(), 4);
        QVERIFY2(lines.at(1).startsWith(QStringLiteral("Error the login ")) && lines.at(1).contains(reason)
                     && lines.at(1).contains(errorPlace.arg("applyAllUsers")),
                 qPrintable(lines.at(1)));
        QCOMPARE(lines.at(3), QStringLiteral("User added ") + next);
        QVERIFY2(lastError.contains(reason), qPrintable(lastError));
        QCOMPARE(TestAccounts::serverLogins().contains(cut), flag == QLatin1String("0"));
        QVERIFY(TestAccounts::canLogIn(*m_db, next, QStringLiteral("Kw-n-2")));
    }

    // The service link falls silent after two of five accounts: the call waiting on it gives up after the
    // stall limit, the failure is logged, and the run ends instead of waiting on every account after it.
    void applyAllUsersOnAStalledLink()
    {
        TcpProxy proxy(FbTestDb::host(), 3050);
        QVERIFY(proxy.start());
        // Each request crawls, so the stall lands between two accounts.
        proxy.setDelays(300, 0);
        QStringList logins;
        QJsonArray records;
        for (int i = 1; i <= 5; ++i) {
            logins << m_accounts.name(QStringLiteral("stall%1").arg(i));
            records.append(user(logins.last(), QStringLiteral("Kw-s-%1").arg(i), "1"));
        }

        TestLogFile logFile;
        QString lastError;
        std::atomic<bool> done{false};
        std::thread run([&] {
            ClockedClient client;
            client.now = QTime(12, 0);
            if (client.Init(m_db->description(), logFile.log, 500, nextRole())) {
                client.setStallTimeout(2);
                client.dataBase.hostName = proxy.firebirdHost();
                logFile.clear();
                client.applyAllUsers(userList(records));
                lastError = client.lastError;
            }
            done = true;
        });
        const QString second = QStringLiteral("User added ") + logins.at(1);
        QTRY_VERIFY_WITH_TIMEOUT(logFile.lines().contains(second) || done, 60000);
        proxy.setStalled(true);
        // The limit is 2 s; a run that waits for ever ends only when the link comes back.
        QTRY_VERIFY_WITH_TIMEOUT(done, 90000);
        const bool ended = done;
        proxy.setStalled(false);
        run.join();
        QVERIFY(ended);

        const QStringList lines = logFile.lines();
        QCOMPARE(lines.mid(1, 2), QStringList({QStringLiteral("User added ") + logins.at(0), second}));
        QCOMPARE(lines.size(), 5);
        QVERIFY2(lines.at(3).startsWith(QStringLiteral("Error ")) && lines.at(3).contains(QLatin1String("no answer"))
                     && lines.at(3).contains(errorPlace.arg("applyAllUsers")),
                 qPrintable(lines.join('\n')));
        QVERIFY2(lastError.contains(QLatin1String("no answer from the service manager within 2 s")), qPrintable(lastError));
        const QStringList server = TestAccounts::serverLogins();
        QVERIFY(server.contains(logins.at(0)) && server.contains(logins.at(1)));
        QVERIFY(!server.contains(logins.at(3)) && !server.contains(logins.at(4)));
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
