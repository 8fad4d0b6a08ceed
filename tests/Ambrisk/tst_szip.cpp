/*
 * Tests SZip's extraction and packing against ZIP archives built on the spot with QuaZip in a
 * temporary directory. Each extract_data row gives the archive entries, a kind of damage, a name
 * filter and files already in place. It also gives the expected result, the report text, the files
 * that must exist and the paths that must not. extract builds the archive, damages it, seeds the
 * destination, runs SZip::extract and checks all of it. archiveRoundTrip writes a tree, checks
 * recurseAddDir's listing, packs it with SZip::archive and unpacks it again. The namespace helpers
 * build, spoil and read archives and read POSIX modes from disk.
 */
#include "Ambrisk/szip.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QtTest>

#include <quazip.h>
#include <quazipfile.h>
#include <quazipnewinfo.h>

#include <sys/stat.h>

namespace {
// Any other value is taken as nine POSIX permission bits, such as 0644.
constexpr int NoPermissions = -1;   // as archives made on DOS or Windows store them

// One entry to write: a name ending in '/' makes a directory entry, data is stored as given, and
// mode is nine permission bits or NoPermissions.
struct Entry
{
    QString name;
    QByteArray data;
    int mode;
};
using Entries = QList<Entry>;

// Maps each of the nine permission bits to its QFile flag; 0750 gives ReadOwner, WriteOwner,
// ExeOwner, ReadGroup and ExeGroup. Bits above 0777 are ignored.
QFile::Permissions permissionsOf(int mode)
{
    QFile::Permissions p;
    const std::pair<int, QFile::Permission> bits[] = {
        {0400, QFile::ReadOwner}, {0200, QFile::WriteOwner}, {0100, QFile::ExeOwner},
        {0040, QFile::ReadGroup}, {0020, QFile::WriteGroup}, {0010, QFile::ExeGroup},
        {0004, QFile::ReadOther}, {0002, QFile::WriteOther}, {0001, QFile::ExeOther}};
    for (const auto& bit : bits) {
        if (mode & bit.first)
            p |= bit.second;
    }
    return p;
}

// Reads the mode on disk through stat() and keeps only the permission bits. A missing path gives
// -1, which never equals an expected mode.
int modeOf(QString const& path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

// The umask can only be read by setting it, so it is set to zero and put back at once. With the
// common mask 022 the result is 0644, the mode the tests expect for an entry stored with
// NoPermissions.
int defaultFileMode()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~int(mask);
}

// Entries are stored, not deflated, so that a test can spoil their bytes on purpose.
bool makeArchive(QString const& path, Entries const& entries, QString const& comment)
{
    QuaZip zip(path);
    // Names go in as code page 866, so the Cyrillic rows only come back right if SZip reads them
    // with the same code page.
    zip.setFileNameCodec("IBM866");
    if (!zip.open(QuaZip::mdCreate))
        return false;
    for (const Entry& e : entries) {
        QuaZipNewInfo info(e.name);
        if (e.mode != NoPermissions)
            info.setPermissions(permissionsOf(e.mode));
        QuaZipFile file(&zip);
        // The trailing arguments are no password, a zero CRC and method 0. A write shorter than
        // the data fails the build.
        if (!file.open(QIODevice::WriteOnly, info, nullptr, 0, 0) || file.write(e.data) != e.data.size())
            return false;
        file.close();
        // Errors from closing an entry only show through getZipError(), so it is checked after
        // each entry.
        if (file.getZipError() != UNZ_OK)
            return false;
    }
    // This comment is what SZip reports as "Global comment: ..." after extraction.
    zip.setComment(comment);
    zip.close();
    // Closing writes the central directory, and a failure there is caught by this check.
    return zip.getZipError() == UNZ_OK;
}

// Changes one byte of the archive file right after the n-th occurrence of `marker`.
bool spoil(QString const& path, QByteArray const& marker, int occurrence)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    QByteArray bytes = file.readAll();
    // The search starts at -1 so the first one begins at offset 0, and each later one starts one
    // past the previous hit. With "PK\x01\x02" and occurrence 2 it stops on the second central
    // directory header.
    int at = -1;
    for (int i = 0; i < occurrence; ++i) {
        at = bytes.indexOf(marker, at + 1);
        if (at < 0)
            return false;
    }
    // Steps to the marker's last byte. For the entry "select 1 from rdb$database;\n" that is the
    // trailing newline.
    at += marker.size() - 1;
    // XOR with a non-zero value always changes the byte.
    bytes[at] = char(bytes[at] ^ 0x5a);
    // The whole buffer is written back from offset 0, so the file keeps its length.
    return file.seek(0) && file.write(bytes) == bytes.size();
}

