#include "Ambrisk/log.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QThread>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

namespace {
const QRegularExpression stampedLine(QStringLiteral("^(\\d\\d\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d) (.*)$"));

// Every file under dir (relative name) with its lines, each checked for the time stamp and
// reduced to its text.
QMap<QString, QStringList> readLogs(QString const& dir)
{
    QMap<QString, QStringList> files;
    QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (!f.open(QIODevice::ReadOnly))
            continue;
        QStringList& lines = files[QDir(dir).relativeFilePath(f.fileName())];
        for (const QString& line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const auto m = stampedLine.match(line);
            lines << (m.hasMatch() ? m.captured(2) : QStringLiteral("<no stamp> ") + line);
        }
    }
    return files;
}

// Standard output or error of the process goes to a file while an object of this class lives.
class StdCapture
{
public:
    explicit StdCapture(int fd) : m_fd(fd)
    {
        m_file.open();
        std::fflush(stdout);
        std::fflush(stderr);
        m_saved = dup(m_fd);
        dup2(m_file.handle(), m_fd);
    }
    ~StdCapture() { restore(); }
    QStringList lines()
    {
        restore();
        m_file.seek(0);
        return QString::fromUtf8(m_file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private:
    void restore()
    {
        if (m_saved < 0)
            return;
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(m_saved, m_fd);
        close(m_saved);
        m_saved = -1;
    }
    QTemporaryFile m_file;
    int m_fd;
    int m_saved = -1;
};

// The soft limit of the size of files this process writes, for the life of the object; a write
// past it fails (EFBIG) instead of raising SIGXFSZ, as in the programs.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_saved);
        m_disposition = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_saved;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_disposition);
    }

private:
    rlimit m_saved{};
    void (*m_disposition)(int) = SIG_DFL;
};

// Sleeps to just after the start of a second, so that a short scenario stays within it.
QDateTime startOfFreshSecond()
{
    QThread::msleep(1000 - QTime::currentTime().msec() + 20);
    return QDateTime::currentDateTime();
}
}

class TestLog : public QObject
{
    Q_OBJECT
private slots:
    void scenarios_data()
    {
        // Steps are "<log> <operation> [argument]"; a log is made on first mention, with
        // its path in the temporary directory. "$now" is the dated name of the current second.
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("files");   // "<file>: <text>", in file order
        QTest::addColumn<int>("errors");     // "ERROR: Log line not written ..." on standard error

        QTest::newRow("two logs of one second share the dated file")
            << QStringList{"A add one", "B add two", "A add three"}
            << QStringList{"$now: one", "$now: two", "$now: three"} << 0;
        QTest::newRow("a given name is kept as it is")
            << QStringList{"A name trace.txt", "A add x"} << QStringList{"trace.txt: x"} << 0;
        QTest::newRow("copy takes name, path and level; then both go their own way")
            << QStringList{"A dir sub", "A name a.log", "A level 12", "B copy A", "B debug d",
                           "B add z", "B name b.log", "B add y", "A add w"}
            << QStringList{"sub/a.log: (DD): d", "sub/a.log: z", "sub/a.log: w", "sub/b.log: y"} << 0;
        QTest::newRow("two resets in one second land in one new file")
            << QStringList{"A name old.log", "A reset", "A reset", "A add after"}
            << QStringList{"$now: ==Hello new file", "$now: ==Good-bye, went out into a new file",
                           "$now: ==Hello new file", "$now: after",
                           "old.log: ==Good-bye, went out into a new file"}
            << 0;
        QTest::newRow("debug writes only above level 9")
            << QStringList{"A name d.log", "A debug zero", "A level 9", "A debug nine", "A level 10",
                           "A debug ten"}
            << QStringList{"d.log: (DD): ten"} << 0;
        QTest::newRow("missing directory: told once on standard error, no file")
            << QStringList{"A path missing", "A add x", "A add y"} << QStringList{} << 1;
    }

