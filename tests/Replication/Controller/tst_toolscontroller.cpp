// The tools controller behind a real replication HTTP service on a real base and the real service
// manager: statements, rows, users flagged by their accounts, documents, account changes (a new
// account logs in; the administrator and the system's own accounts are refused and keep their
// passwords), a base the service cannot open, and the connections of each request gone with it.
// Every account a case creates carries this run's prefix and is removed afterwards.
#include "controllertest.h"
#include "testaccounts.h"

#include "Ambrisk/Network/Server/requestmemorybudget.h"
#include "Ambrisk/Network/convertation.h"
#include "Ambrisk/credentials.h"
#include "Pentrove/servicefb.h"
#include "Replication/Controller/toolscontroller.h"

#include <QJsonDocument>
#include <QScopeGuard>
#include <QtTest>

#include <memory>

namespace {
// Serialises through Convertation. The expected answers in the data table are built with this same
// function, so both sides of each comparison share its key order and formatting.
QString text(QJsonObject const& object)
{
    return Convertation::jsonObjectToString(object);
}

// An answer of `exchange` that must carry `status`: its text, without the status line of a failure.
QString answerOf(QString const& received, int status)
{
    // Answers with status 200 are returned as received, with nothing stripped.
    if (status == 200)
        return received;
    if (!received.startsWith(QStringLiteral("(answered HTTP/1.1 %1 ").arg(status)))
        return QStringLiteral("(not %1) ").arg(status) + received;
    const int body = received.indexOf(QLatin1String(") {"));
    // The +2 skips ") " so the result starts at the opening brace.
    return body < 0 ? received : received.mid(body + 2);
}

// Seed for every case, with %1 filled by init() with a prefixed login that is never created.
// select_users then expects "sysdba" present (1) and that login absent (0). Detail rows are
// deleted before documents, and COMMIT makes the rows visible to the observer's and the service's
// own connections.
const QString data = QStringLiteral(R"(
DELETE FROM docrec; DELETE FROM documents; DELETE FROM goods; DELETE FROM t_users;
INSERT INTO goods (goods_id, goods_name) VALUES (1, 'Bread');
INSERT INTO goods (goods_id, goods_name) VALUES (2, 'Milk');
INSERT INTO documents (document_id, typedoc_id, doc_date, doc_num) VALUES (1, 1, '2024-03-01', 'A-1');
INSERT INTO documents (document_id, typedoc_id, doc_date, doc_num) VALUES (2, 1, '2024-03-02', 'A-2');
INSERT INTO docrec (docrec_id, document_id, goods_id) VALUES (11, 1, 1);
INSERT INTO docrec (docrec_id, document_id, goods_id) VALUES (12, 1, 2);
INSERT INTO docrec (docrec_id, document_id, goods_id) VALUES (21, 2, 2);
INSERT INTO t_users (user_id, user_login) VALUES (1, 'sysdba');
INSERT INTO t_users (user_id, user_login) VALUES (2, '%1');
COMMIT;
)");

// Aliased v so m_observer.column(check, "V") can read it; the unquoted alias comes back
// upper-cased.
const QString goodsNames = QStringLiteral("select goods_name v from goods order by goods_id");
// Third entry of a case's "account" list: the login must log in with the listed password
// afterwards.
const QString logsIn = QStringLiteral("logs in");
// Third entry of a case's "account" list: the login must not exist on the server afterwards,
// unless it already did before the request.
const QString notCreated = QStringLiteral("not created");
}

class TestToolsController : public QObject
{
    Q_OBJECT

    std::unique_ptr<FbTestDb> m_db;
    // A separate connection that reads the results of each case and counts the base's attachments.
    TestObserver m_observer;
    // Every login made with name() carries the "CTL" run prefix, so cleanup() can remove exactly
    // these accounts.
    TestAccounts m_accounts{QStringLiteral("CTL")};
    std::unique_ptr<ReplTestService> m_service;
    // A second service that is given the base password with "-not" appended, so it cannot open the
    // base.
    std::unique_ptr<ReplTestService> m_wrongPassword;
    // Taken once the observer is open, so it already counts the observer's own attachment. Each
    // case must come back to exactly this number.
    int m_attachments = 0;

