// The accounts the Server sets up at start on the server of every base, in this process against
// the real server: the cleaning's own login on a base it cleans, with its password from the
// credentials record, and accounts that another writer holds (another program starting at the
// same moment) tried again instead of given up.
#include "servertest.h"

#include "Ambrisk/credentials.h"
#include "fbtestdb.h"
#include "Pentrove/service.h"
#include "replicator_server/server.h"
#include "testaccounts.h"

#include <QRandomGenerator>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace ServerTest;

namespace {
const QString cleaner = QStringLiteral("DB_CLEANER");
const QString conflictLine = QStringLiteral("Update conflict on user ");

sDataBase tcpBase(FbTestDb const& db, QString const& user = FbTestDb::user())
{
    sDataBase base = db.description(freePort(), 0);
    base.syncType = QStringLiteral("tcp");
    base.userName = user;
    return base;
}

// A cleaning window that is closed now, so no portion runs while the test does.
QByteArray cleaning(int active)
{
    const QTime later = QTime::currentTime().addSecs(7200);
    return "CleanDBIsActive=" + QByteArray::number(active) + "\nCleanDBEndDate=01.01.2020\nCleanDBStartTime="
        + later.toString(QStringLiteral("hh:mm")).toUtf8() + "\nCleanDBEndTime="
        + later.addSecs(3600).toString(QStringLiteral("hh:mm")).toUtf8() + '\n';
}

std::unique_ptr<Server> startServer(AppFolder const& app, sDataBase const& base, int cleaningActive)
{
    writeFile(app.file(QStringLiteral("rep_srv.ini")),
              "[ServerSettings]\nCleanKasaSyncActive=0\n" + basesText({base}) + cleaning(cleaningActive));
    return std::make_unique<Server>(app.path(), app.file(QStringLiteral("out.log")));
}

void setPassword(QString const& login, QString const& password)
{
    Service service(QStringLiteral("QFIREBIRD"), FbTestDb::host(), QString(), FbTestDb::user(), FbTestDb::password());
    service.addUser(login, password);
}
}

class TestStartAccounts : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        Credentials::set(QString::fromLatin1(Credentials::SysdbaPassword), FbTestDb::password());
    }

    void cleanupTestCase()
    {
        // The cleaning login keeps the built-in password it had.
        Credentials::reset();
        if (FbTestDb::serverReachable())
            setPassword(cleaner, Credentials::value(QString::fromLatin1(Credentials::DbCleanerPassword)));
    }

    void cleanerAccount_data()
    {
        QTest::addColumn<int>("cleaningActive");
        QTest::addColumn<bool>("withUser");
        QTest::addColumn<bool>("made");
        QTest::newRow("a base that is cleaned") << 1 << true << true;
        QTest::newRow("cleaning off") << 0 << true << false;
        QTest::newRow("cleaning on, no user name: not cleaned") << 1 << false << false;
    }

    // The program makes the login its cleaning needs, with the password of the settings, on the server
    // of every base it cleans; on the others it leaves it alone.
    void cleanerAccount()
    {
        QFETCH(int, cleaningActive);
        QFETCH(bool, withUser);
        QFETCH(bool, made);
        FB_TEST_DB(db, FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("cleaner"));
        const QString password = QStringLiteral("cl%1").arg(QRandomGenerator::global()->generate() % 1000000);
        Credentials::set(QString::fromLatin1(Credentials::DbCleanerPassword), password);
        sDataBase base = tcpBase(db, withUser ? FbTestDb::user() : QString());
        // Without a user name the service logs in as nobody; the administrator's password reaches it all the same.
        AppFolder app;
        const auto server = startServer(app, base, cleaningActive);
        const QStringList lines = logLines(app.logs());
        QCOMPARE(lines.contains(QStringLiteral("    Add user ") + cleaner), made);
        QCOMPARE(TestAccounts::canLogIn(db, cleaner, password), made);
        if (made) {
            QVERIFY2(lines.contains(QStringLiteral("OK")), qPrintable(lines.join('\n')));
            QVERIFY(!lines.join('\n').contains(password));
        }
    }

    // Other writers change the built-in accounts (to the passwords they have anyway) while the start-up sets
    // them, until the server says that one of its changes met theirs: that change is tried again and works.
    void conflictsAreTriedAgain()
    {
        FB_TEST_DB(db, FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("conflict"));
        const sDataBase base = tcpBase(db);
        AppFolder app;
        const auto server = startServer(app, base, 0);
        const QList<User> accounts = Service::systemUsers();

        std::atomic<bool> met{false};
        std::atomic<int> before{0};
        auto metNow = [&] {
            const QStringList round = logLines(app.logs()).mid(before);
            for (QString const& line : round)
                if (line.contains(conflictLine) || line.contains(QLatin1String("update conflicts")))
                    return true;
            return false;
        };
        // One writer per account, each changing its account over and over, as programs that start do.
        std::vector<std::thread> writers;
        for (User const& user : qAsConst(accounts)) {
            writers.emplace_back([&, user] {
                while (!met) {
                    Service other(QStringLiteral("QFIREBIRD"), FbTestDb::host(), QString(), FbTestDb::user(),
                                  FbTestDb::password());
                    other.addUser(user.login, user.password);
                    if (metNow())
                        met = true;
                }
            });
        }
        // Each round sets every account once; the writers meet one of them sooner or later.
        QStringList round;
        for (int i = 0; i < 20 && !met; ++i) {
            before = logLines(app.logs()).size();
            server->addSystemUsers(base);
            round = logLines(app.logs()).mid(before);
        }
        met = true;
        for (std::thread& writer : writers)
            writer.join();

        QVERIFY2(round.join('\n').contains(conflictLine), qPrintable(round.join('\n')));
        QVERIFY2(!round.join('\n').contains(QLatin1String("Error ")), qPrintable(round.join('\n')));
        QCOMPARE(round.last(), QStringLiteral("OK"));
    }
};

QTEST_GUILESS_MAIN(TestStartAccounts)
#include "tst_startaccounts.moc"
