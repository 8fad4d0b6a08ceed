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

#include <cstdio>
#include <memory>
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

// Standard output of the process goes to a file while an object of this class lives.
class StdoutCapture
{
public:
    StdoutCapture()
    {
        m_file.open();
        std::fflush(stdout);
        m_saved = dup(STDOUT_FILENO);
        dup2(m_file.handle(), STDOUT_FILENO);
    }
    ~StdoutCapture() { restore(); }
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
        dup2(m_saved, STDOUT_FILENO);
        close(m_saved);
        m_saved = -1;
    }
    QTemporaryFile m_file;
    int m_saved = -1;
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
        QTest::addColumn<int>("openErrors");     // "ERROR: Log file not opened!" on stdout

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
        QTest::newRow("missing directory: error on stdout, no file")
            << QStringList{"A path missing", "A add x", "A add y"} << QStringList{} << 2;
    }

    void scenarios()
    {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, files);
        QFETCH(int, openErrors);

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
            StdoutCapture capture;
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

        QCOMPARE(printed.size(), openErrors * 2);
        for (int i = 0; i < printed.size(); i += 2) {
            QCOMPARE(printed.at(i), QStringLiteral("ERROR: Log file not opened!"));
            QVERIFY(!printed.at(i + 1).isEmpty());
        }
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