    // Only a broken refusal gets here: give the administrator its password back.
    static void restoreSysdba(QString const& changedTo)
    {
        // Logs in with the password the refused request tried to set, then sets SYSDBA back to the
        // test password. A failure here is only warned about, so the caller's QVERIFY2 still
        // reports the case.
        try {
            FbService service(FbTestDb::host().toStdString(), "SYSDBA", changedTo.toStdString());
            service.connect();
            FbServiceUser sysdba;
            sysdba.userName = "SYSDBA";
            sysdba.password = FbTestDb::password().toStdString();
            service.modifyUser(sysdba);
        } catch (std::exception const& e) {
            qWarning("SYSDBA password not restored: %s", e.what());
        }
    }

private slots:
    void initTestCase()
    {
        FB_REQUIRE_SERVER();
        // The account service of the served base works as the administrator of the test server.
        Credentials::set(QString::fromLatin1(Credentials::SysdbaPassword), FbTestDb::password());
        // This server is shared: a refusal that fails must not change an account of others.
        const QString prefix = m_accounts.name(QString());
        // The hook is given each login and answers true only for logins that start with this run's
        // prefix; name(QString()) is the bare prefix.
        ServiceFB::setRequestHook([prefix](QString const&, QString const& login) { return login.startsWith(prefix); });
        m_db = std::make_unique<FbTestDb>(FbTestDb::schemaFiles("server"), "toolsctl");
        QVERIFY2(m_db->isValid(), qPrintable(m_db->error()));
        QVERIFY(m_observer.open(m_db->description(), "observer"));
        // The baseline count of attachments, read before either service has started.
        m_attachments = attachments(m_observer);
        m_service = std::make_unique<ReplTestService>(serviceParams(*m_db, 0, FbTestDb::password()));
        // Each service's port is read later by port() for every exchange.
        QVERIFY(m_service->start());
        // Every case whose "wrongPassword" column is true goes through this service.
        m_wrongPassword = std::make_unique<ReplTestService>(serviceParams(*m_db, 0, FbTestDb::password() + "-not"));
        QVERIFY(m_wrongPassword->start());
    }

    // Reseeded before every case, so a row changed by upd_query or a seeded login cannot leak into
    // the next case.
    void init() { QVERIFY(m_db->runSql(data.arg(m_accounts.name("absent")))); }

    void cleanup()
    {
        // Removal needs the server; when it is unreachable, cleanup skips it rather than failing
        // as well.
        if (FbTestDb::serverReachable())
            m_accounts.removeAll();
    }

    void cleanupTestCase()
    {
        // A default-constructed hook clears the prefix filter before the services go. The services
        // and the observer are then released before the base object itself.
        ServiceFB::setRequestHook(ServiceFB::RequestHook());
        m_service.reset();
        m_wrongPassword.reset();
        m_observer.close();
        m_db.reset();
    }

