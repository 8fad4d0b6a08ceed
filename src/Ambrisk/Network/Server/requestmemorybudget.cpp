/*
 * Keeps the budget in two process-wide atomics; each Share adds its bytes to the used count only
 * while they fit under the limit, and gives its whole size back when released or destroyed.
 */
#include "Ambrisk/Network/Server/requestmemorybudget.h"

#include <atomic>

namespace {
std::atomic<qint64> limitBytes{RequestMemoryBudget::defaultLimit};
std::atomic<qint64> usedBytes{0};
}

void RequestMemoryBudget::setLimit(qint64 bytes)
{
    limitBytes = bytes;
}

qint64 RequestMemoryBudget::limit()
{
    return limitBytes;
}

qint64 RequestMemoryBudget::inUse()
{
    return usedBytes;
}

RequestMemoryBudget::Share::~Share()
{
    release();
}

bool RequestMemoryBudget::Share::grow(qint64 bytes)
{
    if (bytes <= 0)
        return true;
    qint64 used = usedBytes.load();
    do {
        // Checked against the freshest count: a failed exchange reloads `used`. Example: limit
        // 100, used 90, bytes 20: 20 > 10, refused.
        if (bytes > limitBytes.load() - used)
            return false;
    } while (!usedBytes.compare_exchange_weak(used, used + bytes));
    _size += bytes;
    return true;
}

void RequestMemoryBudget::Share::release()
{
    usedBytes -= _size;
    _size = 0;
}
