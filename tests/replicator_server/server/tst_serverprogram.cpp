// The ferrolt program itself, copied into a temporary application folder and started as a
// process against a real base: single instance, built-in users, replication services of the
// "tcp" bases, direct peers of the others, and the credentials record of rep_srv.ini.
#include "servertest.h"

#include "Ambrisk/credentials.h"
#include "fbconnection.h"
#include "fbtestdb.h"
#include "Pentrove/service.h"
#include "testaccounts.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QtTest>

using namespace ServerTest;

namespace {
const QByteArray hello = "Hello! I work now!";

sDataBase base(FbTestDb const& db, QString const& syncType, bool withPassword = true)
{
    sDataBase b = db.description(freePort(), 0);
    b.syncType = syncType;
    if (!withPassword)
        b.userPassword.clear();
    return b;
}

// Every line of every log file below the folder.
QString allLogs(QString const& dir)
{
    QString text;
    QDirIterator it(dir, {QStringLiteral("*.log")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        text += QString::fromUtf8(readFile(it.next()));
    return text;
}

bool answersHello(int port, int waitMs)
{
    QElapsedTimer timer;
    timer.start();
    do {
        if (exchange(port, "GET", "/mon/hello") == hello)
            return true;
        QThread::msleep(200);
    } while (timer.elapsed() < waitMs);
    return false;
}

bool canLogIn(FbTestDb const& db, QString const& login, QString const& password)
{
    return FbConnection(db.path(), login, password).open();
}

struct FileState
{
    explicit FileState(QString const& path) : info(path) {}
    bool operator==(FileState const& other) const
    {
        return info.exists() == other.info.exists() && info.lastModified() == other.info.lastModified()
            && info.size() == other.info.size();
    }
    QFileInfo info;
};
}

class TestServerProgram : public QObject
{
    Q_OBJECT
private slots:
    void startsOnceAndServes_data()
    {
        QTest::addColumn<int>("cleanKasaSyncActive");
        QTest::newRow("clean-kasa sync off") << 0;
        QTest::newRow("clean-kasa sync on") << 1;
    }

    void startsOnceAndServes()
    {
        QFETCH(int, cleanKasaSyncActive);
        FB_TEST_DB(db, FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("prog"));
        Program program(QString::number(cleanKasaSyncActive));
        QVERIFY(program.copied);
        QList<sDataBase> rep{base(db, QStringLiteral("tcp")), base(db, QStringLiteral("local"))};
        rep[0].allowedPeers = QStringLiteral("127.0.0.1, ::1");
        const QList<sDataBase> slv{base(db, QStringLiteral("tcp")), base(db, QStringLiteral("local"))};
        program.write("[ServerSettings]\nCleanKasaSyncActive=" + QByteArray::number(cleanKasaSyncActive) + '\n'
                          + basesText(rep) + "[Credentials]\nSysdbaPassword=" + FbTestDb::password().toUtf8() + '\n',
                      "[ServerSettings]\n" + basesText(slv));
        const FileState systemOutput(QStringLiteral("/var/log/ferrolt.log"));

        program.start(program.first);
        QVERIFY(program.first.waitForStarted());
        QVERIFY2(answersHello(rep.at(0).port, 30000), qPrintable(program.mainLog()));
        QVERIFY2(answersHello(slv.at(0).port, 30000), qPrintable(program.mainLog()));

        // The built-in users exist on the base's server with their passwords.
        for (User const& user : Service::systemUsers())
            QVERIFY2(canLogIn(db, user.login, user.password), qPrintable(user.login));
        const QString log = program.mainLog();
        QCOMPARE(log.count(QStringLiteral("ADD SYSTEM USERS TO:127.0.0.1:") + db.path()), 4);
        QVERIFY(log.indexOf(QLatin1String("ADD SYSTEM USERS")) < log.indexOf(QLatin1String("DirectConnectionManager")));
        QVERIFY(!log.contains(QLatin1String("Error ")));

        // The service of a "tcp" base reaches the base with the parameters of its INI group.
        QVERIFY(fromSql(rep.at(0).port, QStringLiteral("select 7 as seven from rdb$database"))
                    .contains(QLatin1String("\"SEVEN\":\"7\"")));
        QVERIFY(allLogs(program.app.logs(QStringLiteral("tcp/%1").arg(rep.at(0).port)))
                    .contains(QStringLiteral("Replication Server listen port '%1'").arg(rep.at(0).port)));
        QVERIFY(allLogs(program.app.logs(QStringLiteral("slv/tcp/%1").arg(slv.at(0).port)))
                    .contains(QStringLiteral("Replication Server listen port '%1'").arg(slv.at(0).port)));
        // Its peer list from the INI group: another local address is refused and logged; the
        // slv service without a list is open to all and says so.
        QCOMPARE(exchange(rep.at(0).port, "GET", "/mon/hello", QByteArray(), QHostAddress("127.0.0.2")), QByteArray());
        QTRY_VERIFY(allLogs(program.app.logs(QStringLiteral("tcp/%1").arg(rep.at(0).port)))
                        .contains(QStringLiteral("refused peer 127.0.0.2: not in AllowedPeers of port %1").arg(rep.at(0).port)));
        QVERIFY(allLogs(program.app.logs(QStringLiteral("slv/tcp/%1").arg(slv.at(0).port)))
                    .contains(QStringLiteral("AllowedPeers of port %1 is empty: the service accepts SQL from any address")
                                  .arg(slv.at(0).port)));
        // The others get direct peers.
        QCOMPARE(log.count(QLatin1String("DirectConnectionManager::initBase() _sp_peer->start()->OK")), 2);
        QVERIFY(QFileInfo(program.app.logs(QStringLiteral("local/%1").arg(rep.at(1).port))).isDir());
        QVERIFY(QFileInfo(program.app.logs(QStringLiteral("slv/local/%1").arg(slv.at(1).port))).isDir());
        // The local kasa manager only with clean-kasa sync.
        QCOMPARE(QFileInfo(program.app.logs(QStringLiteral("kasa"))).isDir(), cleanKasaSyncActive == 1);
        QCOMPARE(QFileInfo(program.app.file(QStringLiteral("kasa_dbs"))).isDir(), cleanKasaSyncActive == 1);

        // The output file was emptied, the system's own left alone.
        QVERIFY(QFileInfo::exists(program.app.file(QStringLiteral("out.log"))));
        QCOMPARE(QFileInfo(program.app.file(QStringLiteral("out.log"))).size(), 0);
        QVERIFY(FileState(QStringLiteral("/var/log/ferrolt.log")) == systemOutput);

        // A second copy says goodbye and leaves the first one serving.
        program.start(program.second);
        QVERIFY(program.second.waitForFinished(60000));
        QCOMPARE(program.second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.second.exitCode(), 1);
        QVERIFY(program.mainLog().contains(QStringLiteral("Goodbye! The program %1 is already running.").arg(program.name)));
        QCOMPARE(program.first.state(), QProcess::Running);
        QVERIFY(answersHello(rep.at(0).port, 5000));

        // No password in any log.
        QVERIFY(!allLogs(program.app.logs()).contains(FbTestDb::password()));

        // A stop from outside ends it, although the database client library catches the signal.
        program.first.terminate();
        QVERIFY2(program.first.waitForFinished(30000), qPrintable(program.mainLog()));
        QCOMPARE(program.first.exitStatus(), QProcess::NormalExit);
        QVERIFY(program.mainLog().contains(QLatin1String("Stop requested by signal 15")));
    }

    void credentialsFromTheIniFile()
    {
        FB_TEST_DB(db, FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("cred"));
        Program program(QStringLiteral("c"));
        QVERIFY(program.copied);
        // A wrong administrator password keeps the built-in users as they are; the base's
        // password defaults to the RS password of the record.
        const QString wrong = QStringLiteral("not,the-password");
        const sDataBase tcp = base(db, QStringLiteral("tcp"), false);
        program.write("[ServerSettings]\nCleanKasaSyncActive=0\n" + basesText({tcp}) + "[Credentials]\nSysdbaPassword="
                          + wrong.toUtf8() + "\nRsPassword=" + FbTestDb::password().toUtf8() + '\n',
                      QByteArray());

        program.start(program.first);
        QVERIFY(program.first.waitForStarted());
        // The service starts after the users; the server delays every refused log-in.
        QVERIFY2(answersHello(tcp.port, 90000), qPrintable(program.mainLog()));
        QVERIFY(fromSql(tcp.port, QStringLiteral("select 7 as seven from rdb$database"))
                    .contains(QLatin1String("\"SEVEN\":\"7\"")));
        const QString logs = allLogs(program.app.logs());
        QVERIFY(!logs.contains(wrong));
        QVERIFY(!logs.contains(FbTestDb::password()));
    }

    // Passwords typed in UTF-8 log in to real accounts: one from [Credentials] (the default
    // password of a base without its own), one holding a comma in the base's own group.
    void utf8Passwords()
    {
        FB_TEST_DB(db, FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("utf8pw"));
        const TestAccounts accounts(QStringLiteral("U"));
        const auto removeAccounts = qScopeGuard([&accounts] { accounts.removeAll(); });
        const QString fromCredentials = QStringLiteral("Пароль-ключ");
        const QString withComma = QStringLiteral("пароль, с запятой");
        sDataBase byCredentials = base(db, QStringLiteral("tcp"), false);
        byCredentials.userName = accounts.name(QStringLiteral("CRED"));
        sDataBase byBase = base(db, QStringLiteral("tcp"));
        byBase.userName = accounts.name(QStringLiteral("BASE"));
        byBase.userPassword = withComma;
        for (sDataBase const& b : {byCredentials, byBase}) {
            const QString password = b.userPassword.isEmpty() ? fromCredentials : b.userPassword;
            TestAccounts::admin()->addUser({b.userName.toStdString(), password.toStdString()});
            QVERIFY(canLogIn(db, b.userName, password));
        }

        Program program(QStringLiteral("u"));
        QVERIFY(program.copied);
        // A wrong administrator password keeps the built-in users as they are.
        program.write("[ServerSettings]\nCleanKasaSyncActive=0\n" + basesText({byCredentials, byBase})
                          + "[Credentials]\nSysdbaPassword=not-the-password\nRsPassword=" + fromCredentials.toUtf8()
                          + '\n',
                      QByteArray());
        program.start(program.first);
        QVERIFY(program.first.waitForStarted());
        for (sDataBase const& b : {byCredentials, byBase}) {
            QVERIFY2(answersHello(b.port, 90000), qPrintable(program.mainLog()));
            const QString who = fromSql(b.port, QStringLiteral("select current_user as who from rdb$database"));
            QVERIFY2(who.contains(QStringLiteral("\"WHO\":\"%1\"").arg(b.userName)), qPrintable(who));
        }
        const QString logs = allLogs(program.app.logs());
        QVERIFY(!logs.contains(fromCredentials));
        QVERIFY(!logs.contains(withComma));
    }
};

QTEST_GUILESS_MAIN(TestServerProgram)
#include "tst_serverprogram.moc"
