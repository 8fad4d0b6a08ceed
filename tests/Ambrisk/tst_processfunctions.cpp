#include "Ambrisk/processfunctions.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/wait.h>
#include <unistd.h>

namespace {
// Process names are seen machine-wide: this keeps the names of one run apart from all others.
const QString base = QStringLiteral("amb") + QString::number(QRandomGenerator::global()->bounded(100000, 1000000));
// "amb" and six digits make 9 characters, and the suffix adds 6.
const QString fifteen = base + QStringLiteral("_fifth");        // exactly the kernel's 15 characters
// 9 plus 12 gives 21 characters.
const QString longName = base + QStringLiteral("_a_long_name"); // longer than that
}

class TestProcessFunctions : public QObject
{
    Q_OBJECT
    QTemporaryDir m_dir;
    // Processes started by startAs; cleanup kills and deletes them.
    QList<QProcess*> m_running;
    // PATH as it was at start, restored by cleanup after toolOutput replaces it.
    QByteArray m_path = qgetenv("PATH");

    // Runs a copy of program under the file name `name`. Each program's copies have a folder of their
    // own: a name taken earlier by another program must not run that one instead.
    QProcess* startAs(QString const& program, QString const& name, QStringList const& args)
    {
        const QString dir = m_dir.filePath(QFileInfo(program).fileName());
        const QString path = dir + QLatin1Char('/') + name;
        // An existing copy is reused, so starting one name twice runs two processes from one file.
        // A failed folder or copy step returns null.
        if (!QDir().mkpath(dir) || (!QFile::exists(path) && !QFile::copy(program, path)))
            return nullptr;
        auto* p = new QProcess(this);
        p->start(path, args);
        // A process that fails to start is deleted at once and never tracked.
        if (!p->waitForStarted()) {
            delete p;
            return nullptr;
        }
        m_running << p;
        return p;
    }

private slots:
    void cleanup()
    {
        for (QProcess* p : qAsConst(m_running)) {
            p->kill();
            // Waiting after kill lets QProcess reap the process, so no process of these names
            // outlives the test function.
            p->waitForFinished();
            delete p;
        }
        m_running.clear();
        qputenv("PATH", m_path);
    }

