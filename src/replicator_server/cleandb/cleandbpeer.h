// The cleaning thread of one rep base: a tick decides from the time of day whether the base's
// window is open and then cleans one portion, until everything is finished.
#pragma once

#include "Ambrisk/log.h"
#include "Ambrisk/scleandb.h"
#include "Ambrisk/sdatabase.h"
#include "Ambrisk/sharedpointerex.h"

#include <QMutex>
#include <QSharedPointer>
#include <QString>
#include <QThread>
#include <QTime>
#include <QTimer>
#include <QWeakPointer>

#include <functional>

class CleanDBPeer : public QThread
{
    Q_OBJECT
public:
    // What one tick makes of the time of day: an open window, or the pause until the next tick
    // and the line that tells why.
    struct Window
    {
        bool open = false;
        int pauseSeconds = 0;
        QString line;
    };
    // Both ends belong to the window; an end not after the start wraps past midnight.
    static Window window(QTime const& now, QTime const& start, QTime const& end);

    CleanDBPeer();
    ~CleanDBPeer() override;

    void setSpLog(QWeakPointer<Log> const& log);
    SharedPointerEx<Log> log() const;
    void setDataBase(sDataBase const& db);
    sDataBase dataBase() const;
    void setSettings(sCleanDB settings);
    sCleanDB settings() const;
    // Seam of the time of day, set before the thread starts; production reads the system clock.
    void setClock(std::function<QTime()> clock);

public slots:
    void doCleanDBTimer();

protected:
    void run() override;

private:
    void rearm(int milliseconds);

    mutable QMutex m_mutex;
    QSharedPointer<Log> m_spLog;
    sDataBase m_dataBase;
    sCleanDB m_settings;
    std::function<QTime()> m_clock;
    QTimer* m_tick = nullptr;
};
