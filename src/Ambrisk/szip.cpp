/*
 * Moves files between a directory tree and a ZIP archive through QuaZip. extract walks the archive
 * entry by entry, checks each name, copies the data to a file below the destination, and checks
 * the entry's and the archive's error state. archive gathers the tree's files with recurseAddDir
 * and writes each under its path relative to the root. Both stop at the first failure with its
 * reason in `report`, leaving on disk whatever was already written.
 */
#include "Ambrisk/szip.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <quazip.h>
#include <quazipfile.h>
#include <quazipfileinfo.h>
#include <quazipnewinfo.h>

namespace {
// Used for reading and for writing entry names, so extract and archive agree on non-ASCII names.
const char* const EntryNameCodec = "IBM866";

// An absolute name or a ".." step would put the entry outside the destination.
bool isSafeEntryName(QString const& name)
{
    // E.g. "/tmp/x" is refused here and "a/../../x" below, while "a/..b/x" passes because only a
    // whole ".." part counts.
    if (name.startsWith(QLatin1Char('/')) || name.startsWith(QLatin1Char('\\')))
        return false;
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    return !name.split(separators).contains(QStringLiteral(".."));
}

// Copies what is left of `in` into `out`; false when `out` takes fewer bytes than given.
// A read error ends the copy and is left to the caller, who asks the source.
bool copyData(QIODevice& in, QIODevice& out)
{
    // Data passes through this 64 KiB buffer in chunks, so the file size does not matter.
    char buffer[64 * 1024];
    for (;;) {
        const qint64 n = in.read(buffer, sizeof buffer);
        // Zero means end of data and -1 a read error; both end the copy as success, which is why
        // each caller checks its source afterwards.
        if (n <= 0)
            return true;
        if (out.write(buffer, n) != n)
            return false;
    }
}

QString cannotWrite(QString const& target, QString const& reason)
{
    return QStringLiteral("testRead(): cannot write '%1': %2").arg(target, reason);
}
}

bool SZip::extract(QString& report, QString const& zipFile, QString const& destDir, QString const& filter)
{
    QuaZip zip(zipFile);
    if (!zip.open(QuaZip::mdUnzip)) {
        report = QStringLiteral("testRead(): zip.open(): %1").arg(zip.getZipError());
        return false;
    }
    zip.setFileNameCodec(EntryNameCodec);
    // These lines are appended, so on success `report` keeps what the caller put there; every
    // failure below assigns instead.
    report += QStringLiteral("%1 entries\n").arg(zip.getEntriesCount());
    report += QStringLiteral("Global comment: %1\n").arg(zip.getComment());

    QuaZipFileInfo64 info;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        if (!zip.getCurrentFileInfo(&info)) {
            report = QStringLiteral("testRead(): getCurrentFileInfo(): %1\n").arg(zip.getZipError());
            return false;
        }
        // The filter is a case-sensitive substring test made before the name check, so a skipped
        // entry never fails the run.
        if (!filter.isEmpty() && !info.name.contains(filter))
            continue;
        if (!isSafeEntryName(info.name)) {
            report = QStringLiteral("testRead(): unsafe entry name: %1").arg(info.name);
            return false;
        }
        QuaZipFile file(&zip);
        if (!file.open(QIODevice::ReadOnly)) {
            report = QStringLiteral("testRead(): file.open(): %1").arg(file.getZipError());
            return false;
        }
        // info.name keeps the archive's separators; a directory entry ends in one, which gives a
        // target ending in a separator.
        const QString target = QStringLiteral("%1/%2").arg(destDir, info.name);
        if (file.getZipError() != UNZ_OK) {
            report = QStringLiteral("testRead(): file.getFileName(): %1").arg(file.getZipError());
            return false;
        }
        // Archives made on DOS or Windows carry no permissions; such entries keep the defaults.
        const QFile::Permissions permissions = info.getPermissions();
        if (target.endsWith(QLatin1Char('/')) || target.endsWith(QLatin1Char('\\'))) {
            QDir().mkpath(target);
            if (permissions)
                QFile::setPermissions(target, permissions);
        } else {
            QFile::remove(target);
            // Entries may come without entries for their directories, so the parent path is made
            // for each file.
            QDir().mkpath(QFileInfo(target).absolutePath());
            QFile out(target);
            if (!out.open(QIODevice::WriteOnly)) {
                report = cannotWrite(target, out.errorString());
                return false;
            }
            // flush makes a buffered write error show here rather than be lost at close.
            if (!copyData(file, out) || !out.flush()) {
                report = cannotWrite(target, out.errorString());
                return false;
            }
            if (permissions)
                out.setPermissions(permissions);
            out.close();
        }
        // A read failure during copyData shows up only in the entry's error state.
        if (file.getZipError() != UNZ_OK) {
            report = QStringLiteral("testRead(): file.getFileName(): %1").arg(file.getZipError());
            return false;
        }
        // An entry not read to its end ends the run.
        if (!file.atEnd()) {
            report = QStringLiteral("testRead(): read all but not EOF");
            return false;
        }
        file.close();
        // Closing the entry can report an error of its own, checked apart from the read.
        if (file.getZipError() != UNZ_OK) {
            report = QStringLiteral("testRead(): file.close(): %1").arg(file.getZipError());
            return false;
        }
    }
    // A damaged central directory ends the walk early; the entries after it were not written.
    if (zip.getZipError() != UNZ_OK) {
        report = QStringLiteral("testRead(): zip.goToNextFile(): %1").arg(zip.getZipError());
        return false;
    }
    zip.close();
    if (zip.getZipError() != UNZ_OK) {
        report = QStringLiteral("testRead(): zip.close(): %1").arg(zip.getZipError());
        return false;
    }
    return true;
}

