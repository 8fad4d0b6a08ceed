// The guard's own process look-up, so that it needs none of the system's libraries.
#pragma once

#include <QString>
#include <QStringList>

// Ids of the processes named exactly processName (pgrep -x); returns their number.
int getProcessIdsByProcessName(QString const& processName, QStringList& pids);