    void scenarios()
    {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, files);
        QFETCH(int, errors);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString now = startOfFreshSecond().toString(QStringLiteral("yyyyMMdd_hh.mm.ss")) + QStringLiteral(".log");
        QMap<QString, std::shared_ptr<Log>> logs;
        auto logOf = [&](QString const& key) {
            auto& l = logs[key];
            if (!l) {
                l = std::make_shared<Log>();
                l->setLogPath(dir.path());
            }
            return l;
        };

        QStringList printed;
        {
            StdCapture capture(STDERR_FILENO);
            for (const QString& step : steps) {
                const QStringList p = step.split(QLatin1Char(' '));
                auto log = logOf(p.at(0));
                const QString op = p.at(1), arg = p.value(2);
                if (op == QLatin1String("add"))
                    log->add(arg);
                else if (op == QLatin1String("debug"))
                    log->debug(arg);
                else if (op == QLatin1String("level"))
                    log->setLogLevel(arg.toInt());
                else if (op == QLatin1String("name"))
                    log->setLogFileName(arg);
                else if (op == QLatin1String("path"))
                    log->setLogPath(dir.filePath(arg));
                else if (op == QLatin1String("dir")) {
                    QVERIFY(QDir(dir.path()).mkpath(arg));
                    log->setLogPath(dir.filePath(arg));
                } else if (op == QLatin1String("copy"))
                    log->copy(*logOf(arg));
                else if (op == QLatin1String("reset"))
                    log->reset();
                else
                    QFAIL(qPrintable(step));
            }
            printed = capture.lines();
        }
        QVERIFY2(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_hh.mm.ss")) + QStringLiteral(".log") == now,
                 "the scenario left its second");

        QStringList written;
        const auto found = readLogs(dir.path());
        for (auto it = found.cbegin(); it != found.cend(); ++it)
            for (const QString& line : it.value())
                written << it.key() + QStringLiteral(": ") + line;
        files.replaceInStrings(QStringLiteral("$now"), now);
        QCOMPARE(written, files);

