// Unpacks and packs ZIP archives whose entry names are stored in the DOS code page 866.
#pragma once

#include <QDir>
#include <QString>
#include <QStringList>

class SZip
{
public:
    // Writes every entry whose name contains `filter` (all when it is empty) below `destDir`.
    // Success appends the entry count and the archive comment to `report`; a failure
    // replaces `report` by its reason and gives false.
    static bool extract(QString& report, QString const& zipFile, QString const& destDir, QString const& filter);
    // Packs every file below `dir` under its relative path; a failure sets `report`.
    static bool archive(QString& report, QString const& zipFile, QDir const& dir, QString const& comment);
    // Appends every file of the tree below `dir` to `list`; symbolic links are left out.
    static void recurseAddDir(QDir dir, QStringList& list);
};
