// Moves 50,000 goods rows between two bases on the local server: through record JSON
// (jsonFromSql, then execUpdQueryFromJson committing every 500 rows) and through a plain
// prepared loop over the driver (fetch, then insert with the same commits), in one run.
#include "Replication/ReplSql/sqlbase.h"

#include "fbtestdb.h"
#include "replsqltest.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTextStream>
#include <QVector>

namespace {
const int rowCount = 50000;
const int countToCommit = 500;
const QString insertAll = QStringLiteral("insert into %1 (id, name, article, barcode, price, quantity, unit_id, "
                                         "group_id, changed, ts) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");

QTextStream& out()
{
    static QTextStream stream(stdout);
    return stream;
}

double rate(qint64 ms)
{
    return ms > 0 ? rowCount * 1000.0 / ms : 0.0;
}

void report(QString const& what, qint64 ms)
{
    out() << QStringLiteral("%1 %2 ms  %3 rows/s").arg(what, -40).arg(ms, 7).arg(rate(ms), 10, 'f', 0) << Qt::endl;
}

int fail(QString const& text)
{
    out() << "FAILED: " << text << Qt::endl;
    return 1;
}

int countRows(sqlBase& base, QString const& table)
{
    QString count;
    base.queryLine(QStringLiteral("select count(*) from ") + table, count);
    return count.toInt();
}
}

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (!FbTestDb::serverReachable())
        return fail(FbTestDb::unreachableReason());

    FbTestDb source(QStringList(), QStringLiteral("bench_src"));
    FbTestDb destination(QStringList(), QStringLiteral("bench_dst"));
    QString output;
    if (!source.isValid() || !destination.isValid())
        return fail(source.error() + destination.error());
    if (!source.runSql(goodsSchema() + QStringLiteral("EXECUTE PROCEDURE fill_goods(%1);\nCOMMIT;\n").arg(rowCount),
                       &output)
        || !destination.runSql(goodsSchema(), &output))
        return fail(output);

    TestLogFile logFile;
    sqlBase from(nullptr);
    sqlBase to(nullptr);
    if (!from.Init(source.description(), logFile.log, countToCommit, QStringLiteral("src"))
        || !to.Init(destination.description(), logFile.log, countToCommit, QStringLiteral("dst")))
        return fail(from.lastError + to.lastError);
    const QString select = QStringLiteral("select * from goods order by id");

    // Through the layer.
    QElapsedTimer timer;
    timer.start();
    QJsonObject json;
    if (!from.jsonFromSql(select, json) || json.value(QLatin1String("Records")).toArray().size() != rowCount)
        return fail(QStringLiteral("jsonFromSql: ") + from.lastError);
    const qint64 jsonMs = timer.restart();
    int count = 0;
    if (!to.execUpdQueryFromJson(json, insertAll.arg(QStringLiteral("goods_copy")), count, 0, -1) || count != rowCount)
        return fail(QStringLiteral("execUpdQueryFromJson: ") + to.lastError);
    const qint64 writeMs = timer.restart();

    // The plain loop over the driver: the same rows, the same statement, the same commits.
    QVector<QVariantList> rows;
    rows.reserve(rowCount);
    {
        QSqlQuery query(from.readDB);
        query.setForwardOnly(true);
        from.readDB.transaction();
        if (!query.exec(select))
            return fail(query.lastError().text());
        const int columns = query.record().count();
        while (query.next()) {
            QVariantList row;
            row.reserve(columns);
            for (int i = 0; i < columns; ++i)
                row << query.value(i);
            rows << row;
        }
        from.readDB.commit();
    }
    const qint64 fetchMs = timer.restart();
    {
        to.writeDB.transaction();
        QSqlQuery query(to.writeDB);
        if (!query.prepare(insertAll.arg(QStringLiteral("goods"))))
            return fail(query.lastError().text());
        int sinceCommit = 0;
        for (const QVariantList& row : rows) {
            for (int i = 0; i < row.size(); ++i)
                query.bindValue(i, row.at(i));
            if (!query.exec())
                return fail(query.lastError().text());
            if (++sinceCommit == countToCommit) {
                to.writeDB.commit();
                to.writeDB.transaction();
                sinceCommit = 0;
            }
        }
        to.writeDB.commit();
    }
    const qint64 insertMs = timer.restart();
    if (countRows(to, QStringLiteral("goods")) != rowCount || countRows(to, QStringLiteral("goods_copy")) != rowCount)
        return fail(QStringLiteral("row counts differ"));

    out() << QStringLiteral("%1 rows x 10 columns, commit every %2 rows").arg(rowCount).arg(countToCommit) << Qt::endl;
    report(QStringLiteral("jsonFromSql"), jsonMs);
    report(QStringLiteral("plain fetch loop"), fetchMs);
    report(QStringLiteral("execUpdQueryFromJson"), writeMs);
    report(QStringLiteral("plain prepared insert loop"), insertMs);
    report(QStringLiteral("layer, both halves"), jsonMs + writeMs);
    report(QStringLiteral("plain, both halves"), fetchMs + insertMs);
    const double writeRatio = insertMs > 0 ? double(writeMs) / insertMs : 0.0;
    const double totalRatio = (fetchMs + insertMs) > 0 ? double(jsonMs + writeMs) / (fetchMs + insertMs) : 0.0;
    out() << QStringLiteral("write half: layer / plain = %1").arg(writeRatio, 0, 'f', 2) << Qt::endl;
    out() << QStringLiteral("both halves: layer / plain = %1 (goal <= 1.50)").arg(totalRatio, 0, 'f', 2) << Qt::endl;
    return 0;
}