    void answersCommands_data()
    {
        QTest::addColumn<bool>("wrongPassword");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QJsonObject>("request");
        QTest::addColumn<QString>("answer");       // without "lastError"
        QTest::addColumn<QVariant>("lastError");   // none: absent; "": empty; else a part of it
        QTest::addColumn<QString>("check");        // a statement whose column V the case changes
        QTest::addColumn<QString>("checked");      // its values joined by ","
        QTest::addColumn<QStringList>("account");  // login, password, logsIn or notCreated afterwards
        QTest::addColumn<int>("status");           // of the answer

        // Used by the failing cases: their lastError must name the unknown table, not repeat the
        // statement.
        const QString missing = "select * from no_such_table";
        const QString tableUnknown = "NO_SUCH_TABLE";
        // The trailing text of every "reserved" refusal; each case puts "Login <login as sent> "
        // in front of it.
        const QString reserved = "is reserved: not changed\n";
        const QString newLogin = m_accounts.name("new");
        // The process id makes the passwords of different runs differ.
        const QString newPassword = QStringLiteral("Nw-%1").arg(QCoreApplication::applicationPid());
        // A password that SYSDBA must never end up with; restoreSysdba() uses it to log in if it
        // did.
        const QString sysdbaAttempt = QStringLiteral("Sd-%1").arg(QCoreApplication::applicationPid());
        // After any refusal for the administrator, SYSDBA must still log in with the test
        // password.
        const QStringList sysdbaKept{"SYSDBA", FbTestDb::password(), logsIn};
        const QString revizorDefault = Credentials::value(QString::fromLatin1(Credentials::RevizorPassword));

        // The only 404 row: an unknown command in the tools group.
        QTest::newRow("unknown command") << false << "select_all" << QJsonObject{{"query", "select 1 from rdb$database"}}
                                         << R"({"result":0})" << QVariant("no command 'select_all' in the group tools")
                                         << "" << "" << QStringList() << 404;
        // Besides "result":1, the check statement reads back the changed first name, "Rye,Milk"
        // instead of "Bread,Milk".
        QTest::newRow("upd_query") << false << "upd_query"
                                   << QJsonObject{{"query", "update goods set goods_name = 'Rye' where goods_id = 1"}}
                                   << R"({"result":1})" << QVariant() << goodsNames << "Rye,Milk" << QStringList() << 200;
        QTest::newRow("upd_query failing") << false << "upd_query"
                                           << QJsonObject{{"query", "insert into no_such_table values (1)"}}
                                           << R"({"result":0})" << QVariant(tableUnknown) << "" << "" << QStringList() << 422;
        QTest::newRow("select_query") << false << "select_query"
                                      << QJsonObject{{"query", "select goods_id, goods_name from goods order by 1"}}
                                      << R"({"FieldsCount":2,"FieldsNames":["GOODS_ID","GOODS_NAME"],"Records":[)"
                                         R"({"GOODS_ID":"1","GOODS_NAME":"Bread"},)"
                                         R"({"GOODS_ID":"2","GOODS_NAME":"Milk"}],"result":1})"
                                      << QVariant() << "" << "" << QStringList() << 200;
        QTest::newRow("select_query failing") << false << "select_query" << QJsonObject{{"query", missing}}
                                              << R"({"result":0})" << QVariant(tableUnknown) << "" << ""
                                              << QStringList() << 422;
        QTest::newRow("select_query, query a number") << false << "select_query" << QJsonObject{{"query", 5}}
                                                      << R"({"result":0})" << QVariant("Error! ") << "" << ""
                                                      << QStringList() << 422;
        // Two fields although the query selects one: IS_IN_DB is added per row from the server's
        // account list. It reads "1" for sysdba and "0" for the prefixed login that was never
        // created.
        QTest::newRow("select_users")
            << false << "select_users" << QJsonObject{{"query", "select user_login from t_users order by user_id"}}
            << text({{"FieldsCount", 2},
                     {"FieldsNames", QJsonArray{"USER_LOGIN", "IS_IN_DB"}},
                     {"Records", QJsonArray{QJsonObject{{"USER_LOGIN", "sysdba"}, {"IS_IN_DB", "1"}},
                                            QJsonObject{{"USER_LOGIN", m_accounts.name("absent")}, {"IS_IN_DB", "0"}}}},
                     {"result", 1}})
            << QVariant() << "" << "" << QStringList() << 200;
        QTest::newRow("select_users failing") << false << "select_users" << QJsonObject{{"query", missing}}
                                              << R"({"result":-1})" << QVariant(tableUnknown) << "" << ""
                                              << QStringList() << 422;
        // Each document row carries its detail rows under "Docrecs", read by query1 with the
        // document's id bound to "?". "result" is 2 here and 0 in the next row, the number of
        // documents.
        QTest::newRow("select_documents")
            << false << "select_documents"
            << QJsonObject{{"query", "select document_id, doc_num from documents order by document_id"},
                           {"query1", "select docrec_id, goods_id from docrec where document_id = ? order by docrec_id"}}
            << text({{"FieldsCount", 2},
                     {"FieldsNames", QJsonArray{"DOCUMENT_ID", "DOC_NUM"}},
                     {"DocrecFieldsCount", 2},
                     {"DocrecFieldsNames", QJsonArray{"DOCREC_ID", "GOODS_ID"}},
                     {"Records",
                      QJsonArray{QJsonObject{{"DOCUMENT_ID", "1"},
                                             {"DOC_NUM", "A-1"},
                                             {"Docrecs", QJsonArray{QJsonObject{{"DOCREC_ID", "11"}, {"GOODS_ID", "1"}},
                                                                    QJsonObject{{"DOCREC_ID", "12"}, {"GOODS_ID", "2"}}}}},
                                 QJsonObject{{"DOCUMENT_ID", "2"},
                                             {"DOC_NUM", "A-2"},
                                             {"Docrecs", QJsonArray{QJsonObject{{"DOCREC_ID", "21"}, {"GOODS_ID", "2"}}}}}}},
                     {"result", 2}})
            << QVariant() << "" << "" << QStringList() << 200;
        QTest::newRow("select_documents, none found")
            << false << "select_documents"
            << QJsonObject{{"query", "select document_id, doc_num from documents where document_id < 0"},
                           {"query1", "select docrec_id from docrec where document_id = ?"}}
            << R"({"FieldsCount":2,"FieldsNames":["DOCUMENT_ID","DOC_NUM"],"Records":[],"result":0})" << QVariant("")
            << "" << "" << QStringList() << 200;
        // mod_user answers "result":-1 with an empty lastError even when it succeeds. The proof is
        // that the new login then logs in with the new password.
        QTest::newRow("mod_user, new account") << false << "mod_user"
                                               << QJsonObject{{"query", newLogin}, {"query1", newPassword}}
                                               << R"({"result":-1})" << QVariant("") << "" << ""
                                               << QStringList{newLogin, newPassword, logsIn} << 200;
        // Without a password nothing may be created on the server under that login.
        QTest::newRow("mod_user without query1") << false << "mod_user" << QJsonObject{{"query", newLogin}}
                                                 << R"({"result":-1})" << QVariant("Password is Empty\n") << "" << ""
                                                 << QStringList{newLogin, QString(), notCreated} << 422;
        QTest::newRow("mod_user SYSDBA refused") << false << "mod_user"
                                                 << QJsonObject{{"query", "SYSDBA"}, {"query1", sysdbaAttempt}}
                                                 << R"({"result":-1})" << QVariant("Login SYSDBA " + reserved) << ""
                                                 << "" << sysdbaKept << 422;
        // The lastError echoes the login as sent, so the trailing blank shows as a second space.
        QTest::newRow("mod_user sysdba with a trailing blank refused")
            << false << "mod_user" << QJsonObject{{"query", "sysdba "}, {"query1", sysdbaAttempt}} << R"({"result":-1})"
            << QVariant("Login sysdba  " + reserved) << "" << "" << sysdbaKept << 422;
        // Sent in mixed case with its own default password: a broken refusal could only create the
        // account, which the case then removes again.
        QTest::newRow("mod_user built-in account refused")
            << false << "mod_user" << QJsonObject{{"query", "Revizor"}, {"query1", revizorDefault}}
            << R"({"result":-1})" << QVariant("Login Revizor " + reserved) << "" << ""
            << QStringList{"REVIZOR", revizorDefault, notCreated} << 422;
        // No account list: the case checks only the refusal and its status.
        QTest::newRow("mod_user the cleaning's login refused")
            << false << "mod_user" << QJsonObject{{"query", "db_cleaner"}, {"query1", sysdbaAttempt}} << R"({"result":-1})"
            << QVariant("Login db_cleaner " + reserved) << "" << "" << QStringList() << 422;
        // Refused as the user synchronisation refuses them: the server would cut the first at its blank.
        QTest::newRow("mod_user, login with a blank refused")
            << false << "mod_user" << QJsonObject{{"query", newLogin + " X"}, {"query1", newPassword}}
            << R"({"result":-1})" << QVariant("holds a blank or control character") << "" << ""
            << QStringList{newLogin, newPassword, notCreated} << 422;
        QTest::newRow("mod_user, login with a control character refused")
            << false << "mod_user" << QJsonObject{{"query", newLogin + "\u0001X"}, {"query1", newPassword}}
            << R"({"result":-1})" << QVariant("holds a blank or control character") << "" << ""
            << QStringList{newLogin, newPassword, notCreated} << 422;
        // The sent login is exactly 32 characters: newLogin plus 32 - size X's. The login checked
        // afterwards is its first 31 characters, the name a server that cut it would have created.
        QTest::newRow("mod_user, login over 31 bytes refused")
            << false << "mod_user"
            << QJsonObject{{"query", newLogin + QString(32 - newLogin.size(), 'X')}, {"query1", newPassword}}
            << R"({"result":-1})" << QVariant("is longer than 31 bytes") << "" << ""
            << QStringList{newLogin + QString(31 - newLogin.size(), 'X'), newPassword, notCreated} << 422;
        // An empty object makes answersCommands send "query=x" instead of JSON; the expected
        // status is 400.
        QTest::newRow("request not a JSON object") << false << "upd_query" << QJsonObject() << R"({"result":0})"
                                                   << QVariant("not a JSON object") << "" << "" << QStringList() << 400;
        // The refused base must leave the goods unchanged, and the answer is the server's own
        // error text with status 500.
        QTest::newRow("wrong base password") << true << "upd_query" << QJsonObject{{"query", "delete from goods"}}
                                             << serverError << QVariant() << goodsNames << "Bread,Milk" << QStringList()
                                             << 500;
    }

