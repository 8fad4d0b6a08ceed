// Copies 50,000 goods rows from a server base to a till in one replication run (a scenario step copying by
// time stamp, 500 rows per commit) and, in the same process, through a plain prepared loop over the driver
// (fetch, then insert with the same commits). Each round gets fresh tills; the best round of each counts.
#include "replicator_server/directconnection/directconnectionreplicator.h"

#include "fbtestdb.h"
#include "replsqltest.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTextStream>
#include <QVector>

#include <functional>

namespace {
const int rowCount = 50000;
const int countToCommit = 500;
const int rounds = 3;
const QString columns = QStringLiteral("goods_id, goods_name, goods_price, is_del, ts");

QTextStream& out()
{
    static QTextStream stream(stdout);
    return stream;
}

void report(QString const& what, qint64 ms)
{
    const double rate = ms > 0 ? rowCount * 1000.0 / ms : 0.0;
    out() << QStringLiteral("%1 %2 ms  %3 rows/s").arg(what, -36).arg(ms, 7).arg(rate, 10, 'f', 0) << Qt::endl;
}

int fail(QString const& text)
{
    out() << "FAILED: " << text << Qt::endl;
    return 1;
}

QString quoted(QString text)
{
    return QLatin1Char('\'') + text.replace(QLatin1Char('\''), QStringLiteral("''")) + QLatin1Char('\'');
}

// Runs `work` and keeps the shortest time in `best`; false when the work failed.
bool timed(qint64& best, std::function<bool()> const& work)
{
    QElapsedTimer timer;
    timer.start();
    if (!work())
        return false;
    const qint64 ms = timer.elapsed();
    if (best < 0 || ms < best)
        best = ms;
    return true;
}

int goodsOn(sqlBase& till)
{
    QString count;
    till.queryLine(QStringLiteral("select count(*) from t_goods"), count);
    return count.toInt();
}

bool plainCopy(QSqlDatabase& from, QSqlDatabase& to)
{
    QVector<QVariantList> rows;
    rows.reserve(rowCount);
    from.transaction();
    QSqlQuery read(from);
    read.setForwardOnly(true);
    if (!read.exec(QStringLiteral("select %1 from goods order by ts").arg(columns)))
        return false;
    const int n = read.record().count();
    while (read.next()) {
        QVariantList row;
        row.reserve(n);
        for (int i = 0; i < n; ++i)
            row << read.value(i);
        rows << row;
    }
    from.commit();

    to.transaction();
    QSqlQuery write(to);
    if (!write.prepare(QStringLiteral("insert into t_goods (%1) values (?, ?, ?, ?, ?)").arg(columns)))
        return false;
    int sinceCommit = 0;
    for (const QVariantList& row : rows) {
        for (int i = 0; i < row.size(); ++i)
            write.bindValue(i, row.at(i));
        if (!write.exec())
            return false;
        if (++sinceCommit == countToCommit) {
            to.commit();
            to.transaction();
            sinceCommit = 0;
        }
    }
    return to.commit();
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
    const QString fill = QStringLiteral(
        "SET TERM ^ ;\n"
        "EXECUTE BLOCK AS DECLARE i INTEGER = 1; BEGIN\n"
        "  WHILE (i <= %1) DO BEGIN\n"
        "    INSERT INTO goods (goods_id, goods_name, goods_price, goods_rest, ts)\n"
        "    VALUES (:i, 'Goods ' || :i, :i / 100.0, 0, DATEADD(:i SECOND TO TIMESTAMP '2024-01-01 00:00:00'));\n"
        "    i = i + 1;\n"
        "  END\n"
        "END^\n"
        "SET TERM ; ^\n"
        "INSERT INTO t_rep_scenario_steps (scenario_id, step_id, message, run_object, local_table_name,\n"
        "  remote_table_name, by_ts, ts_field_name, run_place)\n"
        "VALUES (1, 1, 'goods', 'REP_FROM_LOCAL_TO_REMOTE', 'goods', 't_goods', 1, 'ts', 'goods');\n"
        "COMMIT;\n")
                             .arg(rowCount);
    if (!server.runSql(fill, &output))
        return fail(output);

    TestLogFile logFile;
    sSettings settings;
    settings.recordCountToCommit = countToCommit;
    qint64 runMs = -1;
    qint64 plainMs = -1;
    for (int round = 0; round < rounds; ++round) {
        // Fresh tills per round, so no round writes into pages another one left behind.
        FbTestDb till(FbTestDb::schemaFiles(QStringLiteral("kasa")), QStringLiteral("bench_rtill"));
        FbTestDb plainTill(FbTestDb::schemaFiles(QStringLiteral("kasa")), QStringLiteral("bench_rplain"));
        if (!till.isValid() || !plainTill.isValid())
            return fail(till.error() + plainTill.error());
        if (!server.runSql(QStringLiteral("DELETE FROM t_rep_kasses;\n"
                                          "INSERT INTO t_rep_kasses (id, connection_string, user_name, user_password, "
                                          "is_active) VALUES (1, %1, %2, %3, 1);\nCOMMIT;\n")
                               .arg(quoted(till.connectString()), quoted(FbTestDb::user()),
                                    quoted(FbTestDb::password())),
                           &output))
            return fail(output);

        const std::function<bool()> run = [&] {
            DirectConnectionReplicator replicator(settings, logFile.log);
            replicator.setOutFile(logFile.log.logPath() + QStringLiteral("/ferrolt.log"));
            return replicator.doRepl(server.description(), 0) == 1;
        };
        sqlBase from(nullptr);
        sqlBase to(nullptr);
        if (!from.Init(server.description(), logFile.log, countToCommit, QStringLiteral("plainsrc%1").arg(round))
            || !to.Init(plainTill.description(), logFile.log, countToCommit, QStringLiteral("plaindst%1").arg(round)))
            return fail(from.lastError + to.lastError);
        const std::function<bool()> plain = [&] { return plainCopy(from.readDB, to.writeDB); };
        const bool done = round % 2 == 0 ? timed(runMs, run) && timed(plainMs, plain)
                                         : timed(plainMs, plain) && timed(runMs, run);
        if (!done)
            return fail(QStringLiteral("round %1: see the log in %2").arg(round).arg(logFile.log.logPath()));

        sqlBase check(nullptr);
        if (!check.Init(till.description(), logFile.log, countToCommit, QStringLiteral("check%1").arg(round))
            || goodsOn(check) != rowCount || goodsOn(to) != rowCount)
            return fail(QStringLiteral("row counts differ"));
    }

    out() << QStringLiteral("%1 goods rows, commit every %2 rows, best of %3 rounds").arg(rowCount).arg(countToCommit).arg(rounds)
          << Qt::endl;
    report(QStringLiteral("replication run (step by time stamp)"), runMs);
    report(QStringLiteral("plain fetch + prepared insert loop"), plainMs);
    out() << QStringLiteral("run / plain = %1 (goal <= 1.50)").arg(double(runMs) / qMax<qint64>(plainMs, 1), 0, 'f', 2)
          << Qt::endl;
    return 0;
}
