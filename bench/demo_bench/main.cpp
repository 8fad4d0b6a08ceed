// The demo's first run with its goods scaled to 50,012 rows: the chain that scripts/demo.sh makes, the server
// program run on it as a process with a long pause, so one run is measured. The run copies the goods to both
// tills (and to its local kasa, in a thread of its own at the same time); its times come from the rep base's run
// log. Beside it, the same rows through a plain fetch and one prepared insert into a fresh till base, with the
// same commits. A fresh chain per round; every till must end with exactly the source rows.
#include "demochain.h"

#include "benchkit.h"
#include "fbconnection.h"
#include "fbtestdb.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QThread>

#include <algorithm>
#include <ctime>

#include <unistd.h>

namespace {
const int addedRows = 50000;
const int goodsRows = addedRows + 12;
const int countToCommit = 500;
const int rounds = 3;
const int sleepSeconds = 600;
const int runWaitMs = 600000;
const int pollMs = 50;
const QString runDone = QStringLiteral("Kasses: 2, active: 2, open errors: 0");

double rate(qint64 rows, qint64 ms)
{
    return ms > 0 ? rows * 1000.0 / ms : 0.0;
}

// One figure over the rounds.
struct Figure
{
    QString name;
    qint64 rows = 0;
    QVector<qint64> ms;

