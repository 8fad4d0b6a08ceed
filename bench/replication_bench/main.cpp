// Copies 50,000 goods rows from a server base to a till in one replication run (a scenario step copying by
// time stamp, 500 rows per commit), the same run without the late-commit bound (LateCommitWindow 0), and, in the
// same process, through plain prepared loops over the driver (fetch, then insert, or update or insert as the copy
// writes, with the same commits). Each round gets fresh tills and takes the four in turn; the best round of each
// counts. Then runs that find nothing new, with and without the bound: their time and the rows they copy again; and
// the same as a login that cannot see the other logins' transactions and as the administrator, with the last 5,000
// rows stamped after another login's write (a cashier's transaction) began: while that write is open, after it has
// gone, while a write begun between two runs is open, and with nothing open, each with the rows it reads again
// below its mark; and the run after another login's transaction that changed those 5,000 rows committed late.
#include "replicator_server/directconnection/directconnectionreplicator.h"

#include "benchkit.h"
#include "fbconnection.h"
#include "fbtestdb.h"
#include "replsqltest.h"
#include "testaccounts.h"

#include <QCoreApplication>
#include <QThread>

#include <functional>

namespace {
const int rowCount = 50000;
const int countToCommit = 500;
const int rounds = 5;
const int repeatRuns = 10;
const int recentRows = 5000;
const RateReport report{rowCount, 36};

int goodsOn(sqlBase& till)
{
    QString count;
    till.queryLine(QStringLiteral("select count(*) from t_goods"), count);
    return count.toInt();
}
}

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (!FbTestDb::serverReachable())
        return fail(FbTestDb::unreachableReason());

    FbTestDb server(FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("bench_rsrv"));
    if (!server.isValid())
        return fail(server.error());
    QString output;
    if (!server.runSql(goodsStepSql(rowCount, QStringLiteral("Goods")), &output))
        return fail(output);

    TestLogFile logFile;
    sSettings settings;
    settings.recordCountToCommit = countToCommit;
    sSettings unbounded = settings;
    unbounded.lateCommitWindow = 0;
    const auto runOn = [&](sSettings const& with, sDataBase const& base) {
        DirectConnectionReplicator replicator(with, logFile.log);
        replicator.setOutFile(logFile.log.logPath() + QStringLiteral("/ferrolt.log"));
        return replicator.doRepl(base, 0) == 1;
    };
    const auto run = [&](sSettings const& with) { return runOn(with, server.description()); };
    qint64 best[4] = {-1, -1, -1, -1};
    qint64 again[2] = {-1, -1};
    int copiedAgain[2] = {0, 0};
    for (int round = 0; round < rounds; ++round) {
        // Fresh tills per round, so no round writes into pages another one left behind.
        FbTestDb till(FbTestDb::schemaFiles(QStringLiteral("kasa")), QStringLiteral("bench_rtill"));
        FbTestDb insertTill(FbTestDb::schemaFiles(QStringLiteral("kasa")), QStringLiteral("bench_rins"));
        FbTestDb upsertTill(FbTestDb::schemaFiles(QStringLiteral("kasa")), QStringLiteral("bench_rups"));
        FbTestDb unboundedTill(FbTestDb::schemaFiles(QStringLiteral("kasa")), QStringLiteral("bench_rnob"));
        if (!till.isValid() || !insertTill.isValid() || !upsertTill.isValid() || !unboundedTill.isValid())
            return fail(till.error() + insertTill.error() + upsertTill.error() + unboundedTill.error());
        const auto toTill = [&](FbTestDb const& to) {
            return server.runSql(oneTillSql(to.connectString(), FbTestDb::user(), FbTestDb::password()), &output);
        };

        sqlBase from(nullptr);
        sqlBase toInsert(nullptr);
        sqlBase toUpsert(nullptr);
        const QString suffix = QString::number(round);
        if (!from.Init(server.description(), logFile.log, countToCommit, QStringLiteral("src") + suffix)
            || !toInsert.Init(insertTill.description(), logFile.log, countToCommit, QStringLiteral("ins") + suffix)
            || !toUpsert.Init(upsertTill.description(), logFile.log, countToCommit, QStringLiteral("ups") + suffix))
            return fail(from.lastError + toInsert.lastError + toUpsert.lastError);
        // The runs point the server base at their till first, outside the time taken.
        const std::function<bool()> work[4] = {
            [&] { return run(settings); },
            [&] { return copyGoods(from.readDB, toInsert.writeDB, countToCommit); },
            [&] { return copyGoods(from.readDB, toUpsert.writeDB, countToCommit, QStringLiteral("update or insert")); },
            [&] { return run(unbounded); },
        };
        for (int i = 0; i < 4; ++i) {
            const int which = (round + i) % 4;
            if ((which == 0 && !toTill(till)) || (which == 3 && !toTill(unboundedTill)))
                return fail(output);
            if (!timed(best[which], work[which]))
                return fail(QStringLiteral("round %1: see the log in %2").arg(round).arg(logFile.log.logPath()));
        }

        sqlBase check(nullptr);
        if (!check.Init(till.description(), logFile.log, countToCommit, QStringLiteral("check") + suffix)
            || goodsOn(check) != rowCount || goodsOn(toInsert) != rowCount || goodsOn(toUpsert) != rowCount)
            return fail(QStringLiteral("row counts differ"));
        if (round + 1 < rounds)
            continue;
        // Runs that find nothing new on the full till, with and without the bound in turn.
        if (!toTill(till))
            return fail(output);
        for (int i = 0; i < 2 * repeatRuns; ++i) {
            const int which = i % 2;
            const int start = logFile.lines().size();
            if (!timed(again[which], [&] { return run(which == 0 ? settings : unbounded); }))
                return fail(QStringLiteral("a repeated run: see the log in %1").arg(logFile.log.logPath()));
            copiedAgain[which] += copiedRows(logFile.lines(), start);
        }
    }

    // As a login that sees only its own transactions, with the newest rows stamped after another login's write began.
    TestAccounts accounts{QStringLiteral("RB")};
    accounts.removeAll();
    FbServiceUser user;
    user.userName = accounts.name(QStringLiteral("copy")).toStdString();
    user.password = "Rb-bench";
    TestAccounts::admin()->addUser(user);
    FbConnection owner(server);
    const QString failed = owner.exec({QStringLiteral("create table bench_hold (id integer)"),
                                       TestAccounts::grantAllSql(QString::fromStdString(user.userName))});
    if (!failed.isEmpty())
        return fail(failed);
    sDataBase asLogin = server.description();
    asLogin.userName = QString::fromStdString(user.userName);
    asLogin.userPassword = QString::fromStdString(user.password);
    const auto runAsLogin = [&] { return runOn(settings, asLogin); };
    FbTestDb blindTill(FbTestDb::schemaFiles(QStringLiteral("kasa")), QStringLiteral("bench_rblind"));
    if (!blindTill.isValid())
        return fail(blindTill.error());
    if (!server.runSql(oneTillSql(blindTill.connectString(), FbTestDb::user(), FbTestDb::password()), &output))
        return fail(output);

    struct Kind
    {
        QString name;
        bool administrator = false;
        qint64 best = -1;
        int rows = 0;
        int readAgain = 0;
        int runs = 0;
    };
    Kind kinds[9] = {{QStringLiteral("login, a write of another login open since before those rows")},
                     {QStringLiteral("administrator, the same write open"), true},
                     {QStringLiteral("login, its first run after that write has gone (one run)")},
                     {QStringLiteral("login, a write of another login begun after the last run")},
                     {QStringLiteral("login, its next run after that write has gone")},
                     {QStringLiteral("login, nothing open")},
                     {QStringLiteral("administrator, nothing open"), true},
                     {QStringLiteral("login, after a write of those rows committed late (one run)")},
                     {QStringLiteral("administrator, the same (one run)"), true}};
    const auto measure = [&](int which) {
        const int start = logFile.lines().size();
        if (!timed(kinds[which].best, [&] { return kinds[which].administrator ? run(settings) : runAsLogin(); }))
            return false;
        kinds[which].rows += copiedRows(logFile.lines(), start);
        kinds[which].readAgain += readAgainRows(logFile.lines(), start);
        ++kinds[which].runs;
        return true;
    };
    const auto failedRun = [&] {
        const QStringList lines = logFile.lines();
        return fail(QStringLiteral("a run:\n") + lines.mid(lines.size() - 40).join(QLatin1Char('\n')));
    };
    FbConnection holder(server);
    // Another login's write, open while the newest rows are stamped and over the runs that follow.
    if (!holder.hold({QStringLiteral("insert into bench_hold values (1)")}).isEmpty())
        return fail(QStringLiteral("could not hold a write open"));
    // Stamped as written over the seconds after the write began.
    QThread::sleep(6);
    const QString stamped = owner.exec(
        {QStringLiteral("update goods set ts = dateadd(goods_id - %1 millisecond to current_timestamp) "
                        "where goods_id > %2")
             .arg(rowCount + 1)
             .arg(rowCount - recentRows)});
    if (!stamped.isEmpty())
        return fail(stamped);
    // The goods reach the till.
    if (!runAsLogin() || !runAsLogin())
        return failedRun();
    for (int i = 0; i < 2 * repeatRuns; ++i)
        if (!measure(i % 2))
            return failedRun();
    holder.rollback();
    if (!measure(2))
        return failedRun();
    // In turn: a write begun between two runs, the run after it, nothing open.
    for (int i = 0; i < 4 * repeatRuns; ++i) {
        const int which = 3 + i % 4;
        if (which == 3 && !holder.hold({QStringLiteral("insert into bench_hold values (1)")}).isEmpty())
            return fail(QStringLiteral("could not hold a write open"));
        if (!measure(which))
            return failedRun();
        if (which == 3)
            holder.rollback();
    }
    // Another login changes the newest rows and commits after a run has copied a row changed later.
    for (int which : {7, 8}) {
        const QString late = holder.hold({QStringLiteral("update goods set goods_price = goods_price + 1, ts = "
                                                         "current_timestamp where goods_id > %1")
                                              .arg(rowCount - recentRows)});
        if (!late.isEmpty())
            return fail(late);
        QThread::msleep(20);
        const QString later =
            owner.exec({QStringLiteral("update goods set ts = current_timestamp where goods_id = 1")});
        if (!later.isEmpty())
            return fail(later);
        if (!(kinds[which].administrator ? run(settings) : runAsLogin()))
            return failedRun();
        if (!holder.commit().isEmpty())
            return fail(QStringLiteral("could not commit the late write"));
        if (!measure(which))
            return failedRun();
    }
    accounts.removeAll();

    out() << QStringLiteral("%1 goods rows, commit every %2 rows, best of %3 rounds")
                 .arg(rowCount)
                 .arg(countToCommit)
                 .arg(rounds)
          << Qt::endl;
    report(QStringLiteral("replication run (step by time stamp)"), best[0]);
    report(QStringLiteral("the same run without the bound"), best[3]);
    report(QStringLiteral("plain fetch + prepared insert"), best[1]);
    report(QStringLiteral("plain fetch + update or insert"), best[2]);
    out() << QStringLiteral("run / plain insert = %1 (goal <= 1.50)")
                 .arg(double(best[0]) / qMax<qint64>(best[1], 1), 0, 'f', 2)
          << Qt::endl;
    out() << QStringLiteral("run / plain update or insert = %1")
                 .arg(double(best[0]) / qMax<qint64>(best[2], 1), 0, 'f', 2)
          << Qt::endl;
    out() << QStringLiteral("run / run without the bound = %1")
                 .arg(double(best[0]) / qMax<qint64>(best[3], 1), 0, 'f', 2)
          << Qt::endl;
    out() << QStringLiteral("a run that finds nothing new, best of %1: %2 ms with the bound, %3 ms without; rows it "
                            "copies again: %4 with, %5 without")
                 .arg(repeatRuns)
                 .arg(again[0])
                 .arg(again[1])
                 .arg(double(copiedAgain[0]) / repeatRuns)
                 .arg(double(copiedAgain[1]) / repeatRuns)
          << Qt::endl;
    out() << QStringLiteral("with the newest %1 rows stamped in the last 5 seconds, a run that finds nothing new as "
                            "a login that sees only its own transactions or as the administrator, best of %2 (rows it "
                            "copies again, per run):")
                 .arg(recentRows)
                 .arg(repeatRuns)
          << Qt::endl;
    for (const Kind& kind : kinds)
        out() << QStringLiteral("  %1: %2 ms, %3 rows copied again, %4 read again below the mark")
                     .arg(kind.name, -66)
                     .arg(kind.best)
                     .arg(double(kind.rows) / qMax(kind.runs, 1))
                     .arg(double(kind.readAgain) / qMax(kind.runs, 1))
              << Qt::endl;
    return 0;
}
