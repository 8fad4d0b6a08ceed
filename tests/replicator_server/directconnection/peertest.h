// Shared pieces of the peer and manager tests: reading peer logs and folders, a base no run can open, and the
// test set-up every peer gets.
#pragma once

#include "replicator_server/directconnection/directconnectionpeer.h"
#include "replicator_server/directconnection/directconnectionreplicator.h"

#include "fbtestdb.h"
#include "logtext.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QStringList>

// The lines of the log's current file, without their time stamps.
inline QStringList logLines(Log const& log)
{
    return logFileLines(log.logPath() + QLatin1Char('/') + log.logFileName());
}

// Every file's text below `path`.
inline QString textBelow(QString const& path)
{
    QString text;
    QDirIterator it(path, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll());
    }
    return text;
}

// The folders below `path`, relative to it and sorted.
inline QStringList foldersBelow(QString const& path)
{
    QStringList folders;
    QDirIterator it(path, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        folders << QDir(path).relativeFilePath(it.next());
    folders.sort();
    return folders;
}

// A base on the test server whose file does not exist.
inline sDataBase missingBase(int port, QString const& user = FbTestDb::user(), QString const& syncType = QString())
{
    sDataBase db;
    db.port = port;
    db.driverName = QStringLiteral("QFIREBIRD");
    db.hostName = FbTestDb::host();
    db.databaseName = FbTestDb::databaseDir() + QStringLiteral("/no_such_base_%1.fdb").arg(port);
    db.userName = user;
    db.userPassword = FbTestDb::password();
    db.syncType = syncType;
    return db;
}

// The peer's runs write the process output file at `outFile` instead of the system's.
inline void pointOutFile(DirectConnectionPeer& peer, QString const& outFile)
{
    peer.setReplicatorSetUp([outFile](DirectConnectionReplicator& replicator) { replicator.setOutFile(outFile); });
}
