// What an idle till costs a replication run: one rep base with 5,000 goods and the demo's seven-step scenario, 10
// and 100 tills made from the demo's till, every till idle (the runs before took what there was). Per idle till: the
// run's wall time (best and median of rounds), the same with the tills behind the test proxy at 20 ms round trip, the
// round trips, transactions, prepares and attachments the driver counted to the tills and to the rep base, the round
// trips the proxy saw on the wire (tills and rep base each behind a proxy of their own), the rows each
// side's server counted written (MON$RECORD_STATS) and the transactions it counted begun (MON$NEXT_TRANSACTION).
// Then a run over 10 tills that cannot be reached (dead ports): its time against the connect time-out.
#include "replicator_server/directconnection/directconnectionreplicator.h"

#include "benchkit.h"
#include "deadport.h"
#include "fbconnection.h"
#include "fbtestdb.h"
#include "replsqltest.h"
#include "tcpproxy.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlDriver>

#include <algorithm>
#include <memory>
#include <vector>

namespace {
const int goodsRows = 5000;
const int deadTills = 10;

QString demoFile(QString const& name, QVector<QPair<QString, QString>> const& values)
{
    QFile file(QStringLiteral(FERROLT_SOURCE_DIR "/demo/") + name);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QString text = QString::fromUtf8(file.readAll());
    for (auto const& value : values)
        text.replace(QLatin1Char('@') + value.first + QLatin1Char('@'), value.second);
    return text;
}

QString tillUuid(int id)
{
    return QStringLiteral("6F1E2D3C-0001-4A5B-8C7D-0000%1").arg(id, 8, 10, QLatin1Char('0'));
}

// The rep base of the demo with its goods grown to `goodsRows`, every stamp a day back (the tills are idle, not
// catching up on goods changed a moment ago), and no till listed yet.
QString repSql()
{
    return demoFile(QStringLiteral("rep.sql"), {{QStringLiteral("KASA1"), QStringLiteral("none")},
                                                {QStringLiteral("KASA2"), QStringLiteral("none")},
                                                {QStringLiteral("UUID1"), tillUuid(1)},
                                                {QStringLiteral("UUID2"), tillUuid(2)},
                                                {QStringLiteral("KASA_USER"), FbTestDb::user()},
                                                {QStringLiteral("KASA_PASSWORD"), FbTestDb::password()},
                                                {QStringLiteral("UPDATES"), QStringLiteral("/tmp")}})
        + QStringLiteral("DELETE FROM t_rep_kasses;\n"
                         "SET TERM ^ ;\n"
                         "EXECUTE BLOCK AS DECLARE i INTEGER = 13; BEGIN\n"
                         "  WHILE (i <= %1) DO BEGIN\n"
                         "    INSERT INTO goods (goods_id, goods_name, goods_price, goods_rest, ts)\n"
                         "    VALUES (:i, 'Goods ' || :i, :i / 100.0, 10, DATEADD(:i SECOND TO TIMESTAMP '2024-01-01'));\n"
                         "    i = i + 1;\n"
                         "  END\n"
                         "END^\n"
                         "SET TERM ; ^\n"
                         "UPDATE goods SET ts = DATEADD(goods_id SECOND TO TIMESTAMP '2024-01-01') WHERE goods_id <= 12;\n"
                         "COMMIT;\n")
              .arg(goodsRows);
}

QString tillSql(int id)
{
    return demoFile(QStringLiteral("kasa.sql"), {{QStringLiteral("ID"), QString::number(id)},
                                                 {QStringLiteral("UUID"), tillUuid(id)}})
        + QStringLiteral("UPDATE t_sales SET ts = DATEADD(-1 DAY TO ts);\nCOMMIT;\n");
}

// The rep base's client list: tills 1..n at `host` ("127.0.0.1" or a proxy's).
QString clientListSql(std::vector<std::unique_ptr<FbTestDb>> const& tills, int n, QString const& host)
{
    QString sql = QStringLiteral("DELETE FROM t_rep_kasses;\n");
    for (int i = 0; i < n; ++i)
        sql += QStringLiteral("INSERT INTO t_rep_kasses (id, uuid, connection_string, user_name, user_password, "
                              "is_active) VALUES (%1, CHAR_TO_UUID('%2'), %3, %4, %5, 1);\n")
                   .arg(i + 1)
                   .arg(tillUuid(i + 1), quoted(host + QLatin1Char(':') + tills.at(i)->path()),
                        quoted(FbTestDb::user()), quoted(FbTestDb::password()));
    return sql + QStringLiteral("COMMIT;\n");
}

// What one side's server counts for its database: rows written and the next transaction's number.
struct ServerCount
{
    qint64 rows = 0;
    qint64 transactions = 0;
};

ServerCount serverCount(FbConnection& probe)
{
    const QStringList row = probe.value(QStringLiteral(
        "select r.mon$record_inserts + r.mon$record_updates + r.mon$record_deletes, d.mon$next_transaction "
        "from mon$database d join mon$record_stats r on r.mon$stat_id = d.mon$stat_id")).split(QLatin1Char('|'));
    return ServerCount{row.value(0).toLongLong(), row.value(1).toLongLong()};
}

// The driver's counts of every database this process attached to.
QVariantMap driverCounts(FbConnection& any)
{
    QVariantMap counts;
    QMetaObject::invokeMethod(any.db().driver(), "callCountsByDatabase", Qt::DirectConnection,
                              Q_RETURN_ARG(QVariantMap, counts));
    return counts;
}

qint64 countOf(QVariantMap const& counts, QString const& database, QString const& key)
{
    return counts.value(database).toMap().value(key).toLongLong();
}

// Sums per side over one run, divided by the tills at the end.
struct Side
{
    qint64 roundTrips = 0;
    qint64 transactions = 0;
    qint64 prepares = 0;
    qint64 attachments = 0;
    qint64 fetches = 0;
    qint64 rows = 0;
    qint64 serverTransactions = 0;
    qint64 wire = 0;
};

struct Figures
{
    int tills = 0;
    QVector<qint64> ms;
    qint64 slowMs = -1;
    Side till;
    Side rep;