    void answersCommands()
    {
        QFETCH(bool, wrongPassword);
        QFETCH(QString, command);
        QFETCH(QJsonObject, request);
        QFETCH(QString, answer);
        QFETCH(QVariant, lastError);
        QFETCH(QString, check);
        QFETCH(QString, checked);
        QFETCH(QStringList, account);
        QFETCH(int, status);

        // Picks the service given the base password with "-not" appended for the "wrong base
        // password" row.
        ReplTestService& service = wrongPassword ? *m_wrongPassword : *m_service;
        // Only a login absent before the request is checked for creation. A reserved account that
        // already exists on the shared server, such as REVIZOR, cannot prove anything.
        const bool mustNotAppear = !account.isEmpty() && account.at(2) == notCreated
            && !TestAccounts::serverLogins().contains(account.at(0), Qt::CaseInsensitive);
        // Counted before the request so that exactly one new init error can be demanded at the
        // end.
        const int refusedBefore = service.logText().count("descriptions: 'TOOLS_CONTROLLER_INIT_ERROR: Error! ");
        // An empty object stands for a text that is no JSON object at all.
        const QString sent = request.isEmpty() ? QStringLiteral("query=x") : text(request);
        const QString received = answerOf(exchange(service.port(), "/tools/" + command, sent), status);
        // Accounts first: one changed or made by mistake is mended whatever else fails.
        if (mustNotAppear && TestAccounts::serverLogins().contains(account.at(0), Qt::CaseInsensitive)) {
            // Logins are removed in upper case here.
            TestAccounts::admin()->removeUser(account.at(0).toUpper().toStdString());
            QFAIL(qPrintable(account.at(0) + " was created"));
        }
        if (!account.isEmpty() && account.at(2) == logsIn) {
            const bool loggedIn = TestAccounts::canLogIn(*m_db, account.at(0), account.at(1));
            // If SYSDBA no longer logs in with the test password, its password is assumed changed
            // to query1, and that is used to set it back before the verify fails.
            if (!loggedIn && account.at(0) == "SYSDBA")
                restoreSysdba(request.value("query1").toString());
            QVERIFY2(loggedIn, qPrintable(account.at(0)));
        }
        const QJsonDocument document = QJsonDocument::fromJson(received.toUtf8());
        QJsonObject reply = document.object();
        // Answers that are not a JSON object, such as serverError, are compared as whole texts.
        if (!document.isObject()) {
            QCOMPARE(received, answer);
        } else {
            // An invalid QVariant means lastError must be absent. Otherwise it must be present,
            // and take() removes it so the remaining reply can be compared as text.
            QCOMPARE(reply.contains("lastError"), lastError.isValid());
            const QString error = reply.take("lastError").toString();
            // An empty string demands an empty lastError; any other value need only be part of it.
            if (lastError.isValid() && lastError.toString().isEmpty())
                QCOMPARE(error, QString());
            else
                QVERIFY2(error.contains(lastError.toString()), qPrintable(error));
            QCOMPARE(text(reply), answer);
        }
        if (!check.isEmpty())
            QCOMPARE(m_observer.column(check, "V").join(','), checked);
        if (wrongPassword)
            QTRY_COMPARE(service.logText().count("descriptions: 'TOOLS_CONTROLLER_INIT_ERROR: Error! ") - refusedBefore, 1);
        // Nothing of the request stays attached to the base.
        QCOMPARE(attachments(m_observer), m_attachments);
    }

