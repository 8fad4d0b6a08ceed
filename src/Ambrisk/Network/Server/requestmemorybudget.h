// One process-wide count of the bytes that HTTP requests hold (their bodies as received, and what
// a router makes of a body), against one limit: a request that would pass it is refused, so that
// memory does not grow with the number of requests served at once.
#pragma once

#include <QtGlobal>

class RequestMemoryBudget
{
public:
    static constexpr qint64 defaultLimit = qint64(1) << 30;

    static void setLimit(qint64 bytes);
    static qint64 limit();
    // Bytes held by all requests now.
    static qint64 inUse();

    // The bytes one request holds; given back when it is released or destroyed. Not shared
    // between threads.
    class Share
    {
    public:
        Share() = default;
        ~Share();
        Share(Share const&) = delete;
        Share& operator=(Share const&) = delete;

        // Takes `bytes` more; false, taking nothing, when that would pass the limit.
        bool grow(qint64 bytes);
        void release();
        qint64 size() const { return _size; }

    private:
        qint64 _size = 0;
    };
};
