// Watchdog that restarts the server program when its logs fall silent, in the night window,
// or when no server process runs.
#pragma once

#include "Ambrisk/sdatabase.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

class Guard : public QObject
{
    Q_OBJECT
public:
    // Time source of the checks; tests put a fixed one in.
    struct Clock
    {
        std::function<QDateTime()> now;
        std::function<void(int ms)> sleep;
        static Clock system();
    };

    explicit Guard(QObject* parent = nullptr);
    // appDir holds the INI files, the logs tree and the start script; serverProcessName is
    // the exact process name of the server program.
    Guard(QString const& appDir, QString const& serverProcessName, Clock const& clock,
          QObject* parent = nullptr);

    void initProgram();
    void loadFromIni(QString const& file, QList<sDataBase>& list);
    void doGuard();
    QDateTime lastLogDateTime();
    QDateTime lastLogDateTimeFromPath(QString const& path, QDateTime const& fallback);
    void startIfNotRun(QString const& processName, QString const& subDir);
    void addToLog(QString const& text);

public slots:
    void doTimer();

private:
    void runStartScript(QString const& workDir);

    QTimer timer;
    int waitMinutes = 10;
    QString logsDir;
    QString lastLogFile;
    QList<sDataBase> repBases;
    QList<sDataBase> slvBases;

    QString appDir;
    QString serverProcessName;
    Clock clock;
};