    // The base's server cannot list its accounts: the caller gets the failure, never a list of users that
    // all read as absent (a peer applying it would remove every one of their accounts).
    void selectUsersWhenTheListingFails()
    {
        const QString password = FbTestDb::password();
        // A wrong administrator password for the account service makes its listing fail while the
        // base itself still opens.
        Credentials::set(QString::fromLatin1(Credentials::SysdbaPassword), password + "-not");
        const QString received = answerOf(exchange(m_service->port(), "/tools/select_users",
                                                   text({{"query", "select user_login from t_users order by user_id"}})),
                                          422);
        // Restored before any check, because a failing QVERIFY would return and leave the wrong
        // password for later cases.
        Credentials::set(QString::fromLatin1(Credentials::SysdbaPassword), password);
        QJsonObject reply = QJsonDocument::fromJson(received.toUtf8()).object();
        const QString error = reply.take("lastError").toString();
        // The failure must come from attaching to the account service, with the result -1 that
        // select_users gives on errors.
        QVERIFY2(error.contains("isc_service_attach"), qPrintable(received));
        QCOMPARE(text(reply), QStringLiteral(R"({"result":-1})"));
        QCOMPARE(attachments(m_observer), m_attachments);
    }

    // Rows come whole or the read fails: one past the row limit, or more than the memory budget can
    // hold, is refused with the reason, never answered as a shortened result.
    void selectQueryIsWholeOrFails_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("characters"); // of each row's value
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("reason");
        // 60000 rows is accepted; the next row shows that one more is refused, not cut.
        QTest::newRow("at the row limit") << 60000 << 1 << 200 << "";
        QTest::newRow("one past the row limit") << 60001 << 1 << 422 << "MORE ROWS THAN THE LIMIT OF 60000";
        // 100 rows of 1000 characters are 100,000 characters in all, against 2,000,000 in the row
        // over the budget.
        QTest::newRow("within the memory budget") << 100 << 1000 << 200 << "";
        QTest::newRow("over the memory budget") << 2000 << 1000 << 503
                                                << "the answer needs more than the memory budget has left";
    }

    void selectQueryIsWholeOrFails()
    {
        QFETCH(int, rows);
        QFETCH(int, characters);
        QFETCH(int, status);
        QFETCH(QString, reason);
        // The old limit is kept so the scope guard can put it back even when a check returns
        // early.
        const qint64 limit = RequestMemoryBudget::limit();
        // 8 MiB, that is 8,388,608 bytes, for these cases only.
        RequestMemoryBudget::setLimit(8 * 1024 * 1024);
        const auto restore = qScopeGuard([limit] { RequestMemoryBudget::setLimit(limit); });
        // The cross join of rdb$types with itself must supply at least 60001 rows, and ROWS clips
        // it to the exact count. lpad('', n, 'x') gives each value n characters.
        const QString statement =
            QStringLiteral("select lpad('', %1, 'x') v from rdb$types a, rdb$types b rows %2").arg(characters).arg(rows);
        QJsonObject reply = QJsonDocument::fromJson(
                                answerOf(exchange(m_service->port(), "/tools/select_query", text({{"query", statement}})),
                                         status)
                                    .toUtf8())
                                .object();
        // An answer that did not parse as a JSON object gives an empty object and fails here.
        QVERIFY(!reply.isEmpty());
        const QString error = reply.take("lastError").toString();
        // For the accepted cases the reason is empty and contains("") holds, so any lastError
        // passes.
        QVERIFY2(error.contains(reason), qPrintable(error));
        if (status == 200) {
            QCOMPARE(reply.value("result").toInt(), 1);
            QCOMPARE(reply.value("Records").toArray().size(), rows);
        } else {
            // Refused cases must give a reason, result 0 and no partial "Records".
            QVERIFY(!reason.isEmpty());
            QCOMPARE(reply.value("result").toInt(), 0);
            QVERIFY(!reply.contains("Records"));
        }
        // Every byte reserved for the request must be returned to the budget, which may happen
        // just after the answer.
        QTRY_COMPARE(RequestMemoryBudget::inUse(), qint64(0));
    }

    void endsOpenTransactionOnDestruction()
    {
        TestLogFile log;
        // The insert is left uncommitted when the controller is destroyed.
        QVERIFY(destroyWithOpenWrite<ToolsController>(m_db->description(), log.log,
                                                      "insert into goods (goods_id, goods_name) values (9, 'Left open')"));
        // A count of 0 shows the open write was rolled back, not committed, when the controller
        // was destroyed.
        QCOMPARE(m_observer.value("select count(*) from goods where goods_id = 9"), QString("0"));
        // The destroyed controller must also leave no attachment to the base behind.
        QCOMPARE(attachments(m_observer), m_attachments);
    }
};

QTEST_GUILESS_MAIN(TestToolsController)
#include "tst_toolscontroller.moc"
