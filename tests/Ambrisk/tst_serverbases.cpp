/*
 * Tests the server start-up bases. It covers pruning of old log files by ServerInitializerBase,
 * the full start-up of a real probe program and its refusal of a second copy, log file rotation
 * driven by ServerStarterBase, and emptying of the output file on start. Initializer and Starter
 * only expose protected members to the tests: the log, the rotation timer and the output file. Log
 * contents are checked through linesOf, which strips each line's time stamp so lines compare as
 * plain text.
 */
#include "Ambrisk/serverinitializerbase.h"
#include "Ambrisk/serverstarterbase.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// Process names are seen machine-wide: this keeps the names of one run apart from all others.
const QString base = QStringLiteral("ams") + QString::number(QRandomGenerator::global()->bounded(100000, 1000000));

// Two-digit date and time fields and a space, followed by the logged text in group 1.
const QRegularExpression stampedLine(QStringLiteral("^\\d\\d\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d (.*)$"));

// The texts of a log file's lines.
QStringList linesOf(QString const& file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return {QStringLiteral("<missing> ") + file};
    QStringList lines;
    for (const QString& line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const auto m = stampedLine.match(line);
        // Unstamped lines are kept with a marker instead of being dropped.
        lines << (m.hasMatch() ? m.captured(1) : QStringLiteral("<no stamp> ") + line);
    }
    return lines;
}

// The lines of all log files of a directory, oldest file first.
QStringList linesOfDir(QString const& dir)
{
    QStringList lines;
    // Name order is time order for names in the format dated produces.
    for (const QString& name : QDir(dir).entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name))
        lines << linesOf(QDir(dir).filePath(name));
    return lines;
}

// Log file names as the log writer makes them, one hour apart.
QStringList dated(int from, int to)
{
    QStringList names;
    // Inclusive on both ends: dated(0, 24) gives 25 names, one per hour from a fixed start.
    for (int i = from; i <= to; ++i)
        names << QDateTime(QDate(2024, 1, 1), QTime(0, 0)).addSecs(i * 3600).toString(QStringLiteral("yyyyMMdd_hh.mm.ss")) +
                     QStringLiteral(".log");
    return names;
}

class Initializer : public ServerInitializerBase
{
public:
    // Exposes the initializer's own Log so tests can point it at a temporary folder.
    Log& theLog() { return log; }
};

class Starter : public ServerStarterBase
{
public:
    using ServerStarterBase::ServerStarterBase;
    QTimer const& rotationTimer() const { return logTimer; }
    void setOutFile(QString const& file) { outFile = file; }
};
}

class TestServerBases : public QObject
{
    Q_OBJECT
private slots:
    void pruning_data()
    {
        QTest::addColumn<bool>("exists");
        QTest::addColumn<QStringList>("entries");  // "name/" is a directory
        QTest::addColumn<QStringList>("remaining");

        const QStringList debugFiles{"d_20240101_00.00.00.log", "d_a.log", "d_zzz.log"};
        // 25 dated .log files: the 5 oldest, dated(0, 4), are deleted along with the d_ files,
        // leaving the newest 20.
        QTest::newRow("25 dated and 3 debug files: 20 newest stay") << true << dated(0, 24) + debugFiles << dated(5, 24);
        QTest::newRow("exactly 20: nothing deleted") << true << dated(0, 19) << dated(0, 19);
        QTest::newRow("only debug files") << true << debugFiles << QStringList{};
        // A folder named like a log, non-.log files and a .log.bak file must all survive.
        const QStringList others{"20000101_00.00.00.log/", "d_trace.txt", "notes.txt", "x.log.bak"};
        // 22 dated files plus D_upper.log make 23 .log files. 20 stay, so the 3 oldest dated ones
        // go and D_upper.log is kept.
        QTest::newRow("other entries untouched; D_ is no debug prefix")
            << true << dated(0, 21) + QStringList{"D_upper.log"} + others
            << dated(3, 21) + QStringList{"D_upper.log"} + others;
        // A missing folder must not fail, and the own log still gets its two lines.
        QTest::newRow("missing directory") << false << QStringList{} << QStringList{};
    }

