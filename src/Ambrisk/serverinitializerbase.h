// Base of a server program's start-up: log directory, start line, single-instance test,
// settings and pruning of old log files.
#pragma once

#include "Ambrisk/log.h"

#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QWeakPointer>

class ServerStarterBase;

class ServerInitializerBase : public QObject
{
    Q_OBJECT
public:
    explicit ServerInitializerBase(QObject* parent = nullptr);

    // Keeps 20 newest "*.log" files of a directory and deletes every "d_*.log".
    void delOldLogFilesFromPath(QString const& path);
    // The log follows the starter's rotation from now on.
    void setStarter(QWeakPointer<ServerStarterBase> const& starter);

public slots:
    virtual void init();
    virtual void loadFromIni();
    virtual void delOldLogFiles();
    void setLogFileName(QString file_name);

protected:
    Log log;
    QString logsDir;
    QString iniFile;
    QString version;
    QSharedPointer<ServerStarterBase> starter;
    QString buildDate;
    QString buildTime;
};