    void processName_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("expected");
        QTest::newRow("extension dropped") << base + ".bin" << base;
        QTest::newRow("only the last extension dropped") << base + ".tar.gz" << base + ".tar";
        QTest::newRow("leading dot kept") << "." + base << "." + base;
        QTest::newRow("no dot") << base << base;
    }

    void processName()
    {
        QFETCH(QString, fileName);
        QFETCH(QString, expected);
        // Given "name", SERVER_PROBE prints its own process name. The rows expect only the last
        // extension to be removed, so "x.tar.gz" becomes "x.tar", and a name that starts with a
        // dot to be kept whole.
        QProcess* p = startAs(QStringLiteral(SERVER_PROBE), fileName, {QStringLiteral("name")});
        QVERIFY(p);
        QVERIFY(p->waitForFinished());
        QCOMPARE(QString::fromUtf8(p->readAllStandardOutput()).trimmed(), expected);
    }

    // Real processes (copies of sleep) under chosen names.
    void lookupByExactName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("started");

        QTest::newRow("one process") << base << QStringList{base};
        // Both copies share one file and both ids must be found.
        QTest::newRow("two processes") << base << QStringList{base, base};
        QTest::newRow("nothing running") << base << QStringList{};
        // Each of these contains base but is longer, so none may match.
        QTest::newRow("longer names holding ours do not count")
            << base << QStringList{base + "_install.sh", "x" + base, base + ".sh"};
        // base.mid(3) is the six digits. Only the name with the real dot may match, so the dot in
        // the searched name must not stand for "_".
        QTest::newRow("a dot is no wildcard") << "amb." + base.mid(3) << QStringList{"amb_" + base.mid(3), "amb." + base.mid(3)};
        // fifteen plus ".sh" is 18 characters, and its first 15 equal fifteen, yet that process
        // must not count.
        QTest::newRow("fifteen characters: a longer name cut to ours does not count")
            << fifteen << QStringList{fifteen + ".sh", fifteen};
        // All three share their first 15 characters; only the exact 21-character name counts.
        QTest::newRow("longer than fifteen characters")
            << longName << QStringList{longName, longName.left(15) + "zz", longName + "x"};
    }

    void lookupByExactName()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, started);
        QStringList expected;
        for (const QString& s : started) {
            QProcess* p = startAs(QStringLiteral("/bin/sleep"), s, {QStringLiteral("60")});
            QVERIFY2(p, qPrintable(s));
            // Only copies started under exactly the searched name are expected.
            if (s == name)
                expected << QString::number(p->processId());
        }
        // The seeded entry shows that the list is replaced, not appended to.
        QStringList pids{QStringLiteral("stale")};
        const int count = getProcessIdsByProcessName(name, pids);
        // Both sides are sorted, so the order in which ids are found does not matter.
        pids.sort();
        expected.sort();
        QCOMPARE(pids, expected);
        QCOMPARE(count, expected.size());
    }

    // A process of the name that has ended but is not reaped by its parent (state Z) is not a running copy; a live
    // one beside it is.
    void endedButUnreapedDoesNotCount()
    {
        const QString name = base + QStringLiteral("z");
        const QString path = m_dir.filePath(name);
        QVERIFY(QFile::copy(QStringLiteral("/bin/true"), path));
        // Started without QProcess, which would reap it.
        const pid_t ended = ::fork();
        QVERIFY(ended >= 0);
        // The child execs the copy with the name as argv[0]. If exec fails, it leaves with _exit
        // so that it does not run the parent's exit handlers.
        if (ended == 0) {
            ::execl(QFile::encodeName(path).constData(), QFile::encodeName(name).constData(), nullptr);
            ::_exit(127);
        }
        // Reads the state field of /proc/<pid>/stat, which follows the closing parenthesis of the
        // command name; Z marks an ended, unreaped process.
        const auto zombie = [ended] {
            QFile stat(QStringLiteral("/proc/%1/stat").arg(ended));
            return stat.open(QIODevice::ReadOnly) && stat.readAll().contains(") Z ");
        };
        // Polls, since fork returns before the child has run and ended.
        QTRY_VERIFY(zombie());

        QStringList pids{QStringLiteral("stale")};
        const int zombieOnly = getProcessIdsByProcessName(name, pids);
        // A live process under the same name.
        QVERIFY(QFile::remove(path));
        // startAs copies into its own sleep folder, so the live copy runs from a different file
        // than the zombie did.
        QProcess* running = startAs(QStringLiteral("/bin/sleep"), name, {QStringLiteral("60")});
        QVERIFY(running);
        QStringList both;
        const int withLive = getProcessIdsByProcessName(name, both);
        // Checked before reaping, to show that the zombie still existed during the second lookup.
        const bool stillZombie = zombie();
        // The zombie is reaped before any check below, because a failing check returns at once and
        // would leave it behind.
        int status = 0;
        ::waitpid(ended, &status, 0);

        QVERIFY(stillZombie);
        QCOMPARE(zombieOnly, 0);
        QCOMPARE(pids, QStringList());
        QCOMPARE(withLive, 1);
        // Only the live process's id is listed.
        QCOMPARE(both, QStringList{QString::number(running->processId())});
    }

    // A recorded stand-in for pgrep gives output that a real one seldom prints.
    void toolOutput_data()
    {
        QTest::addColumn<bool>("toolPresent");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QStringList>("pids");

        QTest::newRow("two ids") << true << "ferrolt" << QByteArray("12\n34\n") << "ferrolt" << QStringList{"12", "34"};
        QTest::newRow("one id") << true << "ferrolt" << QByteArray("12\n") << "ferrolt" << QStringList{"12"};
        // An empty line is kept as an empty id and counted.
        QTest::newRow("empty line counts") << true << "ferrolt" << QByteArray("12\n\n34\n") << "ferrolt"
                                           << QStringList{"12", "", "34"};
        // The array holds 9 bytes, including the NUL, and everything from the NUL on is ignored.
        QTest::newRow("text ends at a NUL") << true << "ferrolt" << QByteArray("12\n34\0 9\n", 9) << "ferrolt"
                                            << QStringList{"12", "34"};
        QTest::newRow("nothing printed") << true << "ferrolt" << QByteArray() << "ferrolt" << QStringList{};
        // Regular-expression characters in the name reach pgrep escaped with backslashes.
        QTest::newRow("pattern characters are literal")
            << true << "a.b+c(1)" << QByteArray() << "a\\.b\\+c\\(1\\)" << QStringList{};
        // With no pgrep on PATH, the lookup yields nothing and returns 0.
        QTest::newRow("no tool") << false << "ferrolt" << QByteArray() << "" << QStringList{};
    }

    void toolOutput()
    {
        QFETCH(bool, toolPresent);
        QFETCH(QString, name);
        QFETCH(QByteArray, output);
        QFETCH(QString, pattern);
        QFETCH(QStringList, pids);

        QTemporaryDir bin;
        QVERIFY(bin.isValid());
        if (toolPresent) {
            QFile out(bin.filePath(QStringLiteral("out")));
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(output);
            out.close();
            QFile tool(bin.filePath(QStringLiteral("pgrep")));
            QVERIFY(tool.open(QIODevice::WriteOnly));
            // The script saves its arguments one per line to args and prints out as its output. %1
            // is the folder, while '%s' is left for printf.
            tool.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1/args'\nexec /bin/cat '%1/out'\n")
                           .arg(bin.path())
                           .toUtf8());
            tool.close();
            QVERIFY(tool.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        }
        // PATH holds only this folder, so the scripted pgrep is the one found, and in the no-tool
        // row none is found.
        qputenv("PATH", bin.path().toUtf8());

        QStringList got;
        // The returned count must equal the number of ids put in the list.
        QCOMPARE(getProcessIdsByProcessName(name, got), pids.size());
        QCOMPARE(got, pids);
        if (toolPresent) {
            QFile args(bin.filePath(QStringLiteral("args")));
            QVERIFY(args.open(QIODevice::ReadOnly));
            // pgrep must receive -x for a whole-name match, then the escaped pattern.
            QCOMPARE(QString::fromUtf8(args.readAll()), QStringLiteral("-x\n") + pattern + QLatin1Char('\n'));
        }
    }

    void autorunEntry()
    {
        const QString config = m_dir.filePath(QStringLiteral("config"));
        // The test expects the entry under XDG_CONFIG_HOME, here a folder inside the temporary
        // directory.
        qputenv("XDG_CONFIG_HOME", config.toUtf8());
        addProcessToAutoruns(QStringLiteral("ferrolt"), QStringLiteral("/opt/ferrolt"));

        QFile entry(config + QStringLiteral("/autostart/Autorunferrolt.desktop"));
        QVERIFY(entry.open(QIODevice::ReadOnly));
        // Exec joins the given folder and the name.
        QCOMPARE(QString::fromUtf8(entry.readAll()),
                 QStringLiteral("[Desktop Entry]\nType=Application\nExec=/opt/ferrolt/ferrolt\nHidden=false\n"
                                "NoDisplay=false\nX-GNOME-Autostart-enabled=true\nName[en_GB]=ferrolt\n"
                                "Name=ferrolt\nComment[en_GB]=ferrolt\nComment=ferrolt\n"));
        entry.close();
        const auto modeBits = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                              QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                              QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
        // Only the nine mode bits are compared: read, write and execute for the owner, and execute
        // only for group and others.
        QCOMPARE(entry.permissions() & modeBits, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                     QFileDevice::ExeOwner | QFileDevice::ExeGroup |
                                                     QFileDevice::ExeOther);

        // An existing entry is left as it is.
        QVERIFY(entry.open(QIODevice::WriteOnly));
        entry.write("mine\n");
        entry.close();
        // A second call with another folder must leave the existing file untouched.
        addProcessToAutoruns(QStringLiteral("ferrolt"), QStringLiteral("/elsewhere"));
        QVERIFY(entry.open(QIODevice::ReadOnly));
        QCOMPARE(entry.readAll(), QByteArray("mine\n"));
        qunsetenv("XDG_CONFIG_HOME");
    }
};

QTEST_GUILESS_MAIN(TestProcessFunctions)
#include "tst_processfunctions.moc"
