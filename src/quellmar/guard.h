// Watchdog that restarts the server program when its logs fall silent, in the night window,
// or when no server process runs.
#pragma once

#include "Ambrisk/sdatabase.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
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

    // The guard's own log; the silence test never reads it.
    QString guardLogFile() const;
    // How long a started server must keep running to count as started.
    void setStartWaitMs(int ms);

public slots:
    void doTimer();

private:
    // Runs the start script in workDir and tells whether a new server copy of that folder
    // runs a while later; returns why not, or an empty text.
    QString startServer(QString const& workDir);
    void runStartScript(QString const& workDir);
    // Processes of that name and folder that have not ended.
    QStringList ownPids(QString const& processName, QString const& workDir) const;
    // Reaps the ended processes this one adopted (all but `keep`), noting how each server ended.
    void reapEndedChildren(qint64 keep);

    QTimer timer;
    int waitMinutes = 10;
    QString logsDir;
    QList<sDataBase> repBases;
    QList<sDataBase> slvBases;

    QString appDir;
    QString serverProcessName;
    Clock clock;
    int startWaitMs = 5000;
    QHash<qint64, int> endedServers;   // pid: wait status
    QStringList failedStarts;          // of the running check
};
