// What the benchmark programs share: their output and timing, the plain loops over the driver they measure the
// system against, the goods they copy, and the clients of the HTTP benchmarks.
#pragma once

#include <QPair>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QTextStream>
#include <QVariantList>
#include <QVector>

#include <functional>

QTextStream& out();

// Prints "FAILED: <text>"; the exit code of a failed benchmark.
int fail(QString const& text);

// `text` as an SQL string literal.
QString quoted(QString text);

// Runs `work` and keeps the shortest time in `best`; false when the work failed.
bool timed(qint64& best, std::function<bool()> const& work);

// "<what> <ms> ms  <rate> rows/s" for runs of `rows` rows, `what` in a column `width` wide.
struct RateReport
{
    int rows;
    int width;
    void operator()(QString const& what, qint64 ms) const;
};

// The plain loops over the driver: on failure they put the driver's reason in `error`.

// Every row of `select`, read forward only in a transaction of its own.
bool fetchRows(QSqlDatabase& db, QString const& select, QVector<QVariantList>& rows, QString* error = nullptr);

// `rows` through the one prepared `insert`, each row's values bound in order, committing every `countToCommit`
// rows and at the end.
bool insertRows(QSqlDatabase& db, QString const& insert, QVector<QVariantList> const& rows, int countToCommit,
                QString* error = nullptr);

// The plain loop a copy is measured against: fetchRows from `from`, then insertRows into `to`.
bool copyRows(QSqlDatabase& from, QString const& select, QSqlDatabase& to, QString const& insert, int countToCommit,
              QString* error = nullptr);

// The plain copy of the server's goods to a till's t_goods: copyRows in time stamp order, as a replication step
// reads them; `write` is "insert" or "update or insert".
bool copyGoods(QSqlDatabase& from, QSqlDatabase& to, int countToCommit, QString const& write = QStringLiteral("insert"),
               QString* error = nullptr);

// For a server base: `rows` goods named "<name> <n>", a second apart in time stamp, and a scenario step copying
// them to the till's t_goods by time stamp.
QString goodsStepSql(int rows, QString const& name);

// The rows that the replication runs logged in `lines` from line `from` on copied, summed over their steps.
int copiedRows(QStringList const& lines, int from);
// The rows that their copies by time stamp read again below their marks ("read again from ...: N rows").
int readAgainRows(QStringList const& lines, int from);

// For a server base: its one active till, at `connection`.
QString oneTillSql(QString const& connection, QString const& user, QString const& password);

// The HTTP benchmarks: each client a thread doing blocking requests one after another.
namespace httpbench {
// Made in its client's thread: the request function of one client, true when the expected answer came back.
using ClientFactory = std::function<std::function<bool()>()>;

// The widths of the table's columns (p50 and p99 share one).
struct Columns
{
    int workload;
    int clients;
    int requests;
    int rate;
    int latency;
    int max;
};

// Passes on warnings and worse to stderr, drops the rest.
void quietMessages(QtMsgType type, QMessageLogContext const& context, QString const& text);

// A workload's name in the table and its clients.
using Workload = QPair<char const*, ClientFactory>;

// The table: a line per workload and 1, 8 and 64 clients sharing `total` requests, with their rate, latencies
// and failures.
void measureAll(QVector<Workload> const& workloads, int total, Columns const& columns);

// A request over a fresh socket to 127.0.0.1:`port`: "GET <path>", true when the answer's body is `body`.
std::function<bool()> rawGet(quint16 port, QByteArray const& path, QByteArray const& body);
}
