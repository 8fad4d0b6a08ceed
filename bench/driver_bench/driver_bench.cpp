// Rows per second of QFIREBIRD and QIBASE on the same database: 50,000 rows of (INTEGER,
// VARCHAR(60) Cyrillic, NUMERIC(15,2), TIMESTAMP) inserted through one prepared statement in
// one transaction, then fetched forward-only reading every value. Best of several rounds.
#include "fbconnection.h"
#include "fbtestdb.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTextStream>

#include <cstdio>

namespace {
// Times the two Qt SQL drivers against one Firebird test database, using the same in-memory rows
// for both. main builds the rows once. Each round then hands them to runRound, first under
// QFIREBIRD and then under QIBASE, and each driver gets its own table. runRound times the insert
// and the fetch, checks what came back, and raises the driver's best rates in a shared Figures.
// main compares the two checksums before printing the rates and their ratios.
constexpr int rowCount = 50000;
constexpr int rounds = 5;

struct Row
{
    int id;
    QString text;
    double amount;
    QDateTime moment;
};

struct Figures
{
    double insertRate = 0;
    double fetchRate = 0;
    // Only the last successful round's sum survives, because each round overwrites it.
    qint64 checksum = 0;
};

bool fail(QString const& what)
{
    std::fprintf(stderr, "%s\n", qPrintable(what));
    return false;
}

// Fails on the first error and leaves best untouched. The caller must pass a table name not used
// before, since CREATE TABLE runs without a drop.
bool runRound(FbTestDb const& base, QString const& driver, QString const& options, QString const& table,
              QVector<Row> const& rows, Figures* best)
{
    if (!base.runSql(QStringLiteral("CREATE TABLE %1 (ID INTEGER, S VARCHAR(60), N NUMERIC(15,2), TS TIMESTAMP);\n"
                                    "COMMIT;\n").arg(table)))
        return fail(QStringLiteral("cannot create %1").arg(table));
    Figures f;
    {
        FbConnection connection(base.path(), FbTestDb::user(), FbTestDb::password(), FbTestDb::host(), driver, options);
        QSqlDatabase& db = connection.db();
        if (!connection.open())
            return fail(driver + QStringLiteral(": ") + db.lastError().text());

        QElapsedTimer timer;
        timer.start();
        QSqlQuery insert(db);
        if (!db.transaction() || !insert.prepare(QStringLiteral("INSERT INTO %1 (ID, S, N, TS) VALUES (?, ?, ?, ?)").arg(table)))
            return fail(driver + QStringLiteral(": ") + insert.lastError().text());
        for (const Row& row : rows) {
            insert.bindValue(0, row.id);
            insert.bindValue(1, row.text);
            insert.bindValue(2, row.amount);
            insert.bindValue(3, row.moment);
            if (!insert.exec())
                return fail(driver + QStringLiteral(": ") + insert.lastError().text());
        }
        if (!db.commit())
            return fail(driver + QStringLiteral(": ") + db.lastError().text());
        // The elapsed time is clamped to at least 1 ms to avoid dividing by zero. For example,
        // 50,000 rows in 2,000 ms gives 25,000 rows/s.
        f.insertRate = rowCount * 1000.0 / qMax<qint64>(1, timer.elapsed());

        timer.restart();
        QSqlQuery select(db);
        select.setForwardOnly(true);
        if (!select.exec(QStringLiteral("SELECT ID, S, N, TS FROM %1").arg(table)))
            return fail(driver + QStringLiteral(": ") + select.lastError().text());
        int read = 0;
        while (select.next()) {
            const int id = select.value(0).toInt();
            const QString text = select.value(1).toString();
            const double amount = select.value(2).toDouble();
            const QDateTime moment = select.value(3).toDateTime();
            // Sums the id, the text length, the amount in whole cents and the timestamp's
            // milliseconds. For row 1, amount 0.26 gives 26.5, which truncates to 26, and its
            // moment is 1001 ms past start, so it adds msec 1.
            f.checksum += id + text.size() + qint64(amount * 100 + 0.5) + moment.time().msec();
            // Only the first row fetched is compared. It is looked up by its own id because the
            // select has no ORDER BY.
            if (read == 0 && text != rows.at(id).text)
                return fail(driver + QStringLiteral(": text read back wrong: ") + text);
            ++read;
        }
        f.fetchRate = rowCount * 1000.0 / qMax<qint64>(1, timer.elapsed());
        if (read != rowCount)
            return fail(driver + QStringLiteral(": %1 rows read").arg(read));
    }
    best->insertRate = qMax(best->insertRate, f.insertRate);
    best->fetchRate = qMax(best->fetchRate, f.fetchRate);
    best->checksum = f.checksum;
    return true;
}
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::addLibraryPath(QStringLiteral(FERROLT_BIN_DIR));
    // An empty reason means the server can be reached.
    const QString unreachable = FbTestDb::unreachableReason();
    if (!unreachable.isEmpty())
        return fail(QStringLiteral("Firebird: ") + unreachable), 1;
    FbTestDb base(QStringList(), QStringLiteral("bench"));
    if (!base.isValid())
        return fail(base.error()), 1;

    QVector<Row> rows;
    rows.reserve(rowCount);
    // Steps of 1001 ms make each row's millisecond part equal i % 1000, so the checksum sees the
    // timestamp. Amounts run from 0.25 for row 0 to 500.24 for row 49999.
    const QDateTime start(QDate(2024, 3, 1), QTime(8, 0));
    for (int i = 0; i < rowCount; ++i)
        rows.append({i, QStringLiteral("Товар №%1 — молоко «Простоквашино» 3,2%").arg(i), (i % 100000) / 100.0 + 0.25,
                     start.addMSecs(qint64(i) * 1001)});

    Figures ours, theirs;
    // QIBASE knows no WIN1251 connection; UTF8 is how it reads the Cyrillic text right.
    for (int r = 0; r < rounds; ++r) {
        // The table names BF0 to BF4 and BI0 to BI4 keep every round on a fresh table. If
        // QFIREBIRD fails, the QIBASE round is skipped.
        if (!runRound(base, QStringLiteral("QFIREBIRD"), QStringLiteral("CHARSET=WIN1251"),
                      QStringLiteral("BF%1").arg(r), rows, &ours)
            || !runRound(base, QStringLiteral("QIBASE"), QStringLiteral("ISC_DPB_LC_CTYPE=UTF8"),
                         QStringLiteral("BI%1").arg(r), rows, &theirs))
            return 1;
    }
    // Compares only the last round's sums.
    if (ours.checksum != theirs.checksum)
        return fail(QStringLiteral("the drivers read different values")), 1;

    QTextStream out(stdout);
    out << QStringLiteral("%1 rows, best of %2 rounds\n").arg(rowCount).arg(rounds);
    out << QStringLiteral("prepared insert:    QFIREBIRD %1 rows/s, QIBASE %2 rows/s, ratio %3\n")
               .arg(ours.insertRate, 0, 'f', 0)
               .arg(theirs.insertRate, 0, 'f', 0)
               .arg(ours.insertRate / theirs.insertRate, 0, 'f', 2);
    out << QStringLiteral("forward-only fetch: QFIREBIRD %1 rows/s, QIBASE %2 rows/s, ratio %3\n")
               .arg(ours.fetchRate, 0, 'f', 0)
               .arg(theirs.fetchRate, 0, 'f', 0)
               .arg(ours.fetchRate / theirs.fetchRate, 0, 'f', 2);
    return 0;
}