QByteArray readFile(QString const& path)
{
    QFile file(path);
    // A missing or unreadable file gives an empty array, so it fails any comparison with non-empty
    // expected content.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
}

// Registered so the list can be a QTest data column.
Q_DECLARE_METATYPE(Entries)

class TestSZip : public QObject
{
    Q_OBJECT
private slots:
    void extract_data()
    {
        QTest::addColumn<Entries>("entries");
        QTest::addColumn<QString>("damage");          // "", "garbage", "missing", "entry data", "directory"
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QVariantMap>("existing");    // below the root; a name ending in "/" is a directory
        QTest::addColumn<bool>("expected");
        QTest::addColumn<QString>("report");
        QTest::addColumn<QVariantMap>("files");       // below the root: content, or an int mode
        QTest::addColumn<QStringList>("absent");

        // The two entries most rows use; the filter "md_upd.sql" picks the first.
        const Entries update{{QStringLiteral("md_upd.sql"), "select 1 from rdb$database;\n", 0644},
                             {QStringLiteral("readme.txt"), "read me\n", 0644}};
        // SZip appends the entry count and the archive comment after the caller's "previous" line,
        // which shows the report is extended, not replaced.
        const QString ok = QStringLiteral("previous\n2 entries\nGlobal comment: update 42\n");
        const QVariantMap none;

        QTest::newRow("filter selects one entry")
            << update << "" << "md_upd.sql" << none << true << ok
            << QVariantMap{{"dest/md_upd.sql", update[0].data}} << QStringList{"dest/readme.txt"};
        QTest::newRow("empty filter selects all")
            << update << "" << "" << none << true << ok
            << QVariantMap{{"dest/md_upd.sql", update[0].data}, {"dest/readme.txt", update[1].data}} << QStringList();
        // The filter is compared with letter case kept, so "MD_UPD" picks nothing and the call
        // still succeeds with nothing written.
        QTest::newRow("filter is case-sensitive")
            << update << "" << "MD_UPD" << none << true << ok << none
            << QStringList{"dest/md_upd.sql", "dest/readme.txt"};
        // Directory entries become directories with their stored modes; the int values in files
        // are checked with modeOf.
        QTest::newRow("IBM866 names, directory entries")
            << Entries{{"Обновление/", {}, 0750}, {"Обновление/скрипт №1.sql", "ёлка", 0644}, {"пустая/", {}, 0755}}
            << "" << "" << none << true << "previous\n3 entries\nGlobal comment: update 42\n"
            << QVariantMap{{"dest/Обновление/скрипт №1.sql", QByteArray("ёлка")}, {"dest/Обновление", 0750},
                           {"dest/пустая", 0755}}
            << QStringList();
        // The existing 200-byte file is longer than the entry, so any left-over bytes would show
        // if it were not truncated.
        QTest::newRow("existing file replaced, not appended")
            << update << "" << "md_upd.sql" << QVariantMap{{"dest/md_upd.sql", QByteArray(200, 'x')}} << true << ok
            << QVariantMap{{"dest/md_upd.sql", update[0].data}} << QStringList();
        // Parent directories are made for a file even when the archive holds no entries for them.
        QTest::newRow("file in a sub-directory without directory entry")
            << Entries{{"bin/lib/plugin.so", "\x7f" "ELF", 0755}} << "" << "" << none << true
            << "previous\n1 entries\nGlobal comment: update 42\n"
            << QVariantMap{{"dest/bin/lib/plugin.so", QByteArray("\x7f" "ELF")}}
            << QStringList();
        // dos.txt stores no permissions and must get 0666 less the umask.
        QTest::newRow("stored permissions, none stored")
            << Entries{{"run.sh", "#!/bin/sh\n", 0750}, {"secret.txt", "s", 0600}, {"dos.txt", "d", NoPermissions}}
            << "" << "" << none << true << "previous\n3 entries\nGlobal comment: update 42\n"
            << QVariantMap{{"dest/run.sh", 0750}, {"dest/secret.txt", 0600}, {"dest/dos.txt", defaultFileMode()}}
            << QStringList();
        // A file of plain 'z' bytes and a missing file both fail in zip.open() with the same code.
        QTest::newRow("not an archive")
            << update << "garbage" << "" << none << false << "testRead(): zip.open(): -1000" << none
            << QStringList{"dest/md_upd.sql", "dest/readme.txt"};
        QTest::newRow("no archive file")
            << update << "missing" << "" << none << false << "testRead(): zip.open(): -1000" << none
            << QStringList{"dest/md_upd.sql"};
        // Spoiling the first entry's data is caught when that entry is closed, so readme.txt is
        // never written.
        QTest::newRow("damaged entry data")
            << update << "entry data" << "" << none << false << "testRead(): file.close(): -105" << none
            << QStringList{"dest/readme.txt"};
        // Spoiling the second central directory header lets the first entry out and stops the walk
        // at goToNextFile.
        QTest::newRow("damaged central directory")
            << update << "directory" << "" << none << false << "testRead(): zip.goToNextFile(): -103"
            << QVariantMap{{"dest/md_upd.sql", update[0].data}} << QStringList{"dest/readme.txt"};
        // The unsafe entry sits between two good ones. Entries before it are written, it and the
        // ones after are not, and no x.sql appears beside dest.
        QTest::newRow("entry ../x refused")
            << Entries{update[0], {"../x.sql", "evil", 0644}, update[1]} << "" << "" << none << false
            << "testRead(): unsafe entry name: ../x.sql" << QVariantMap{{"dest/md_upd.sql", update[0].data}}
            << QStringList{"x.sql", "dest/readme.txt"};
        // The name is refused whole, so not even the directory dest/sql is made.
        QTest::newRow("entry with inner .. refused")
            << Entries{{"sql/../../../y.sql", "evil", 0644}} << "" << "" << none << false
            << "testRead(): unsafe entry name: sql/../../../y.sql" << none << QStringList{"y.sql", "dest/sql"};
        // %root turns into the temporary directory, giving an absolute name. The second absent
        // path checks that the absolute name was not rebuilt below dest either.
        QTest::newRow("absolute entry refused")
            << Entries{{"%root/abs.sql", "evil", 0644}} << "" << "" << none << false
            << "testRead(): unsafe entry name: %root/abs.sql" << none << QStringList{"%root/abs.sql", "dest%root"};
        // Only entries that pass the filter are checked for unsafe names, so ../x.txt is skipped
        // and the call succeeds.
        QTest::newRow("unsafe entry outside the filter is not looked at")
            << Entries{{"../x.txt", "evil", 0644}, update[0]} << "" << "md_upd.sql" << none << true
            << ok
            << QVariantMap{{"dest/md_upd.sql", update[0].data}} << QStringList{"x.txt"};
        // A plain file named sub stands where a directory is needed, so the write fails with the
        // system's error text and the file is left as it was.
        QTest::newRow("target cannot be written")
            << Entries{{"sub/file.sql", "x", 0644}} << "" << "" << QVariantMap{{"dest/sub", QByteArray("a file")}}
            << false << "testRead(): cannot write '%root/dest/sub/file.sql': Not a directory"
            << QVariantMap{{"dest/sub", QByteArray("a file")}} << QStringList();
    }