        QCOMPARE(printed.size(), errors);
        for (QString const& line : printed)
            QVERIFY2(line.startsWith(QStringLiteral("ERROR: Log line not written to %1/missing/").arg(dir.path()))
                         && line.contains(QStringLiteral(": No such file or directory; ")),
                     qPrintable(line));
    }

    void lostLinesAreCountedAndTold_data()
    {
        QTest::addColumn<bool>("fullDisk");   // otherwise a file size limit
        QTest::newRow("a full disk, until space returns") << true;
        QTest::newRow("a file size limit, until the log moves on to a new file") << false;
    }

    // Lines a file cannot take: the program goes on, no half line stays in the file, standard error is told once,
    // and the count and the reason come first in the file once it takes a line again. /dev/full answers every
    // write with ENOSPC as a full disk does; the size limit is the process's own, as `ulimit -f` sets it.
    void lostLinesAreCountedAndTold()
    {
        QFETCH(bool, fullDisk);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        Log log;
        log.setLogPath(dir.path());
        log.setLogFileName(QStringLiteral("a.log"));
        const QString file = dir.filePath(QStringLiteral("a.log"));
        // Lines of 18 + 308 bytes with their stamp; the limit takes three of them, and the one line on standard error.
        const QString text = QStringLiteral("line %1 ").append(QString(300, QLatin1Char('x')));
        QStringList printed;
        {
            StdCapture capture(STDERR_FILENO);
            if (fullDisk) {
                QVERIFY(QFile::link(QStringLiteral("/dev/full"), file));
                for (int i = 1; i <= 5; ++i)
                    log.add(text.arg(i));
                QVERIFY(QFile::remove(file));
            } else {
                FileSizeLimit limit(1000);
                for (int i = 1; i <= 5; ++i)
                    log.add(text.arg(i));
                log.setLogFileName(QStringLiteral("b.log"));
            }
            log.add(QStringLiteral("after"));
            log.add(QStringLiteral("and on"));
            printed = capture.lines();
        }
        const QString reason = fullDisk ? QStringLiteral("No space left on device") : QStringLiteral("File too large");
        QCOMPARE(printed.size(), 1);
        QVERIFY2(printed.first().startsWith(QStringLiteral("ERROR: Log line not written to %1: %2; ").arg(file, reason)),
                 qPrintable(printed.first()));

        const auto found = readLogs(dir.path());
        const int lostLines = fullDisk ? 5 : 2;
        QStringList expected;
        if (!fullDisk) {
            QFile limited(file);
            QVERIFY(limited.open(QIODevice::ReadOnly));
            QVERIFY(limited.readAll().endsWith('\n'));
            QCOMPARE(found.value(QStringLiteral("a.log")), (QStringList{text.arg(1), text.arg(2), text.arg(3)}));
        }
        const QStringList lines = found.value(fullDisk ? QStringLiteral("a.log") : QStringLiteral("b.log"));
        QCOMPARE(lines.size(), 3);
        QVERIFY2(QRegularExpression(QStringLiteral("^==%1 log lines were lost, not written since "
                                                   "\\d\\d\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d: %2$")
                                        .arg(lostLines)
                                        .arg(reason))
                     .match(lines.first())
                     .hasMatch(),
                 qPrintable(lines.first()));
        QCOMPARE(lines.mid(1), (QStringList{QStringLiteral("after"), QStringLiteral("and on")}));
    }

    // Writers in several threads, some through one shared Log whose name another thread keeps
    // changing, some through their own copies: every line arrives whole and exactly once.
    void concurrentWritersWriteWholeLines()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QStringList names{QStringLiteral("a.log"), QStringLiteral("a-much-longer-name-of-the-other-file.log")};
        Log shared;
        shared.setLogPath(dir.path());
        shared.setLogFileName(names.at(0));

        const int writers = 6, linesEach = 400;
        const QString padding(120, QLatin1Char('x'));
        QAtomicInt running(writers);
        QList<QThread*> threads;
        for (int w = 0; w < writers; ++w) {
            threads << QThread::create([&, w] {
                Log own;
                own.copy(shared);
                Log& log = (w % 2) ? own : shared;
                for (int i = 0; i < linesEach; ++i)
                    log.add(QStringLiteral("w%1 %2 %3").arg(w).arg(i).arg(padding));
                running.deref();
            });
        }
        threads << QThread::create([&] {
            // A freshly made text each time, so a name read without the lock meets freed memory.
            for (int i = 0; running.loadAcquire() > 0; ++i)
                shared.setLogFileName(QString::fromUtf8(names.at(i % 2).toUtf8()));
        });
        for (QThread* t : threads)
            t->start();
        for (QThread* t : threads) {
            QVERIFY(t->wait(60000));
            delete t;
        }

        const auto found = readLogs(dir.path());
        QVERIFY2(QSet<QString>(names.cbegin(), names.cend()).contains(QSet<QString>(found.keyBegin(), found.keyEnd())),
                 qPrintable(QStringList(found.keys()).join(QLatin1Char(','))));
        const QRegularExpression form(QStringLiteral("^w(\\d+) (\\d+) x{120}$"));
        QSet<QString> seen;
        for (const QStringList& lines : found) {
            for (const QString& line : lines) {
                const auto m = form.match(line);
                QVERIFY2(m.hasMatch(), qPrintable(line));
                const QString key = m.captured(1) + QLatin1Char(' ') + m.captured(2);
                QVERIFY2(!seen.contains(key), qPrintable(line));
                seen.insert(key);
            }
        }
        QCOMPARE(seen.size(), writers * linesEach);
    }
};

QTEST_GUILESS_MAIN(TestLog)
#include "tst_log.moc"
