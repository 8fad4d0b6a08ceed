/*
 * Shared helpers for the benchmark programs: one stdout stream for all output, best-time keeping
 * and rate lines, plain fetch-then-insert copy loops over a QSqlDatabase, SQL script builders,
 * counters over replication log lines, and an HTTP load table. Driver errors travel back through
 * the optional `error` pointer, by way of `failed`. copyGoods builds the SQL, and copyRows reads
 * every row into memory before insertRows writes any. measureAll calls measure once per workload
 * and client count; each client runs on its own thread, and their latencies are merged into
 * percentiles.
 */
#include "benchkit.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace {
// Returns false so callers can write `return failed(...)`; a null `error` drops the reason.
bool failed(QString* error, QString const& reason)
{
    if (error)
        *error = reason;
    return false;
}
}

QTextStream& out()
{
    // Created on first call and shared by every caller; the Qt::endl that callers write also
    // flushes it.
    static QTextStream stream(stdout);
    return stream;
}

int fail(QString const& text)
{
    out() << "FAILED: " << text << Qt::endl;
    return 1;
}

QString quoted(QString text)
{
    // Each single quote is doubled: it's becomes 'it''s'.
    return QLatin1Char('\'') + text.replace(QLatin1Char('\''), QStringLiteral("''")) + QLatin1Char('\'');
}

bool timed(qint64& best, std::function<bool()> const& work)
{
    QElapsedTimer timer;
    timer.start();
    if (!work())
        return false;
    const qint64 ms = timer.elapsed();
    // A negative `best` means no time kept yet; failed work returns before this and leaves `best`
    // as it was.
    if (best < 0 || ms < best)
        best = ms;
    return true;
}

void RateReport::operator()(QString const& what, qint64 ms) const
{
    // For example, 5000 rows in 250 ms gives 20000 rows/s; 0 ms prints a rate of 0 rather than
    // dividing by zero. The negative width left-aligns `what`.
    const double rate = ms > 0 ? rows * 1000.0 / ms : 0.0;
    out() << QStringLiteral("%1 %2 ms  %3 rows/s").arg(what, -width).arg(ms, 7).arg(rate, 10, 'f', 0) << Qt::endl;
}

bool fetchRows(QSqlDatabase& db, QString const& select, QVector<QVariantList>& rows, QString* error)
{
    rows.clear();
    db.transaction();
    {
        QSqlQuery query(db);
        query.setForwardOnly(true);
        if (!query.exec(select))
            return failed(error, query.lastError().text());
        const int columns = query.record().count();
        // A failed fetch also ends this loop, which is why lastError is checked afterwards.
        while (query.next()) {
            QVariantList row;
            row.reserve(columns);
            for (int i = 0; i < columns; ++i)
                row << query.value(i);
            rows << row;
        }
        // A fetch that fails part-way ends like the end of the rows; the error tells them apart.
        if (query.lastError().isValid()) {
            db.rollback();
            return failed(error, query.lastError().text());
        }
    }
    db.commit();
    return true;
}

bool insertRows(QSqlDatabase& db, QString const& insert, QVector<QVariantList> const& rows, int countToCommit,
                QString* error)
{
    db.transaction();
    QSqlQuery query(db);
    if (!query.prepare(insert))
        return failed(error, query.lastError().text());
    // With countToCommit 500 and 1200 rows, commits happen after rows 500 and 1000, and the last
    // 200 rows are committed on the final line. A value of zero or less is never reached, so
    // everything goes in one commit.
    int sinceCommit = 0;
    for (QVariantList const& row : rows) {
        for (int i = 0; i < row.size(); ++i)
            query.bindValue(i, row.at(i));
        if (!query.exec())
            return failed(error, query.lastError().text());
        if (++sinceCommit == countToCommit) {
            if (!db.commit())
                return failed(error, db.lastError().text());
            // This reopens a transaction, so the rows that follow are not left outside one.
            db.transaction();
            sinceCommit = 0;
        }
    }
    // A successful commit gives true; otherwise `failed` records the reason and gives false.
    return db.commit() || failed(error, db.lastError().text());
}

bool copyRows(QSqlDatabase& from, QString const& select, QSqlDatabase& to, QString const& insert, int countToCommit,
              QString* error)
{
    QVector<QVariantList> rows;
    // The insert is not attempted when the fetch fails.
    return fetchRows(from, select, rows, error) && insertRows(to, insert, rows, countToCommit, error);
}

bool copyGoods(QSqlDatabase& from, QSqlDatabase& to, int countToCommit, QString const& write, QString* error)
{
    const QString columns = QStringLiteral("goods_id, goods_name, goods_price, is_del, ts");
    // The select and the insert share one column list, so bound positions 0 to 4 follow the
    // selected columns.
    return copyRows(from, QStringLiteral("select %1 from goods order by ts").arg(columns), to,
                    QStringLiteral("%1 into t_goods (%2) values (?, ?, ?, ?, ?)").arg(write, columns), countToCommit,
                    error);
}

