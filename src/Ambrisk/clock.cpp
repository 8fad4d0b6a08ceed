/*
 * Builds the real clocks: wall time from QDateTime and steady milliseconds from
 * std::chrono::steady_clock.
 */
#include "Ambrisk/clock.h"

#include <chrono>

Clock Clock::system()
{
    return {[] { return QDateTime::currentDateTime(); },
            [] {
                return qint64(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count());
            }};
}