    void pruning()
    {
        QFETCH(bool, exists);
        QFETCH(QStringList, entries);
        QFETCH(QStringList, remaining);

        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString target = tmp.filePath(QStringLiteral("logs"));
        if (exists)
            QVERIFY(QDir().mkpath(target));
        for (const QString& e : entries) {
            if (e.endsWith(QLatin1Char('/'))) {
                QVERIFY(QDir(target).mkdir(e));
                continue;
            }
            QFile f(QDir(target).filePath(e));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("line\n");
        }

        Initializer init;
        // The initializer's own log sits beside the pruned folder, not inside it, so it is neither
        // pruned nor counted.
        init.theLog().setLogPath(tmp.path());
        init.theLog().setLogFileName(QStringLiteral("own.log"));
        init.delOldLogFilesFromPath(target);

        QStringList left;
        for (const QFileInfo& fi : QDir(target).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name))
            left << fi.fileName() + (fi.isDir() ? QStringLiteral("/") : QString());
        remaining.sort();
        QCOMPARE(left, remaining);
        QCOMPARE(linesOf(tmp.filePath(QStringLiteral("own.log"))), (QStringList{"Clean path: " + target, "OK"}));
    }

    // The start-up of a real program, run once or twice from one folder.
    void secondInstance_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("decoy");  // a running process whose name holds ours
        QTest::addColumn<bool>("second");

        QTest::newRow("second copy ends with status 1") << base << "" << true;
        QTest::newRow("second copy of a name longer than 15 characters") << base + "_a_long_name" << "" << true;
        QTest::newRow("second copy of a file with an extension") << base + ".bin" << "" << true;
        QTest::newRow("a longer name holding ours is no second copy") << base << base + "_install.sh" << false;
    }

    void secondInstance()
    {
        QFETCH(QString, fileName);
        QFETCH(QString, decoy);
        QFETCH(bool, second);

        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        // The canonical path keeps the expected paths equal to those the probe logs, even if the
        // temporary folder is reached through a symbolic link.
        const QString dir = QFileInfo(tmp.path()).canonicalFilePath();
        const QString program = dir + QLatin1Char('/') + fileName;
        QVERIFY(QFile::copy(QStringLiteral(SERVER_PROBE), program));
        // The expected process name ends at the first dot, so a file name with ".bin" added gives
        // base.
        const QString processName = fileName.section(QLatin1Char('.'), 0, 0);

        QProcess decoyProcess;
        // The decoy is a sleep copy whose name contains ours; it must not be taken for a running
        // copy.
        if (!decoy.isEmpty()) {
            QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), dir + QLatin1Char('/') + decoy));
            decoyProcess.start(dir + QLatin1Char('/') + decoy, {QStringLiteral("60")});
            QVERIFY(decoyProcess.waitForStarted());
        }

        QProcess first;
        first.start(program, QStringList());
        QVERIFY(first.waitForStarted());
        const QString logs = dir + QStringLiteral("/logs");
        // Waits up to 20 s for start-up to finish, and stops early if the first copy has died.
        QTRY_VERIFY_WITH_TIMEOUT(linesOfDir(logs).contains(QStringLiteral("OK")) || first.state() != QProcess::Running,
                                 20000);
        // Both copies log into the same folder, so the second copy's lines follow the first
        // copy's.
        QStringList expected{"start", "Pid: " + QString::number(first.processId()), dir + "/server.ini",
                             "Del old log files", "Clean path: " + logs, "OK"};

        if (second) {
            QProcess copy;
            copy.start(program, QStringList());
            // A second copy must end on its own with exit code 1.
            QVERIFY(copy.waitForFinished(30000));
            QCOMPARE(copy.exitStatus(), QProcess::NormalExit);
            QCOMPARE(copy.exitCode(), 1);
            expected << "start" << "Goodbye! The program " + processName + " is already running.";
        }
        // The first copy must have survived the second copy's start.
        QCOMPARE(first.state(), QProcess::Running);
        first.kill();
        first.waitForFinished();
        decoyProcess.kill();
        decoyProcess.waitForFinished();

        // The start line holds a build stamp that varies, so it is matched by pattern and replaced
        // with "start".
        const QRegularExpression startLine(
            QStringLiteral("^====Start work: %1 version: 0\\.01 Built on [A-Z][a-z]{2} [ \\d]\\d \\d{4} at \\d\\d:\\d\\d:\\d\\d\\.$")
                .arg(QRegularExpression::escape(processName)));
        QStringList lines = linesOfDir(logs);
        for (QString& line : lines) {
            if (startLine.match(line).hasMatch())
                line = QStringLiteral("start");
        }
        QCOMPARE(lines, expected);
    }

    void rotationMovesTheInitializersLog()
    {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        Initializer init;
        init.theLog().setLogPath(tmp.path());
        init.theLog().setLogFileName(QStringLiteral("before.log"));
        // Starter writes to the initializer's Log, and setStarter links the two, so rotation moves
        // the file both use.
        QSharedPointer<Starter> starter(new Starter(init.theLog()));
        init.setStarter(starter.staticCast<ServerStarterBase>());

        // A direct call stands in for the timer firing; it switches the Log to a new time-stamped
        // file name.
        starter->onTimeotChangeLogFile();
        const QString now = init.theLog().logFileName();
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d{8}_\\d\\d\\.\\d\\d\\.\\d\\d\\.log$")).match(now).hasMatch(),
                 qPrintable(now));
        init.theLog().add(QStringLiteral("after rotation"));

        // The old file ends with a farewell line, and the new one starts with a greeting before
        // any later lines.
        QCOMPARE(linesOf(tmp.filePath(QStringLiteral("before.log"))),
                 QStringList{QStringLiteral("==Good-bye, went out into a new file")});
        QCOMPARE(linesOf(tmp.filePath(now)), (QStringList{"==Hello new file", "after rotation"}));
        // Rotation leaves the timer running, with this interval in milliseconds.
        QVERIFY(starter->rotationTimer().isActive());
        QCOMPARE(starter->rotationTimer().interval(), 5400000);
    }

    void startEmptiesTheOutputFile_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");  // null: no file before
        QTest::newRow("existing file cut to zero") << "ferrolt.log" << QByteArray("old output\n");
        QTest::newRow("missing file created") << "ferrolt.log" << QByteArray();
        QTest::newRow("no file named") << "" << QByteArray();
    }

    void startEmptiesTheOutputFile()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        // An empty name means no output file is set.
        const QString file = name.isEmpty() ? QString() : tmp.filePath(name);
        if (!content.isNull()) {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        }
        Log log;
        log.setLogPath(tmp.filePath(QStringLiteral("logs")));
        Starter starter(log);
        starter.setOutFile(file);
        // start must create a missing file or cut an existing one to zero, and must create nothing
        // else in the folder, not even the logs folder.
        starter.start();
        const QStringList entries = QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        QCOMPARE(entries, name.isEmpty() ? QStringList() : QStringList{name});
        if (!name.isEmpty())
            QCOMPARE(QFileInfo(file).size(), 0);
    }
};

QTEST_GUILESS_MAIN(TestServerBases)
#include "tst_serverbases.moc"
