// The program's two clocks: the wall clock, which time windows and stamps follow, and a steady
// one, which pauses follow, so a step of the wall clock (set back by hand, corrected by NTP)
// moves a window but lengthens or shortens no pause.
#pragma once

#include <QDateTime>

#include <functional>

struct Clock
{
    std::function<QDateTime()> wall;
    // Milliseconds from an arbitrary start; never goes back.
    std::function<qint64()> steadyMs;

    static Clock system();
};
