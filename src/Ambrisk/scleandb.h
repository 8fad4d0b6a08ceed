// Nightly cleaning window of one rep base.
#pragma once

#include <QDate>
#include <QTime>

struct sCleanDB
{
    int isActive = 0;   // cleaning runs only when exactly 1
    QDate endDate;
    QTime startTime;
    QTime endTime;      // may lie after midnight, before startTime
};