QString goodsStepSql(int rows, QString const& name)
{
    // SET TERM lets the block's inner semicolons stand. Goods i gets id i, the name `name` plus a
    // blank plus i, and price i / 100: with rows 3 and name "G", that gives 'G 1' to 'G 3' priced
    // 0.01 to 0.03.
    return QStringLiteral(
               "SET TERM ^ ;\n"
               "EXECUTE BLOCK AS DECLARE i INTEGER = 1; BEGIN\n"
               "  WHILE (i <= %1) DO BEGIN\n"
               "    INSERT INTO goods (goods_id, goods_name, goods_price, goods_rest, ts)\n"
               "    VALUES (:i, %2 || :i, :i / 100.0, 0, DATEADD(:i SECOND TO TIMESTAMP '2024-01-01 00:00:00'));\n"
               "    i = i + 1;\n"
               "  END\n"
               "END^\n"
               "SET TERM ; ^\n"
               "INSERT INTO t_rep_scenario_steps (scenario_id, step_id, message, run_object, local_table_name,\n"
               "  remote_table_name, by_ts, ts_field_name, run_place)\n"
               "VALUES (1, 1, 'goods', 'REP_FROM_LOCAL_TO_REMOTE', 'goods', 't_goods', 1, 'ts', 'goods');\n"
               "COMMIT;\n")
        .arg(rows)
        .arg(quoted(name + QLatin1Char(' ')));
}

int copiedRows(QStringList const& lines, int from)
{
    static const QString count = QStringLiteral("       STEP SYNC RECORD COUNT: ");
    int rows = 0;
    // Only lines that begin with the exact indented prefix count; toInt gives 0 for text that is
    // not a number.
    for (int i = from; i < lines.size(); ++i)
        if (lines.at(i).startsWith(count))
            rows += lines.at(i).mid(count.size()).toInt();
    return rows;
}

int readAgainRows(QStringList const& lines, int from)
{
    static const QRegularExpression again(QStringLiteral("^ +read again from .*: (\\d+) rows$"));
    int rows = 0;
    for (int i = from; i < lines.size(); ++i) {
        const QRegularExpressionMatch match = again.match(lines.at(i));
        if (match.hasMatch())
            rows += match.captured(1).toInt();
    }
    return rows;
}

QString oneTillSql(QString const& connection, QString const& user, QString const& password)
{
    // Every listed till is deleted first, so only id 1 remains.
    return QStringLiteral("DELETE FROM t_rep_kasses;\n"
                          "INSERT INTO t_rep_kasses (id, connection_string, user_name, user_password, is_active) "
                          "VALUES (1, %1, %2, %3, 1);\nCOMMIT;\n")
        .arg(quoted(connection), quoted(user), quoted(password));
}

namespace httpbench {
void quietMessages(QtMsgType type, QMessageLogContext const&, QString const& text)
{
    // Debug and info messages are dropped.
    if (type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg)
        std::fprintf(stderr, "%s\n", qPrintable(text));
}

namespace {
void printHeader(Columns const& c)
{
    std::printf("%-*s %*s %*s %*s %*s %*s %*s %9s\n", c.workload, "workload", c.clients, "clients", c.requests,
                "requests", c.rate, "requests/s", c.latency, "p50 ms", c.latency, "p99 ms", c.max, "max ms",
                "failures");
}

void measure(char const* workload, int clients, int total, ClientFactory const& makeClient, Columns const& c)
{
    // With total 1000 and 64 clients, each client sends 15 requests, 960 in all; the table prints
    // the real number of samples.
    const int perClient = qMax(1, total / clients);
    QVector<QVector<qint64>> nanos(clients);
    std::atomic<int> failures{0};
    QVector<QThread*> threads;
    for (int client = 0; client < clients; ++client) {
        // makeClient runs inside the thread. Each thread writes only to its own nanos entry, and
        // the shared failure count is atomic.
        threads << QThread::create([&, client] {
            const std::function<bool()> send = makeClient();
            nanos[client].reserve(perClient);
            QElapsedTimer timer;
            for (int i = 0; i < perClient; ++i) {
                timer.start();
                if (!send())
                    ++failures;
                // Failed requests are timed and counted in the latencies too.
                nanos[client] << timer.nsecsElapsed();
            }
        });
    }
    QElapsedTimer wall;
    // The wall clock covers the threads running, not their creation.
    wall.start();
    for (QThread* t : threads)
        t->start();
    for (QThread* t : threads)
        t->wait();
    const double seconds = wall.nsecsElapsed() / 1e9;
    qDeleteAll(threads);

    QVector<qint64> sorted;
    for (auto const& own : nanos)
        sorted += own;
    std::sort(sorted.begin(), sorted.end());
    const auto ms = [&sorted](double share) {
        // The index is share times the sample count, clamped to the last sample: with 960 samples,
        // 0.99 picks index 950.
        return sorted.at(qMin(sorted.size() - 1, int(share * sorted.size()))) / 1e6;
    };
    std::printf("%-*s %*d %*d %*.0f %*.3f %*.3f %*.3f %9d\n", c.workload, workload, c.clients, clients, c.requests,
                sorted.size(), c.rate, sorted.size() / seconds, c.latency, ms(0.50), c.latency, ms(0.99), c.max,
                sorted.last() / 1e6, failures.load());
    std::fflush(stdout);
}
}

void measureAll(QVector<Workload> const& workloads, int total, Columns const& columns)
{
    printHeader(columns);
    for (Workload const& workload : workloads) {
        for (int clients : {1, 8, 64})
            measure(workload.first, clients, total, workload.second, columns);
    }
}

std::function<bool()> rawGet(quint16 port, QByteArray const& path, QByteArray const& body)
{
    const QByteArray request = "GET " + path + " HTTP/1.1\r\n\r\n";
    // The answer must end with the blank line after the headers followed directly by `body`.
    const QByteArray ending = "\r\n\r\n" + body;
    return [port, request, ending] {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!socket.waitForConnected(5000))
            return false;
        socket.write(request);
        QByteArray answer;
        // Reading continues until the peer closes or 5 s pass without new data.
        while (socket.waitForReadyRead(5000))
            answer += socket.readAll();
        return answer.endsWith(ending);
    };
}
}
