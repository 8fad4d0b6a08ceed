// The program stopped from outside while its main thread waits for a program update's
// installer, as real processes: the installer (a script without a "#!" line) and the helper it
// starts stop on SIGTERM although the program blocks that signal; a first SIGTERM to the
// program is logged at once and ends it with exit code 0 once the installer is done; a second
// one ends it at once.
#include "servertest.h"

#include "fbtestdb.h"
#include "parentsignals.h"

#include <QtTest>

#include <csignal>

using namespace ServerTest;

namespace {
const int updateId = 8900;
// The update timer first fires two minutes after the start-up.
const int installerWaitMs = 240000;
const int atOnceMs = 5000;

// Waits for one helper, then for another; each writes its pid where the test finds it.
QByteArray installerStandIn()
{
    return "# stands in for a long installation\n"
           "echo $$ > installer.pid\n"
        + recordSignalMasks(QStringLiteral("installer.signals")).toUtf8()
        + "\nsleep 600 &\necho $! > first.pid\nwait $!\necho $? > first.status\n"
          "sleep 600 &\necho $! > second.pid\nwait $!\n";
}

// One program whose base lists a program update; its update run starts the installer stand-in.
class Site
{
public:
    Site(FbTestDb const& db, QString const& tag) : program(tag)
    {
        sDataBase base = db.description(freePort(), 0);
        base.syncType = QStringLiteral("tcp");
        // A wrong administrator password keeps the built-in users as they are.
        program.write("[ServerSettings]\nCleanKasaSyncActive=0\n" + basesText({base})
                          + "[Credentials]\nSysdbaPassword=not-the-password\n",
                      QByteArray());
        writeFile(program.app.file(QStringLiteral("ferrolt_install.sh")), installerStandIn());
        const QString archives = program.app.file(QStringLiteral("ftp"));
        QDir().mkpath(archives);
        QString out;
        prepared = program.copied
            && makeArchive(archives + QStringLiteral("/prg.zip"), QStringLiteral("bin/readme.txt"), "version 2\n")
            && db.runSql(QStringLiteral("insert into tu_ftp_ini (host, port, login, pass, first_dir, absolute_dir) "
                                        "values ('', 0, '', '', '', '%1');\n"
                                        "insert into tu_updates (id, name, descriptions, file_name, type_prg) "
                                        "values (%2, 'Program', 'stand-in', 'prg.zip', 11);\n"
                                        "commit;\n")
                             .arg(archives)
                             .arg(updateId),
                         &out);
        if (!prepared)
            qWarning("%s", qPrintable(out));
    }

    ~Site()
    {
        for (char const* name : {"installer.pid", "first.pid", "second.pid"}) {
            if (const qint64 id = pid(QLatin1String(name)))
                ::kill(pid_t(id), SIGKILL);
        }
    }

    qint64 pid(QString const& file) const
    {
        return readFile(program.app.file(file)).trimmed().toLongLong();
    }

    QByteArray fileText(QString const& file) const { return readFile(program.app.file(file)); }

    bool running() { return program.first.state() == QProcess::Running && !program.first.waitForFinished(1000); }

    bool logged(QString const& line) const { return program.mainLog().contains(line); }

    Program program;
    bool prepared = false;
};
}

class TestProgramStop : public QObject
{
    Q_OBJECT
private slots:
    void stopDuringInstallation()
    {
        FB_TEST_DB(firstDb, FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("stop1"));
        FB_TEST_DB(secondDb, FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("stop2"));
        // Both programs wait for their update run at the same time.
        Site once(firstDb, QStringLiteral("s1"));
        Site twice(secondDb, QStringLiteral("s2"));
        QVERIFY(once.prepared);
        QVERIFY(twice.prepared);
        for (Site* site : {&once, &twice}) {
            site->program.start(site->program.first);
            QVERIFY(site->program.first.waitForStarted());
        }

        for (Site* site : {&once, &twice}) {
            QVERIFY2(QTest::qWaitFor([site] { return site->pid(QStringLiteral("first.pid")) != 0; }, installerWaitMs),
                     qPrintable(site->program.mainLog()));
            // What the program starts begins with the default signals, and SIGTERM stops it.
            QCOMPARE(site->fileText(QStringLiteral("installer.signals")), defaultSignalMasks);
            QCOMPARE(::kill(pid_t(site->pid(QStringLiteral("first.pid"))), SIGTERM), 0);
            QVERIFY(QTest::qWaitFor([site] { return site->fileText(QStringLiteral("first.status")) == "143\n"; },
                                    10000));
            QVERIFY(QTest::qWaitFor([site] { return site->pid(QStringLiteral("second.pid")) != 0; }, 10000));
        }

        // The first stop request is written down at once; the program goes on waiting.
        for (Site* site : {&once, &twice}) {
            QVERIFY(site->program.first.state() == QProcess::Running);
            site->program.first.terminate();
            QVERIFY2(QTest::qWaitFor([site] { return site->logged(QStringLiteral("Stop requested by signal 15")); },
                                     atOnceMs),
                     qPrintable(site->program.mainLog()));
            QVERIFY(site->running());
        }

        // A second request ends the program at once.
        twice.program.first.terminate();
        QVERIFY(twice.program.first.waitForFinished(atOnceMs));
        QCOMPARE(twice.program.first.exitStatus(), QProcess::NormalExit);
        QCOMPARE(twice.program.first.exitCode(), 128 + SIGTERM);
        QVERIFY(twice.logged(QStringLiteral("Stop requested again by signal 15: exit at once")));

        // Without one, the program ends when the installation is done.
        QVERIFY(once.running());
        QCOMPARE(::kill(pid_t(once.pid(QStringLiteral("second.pid"))), SIGTERM), 0);
        QVERIFY2(once.program.first.waitForFinished(60000), qPrintable(once.program.mainLog()));
        QCOMPARE(once.program.first.exitStatus(), QProcess::NormalExit);
        QCOMPARE(once.program.first.exitCode(), 0);
        QVERIFY(once.logged(QStringLiteral("ferrolt_install.sh finished with exit code 143")));
        QVERIFY(once.logged(QStringLiteral("!!! Server::~Server()")));
    }
};

QTEST_GUILESS_MAIN(TestProgramStop)
#include "tst_programstop.moc"
