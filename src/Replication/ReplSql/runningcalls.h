// The database connections the SQL objects of each thread hold open, so that a stop asked for from another thread
// reaches the calls they are waiting in: the run ends at its next commit, and a call still waiting 3 s after the
// stop (a dead link) is cut, so a run ends within seconds rather than at its next answer.
#pragma once

#include <QSqlDatabase>

class QThread;

class RunningCalls
{
public:
    // In the thread that opened `db`; a connection added after its thread was asked to stop is marked at once.
    static void add(QSqlDatabase const& db);
    // Before `db` is closed or replaced.
    static void remove(QSqlDatabase const& db);
    // From any thread: marks every connection of `thread`.
    static void stop(QThread* thread);
};