    qint64 best() const { return *std::min_element(ms.begin(), ms.end()); }
    qint64 median() const
    {
        QVector<qint64> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted.at(sorted.size() / 2);
    }
    QString line(qint64 value) const
    {
        return QStringLiteral("%1 ms %2 rows/s").arg(value, 7).arg(rate(rows, value), 8, 'f', 0);
    }
};

// Time per row of `a` over time per row of `b`.
double perRow(Figure const& a, qint64 aMs, Figure const& b, qint64 bMs)
{
    return (double(aMs) / a.rows) / (double(qMax<qint64>(bMs, 1)) / b.rows);
}

enum FigureId { RunTills, WallTills, RunAll, StepKasa1, StepKasa2, StepLocal, Loop, RunCpu, LoopCpu, FigureCount };

// User and system time of a process, all its threads, in ms; -1 when not readable.
qint64 cpuMs(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = file.readAll();
    // The fields after the command name, which may hold blanks: state is the first, utime the 12th.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return (fields.at(11).toLongLong() + fields.at(12).toLongLong()) * 1000 / sysconf(_SC_CLK_TCK);
}

qint64 ownCpuMs()
{
    return qint64(std::clock()) * 1000 / CLOCKS_PER_SEC;
}

// Fetches the goods in time stamp order, as the copy reads them, and inserts them with one prepared statement,
// committing every `countToCommit` rows; the time covers both. Empty when it worked.
QString plainLoop(QSqlDatabase from, QSqlDatabase to, qint64& ms, qint64& cpu)
{
    if (!from.isOpen() || !to.isOpen())
        return QStringLiteral("not open: ") + from.lastError().text() + to.lastError().text();
    QElapsedTimer timer;
    timer.start();
    cpu = ownCpuMs();
    QString error;
    if (!copyGoods(from, to, countToCommit, QStringLiteral("insert"), &error))
        return error;
    ms = timer.elapsed();
    cpu = ownCpuMs() - cpu;
    return QString();
}

// Row count and a digest of the goods of one base, every column as the base spells it.
QString fingerprint(QString const& path, QString const& table)
{
    FbConnection probe(path);
    const QStringList rows = probe.rows(
        QStringLiteral("select goods_id, goods_name, cast(goods_price as varchar(20)), is_del, cast(ts as varchar(30)) "
                       "from %1 order by goods_id")
            .arg(table));
    if (!rows.isEmpty() && rows.first().startsWith(QLatin1String("error: ")))
        return rows.first();
    return QStringLiteral("%1 rows, md5 %2")
        .arg(rows.size())
        .arg(QString::fromLatin1(
            QCryptographicHash::hash(rows.join(QLatin1Char('\n')).toUtf8(), QCryptographicHash::Md5).toHex()));
}

qint64 number(FbConnection& probe, QString const& sql)
{
    bool ok = false;
    const qint64 value = probe.value(sql).toLongLong(&ok);
    return ok ? value : -1;
}

// Starts the program and waits until the run is over for both tills (their scenarios closed in the run log and
// the statistics line in the peer's log) and for the local kasa. Empty when it worked.
QString measureRun(DemoChain& chain, qint64 ms[FigureCount])
{
    FbConnection rep(chain.base(QStringLiteral("rep")));
    const QString peerLog = QStringLiteral("local/%1").arg(chain.port());
    const auto closed = [&](QString const& kasses) {
        return number(rep, QStringLiteral("select count(*) from t_rep_logs where step_id = 0 and status = 1 and "
                                          "rep_kassa_id in (%1)")
                               .arg(kasses));
    };
    QElapsedTimer wall;
    if (!chain.start())
        return QStringLiteral("the program did not start");
    wall.start();
    bool localDone = false;
    ms[WallTills] = -1;
    while (ms[WallTills] < 0 || !localDone) {
        if (wall.elapsed() > runWaitMs)
            return QStringLiteral("no end of the run within %1 s\n%2").arg(runWaitMs / 1000).arg(chain.output());
        if (!chain.isRunning())
            return QStringLiteral("the program ended\n") + chain.output();
        if (ms[WallTills] < 0 && closed(QStringLiteral("1, 2")) == 2) {
            const QStringList statistics = chain.logLines(peerLog).filter(QStringLiteral("Kasses: "));
            if (!statistics.isEmpty()) {
                if (statistics.first() != runDone)
                    return QStringLiteral("the run ended with \"%1\"").arg(statistics.first());
                ms[WallTills] = wall.elapsed();
            }
        }
        if (!localDone)
            localDone = closed(QStringLiteral("0")) == 1;
        QThread::msleep(pollMs);
    }
    ms[RunCpu] = cpuMs(chain.pid());
    chain.kill();

    // One run each for the tills and the local kasa, no step with an error.
    if (number(rep, QStringLiteral("select count(*) from t_rep_logs where step_id = 0")) != 3)
        return QStringLiteral("not one run per base: ")
            + rep.rows(QStringLiteral("select rep_kassa_id, step_id, status from t_rep_logs order by id"))
                  .join(QLatin1String("; "));
    if (number(rep, QStringLiteral("select coalesce(sum(error_count), 0) + (select count(*) from t_rep_errors) "
                                   "from t_rep_logs"))
        != 0)
        return QStringLiteral("the run recorded errors: ")
            + rep.rows(QStringLiteral("select * from t_rep_errors")).join(QLatin1String("; "));

    const QString span = QStringLiteral("select cast(datediff(millisecond from min(start_ts) to max(finish_ts)) as "
                                        "bigint) from t_rep_logs where rep_kassa_id in (%1)");
    ms[RunTills] = number(rep, span.arg(QStringLiteral("1, 2")));
    ms[RunAll] = number(rep, span.arg(QStringLiteral("0, 1, 2")));
    const QString step = QStringLiteral("select cast(datediff(millisecond from start_ts to finish_ts) as bigint) from "
                                        "t_rep_logs where step_id = 2 and status = 1 and rep_kassa_id = %1");
    ms[StepKasa1] = number(rep, step.arg(1));
    ms[StepKasa2] = number(rep, step.arg(2));
    ms[StepLocal] = number(rep, step.arg(0));
    for (FigureId id : {RunTills, RunAll, StepKasa1, StepKasa2, StepLocal, RunCpu}) {
        if (ms[id] < 0)
            return QStringLiteral("a time is missing: ")
                + rep.rows(QStringLiteral("select rep_kassa_id, step_id, start_ts, finish_ts, status from t_rep_logs "
                                          "order by id"))
                      .join(QLatin1String("; "));
    }
    return QString();
}
}

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (!FbTestDb::serverReachable())
        return fail(FbTestDb::unreachableReason());

    Figure figures[FigureCount];
    figures[RunTills] = {QStringLiteral("run, both tills (run log)"), 2 * goodsRows, {}};
    figures[WallTills] = {QStringLiteral("run, both tills (program start to end)"), 2 * goodsRows, {}};
    figures[RunAll] = {QStringLiteral("run, both tills + local kasa (run log)"), 3 * goodsRows, {}};
    figures[StepKasa1] = {QStringLiteral("goods step, kasa1"), goodsRows, {}};
    figures[StepKasa2] = {QStringLiteral("goods step, kasa2"), goodsRows, {}};
    figures[StepLocal] = {QStringLiteral("goods step, local kasa"), goodsRows, {}};
    figures[Loop] = {QStringLiteral("plain fetch + prepared insert"), goodsRows, {}};
    // Processor time varies less with the machine's load than the time taken; the program's counts all its threads
    // from its start to the end of the run, which copied the rows to both tills and the local kasa.
    figures[RunCpu] = {QStringLiteral("program CPU (start to end, 3 bases)"), 3 * goodsRows, {}};
    figures[LoopCpu] = {QStringLiteral("loop CPU (this process)"), goodsRows, {}};

    // Ids after the demo's own; time stamps a millisecond apart, older than the demo's rows.
    const QString fill =
        QStringLiteral("execute block as declare i integer = 1; begin while (i <= %1) do begin "
                       "insert into goods (goods_id, goods_name, goods_price, goods_rest, is_del, ts) values "
                       "(100 + :i, 'Товар ' || :i, 1 + :i / 100.0, mod(:i, 50), iif(mod(:i, 100) = 0, 1, 0), "
                       "dateadd(:i - 120000 millisecond to current_timestamp)); i = i + 1; end end")
            .arg(addedRows);
    const QString ratioNames[3] = {QStringLiteral("run per row / loop per row"),
                                   QStringLiteral("kasa2 goods step / loop"),
                                   QStringLiteral("program CPU per row / loop CPU per row")};
    QVector<double> ratios[3];
    const QString program = QStringLiteral("ferrolt_bench%1").arg(QCoreApplication::applicationPid() % 100000);

    out() << QStringLiteral("demo chain, goods scaled to %1 rows, commit every %2 rows, %3 rounds")
                 .arg(goodsRows)
                 .arg(countToCommit)
                 .arg(rounds)
          << Qt::endl;
    for (int round = 0; round < rounds; ++round) {
        DemoChain chain(program, sleepSeconds);
        if (!chain.isValid())
            return fail(chain.error());
        QString failed = FbConnection(chain.base(QStringLiteral("rep"))).exec({fill});
        if (!failed.isEmpty())
            return fail(failed);
        FbTestDb loopTill(FbTestDb::schemaFiles(QStringLiteral("kasa")), QStringLiteral("bench_demo_loop"));
        if (!loopTill.isValid())
            return fail(loopTill.error());

        qint64 ms[FigureCount] = {};
        const auto loop = [&] {
            FbConnection from(chain.base(QStringLiteral("rep")));
            FbConnection to(loopTill.path());
            from.open();
            to.open();
            return plainLoop(from.db(), to.db(), ms[Loop], ms[LoopCpu]);
        };
        // Every other round the loop goes first, so neither side always finds the source's pages cached.
        const bool loopFirst = round % 2 == 1;
        if (loopFirst)
            failed = loop();
        if (failed.isEmpty())
            failed = measureRun(chain, ms);
        if (failed.isEmpty() && !loopFirst)
            failed = loop();
        if (!failed.isEmpty())
            return fail(QStringLiteral("round %1: %2").arg(round + 1).arg(failed));

        const QString source = fingerprint(chain.base(QStringLiteral("rep")), QStringLiteral("goods"));
        if (!source.startsWith(QString::number(goodsRows) + QLatin1Char(' ')))
            return fail(QStringLiteral("round %1: the rep base holds %2").arg(round + 1).arg(source));
        const QList<QPair<QString, QString>> tills{
            {QStringLiteral("kasa1"), chain.base(QStringLiteral("kasa1"))},
            {QStringLiteral("kasa2"), chain.base(QStringLiteral("kasa2"))},
            {QStringLiteral("the local kasa"), chain.base(QStringLiteral("local"))},
            {QStringLiteral("the loop's till"), loopTill.path()}};
        for (auto const& till : tills) {
            const QString found = fingerprint(till.second, QStringLiteral("t_goods"));
            if (found != source)
                return fail(QStringLiteral("round %1: %2 holds %3, the rep base %4")
                                .arg(round + 1)
                                .arg(till.first, found, source));
        }

        out() << QStringLiteral("round %1 (%2 first), every till holds the rep base's %3")
                     .arg(round + 1)
                     .arg(loopFirst ? QStringLiteral("loop") : QStringLiteral("run"), source)
              << Qt::endl;
        for (int id = 0; id < FigureCount; ++id) {
            figures[id].ms << ms[id];
            out() << QStringLiteral("  %1 %2").arg(figures[id].name, -40).arg(figures[id].line(ms[id])) << Qt::endl;
        }
        ratios[0] << perRow(figures[RunTills], ms[RunTills], figures[Loop], ms[Loop]);
        ratios[1] << perRow(figures[StepKasa2], ms[StepKasa2], figures[Loop], ms[Loop]);
        ratios[2] << perRow(figures[RunCpu], ms[RunCpu], figures[LoopCpu], ms[LoopCpu]);
        for (int i = 0; i < 3; ++i)
            out() << QStringLiteral("  %1 %2").arg(ratioNames[i], -40).arg(ratios[i].last(), 7, 'f', 2) << Qt::endl;
    }

    out() << QStringLiteral("%1 %2   %3")
                 .arg(QString(), -40)
                 .arg(QStringLiteral("best"), -26)
                 .arg(QStringLiteral("median"))
          << Qt::endl;
    for (Figure const& figure : figures)
        out() << QStringLiteral("%1 %2   %3")
                     .arg(figure.name, -40)
                     .arg(figure.line(figure.best()), figure.line(figure.median()))
              << Qt::endl;
    // The rounds' own ratios: the load of the machine changes between rounds more than within one.
    for (int i = 0; i < 3; ++i) {
        QVector<double> sorted = ratios[i];
        std::sort(sorted.begin(), sorted.end());
        out() << QStringLiteral("%1 %2 (lowest) %3 (median)")
                     .arg(ratioNames[i], -40)
                     .arg(sorted.first(), 7, 'f', 2)
                     .arg(sorted.at(sorted.size() / 2), 0, 'f', 2)
              << Qt::endl;
    }
    return 0;
}
