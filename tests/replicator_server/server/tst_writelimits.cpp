// The program as a process whose log files cannot take its lines: under a file size limit (as
// `ulimit -f` sets it) and on a full disk (a small tmpfs filled up under its log folder). It
// does not end, its work goes on, it says so once on standard error, no half line stays in a
// log file, and once a file takes lines again the log tells how many were lost and why.
#include "servertest.h"

#include "fbtestdb.h"

#include <QtTest>

#include <functional>

#include <cerrno>
#include <cstring>

#include <sys/mount.h>
#include <sys/resource.h>

using namespace ServerTest;

namespace {
// The log moves on to a new file 20 s after the start-up.
const int rotationMs = 60000;
const QString lostLine = QStringLiteral("log lines were lost, not written since");

// The program with a file size limit of its own.
class LimitedProcess : public QProcess
{
public:
    explicit LimitedProcess(rlim_t bytes) : m_bytes(bytes) {}

protected:
    void setupChildProcess() override
    {
        rlimit limit{m_bytes, m_bytes};
        setrlimit(RLIMIT_FSIZE, &limit);
    }

private:
    rlim_t m_bytes;
};

// A tmpfs of a few pages mounted over a folder while the object lives.
class SmallDisk
{
public:
    explicit SmallDisk(QString const& dir) : m_dir(dir)
    {
        QDir().mkpath(m_dir);
        if (::mount("tmpfs", m_dir.toLocal8Bit().constData(), "tmpfs", 0, "size=64k") == 0)
            m_mounted = true;
        else
            m_error = QString::fromLocal8Bit(std::strerror(errno));
    }
    ~SmallDisk()
    {
        if (m_mounted)
            ::umount2(m_dir.toLocal8Bit().constData(), MNT_DETACH);
    }
    bool mounted() const { return m_mounted; }
    QString error() const { return m_error; }

private:
    QString m_dir;
    bool m_mounted = false;
    QString m_error;
};

// Writes until the disk takes nothing more.
bool fill(QString const& file)
{
    QFile filler(file);
    if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return false;
    const QByteArray block(4096, 'f');
    while (filler.write(block) == block.size()) {
    }
    return filler.error() != QFileDevice::NoError;
}

// A program with one "tcp" base that changes no account.
void prepare(Program& program, FbTestDb const& db, int port)
{
    sDataBase base = db.description(port, 0);
    base.syncType = QStringLiteral("tcp");
    program.write("[ServerSettings]\nCleanKasaSyncActive=0\n" + basesText({base})
                      + "[Credentials]\nSysdbaPassword=not-the-password\n",
                  QByteArray());
}

// Waits for `until`, keeping what the program writes to standard error meanwhile.
bool waitKeepingErrors(QProcess& process, QString& errors, std::function<bool()> const& until, int ms)
{
    return QTest::qWaitFor(
        [&] {
            errors += QString::fromLocal8Bit(process.readAllStandardError());
            return until();
        },
        ms);
}

bool answers(int port)
{
    return exchange(port, "GET", "/mon/hello").contains("I work now");
}

// Ends the program as an operator would; it must still be able to stop cleanly.
void stop(QProcess& process, Program const& program)
{
    QVERIFY2(process.state() == QProcess::Running, qPrintable(program.mainLog()));
    process.terminate();
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
}
}

class TestWriteLimits : public QObject
{
    Q_OBJECT
private slots:
    void fileSizeLimit()
    {
        FB_TEST_DB(db, FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("fsize"));
        Program program(QStringLiteral("fs"));
        QVERIFY(program.copied);
        const int port = freePort();
        prepare(program, db, port);
        // The start-up alone writes more than this into the program's log.
        const qint64 limit = 2048;
        LimitedProcess process(limit);
        program.start(process, true);
        QVERIFY(process.waitForStarted());

        QString errors;
        QVERIFY2(waitKeepingErrors(process, errors, [&] { return program.mainLog().contains(lostLine); }, rotationMs),
                 qPrintable(program.mainLog() + errors));
        QVERIFY(answers(port));
        errors += QString::fromLocal8Bit(process.readAllStandardError());
        QVERIFY2(errors.contains(QStringLiteral("ERROR: Log line not written to %1/").arg(program.app.logs()))
                     && errors.contains(QStringLiteral(": File too large; ")),
                 qPrintable(errors));
        QVERIFY2(program.mainLog().contains(QStringLiteral(": File too large")), qPrintable(program.mainLog()));
        // Every file at the limit ends with a whole line.
        const QDir logs(program.app.logs());
        for (QString const& name : logs.entryList({QStringLiteral("*.log")}, QDir::Files)) {
            const QByteArray text = readFile(logs.filePath(name));
            QVERIFY2(text.size() <= limit && text.endsWith('\n'), qPrintable(name));
        }
        stop(process, program);
    }

    void fullDisk()
    {
        FB_TEST_DB(db, FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("full"));
        Program program(QStringLiteral("fd"));
        QVERIFY(program.copied);
        const SmallDisk disk(program.app.logs());
        if (!disk.mounted())
            QSKIP(qPrintable(QStringLiteral("a small tmpfs cannot be mounted here: ") + disk.error()));
        const QString filler = program.app.logs(QStringLiteral("filler"));
        QVERIFY(fill(filler));
        const int port = freePort();
        prepare(program, db, port);
        QProcess process;
        program.start(process, true);
        QVERIFY(process.waitForStarted());

        // Told once, and the work goes on.
        QString errors;
        QVERIFY2(waitKeepingErrors(
                     process, errors, [&] { return errors.contains(QStringLiteral("ERROR: Log line not written to ")); },
                     30000),
                 qPrintable(errors));
        QVERIFY(QTest::qWaitFor([port] { return answers(port); }, 30000));
        QVERIFY2(errors.contains(QStringLiteral(": No space left on device; ")), qPrintable(errors));
        QVERIFY(!program.mainLog().contains(QStringLiteral("Pid: ")));

        // Space returns: the log says what it lost, and goes on.
        QVERIFY(QFile::remove(filler));
        QVERIFY2(QTest::qWaitFor([&] { return program.mainLog().contains(lostLine); }, rotationMs),
                 qPrintable(program.mainLog()));
        QVERIFY2(program.mainLog().contains(QStringLiteral(": No space left on device")), qPrintable(program.mainLog()));
        stop(process, program);
        errors += QString::fromLocal8Bit(process.readAllStandardError());
        QCOMPARE(errors.count(QStringLiteral("ERROR: Log line not written to %1/20").arg(program.app.logs())), 1);
    }
};

QTEST_GUILESS_MAIN(TestWriteLimits)
#include "tst_writelimits.moc"
