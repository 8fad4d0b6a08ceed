// One pass of a table copy from a source base to a destination base, by time stamp when the step asks. With the
// late-commit window, a copy by time stamp keeps the rule of late commits: it reads up to the source's clock, reads
// again below its mark the rows written since its last read (the transactions then active or in limbo, and every
// one begun since: TsCopyState, kept in the server base), passes over rows of transactions in limbo, goes on past
// the row cap while it is still below its mark, and keeps where it stands once every row it took was written.
// Transactions open longer than the window, and transactions in limbo, are named in the log once a run. Failures
// are counted in the result and booked in the server base under the step's place.
#pragma once

#include "Ambrisk/log.h"
#include "Ambrisk/s_res.h"
#include "Replication/CopySql/copysql.h"
#include "Replication/ReplSql/sqlbase.h"
#include "Replication/ReplSql/sqlrsbase.h"
#include "Replication/ReplSql/tssourcepoint.h"

#include <QDateTime>
#include <QJsonObject>
#include <QSet>
#include <QString>

#include <functional>

class TsCopy
{
public:
    // What the step asks.
    struct Copy
    {
        // The read: its parts; for a copy by time stamp the copy looks up the destination's mark.
        CopySql::Read read;
        QString destinationTable;
        // The step's object, when the mark is that object's: its column and value (a text literal); empty otherwise.
        QString objectIdField;
        QString objectValue;
        // The write of one row.
        QString statement;
        // LateCommitWindow in seconds; 0: no rule of late commits.
        int windowSeconds = 0;
        // Given the rows of each read before they are written, with the count of rows copied: may leave out rows.
        std::function<void(QJsonObject& rows, int& count)> beforeWrite;
    };

    // `named` holds what the run has named in the log so far; the caller keeps it over the copies of one run.
    TsCopy(sqlBase& source, sqlBase& destination, sqlRSBase& server, Log& log, QSet<QString>& named);

    // Reads and writes, counting into `result`; answers the statement of the last read.
    QString run(Copy copy, QString const& place, s_res& result);

private:
    // Writes the rows, committing as it goes; false unless each row was tried and committed.
    bool write(QJsonObject const& rows, QString const& statement, QString const& place, s_res& result);
    void recordError(sqlBase& failed, QString const& query, QString const& place, QString const& message,
                     s_res& result);
    // Names, once a run, the oldest transaction active on the source when it has been active since `since`,
    // longer than the window: rows it commits below the window may be missed.
    void noteLateCommits(TsSourcePoint const& point, QDateTime const& since, int windowSeconds);
    // Names, once a run, each transaction in limbo on the source: the copies pass over its rows until it is
    // resolved; and says when they could not be listed.
    void noteLimbo(TsSourcePoint const& point, int windowSeconds);
    bool namedOnce(QString const& key);

    sqlBase& m_source;
    sqlBase& m_destination;
    sqlRSBase& m_server;
    Log& m_log;
    QSet<QString>& m_named;
};
