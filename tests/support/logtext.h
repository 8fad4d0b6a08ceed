// What tests read back from the system's log files and from queries, as comparable text.
#pragma once

#include <QString>
#include <QStringList>

class QSqlQuery;

// The lines of one log file without their time stamps ("dd.MM.yy hh:mm:ss "); empty when it cannot be read.
QStringList logFileLines(QString const& file);

// The non-empty lines of every "*.log" file of a folder, in file name order, without their time stamps.
QStringList logFolderLines(QString const& dir);

// The rows an executed query still has, each as "col|col|..." with NULL as "NULL".
QStringList queryRows(QSqlQuery& query);
