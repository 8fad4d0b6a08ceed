// Counts the client-library calls of one attachment, and the same summed per database for the whole process, so a
// program can tell how many round trips and transactions its work cost each base.
#pragma once

#include <QString>
#include <QVariantMap>

#include <array>
#include <atomic>
#include <memory>

class FbCallCount
{
public:
    enum Call {
        Attach,
        Detach,
        Start,
        Commit,
        Rollback,
        Prepare,
        // A statement run that waits for its answer (no cursor).
        Execute,
        // A cursor's run: the client library sends it with the next call, the cursor's first fetch as a rule.
        Open,
        FirstFetch,
        // Further rows, which the client library fetched in batches with those before as a rule.
        Fetch,
        // Information asked of the server: rows affected, transactions, blob length.
        Info,
        Blob,
        Kinds
    };

    FbCallCount();
    // Later calls count toward `database` (the attach target, "host[/port]:path") as well.
    void setDatabase(QString const& database);
    void add(Call call);
    // While the attachment is cut on this side, the calls that free its handles reach no server: not counted.
    void setCut(bool cut) { m_cut = cut; }

    // Keys: "roundTrips" (the calls that wait for the server's answer over the remote protocol: every call but a
    // cursor's run and its fetches after the first, which the client library serves from the rows it fetched in
    // batches; statements are freed and allocated with the next call), "attachments", "transactions", "commits",
    // "rollbacks", "prepares", "executes" (runs, cursors included) and "fetches".
    QVariantMap counts() const;
    // counts() of every database this process attached to, by attach target.
    static QVariantMap byDatabase();

    using Counters = std::array<std::atomic<qint64>, Kinds>;

private:
    static QVariantMap countsOf(Counters const& counters);

    Counters m_own;
    bool m_cut = false;
    std::shared_ptr<Counters> m_database;
};
