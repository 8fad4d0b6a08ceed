// Processes the programs start, as real processes: they begin with the default signal mask
// and dispositions whatever the parent blocks or ignores, so SIGTERM stops them; scripts run
// through /bin/sh with or without a "#!" line, and a script that cannot be read starts nothing.
#include "Ambrisk/childprocess.h"

#include "parentsignals.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

namespace {
QByteArray readFile(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(QString const& path, QByteArray const& data, QFile::Permissions permissions)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size() && file.setPermissions(permissions);
}
}

class TestChildProcess : public QObject
{
    Q_OBJECT
private slots:
    void startsWithDefaultSignals()
    {
        QProcess inherits;
        ChildProcess child;
        {
            ParentSignals parent;
            inherits.start(QStringLiteral("/bin/sleep"), {QStringLiteral("60")});
            child.start(QStringLiteral("/bin/sleep"), {QStringLiteral("60")});
            QVERIFY(inherits.waitForStarted());
            QVERIFY(child.waitForStarted());
        }
        // A plain process keeps what the parent blocked and ignored: the test sets the fault up.
        QVERIFY(signalMasks(inherits.processId()) != defaultSignalMasks);
        QCOMPARE(signalMasks(child.processId()), defaultSignalMasks);

        child.terminate();
        QVERIFY(child.waitForFinished(10000));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        inherits.terminate();
        QVERIFY(!inherits.waitForFinished(500));
        inherits.kill();
        QVERIFY(inherits.waitForFinished(10000));
    }

    // A child that ends with its parent leads a process group of its own, and ending it ends
    // what it started too.
    void killGroupEndsWhatTheChildStarted()
    {
        ChildProcess child;
        child.setEndsWithParent(true);
        child.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("sleep 60 & echo $!; wait")});
        QVERIFY(child.waitForStarted());
        QVERIFY(child.waitForReadyRead(10000));
        const qint64 grandchild = child.readLine().trimmed().toLongLong();
        QVERIFY(grandchild > 0);
        QCOMPARE(qint64(::getpgid(pid_t(child.processId()))), child.processId());
        QVERIFY(processRuns(grandchild));

        child.killGroup();
        QCOMPARE(child.state(), QProcess::NotRunning);
        QTRY_VERIFY_WITH_TIMEOUT(!processRuns(grandchild), 10000);
    }

    void startScript_data()
    {
        QTest::addColumn<QByteArray>("firstLine");   // null: no script at all
        QTest::addColumn<bool>("executable");
        QTest::addColumn<QString>("error");

        QTest::newRow("with #! line") << QByteArray("#!/bin/sh\n") << true << QString();
        QTest::newRow("without #! line") << QByteArray("# installer\n") << true << QString();
        QTest::newRow("without #! line, not executable") << QByteArray("") << false << QString();
        QTest::newRow("missing") << QByteArray() << true << QStringLiteral("No such file or directory");
    }

    // The script's path and folder hold blanks and a semicolon: they reach the shell as one
    // argument, never as part of a command text.
    void startScript()
    {
        QFETCH(QByteArray, firstLine);
        QFETCH(bool, executable);
        QFETCH(QString, error);

        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString dir = tmp.filePath(QStringLiteral("app dir; touch hacked"));
        QVERIFY(QDir().mkpath(dir));
        const QString script = dir + QStringLiteral("/run me.sh");
        const QString record = tmp.filePath(QStringLiteral("record"));
        if (!firstLine.isNull()) {
            QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner;
            if (executable)
                permissions |= QFile::ExeOwner;
            QVERIFY(writeFile(script,
                              firstLine + QStringLiteral("pwd -P > '%1'\necho \"$0\" >> '%1'\n%2\n")
                                              .arg(record, recordSignalMasks(record + QStringLiteral(".signals")))
                                              .toUtf8(),
                              permissions));
        }

        ChildProcess child;
        {
            ParentSignals parent;
            QCOMPARE(child.startScript(script, dir), error.isEmpty());
        }
        if (!error.isEmpty()) {
            QCOMPARE(child.errorString(), error);
            QCOMPARE(child.state(), QProcess::NotRunning);
            return;
        }
        QVERIFY(child.waitForFinished(10000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        QCOMPARE(readFile(record), QDir(dir).canonicalPath().toUtf8() + '\n' + script.toUtf8() + '\n');
        QCOMPARE(readFile(record + QStringLiteral(".signals")), defaultSignalMasks);
        QVERIFY(!QFile::exists(tmp.filePath(QStringLiteral("hacked"))));
    }
};

QTEST_GUILESS_MAIN(TestChildProcess)
#include "tst_childprocess.moc"
