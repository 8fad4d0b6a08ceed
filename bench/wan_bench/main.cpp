// Copies goods from a server base to a till reached through a test proxy that delays each direction by 0, 5 and
// 10 ms (a shop link): the replication run of a step copying by time stamp (500 rows per commit) as it writes now,
// many rows to a statement; the same run with every row a statement of its own (as before); and a plain prepared
// insert loop over the driver through the same proxy. The slow ways copy fewer rows at a delay (their rate does
// not depend on it, their time would be minutes); rates are rows per second, the best of the rounds.
#include "replicator_server/directconnection/directconnectionreplicator.h"

#include "benchkit.h"
#include "fbconnection.h"
#include "fbtestdb.h"
#include "replsqltest.h"
#include "tcpproxy.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlQuery>

#include <functional>

namespace {
const int rowCount = 50000;
const int slowRowCount = 2000;
const int countToCommit = 500;

// A server base with `rows` goods and a scenario step copying them to its till by time stamp.
bool fillServer(FbTestDb& server, int rows, QString* output)
{
    return server.isValid() && server.runSql(goodsStepSql(rows, QStringLiteral("Товар")), output);
}

int goodsOn(QSqlDatabase& db)
{
    QSqlQuery query(db);
    return query.exec(QStringLiteral("select count(*) from t_goods")) && query.next() ? query.value(0).toInt() : -1;
}

struct Figure
{
    int rows = 0;
    qint64 ms = -1;
    double rate() const { return ms > 0 ? rows * 1000.0 / ms : 0.0; }
};
}

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (!FbTestDb::serverReachable())
        return fail(FbTestDb::unreachableReason());

    QString output;
    FbTestDb big(FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("bench_wsrv"));
    FbTestDb small(FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("bench_wsml"));
    if (!fillServer(big, rowCount, &output) || !fillServer(small, slowRowCount, &output))
        return fail(big.error() + small.error() + output);
    TcpProxy proxy(FbTestDb::host(), 3050);
    if (!proxy.start())
        return fail(QStringLiteral("the proxy does not listen"));

    TestLogFile logFile;
    sSettings settings;
    settings.recordCountToCommit = countToCommit;
    int serial = 0;
    // One copy onto a fresh till through the proxy: a replication run of `server` (in blocks or not), or the
    // plain loop; the best time of the rounds is kept in `figure`.
    const auto copy = [&](FbTestDb& server, int rows, int way, Figure& figure) -> bool {
        FbTestDb till(FbTestDb::schemaFiles(QStringLiteral("kasa")), QStringLiteral("bench_wtill"));
        if (!till.isValid())
            return false;
        const QString name = QStringLiteral("wan%1").arg(++serial);
        bool done = false;
        QElapsedTimer timer;
        {
            FbConnection connection(till.path(), FbTestDb::user(), FbTestDb::password(), proxy.firebirdHost());
            QSqlDatabase& to = connection.db();
            if (!connection.open())
                return false;
            if (way == 2) {
                sqlBase from(nullptr);
                if (!from.Init(server.description(), logFile.log, countToCommit, name + QStringLiteral("src")))
                    return false;
                timer.start();
                done = copyGoods(from.readDB, to, countToCommit);
            } else {
                if (!server.runSql(oneTillSql(proxy.firebirdHost() + QLatin1Char(':') + till.path(), FbTestDb::user(),
                                              FbTestDb::password()),
                                   &output))
                    return false;
                sqlBase::writeInBlocksDefault = way == 0;
                DirectConnectionReplicator replicator(settings, logFile.log);
                replicator.setOutFile(logFile.log.logPath() + QStringLiteral("/ferrolt.log"));
                timer.start();
                done = replicator.doRepl(server.description(), 0) == 1;
                sqlBase::writeInBlocksDefault = true;
            }
            const qint64 ms = timer.elapsed();
            done = done && goodsOn(to) == rows;
            if (done && (figure.ms < 0 || ms < figure.ms))
                figure = Figure{rows, ms};
        }
        return done;
    };

    const QStringList ways = {QStringLiteral("run, many rows to a statement"), QStringLiteral("run, a row to a statement"),
                              QStringLiteral("plain prepared insert loop")};
    out() << QStringLiteral("goods copy to a till through a delaying proxy, commit every %1 rows; "
                            "5 columns: BIGINT, VARCHAR(100), NUMERIC(15,2), SMALLINT, TIMESTAMP")
                 .arg(countToCommit)
          << Qt::endl;
    for (int delay : {0, 5, 10}) {
        proxy.setDelays(delay, delay);
        const int rounds = delay == 0 ? 3 : 1;
        Figure figures[3];
        for (int round = 0; round < rounds; ++round) {
            for (int i = 0; i < 3; ++i) {
                const int way = (round + i) % 3;
                const bool slow = way != 0 && delay > 0;
                if (!copy(slow ? small : big, slow ? slowRowCount : rowCount, way, figures[way]))
                    return fail(QStringLiteral("%1 ms, %2: see the log in %3")
                                    .arg(delay)
                                    .arg(ways.at(way), logFile.log.logPath()));
            }
        }
        out() << QStringLiteral("%1 ms each way, best of %2:").arg(delay).arg(rounds) << Qt::endl;
        for (int way = 0; way < 3; ++way)
            out() << QStringLiteral("  %1 %2 rows %3 ms %4 rows/s")
                         .arg(ways.at(way), -32)
                         .arg(figures[way].rows, 6)
                         .arg(figures[way].ms, 7)
                         .arg(figures[way].rate(), 8, 'f', 0)
                  << Qt::endl;
        const QString goal = delay == 0 ? QStringLiteral(" (goal >= 2)")
                                        : delay == 10 ? QStringLiteral(" (goal >= 25)") : QString();
        out() << QStringLiteral("  blocks / plain loop = %1%2, blocks / a row to a statement = %3")
                     .arg(figures[0].rate() / qMax(figures[2].rate(), 1e-9), 0, 'f', 2)
                     .arg(goal)
                     .arg(figures[0].rate() / qMax(figures[1].rate(), 1e-9), 0, 'f', 2)
              << Qt::endl;
    }
    return 0;
}
