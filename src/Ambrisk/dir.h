// Recursive copying and removal of directory trees.
#pragma once

#include <QDir>
#include <QString>

class Log;

class Dir
{
public:
    Dir();

    // Copies a file (replacing `to` when `overwrite`) or a directory tree (never replacing
    // files that exist). False when the file or the target directory cannot be made.
    static bool copyFolder(QString const& from, QString const& to, bool const& overwrite);
    // As copyFolder, but always replaces target files and writes what it does to `log`;
    // failures are written when both `logErrors` and `logErrorDetails` are set.
    static bool copyFolderE(QString const& from, QString const& to, Log* log, bool const& logErrors,
                            bool const& logErrorDetails);
    // Removes the tree below `dir` (symbolic links, not what they point to) and then `dir`;
    // the result is that of removing `dir` itself.
    static bool removeFolder(QDir const& dir);
};
