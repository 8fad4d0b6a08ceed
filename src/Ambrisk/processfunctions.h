// Process functions: the program's own process name, process look-up by exact name,
// the single-instance test and a few helpers for programs that want them.
#pragma once

#include <QString>
#include <QStringList>

#include <string>

// The program's file name without its last extension.
QString currentProcessName();
// Ids of the running processes whose name is exactly processName (one that has ended and waits
// to be reaped does not count); returns their number.
int getProcessIdsByProcessName(QString const& processName, QStringList& pids);
// True when another process runs the program's own executable file name.
bool isAnotherCopyApplicationRun();
// Sends SIGABRT to every process of that name through killall; does not wait.
bool killAllProcess(QString const& processName);
// Registers path/name for automatic start at a desktop log-in (freedesktop autostart).
void addProcessToAutoruns(QString const& name, QString const& path);
bool isProcessRun(std::string processName);
// Raises the soft open-file limit of the process to its hard limit; the line that says what
// both were and what the soft limit is now.
QString raiseOpenFileLimit();
