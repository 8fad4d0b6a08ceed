// Base of the object that starts a server program's services: rotates its log every
// 90 minutes, announces the new file and empties the process output file at start.
#pragma once

#include "Ambrisk/log.h"

#include <QObject>
#include <QString>
#include <QTimer>

class ServerStarterBase : public QObject
{
    Q_OBJECT
public:
    explicit ServerStarterBase(Log const& log, QObject* parent = nullptr);

    void startMessageTimer();

signals:
    void logFileNameChanged(QString file_name);

public slots:
    virtual void start();
    void onTimeotChangeLogFile();
    void onTimeotAddMsg();

protected:
    Log log;
    QTimer messageTimer;
    QTimer logTimer;
    QString outFile;
};
