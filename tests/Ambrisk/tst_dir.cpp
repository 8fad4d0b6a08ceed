/*
 * Tests the Dir helpers on real temporary directories: copyFolder and copyFolderE copy a tree with
 * its hidden entries, or a single file, and removeFolder deletes a tree. copyFolderE also reports
 * each step and failure to a Log. Each test builds its files with writeFile, runs one helper, then
 * checks bytes with readFile. For copyFolderE it also checks the lines that the Log wrote to
 * copy.log inside the same temporary directory.
 */
#include "Ambrisk/dir.h"
#include "Ambrisk/log.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// Parent directories are made first, so any relative path in sourceTree can be written in one
// call. Truncate lets a second call replace the content. A failed QVERIFY here records the failure
// but returns only from this helper.
void writeFile(QString const& path, QByteArray const& data)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(file.errorString()));
    file.write(data);
}

// A missing or unreadable file gives an empty array, so a comparison against the expected bytes
// fails instead of the test stopping.
QByteArray readFile(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every line the Log writes lands in tmp/copy.log, which loggedLines reads back.
void logInto(Log& log, QTemporaryDir const& tmp)
{
    log.setLogPath(tmp.path());
    log.setLogFileName(QStringLiteral("copy.log"));
}

// Gives an empty string when the Log never created copy.log; the unlogged copyTree row relies on
// this.
QString loggedLines(QTemporaryDir const& tmp)
{
    return QString::fromUtf8(readFile(tmp.filePath(QStringLiteral("copy.log"))));
}

// A small tree with hidden files and directories, names relative to its root.
const QMap<QString, QByteArray>& sourceTree()
{
    // A static local, so both tests share one map. "a.txt" is the one key that copyTree also
    // places in the target beforehand, with "old a".
    static const QMap<QString, QByteArray> tree{{QStringLiteral("a.txt"), "new a"},
                                                {QStringLiteral(".hidden"), "hidden"},
                                                {QStringLiteral(".hdir/inner.txt"), "inner"},
                                                {QStringLiteral("sub/deep/d.txt"), "deep"},
                                                {QStringLiteral("sub/.h2"), "h2"}};
    return tree;
}
}

class TestDir : public QObject
{
    Q_OBJECT
private slots:
    void copyTree_data()
    {
        QTest::addColumn<bool>("logged");
        QTest::addColumn<QByteArray>("existingAfter");
        // The helper runs once per row: existingAfter is what the pre-existing target a.txt must
        // hold after that helper has run.
        QTest::newRow("copyFolder keeps existing files") << false << QByteArray("old a");
        QTest::newRow("copyFolderE replaces them") << true << QByteArray("new a");
    }

    // Every file, hidden ones included, arrives; only copyFolderE replaces a file that exists.
    void copyTree()
    {
        QFETCH(bool, logged);
        QFETCH(QByteArray, existingAfter);

        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString from = tmp.filePath(QStringLiteral("from"));
        const QString to = tmp.filePath(QStringLiteral("to"));
        const auto& tree = sourceTree();
        for (auto it = tree.cbegin(); it != tree.cend(); ++it)
            writeFile(from + QLatin1Char('/') + it.key(), it.value());
        // The target already holds a.txt with other bytes, which is what separates the two rows.
        writeFile(to + QStringLiteral("/a.txt"), "old a");

        Log log;
        logInto(log, tmp);
        // copyFolderE gets the Log with both logging flags set; copyFolder gets no Log at all.
        QVERIFY(logged ? Dir::copyFolderE(from, to, &log, true, true) : Dir::copyFolder(from, to, true));

        for (auto it = tree.cbegin(); it != tree.cend(); ++it)
            QCOMPARE(readFile(to + QLatin1Char('/') + it.key()), it.key() == QLatin1String("a.txt") ? existingAfter : it.value());
        const QString lines = loggedLines(tmp);
        if (logged) {
            // The expected lines are a created directory alone and "source -> target" for each
            // copied file, each ending in a newline. The replaced a.txt is logged like any other
            // file.
            for (const QString& line : {to + QStringLiteral("/sub/deep"),
                                        from + QStringLiteral("/sub/deep/d.txt -> ") + to + QStringLiteral("/sub/deep/d.txt"),
                                        from + QStringLiteral("/a.txt -> ") + to + QStringLiteral("/a.txt")})
                QVERIFY2(lines.contains(line + QLatin1Char('\n')), qPrintable(lines));
            QVERIFY(!lines.contains(QLatin1String("Error")));
        } else {
            // Nothing was written because copyFolder has no Log, so copy.log never comes into
            // being.
            QVERIFY(lines.isEmpty());
        }
    }

