// Helpers of the shop tests: their SQL kept beside them in UTF-8, and the text of a log.
#pragma once

#include "Ambrisk/log.h"

#include <QFile>
#include <QString>

// The text of <name>.sql in this folder; empty when it cannot be read.
inline QString shopSql(QString const& name)
{
    QFile file(QStringLiteral(FERROLT_SOURCE_DIR "/tests/replicator_server/horoshop/") + name + QStringLiteral(".sql"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// What the log's current file holds.
inline QString readLog(Log const& log)
{
    QFile file(log.logPath() + QLatin1Char('/') + log.logFileName());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}
