// Moves 50,000 goods rows between two bases on the local server: through record JSON
// (jsonFromSql, then execUpdQueryFromJson committing every 500 rows) and through a plain
// prepared loop over the driver (fetch, then insert with the same commits), in one run.
// Each half runs several rounds in alternating order; the best round of each counts.
#include "Replication/ReplSql/sqlbase.h"

#include "benchkit.h"
#include "fbtestdb.h"
#include "replsqltest.h"

#include <QCoreApplication>
#include <QVector>

#include <functional>

namespace {
// Every read, write and count check below must match this exactly, so a short table fails the run
// instead of timing fewer rows.
const int rowCount = 50000;
// Passed both to sqlBase::Init and to insertRows, so both write paths commit at the same interval.
const int countToCommit = 500;
const int rounds = 3;
// Both readers use this same query, so the JSON and the row vector hold the same rows in the same
// order.
const QString selectAll = QStringLiteral("select * from till_goods order by id");
const RateReport report{rowCount, 40};

int countRows(sqlBase& base, QString const& table)
{
    QString count;
    // toInt turns an empty or non-numeric answer into 0, which the caller's comparison with
    // rowCount then rejects.
    base.queryLine(QStringLiteral("select count(*) from ") + table, count);
    return count.toInt();
}

// The layer first in even rounds, the plain loop first in odd ones.
bool inTurn(int round, qint64& layerBest, std::function<bool()> const& layer, qint64& plainBest,
            std::function<bool()> const& plain)
{
    // The && stops at the first failure, so the second path is not timed in that round and false
    // goes back to the caller.
    if (round % 2 == 0)
        return timed(layerBest, layer) && timed(plainBest, plain);
    return timed(plainBest, plain) && timed(layerBest, layer);
}
}

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (!FbTestDb::serverReachable())
        return fail(FbTestDb::unreachableReason());

    FbTestDb source(QStringList(), QStringLiteral("bench_src"));
    QString output;
    if (!source.isValid())
        return fail(source.error());
    // One script creates the goods tables and fills the source with rowCount rows through
    // fill_goods before any timing starts.
    if (!source.runSql(goodsSchema() + QStringLiteral("EXECUTE PROCEDURE fill_goods(%1);\nCOMMIT;\n").arg(rowCount),
                       &output))
        return fail(output);
    TestLogFile logFile;
    sqlBase from(nullptr);
    if (!from.Init(source.description(), logFile.log, countToCommit, QStringLiteral("src")))
        return fail(from.lastError);

    // Each starts at -1 and is handed by reference to timed in every round of its loop.
    qint64 jsonMs = -1;
    qint64 fetchMs = -1;
    qint64 writeMs = -1;
    qint64 insertMs = -1;
    // These outlive the read rounds: the JSON and rows from the last read round are what every
    // write round inserts.
    QJsonObject json;
    QVector<QVariantList> rows;
    rows.reserve(rowCount);
    for (int round = 0; round < rounds; ++round) {
        const std::function<bool()> layerRead = [&] {
            // Cleared first, so Records left from an earlier round cannot pass the size check.
            json = QJsonObject();
            return from.jsonFromSql(selectAll, json) && json.value(QLatin1String("Records")).toArray().size() == rowCount;
        };
        const std::function<bool()> plainRead = [&] {
            return fetchRows(from.readDB, selectAll, rows) && rows.size() == rowCount;
        };
        if (!inTurn(round, jsonMs, layerRead, fetchMs, plainRead))
            return fail(QStringLiteral("reading: ") + from.lastError);
    }
    for (int round = 0; round < rounds; ++round) {
        // A fresh destination per round, so no round writes into pages another one left behind.
        FbTestDb destination(QStringList(), QStringLiteral("bench_dst"));
        if (!destination.isValid() || !destination.runSql(goodsSchema(), &output))
            return fail(destination.error() + output);
        sqlBase to(nullptr);
        // A distinct connection name per round, e.g. "dst0", "dst1", "dst2" for three rounds.
        if (!to.Init(destination.description(), logFile.log, countToCommit, QStringLiteral("dst%1").arg(round)))
            return fail(to.lastError);
        const std::function<bool()> layerWrite = [&] {
            int count = 0;
            // The layer writes till_goods_copy and the plain loop till_goods, so both can fill the
            // same fresh destination; count must come back as rowCount.
            return to.execUpdQueryFromJson(json, goodsInsert(QStringLiteral("till_goods_copy")), count, 0, -1)
                && count == rowCount;
        };
        const std::function<bool()> plainWrite = [&] {
            return insertRows(to.writeDB, goodsInsert(QStringLiteral("till_goods")), rows, countToCommit);
        };
        if (!inTurn(round, writeMs, layerWrite, insertMs, plainWrite))
            return fail(QStringLiteral("writing: ") + to.lastError);
        // Both tables are counted, so a write that returned true but stored fewer rows still fails
        // the run.
        if (countRows(to, QStringLiteral("till_goods")) != rowCount || countRows(to, QStringLiteral("till_goods_copy")) != rowCount)
            return fail(QStringLiteral("row counts differ"));
    }

    out() << QStringLiteral("%1 rows x 10 columns, commit every %2 rows, best of %3 rounds")
                 .arg(rowCount)
                 .arg(countToCommit)
                 .arg(rounds)
          << Qt::endl;
    report(QStringLiteral("jsonFromSql"), jsonMs);
    report(QStringLiteral("plain fetch loop"), fetchMs);
    report(QStringLiteral("execUpdQueryFromJson"), writeMs);
    report(QStringLiteral("plain prepared insert loop"), insertMs);
    // Each half's own best is summed, and those two bests may come from different rounds.
    report(QStringLiteral("layer, both halves"), jsonMs + writeMs);
    report(QStringLiteral("plain, both halves"), fetchMs + insertMs);
    // qMax keeps a 0 ms plain time from dividing by zero; e.g. 300 ms against 200 ms prints 1.50.
    out() << QStringLiteral("write half: layer / plain = %1").arg(double(writeMs) / qMax<qint64>(insertMs, 1), 0, 'f', 2)
          << Qt::endl;
    out() << QStringLiteral("both halves: layer / plain = %1 (goal <= 1.50)")
                 .arg(double(jsonMs + writeMs) / qMax<qint64>(fetchMs + insertMs, 1), 0, 'f', 2)
          << Qt::endl;
    return 0;
}