    void copyFile_data()
    {
        QTest::addColumn<bool>("overwrite");
        QTest::addColumn<bool>("expected");
        QTest::addColumn<QByteArray>("after");
        QTest::newRow("no overwrite") << false << false << QByteArray("old");
        QTest::newRow("overwrite") << true << true << QByteArray("new");
    }

    // copyFolder also takes a single file. Onto an existing file with overwrite false, it returns
    // false and the old bytes stay. A path that does not exist yet is copied in either row.
    void copyFile()
    {
        QFETCH(bool, overwrite);
        QFETCH(bool, expected);
        QFETCH(QByteArray, after);

        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString from = tmp.filePath(QStringLiteral("f.txt"));
        const QString to = tmp.filePath(QStringLiteral("g.txt"));
        writeFile(from, "new");
        writeFile(to, "old");
        QCOMPARE(Dir::copyFolder(from, to, overwrite), expected);
        QCOMPARE(readFile(to), after);
        QVERIFY(Dir::copyFolder(from, tmp.filePath(QStringLiteral("fresh.txt")), overwrite));
        QCOMPARE(readFile(tmp.filePath(QStringLiteral("fresh.txt"))), QByteArray("new"));
    }

    void copyFailures_data()
    {
        QTest::addColumn<bool>("logErrors");
        QTest::addColumn<bool>("logDetails");
        QTest::newRow("both flags") << true << true;
        QTest::newRow("one flag") << true << false;
        QTest::newRow("no flags") << false << false;
    }

    // A target directory that cannot be made fails the copy; error lines only with both flags.
    void copyFailures()
    {
        QFETCH(bool, logErrors);
        QFETCH(bool, logDetails);

        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString from = tmp.filePath(QStringLiteral("from"));
        const QString to = tmp.filePath(QStringLiteral("to"));
        writeFile(from + QStringLiteral("/a.txt"), "a");
        writeFile(from + QStringLiteral("/sub/b.txt"), "b");
        writeFile(to + QStringLiteral("/sub"), "a file where the directory belongs");
        writeFile(to + QStringLiteral("/a.txt/keep"), "a directory where the file belongs");

        Log log;
        logInto(log, tmp);
        // The test expects true even though both entries fail; only the error lines depend on the
        // flags.
        QVERIFY(Dir::copyFolderE(from, to, &log, logErrors, logDetails));
        const QString lines = loggedLines(tmp);
        // For example, the row (true, false) must log no error lines at all.
        const bool errorsLogged = logErrors && logDetails;
        QCOMPARE(lines.contains(QStringLiteral("Error copying: ") + from + QStringLiteral("/a.txt -> ") + to
                                + QStringLiteral("/a.txt\n")),
                 errorsLogged);
        QCOMPARE(lines.contains(QStringLiteral("Error copying dir: ") + from + QStringLiteral("/sub -> ") + to
                                + QStringLiteral("/sub\n")),
                 errorsLogged);
        // The directory that blocked the copy of a.txt is left as it was.
        QCOMPARE(readFile(to + QStringLiteral("/a.txt/keep")), QByteArray("a directory where the file belongs"));

        // The target lies under the regular file to/sub, so it cannot be made and both helpers
        // return false. copyFolderE also accepts a null Log here.
        QVERIFY(!Dir::copyFolder(from, to + QStringLiteral("/sub/inner"), false));
        QVERIFY(!Dir::copyFolderE(from, to + QStringLiteral("/sub/inner"), nullptr, true, true));
    }

    // The whole tree goes, hidden entries too; a link is removed, never what it points to.
    void removeTree()
    {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString root = tmp.filePath(QStringLiteral("tree"));
        const auto& tree = sourceTree();
        for (auto it = tree.cbegin(); it != tree.cend(); ++it)
            writeFile(root + QLatin1Char('/') + it.key(), it.value());
        // Empty directories, including a hidden one inside another, must go as well.
        QVERIFY(QDir().mkpath(root + QStringLiteral("/empty/.emptier")));
        const QString outside = tmp.filePath(QStringLiteral("outside"));
        writeFile(outside + QStringLiteral("/precious.txt"), "keep me");
        // A link out of the tree: removing it must leave outside/precious.txt in place.
        QVERIFY(QFile::link(outside, root + QStringLiteral("/sub/link-to-outside")));
        // A hidden link to a path that does not exist still has to be deleted.
        QVERIFY(QFile::link(tmp.filePath(QStringLiteral("nowhere")), root + QStringLiteral("/.dangling")));

        QVERIFY(Dir::removeFolder(QDir(root)));
        QVERIFY(!QFileInfo::exists(root));
        QCOMPARE(readFile(outside + QStringLiteral("/precious.txt")), QByteArray("keep me"));
        // Removing a root that no longer exists reports failure.
        QVERIFY(!Dir::removeFolder(QDir(root)));
    }
};

QTEST_GUILESS_MAIN(TestDir)
#include "tst_dir.moc"