    // Extraction of archives made here: selection, names, replacement, permissions, damage
    // and names that would leave the destination.
    void extract()
    {
        QFETCH(Entries, entries);
        QFETCH(QString, damage);
        QFETCH(QString, filter);
        QFETCH(QVariantMap, existing);
        QFETCH(bool, expected);
        QFETCH(QString, report);
        QFETCH(QVariantMap, files);
        QFETCH(QStringList, absent);

        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString root = tmp.path();
        // Replaces %root in names, the report and absent paths with this run's temporary
        // directory, so rows can name absolute paths that are only known at run time.
        const auto resolve = [&root](QString s) { return s.replace(QLatin1String("%root"), root); };
        for (Entry& e : entries)
            e.name = resolve(e.name);
        report = resolve(report);

        const QString zipFile = tmp.filePath(QStringLiteral("update.zip"));
        QVERIFY(makeArchive(zipFile, entries, QStringLiteral("update 42")));
        // The archive is always built first and then replaced, removed or spoiled as the row says;
        // an empty damage leaves it intact.
        if (damage == QLatin1String("garbage")) {
            QFile f(zipFile);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(QByteArray(4096, 'z'));
        } else if (damage == QLatin1String("missing")) {
            QVERIFY(QFile::remove(zipFile));
        } else if (damage == QLatin1String("entry data")) {
            // Finds the first entry's data by its own bytes, which only works because entries are
            // stored uncompressed.
            QVERIFY(spoil(zipFile, entries[0].data, 1));
        } else if (damage == QLatin1String("directory")) {
            // Local headers carry a different signature, so the second match is the second entry's
            // central header.
            QVERIFY(spoil(zipFile, QByteArray("PK\x01\x02", 4), 2));
        }

        const QString dest = tmp.filePath(QStringLiteral("dest"));
        QVERIFY(QDir().mkpath(dest));
        // Files the destination holds before extraction, with paths relative to the temporary
        // directory.
        for (auto it = existing.cbegin(); it != existing.cend(); ++it) {
            QFile f(tmp.filePath(it.key()));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(it.value().toByteArray());
        }

        QString text = QStringLiteral("previous\n");
        QCOMPARE(SZip::extract(text, zipFile, dest, filter), expected);
        QCOMPARE(text, report);
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            const QString path = tmp.filePath(it.key());
            // modeOf gives -1 for a missing path, so a missing file fails an int check just as
            // readFile's empty array fails a content check.
            if (it.value().type() == QVariant::Int)
                QCOMPARE(modeOf(path), it.value().toInt());
            else
                QCOMPARE(readFile(path), it.value().toByteArray());
        }
        for (const QString& path : qAsConst(absent))
            QVERIFY2(!QFileInfo::exists(resolve(path).startsWith(QLatin1Char('/')) ? resolve(path) : tmp.filePath(resolve(path))),
                     qPrintable(path));
    }

    // A packed tree unpacks to the same files; names are stored in code page 866 relative to
    // the packed directory, and a symbolic link is left out without ending the listing.
    void archiveRoundTrip()
    {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString src = tmp.filePath(QStringLiteral("src"));
        // All 256 byte values, so any text conversion or truncation of binary data would change
        // the file.
        QByteArray binary;
        for (int i = 0; i < 256; ++i)
            binary.append(char(i));
        QMap<QString, QByteArray> tree{{QStringLiteral("Документы/отчёт №1.txt"), "отчёт"},
                                       {QStringLiteral("a/b/all-bytes.bin"), binary},
                                       {QStringLiteral("top.txt"), "top"}};
        // Twelve files in one directory bring the tree to 15 entries, the count the report must
        // give.
        for (int i = 0; i < 12; ++i)
            tree.insert(QStringLiteral("many/f%1.txt").arg(i), QByteArray::number(i));
        for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
            QVERIFY(QDir().mkpath(QFileInfo(src + QLatin1Char('/') + it.key()).path()));
            QFile f(src + QLatin1Char('/') + it.key());
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(it.value());
        }
        const QString outside = tmp.filePath(QStringLiteral("outside"));
        QVERIFY(QDir().mkpath(outside));
        // Two symbolic links, one to a directory outside src and one to a file inside it. Neither
        // may be listed, though top.txt itself is.
        QVERIFY(QFile::link(outside, src + QStringLiteral("/many/link")));
        QVERIFY(QFile::link(src + QStringLiteral("/top.txt"), src + QStringLiteral("/many/link.txt")));

        QStringList listed;
        SZip::recurseAddDir(QDir(src), listed);
        QStringList expectedList;
        // Expected listing: absolute paths of the regular files only, with no directories and no
        // links.
        for (const QString& name : tree.keys())
            expectedList << src + QLatin1Char('/') + name;
        // Both sides are sorted, so the order recurseAddDir lists in is not checked.
        listed.sort();
        expectedList.sort();
        QCOMPARE(listed, expectedList);

        const QString zipFile = tmp.filePath(QStringLiteral("tree.zip"));
        QString report;
        QVERIFY2(SZip::archive(report, zipFile, QDir(src), QStringLiteral("сборка 7")), qPrintable(report));
        // A name stored as UTF-8 or with an absolute path would not contain this byte sequence.
        QVERIFY(readFile(zipFile).contains(QTextCodec::codecForName("IBM866")->fromUnicode(QStringLiteral("Документы/отчёт №1.txt"))));

        const QString out = tmp.filePath(QStringLiteral("out"));
        QVERIFY(QDir().mkpath(out));
        report.clear();
        // An empty filter extracts everything; the report starts empty, so it holds only SZip's
        // own lines.
        QVERIFY2(SZip::extract(report, zipFile, out, QString()), qPrintable(report));
        QCOMPARE(report, QStringLiteral("%1 entries\nGlobal comment: сборка 7\n").arg(tree.size()));
        for (auto it = tree.cbegin(); it != tree.cend(); ++it)
            QCOMPARE(readFile(out + QLatin1Char('/') + it.key()), it.value());

        // Packing a directory that does not exist fails. The report is set to a single line naming
        // the path, and no archive file is created.
        const QString missing = tmp.filePath(QStringLiteral("no-such-dir"));
        const QString missingZip = tmp.filePath(QStringLiteral("missing.zip"));
        QVERIFY(!SZip::archive(report, missingZip, QDir(missing), QString()));
        QCOMPARE(report, QStringLiteral("dir.exists(%1)=FALSE").arg(missing));
        QVERIFY(!QFile::exists(missingZip));
    }
};

// Runs without a GUI application object; the moc include supplies the Q_OBJECT code for the class
// defined in this file.
QTEST_GUILESS_MAIN(TestSZip)
#include "tst_szip.moc"