bool SZip::archive(QString& report, QString const& zipFile, QDir const& dir, QString const& comment)
{
    if (!dir.exists()) {
        report = QStringLiteral("dir.exists(%1)=FALSE").arg(dir.absolutePath());
        return false;
    }
    QuaZip zip(zipFile);
    zip.setFileNameCodec(EntryNameCodec);
    if (!zip.open(QuaZip::mdCreate)) {
        report = QStringLiteral("testCreate(): zip.open(): %1").arg(zip.getZipError());
        return false;
    }
    QStringList files;
    // All paths are gathered first; an empty tree gives an archive with no entries.
    recurseAddDir(dir, files);
    for (const QString& path : qAsConst(files)) {
        QFile inFile(path);
        if (!inFile.open(QIODevice::ReadOnly)) {
            report = QStringLiteral("testCreate(): inFile.open(): %1").arg(inFile.errorString());
            return false;
        }
        QuaZipFile outFile(&zip);
        // The entry name is relative to `dir`; the second argument names the file the entry's time
        // stamp is taken from.
        if (!outFile.open(QIODevice::WriteOnly, QuaZipNewInfo(dir.relativeFilePath(path), path))) {
            report = QStringLiteral("testCreate(): outFile.open(): %1").arg(outFile.getZipError());
            return false;
        }
        // A short write ends the run. So does a source read error, which shows only through
        // inFile.error() because copyData treats it as end of data.
        if (!copyData(inFile, outFile) || inFile.error() != QFileDevice::NoError) {
            report = QStringLiteral("testCreate(): outFile.putChar(): %1").arg(outFile.getZipError());
            return false;
        }
        outFile.close();
        if (outFile.getZipError() != UNZ_OK) {
            report = QStringLiteral("testCreate(): outFile.close(): %1").arg(outFile.getZipError());
            return false;
        }
    }
    if (!comment.isEmpty())
        zip.setComment(comment);
    zip.close();
    if (zip.getZipError() != UNZ_OK) {
        report = QStringLiteral("testCreate(): zip.close(): %1").arg(zip.getZipError());
        return false;
    }
    return true;
}

void SZip::recurseAddDir(QDir dir, QStringList& list)
{
    // Unsorted, so the order of `list` is the file system's own.
    const QStringList names = dir.entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QString& name : names) {
        const QFileInfo entry(QStringLiteral("%1/%2").arg(dir.path(), name));
        // A link could lead out of the tree or round in a circle.
        if (entry.isSymLink())
            continue;
        // Reached only for entries that are not links, since isDir alone would follow a link to
        // its target.
        if (entry.isDir())
            recurseAddDir(QDir(entry.filePath()), list);
        else
            list << QDir::toNativeSeparators(entry.filePath());
    }
}
