// Copies goods from a server base to a till reached through a test proxy that delays each direction by 0, 5 and
// 10 ms (a shop link): the replication run of a step copying by time stamp (500 rows per commit) as it writes now,
// many rows to a statement; the same run with every row a statement of its own (as before); and a plain prepared
// insert loop over the driver through the same proxy. The slow ways copy fewer rows at a delay (their rate does
// not depend on it, their time would be minutes); rates are rows per second, the best of the rounds. Then a step
// copying a till's goods up to the server by time stamp, which asks the till over the link for its clock and its
// active transactions: runs that find nothing new, with the late-commit rule and without it (LateCommitWindow 0), as
// the administrator and as a login that sees only its own transactions, with a cashier's transaction open on the
// till and without, and the rows they copy again and read again below their mark.
#include "replicator_server/directconnection/directconnectionreplicator.h"

#include "benchkit.h"
#include "fbconnection.h"
#include "fbtestdb.h"
#include "replsqltest.h"
#include "tcpproxy.h"
#include "testaccounts.h"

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

// For a till base: `rows` goods a second apart in time stamp.
QString tillGoodsSql(int rows)
{
    return QStringLiteral("SET TERM ^ ;\n"
                          "EXECUTE BLOCK AS DECLARE i INTEGER = 1; BEGIN\n"
                          "  WHILE (i <= %1) DO BEGIN\n"
                          "    INSERT INTO t_goods (goods_id, goods_name, goods_price, is_del, ts)\n"
                          "    VALUES (:i, 'Товар ' || :i, :i / 100.0, 0, DATEADD(:i SECOND TO TIMESTAMP '2024-01-01'));\n"
                          "    i = i + 1;\n"
                          "  END\n"
                          "END^\n"
                          "SET TERM ; ^\n"
                          "COMMIT;\n")
        .arg(rows);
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

    // The copy up, by the administrator and by a login that sees only its own transactions, each into a server
    // base of its own, from one till.
    FbTestDb upTill(FbTestDb::schemaFiles(QStringLiteral("kasa")), QStringLiteral("bench_wupt"));
    FbTestDb upServer(FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("bench_wups"));
    FbTestDb upServerLogin(FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("bench_wupl"));
    TestAccounts accounts{QStringLiteral("WB")};
    accounts.removeAll();
    FbServiceUser user;
    user.userName = accounts.name(QStringLiteral("till")).toStdString();
    user.password = "Wb-bench";
    TestAccounts::admin()->addUser(user);
    const QString login = QString::fromStdString(user.userName);
    const QString step = QStringLiteral("INSERT INTO t_rep_scenario_steps (scenario_id, step_id, message, run_object, "
                                        "local_table_name, remote_table_name, by_ts, ts_field_name, run_place) VALUES "
                                        "(1, 1, 'goods up', 'REP_FROM_REMOTE_TO_LOCAL', 'goods', 't_goods', 1, 'ts', "
                                        "'goods');\nCOMMIT;\n");
    const QString tillAtProxy = proxy.firebirdHost() + QLatin1Char(':') + upTill.path();
    FbConnection tillOwner(upTill);
    if (!upServer.isValid() || !upServerLogin.isValid() || !upTill.isValid()
        || !upTill.runSql(tillGoodsSql(slowRowCount), &output)
        || !tillOwner.exec({TestAccounts::grantAllSql(login)}).isEmpty()
        || !upServer.runSql(step + oneTillSql(tillAtProxy, FbTestDb::user(), FbTestDb::password()), &output)
        || !upServerLogin.runSql(step + oneTillSql(tillAtProxy, login, QString::fromStdString(user.password)), &output))
        return fail(upServer.error() + upServerLogin.error() + upTill.error() + output);
    sSettings unbounded = settings;
    unbounded.lateCommitWindow = 0;
    const auto runUp = [&](FbTestDb& server, sSettings const& with) {
        DirectConnectionReplicator replicator(with, logFile.log);
        replicator.setOutFile(logFile.log.logPath() + QStringLiteral("/ferrolt.log"));
        return replicator.doRepl(server.description(), 0) == 1;
    };
    proxy.setDelays(0, 0);
    if (!runUp(upServer, settings) || !runUp(upServerLogin, settings))
        return fail(QStringLiteral("the copy up: see the log in %1").arg(logFile.log.logPath()));

    // A cashier's transaction on the till, open over the runs of a case.
    FbConnection cashier(upTill);
    struct Case
    {
        QString name;
        FbTestDb& server;
        bool bounded;
        bool cashierOpen;
    };
    const Case cases[] = {
        {QStringLiteral("administrator, with the bound"), upServer, true, false},
        {QStringLiteral("administrator, without the bound"), upServer, false, false},
        {QStringLiteral("administrator, with the bound, a cashier transaction open"), upServer, true, true},
        {QStringLiteral("login, with the bound"), upServerLogin, true, false},
        {QStringLiteral("login, with the bound, a cashier transaction open"), upServerLogin, true, true},
    };
    const int upRounds = 5;
    out() << QStringLiteral("a step copying %1 goods up from the till by time stamp, a run that finds nothing new, "
                            "best of %2 (rows copied again and read again below the mark, per run):")
                 .arg(slowRowCount)
                 .arg(upRounds)
          << Qt::endl;
    for (int delay : {0, 5, 10}) {
        proxy.setDelays(delay, delay);
        out() << QStringLiteral("  %1 ms each way:").arg(delay) << Qt::endl;
        for (const Case& kind : cases) {
            if (kind.cashierOpen
                && !cashier.hold({QStringLiteral("insert into t_sales (kassa_id, goods_id, quantity, price, cashier) "
                                                 "values (1, 1, 1, 10, 'OLENA')")})
                        .isEmpty())
                return fail(QStringLiteral("could not hold the cashier's transaction open"));
            qint64 best = -1;
            int copied = 0;
            int again = 0;
            for (int i = 0; i < upRounds; ++i) {
                const int start = logFile.lines().size();
                if (!timed(best, [&] { return runUp(kind.server, kind.bounded ? settings : unbounded); }))
                    return fail(QStringLiteral("the copy up: see the log in %1").arg(logFile.log.logPath()));
                copied += copiedRows(logFile.lines(), start);
                again += readAgainRows(logFile.lines(), start);
            }
            if (kind.cashierOpen)
                cashier.rollback();
            out() << QStringLiteral("    %1 %2 ms, %3 copied again, %4 read again")
                         .arg(kind.name + QLatin1Char(':'), -58)
                         .arg(best, 5)
                         .arg(double(copied) / upRounds)
                         .arg(double(again) / upRounds)
                  << Qt::endl;
        }
    }
    accounts.removeAll();
    return 0;
}
