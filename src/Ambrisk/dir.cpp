/*
 * Copies and deletes directory trees by walking them recursively with QDir and QFile. Both copy
 * functions treat a source that is not a directory as one file copy. A directory is copied by
 * making the target and recursing into every entry, hidden ones included. removeFolder deletes
 * files and links first, then subdirectories, then the directory itself. A directory copy's result
 * only says whether its target directory exists.
 */
#include "Ambrisk/dir.h"

#include "Ambrisk/log.h"

#include <QFile>
#include <QFileInfo>

namespace {
QStringList treeEntries(QString const& dir)
{
    return QDir(dir).entryList(QDir::Files | QDir::AllDirs | QDir::Hidden | QDir::NoDotAndDotDot);
}

QString arrow(QString const& from, QString const& to)
{
    return from + QStringLiteral(" -> ") + to;
}

// Creates `to` one level deep; true when it is a directory afterwards.
bool makeTarget(QString const& to)
{
    // mkdir fails on an existing directory, so success is judged by what exists afterwards; an
    // existing target is merged into.
    QDir().mkdir(to);
    return QFileInfo(to).isDir();
}
}

Dir::Dir() = default;

bool Dir::copyFolder(QString const& from, QString const& to, bool const& overwrite)
{
    if (!QFileInfo(from).isDir()) {
        if (overwrite)
            QFile::remove(to);
        return QFile::copy(from, to);
    }
    if (!makeTarget(to))
        return false;
    for (const QString& name : treeEntries(from))
        copyFolder(from + QLatin1Char('/') + name, to + QLatin1Char('/') + name, false);
    return true;
}

bool Dir::copyFolderE(QString const& from, QString const& to, Log* log, bool const& logErrors,
                      bool const& logErrorDetails)
{
    const bool logFailures = log && logErrors && logErrorDetails;
    if (!QFileInfo(from).isDir()) {
        // Unlike copyFolder, the target file is always removed first, so the copy, which never
        // replaces a file, can succeed.
        QFile::remove(to);
        QFile file(from);
        if (!file.copy(to)) {
            if (logFailures)
                log->add(QStringLiteral("Error copying: ") + arrow(from, to) + QLatin1Char('\n') + file.errorString());
            return false;
        }
        if (log)
            log->add(arrow(from, to));
        return true;
    }
    if (log)
        log->add(to);
    if (!makeTarget(to)) {
        if (logFailures)
            log->add(QStringLiteral("Error copying dir: ") + arrow(from, to));
        return false;
    }
    for (const QString& name : treeEntries(from))
        copyFolderE(from + QLatin1Char('/') + name, to + QLatin1Char('/') + name, log, logErrors, logErrorDetails);
    return true;
}

bool Dir::removeFolder(QDir const& dir)
{
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    // A link to a directory is removed as a link: what it points to is not part of the tree.
    for (const QFileInfo& entry : entries) {
        if (!entry.isDir() || entry.isSymLink())
            QFile::remove(entry.filePath());
    }
    for (const QFileInfo& entry : entries) {
        if (entry.isDir() && !entry.isSymLink())
            removeFolder(QDir(entry.filePath()));
    }
    // rmdir succeeds only on an empty directory, so any entry that could not be removed makes the
    // whole call false.
    return dir.rmdir(dir.absolutePath());
}
