// Copies 50,000 goods rows from a server base to a till in one replication run (a scenario step copying by
// time stamp, 500 rows per commit) and, in the same process, through plain prepared loops over the driver
// (fetch, then insert, or update or insert as the copy writes, with the same commits). Each round gets fresh
// tills and takes the three in turn; the best round of each counts.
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
const int rounds = 5;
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

bool plainCopy(QSqlDatabase& from, QSqlDatabase& to, QString const& write)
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
    QSqlQuery query(to);
    if (!query.prepare(write.arg(columns)))
        return false;
    int sinceCommit = 0;
    for (const QVariantList& row : rows) {
        for (int i = 0; i < row.size(); ++i)
            query.bindValue(i, row.at(i));
        if (!query.exec())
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
    const QString fill =
        QStringLiteral(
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
    qint64 best[3] = {-1, -1, -1};
    for (int round = 0; round < rounds; ++round) {
        // Fresh tills per round, so no round writes into pages another one left behind.
        FbTestDb till(FbTestDb::schemaFiles(QStringLiteral("kasa")), QStringLiteral("bench_rtill"));
        FbTestDb insertTill(FbTestDb::schemaFiles(QStringLiteral("kasa")), QStringLiteral("bench_rins"));
        FbTestDb upsertTill(FbTestDb::schemaFiles(QStringLiteral("kasa")), QStringLiteral("bench_rups"));
        if (!till.isValid() || !insertTill.isValid() || !upsertTill.isValid())
            return fail(till.error() + insertTill.error() + upsertTill.error());
        if (!server.runSql(
                QStringLiteral("DELETE FROM t_rep_kasses;\n"
                               "INSERT INTO t_rep_kasses (id, connection_string, user_name, user_password, "
                               "is_active) VALUES (1, %1, %2, %3, 1);\nCOMMIT;\n")
                    .arg(quoted(till.connectString()), quoted(FbTestDb::user()), quoted(FbTestDb::password())),
                &output))
            return fail(output);

        sqlBase from(nullptr);
        sqlBase toInsert(nullptr);
        sqlBase toUpsert(nullptr);
        const QString suffix = QString::number(round);
        if (!from.Init(server.description(), logFile.log, countToCommit, QStringLiteral("src") + suffix)
            || !toInsert.Init(insertTill.description(), logFile.log, countToCommit, QStringLiteral("ins") + suffix)
            || !toUpsert.Init(upsertTill.description(), logFile.log, countToCommit, QStringLiteral("ups") + suffix))
            return fail(from.lastError + toInsert.lastError + toUpsert.lastError);
        const std::function<bool()> work[3] = {
            [&] {
                DirectConnectionReplicator replicator(settings, logFile.log);
                replicator.setOutFile(logFile.log.logPath() + QStringLiteral("/ferrolt.log"));
                return replicator.doRepl(server.description(), 0) == 1;
            },
            [&] {
                return plainCopy(from.readDB, toInsert.writeDB,
                                 QStringLiteral("insert into t_goods (%1) values (?, ?, ?, ?, ?)"));
            },
            [&] {
                return plainCopy(from.readDB, toUpsert.writeDB,
                                 QStringLiteral("update or insert into t_goods (%1) values (?, ?, ?, ?, ?)"));
            },
        };
        for (int i = 0; i < 3; ++i) {
            const int which = (round + i) % 3;
            if (!timed(best[which], work[which]))
                return fail(QStringLiteral("round %1: see the log in %2").arg(round).arg(logFile.log.logPath()));
        }

        sqlBase check(nullptr);
        if (!check.Init(till.description(), logFile.log, countToCommit, QStringLiteral("check") + suffix)
            || goodsOn(check) != rowCount || goodsOn(toInsert) != rowCount || goodsOn(toUpsert) != rowCount)
            return fail(QStringLiteral("row counts differ"));
    }

    out() << QStringLiteral("%1 goods rows, commit every %2 rows, best of %3 rounds")
                 .arg(rowCount)
                 .arg(countToCommit)
                 .arg(rounds)
          << Qt::endl;
    report(QStringLiteral("replication run (step by time stamp)"), best[0]);
    report(QStringLiteral("plain fetch + prepared insert"), best[1]);
    report(QStringLiteral("plain fetch + update or insert"), best[2]);
    out() << QStringLiteral("run / plain insert = %1 (goal <= 1.50)")
                 .arg(double(best[0]) / qMax<qint64>(best[1], 1), 0, 'f', 2)
          << Qt::endl;
    out() << QStringLiteral("run / plain update or insert = %1")
                 .arg(double(best[0]) / qMax<qint64>(best[2], 1), 0, 'f', 2)
          << Qt::endl;
    return 0;
}