    qint64 best() const { return *std::min_element(ms.begin(), ms.end()); }
    qint64 median() const
    {
        QVector<qint64> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted.at(sorted.size() / 2);
    }
};

QString perTill(qint64 total, int tills)
{
    return QString::number(double(total) / tills, 'f', 1);
}
}

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(httpbench::quietMessages);
    if (!FbTestDb::serverReachable())
        return fail(FbTestDb::unreachableReason());
    // Arguments: the numbers of tills (10 and 100 without any), and "--no-dead" to leave out the dead tills.
    QVector<int> sizes;
    bool deadCase = true;
    for (int i = 1; i < argc; ++i) {
        if (QLatin1String(argv[i]) == QLatin1String("--no-dead"))
            deadCase = false;
        else
            sizes << QString::fromLatin1(argv[i]).toInt();
    }
    if (sizes.isEmpty())
        sizes = {10, 100};
    const int most = *std::max_element(sizes.begin(), sizes.end());

    QString output;
    FbTestDb rep(FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("bench_chrep"));
    if (!rep.isValid() || !rep.runSql(repSql(), &output))
        return fail(rep.error() + output);
    std::vector<std::unique_ptr<FbTestDb>> tills;
    for (int i = 1; i <= most; ++i) {
        tills.emplace_back(new FbTestDb(FbTestDb::schemaFiles(QStringLiteral("kasa")), QStringLiteral("bench_chk")));
        if (!tills.back()->isValid() || !tills.back()->runSql(tillSql(i), &output))
            return fail(tills.back()->error() + output);
    }
    FbConnection repProbe(rep);
    std::vector<std::unique_ptr<FbConnection>> tillProbes;
    for (auto const& till : tills)
        tillProbes.emplace_back(new FbConnection(*till));

    TestLogFile logFile;
    sSettings settings;
    const auto run = [&](sDataBase const& base) {
        DirectConnectionReplicator replicator(settings, logFile.log);
        replicator.setOutFile(logFile.log.logPath() + QStringLiteral("/ferrolt.log"));
        return replicator.doRepl(base, 0);
    };
    const auto failedRun = [&](QString const& what) {
        const QStringList lines = logFile.lines();
        return fail(what + QStringLiteral(":\n") + lines.mid(lines.size() - 40).join(QLatin1Char('\n')));
    };
    const QString direct = FbTestDb::host();
    const QString repDatabase = direct + QLatin1Char(':') + rep.path();

    QVector<Figures> all;
    for (const int n : sizes) {
        Figures figures;
        figures.tills = n;
        if (!rep.runSql(clientListSql(tills, n, direct), &output))
            return fail(output);
        // The first runs take the goods, the receipts and the cashiers; the tills are idle from then on.
        for (int i = 0; i < 2; ++i)
            if (run(rep.description()) != n)
                return failedRun(QStringLiteral("a first run"));

        const int rounds = n <= 10 ? 7 : 3;
        for (int round = 0; round < rounds; ++round) {
            QElapsedTimer timer;
            timer.start();
            if (run(rep.description()) != n)
                return failedRun(QStringLiteral("an idle run"));
            figures.ms << timer.elapsed();
        }

        // One more idle run, counted by the driver and by each server; the driver's counts leave out the probes.
        const ServerCount repBefore = serverCount(repProbe);
        QVector<ServerCount> tillBefore;
        for (int i = 0; i < n; ++i)
            tillBefore << serverCount(*tillProbes.at(i));
        const QVariantMap driverBefore = driverCounts(repProbe);
        if (run(rep.description()) != n)
            return failedRun(QStringLiteral("the counted run"));
        const QVariantMap driverAfter = driverCounts(repProbe);
        const ServerCount repAfter = serverCount(repProbe);
        QVector<ServerCount> tillAfter;
        for (int i = 0; i < n; ++i)
            tillAfter << serverCount(*tillProbes.at(i));
        const auto add = [&](Side& side, QString const& database, ServerCount const& before, ServerCount const& after) {
            const auto delta = [&](QString const& key) {
                return countOf(driverAfter, database, key) - countOf(driverBefore, database, key);
            };
            side.roundTrips += delta(QStringLiteral("roundTrips"));
            side.transactions += delta(QStringLiteral("transactions"));
            side.prepares += delta(QStringLiteral("prepares"));
            side.attachments += delta(QStringLiteral("attachments"));
            side.fetches += delta(QStringLiteral("fetches"));
            side.rows += after.rows - before.rows;
            // The probe's own read of the count is one of them.
            side.serverTransactions += after.transactions - before.transactions - 1;
        };
        add(figures.rep, repDatabase, repBefore, repAfter);
        for (int i = 0; i < n; ++i)
            add(figures.till, direct + QLatin1Char(':') + tills.at(i)->path(), tillBefore.at(i), tillAfter.at(i));

        // The same on the wire: each side behind a proxy of its own, with a millisecond each way, so that the
        // answer to the first packets of a request cannot come back before the rest.
        {
            TcpProxy tillProxy(direct, 3050);
            TcpProxy repProxy(direct, 3050);
            if (!tillProxy.start() || !repProxy.start())
                return fail(QStringLiteral("a proxy does not listen"));
            tillProxy.setDelays(1, 1);
            repProxy.setDelays(1, 1);
            if (!rep.runSql(clientListSql(tills, n, tillProxy.firebirdHost()), &output))
                return fail(output);
            sDataBase viaProxy = rep.description();
            viaProxy.hostName = repProxy.firebirdHost();
            if (run(viaProxy) != n)
                return failedRun(QStringLiteral("a run through the proxies"));
            const qint64 tillBase = tillProxy.exchanges() + tillProxy.accepted();
            const qint64 repBase = repProxy.exchanges() + repProxy.accepted();
            if (run(viaProxy) != n)
                return failedRun(QStringLiteral("a run through the proxies"));
            figures.till.wire = tillProxy.exchanges() + tillProxy.accepted() - tillBase;
            figures.rep.wire = repProxy.exchanges() + repProxy.accepted() - repBase;

            // The tills behind a link of 20 ms round trip.
            if (n <= 10) {
                tillProxy.setDelays(10, 10);
                for (int round = 0; round < 3; ++round) {
                    QElapsedTimer timer;
                    timer.start();
                    if (run(rep.description()) != n)
                        return failedRun(QStringLiteral("a run at 20 ms"));
                    const qint64 ms = timer.elapsed();
                    figures.slowMs = figures.slowMs < 0 ? ms : qMin(figures.slowMs, ms);
                }
            }
        }
        if (!rep.runSql(clientListSql(tills, n, direct), &output))
            return fail(output);
        all << figures;
    }

    out() << QStringLiteral("idle tills of one rep base (%1 goods, the demo's seven-step scenario), per idle till:")
                 .arg(goodsRows)
          << Qt::endl;
    const auto line = [](QString const& what, QStringList const& values) {
        QString text = QStringLiteral("  %1").arg(what, -44);
        for (QString const& value : values)
            text += QStringLiteral("%1").arg(value, 14);
        out() << text << Qt::endl;
    };
    QStringList header;
    for (Figures const& f : all)
        header << QStringLiteral("%1 tills").arg(f.tills);
    line(QString(), header);
    const auto row = [&](QString const& what, std::function<QString(Figures const&)> const& value) {
        QStringList values;
        for (Figures const& f : all)
            values << value(f);
        line(what, values);
    };
    row(QStringLiteral("ms, best / median"), [](Figures const& f) {
        return QStringLiteral("%1 / %2").arg(perTill(f.best(), f.tills), perTill(f.median(), f.tills));
    });
    row(QStringLiteral("ms, tills at 20 ms round trip (best of 3)"),
        [](Figures const& f) { return f.slowMs < 0 ? QStringLiteral("-") : perTill(f.slowMs, f.tills); });
    const auto sides = [&](QString const& what, std::function<qint64(Side const&)> const& value) {
        row(what + QStringLiteral(", till / rep"), [&](Figures const& f) {
            return QStringLiteral("%1 / %2").arg(perTill(value(f.till), f.tills), perTill(value(f.rep), f.tills));
        });
    };
    sides(QStringLiteral("round trips (driver)"), [](Side const& s) { return s.roundTrips; });
    sides(QStringLiteral("round trips on the wire (proxy)"), [](Side const& s) { return s.wire; });
    sides(QStringLiteral("transactions (driver)"), [](Side const& s) { return s.transactions; });
    sides(QStringLiteral("transactions (server)"), [](Side const& s) { return s.serverTransactions; });
    sides(QStringLiteral("prepares"), [](Side const& s) { return s.prepares; });
    sides(QStringLiteral("attachments"), [](Side const& s) { return s.attachments; });
    sides(QStringLiteral("fetch calls"), [](Side const& s) { return s.fetches; });
    sides(QStringLiteral("rows written (server)"), [](Side const& s) { return s.rows; });

    if (!deadCase)
        return 0;
    // Tills that take no connection: dead ports, each tried with the connect time-out.
    std::vector<std::unique_ptr<DeadPort>> dead;
    QString sql = QStringLiteral("DELETE FROM t_rep_kasses;\n");
    for (int i = 1; i <= deadTills; ++i) {
        dead.emplace_back(new DeadPort);
        if (!dead.back()->isValid())
            return fail(QStringLiteral("no dead port"));
        sql += QStringLiteral("INSERT INTO t_rep_kasses (id, connection_string, user_name, user_password, is_active) "
                              "VALUES (%1, %2, %3, %4, 1);\n")
                   .arg(i)
                   .arg(quoted(dead.back()->firebirdHost() + QStringLiteral(":/nowhere.fdb")),
                        quoted(FbTestDb::user()), quoted(FbTestDb::password()));
    }
    if (!rep.runSql(sql + QStringLiteral("COMMIT;\n"), &output))
        return fail(output);
    QElapsedTimer timer;
    timer.start();
    if (run(rep.description()) != 0)
        return failedRun(QStringLiteral("the run over dead tills"));
    const qint64 deadMs = timer.elapsed();
    out() << QStringLiteral("%1 tills that take no connection (connect time-out %2 s): the run %3 s, %4 time-outs")
                 .arg(deadTills)
                 .arg(settings.connectTimeout)
                 .arg(deadMs / 1000.0, 0, 'f', 1)
                 .arg(deadMs / (settings.connectTimeout * 1000.0), 0, 'f', 2)
          << Qt::endl;
    return 0;
}
