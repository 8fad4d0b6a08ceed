// 20,000 receipts of 5 to 10 lines due on a till after a day offline, carried to a central base by replication runs
// (the documents step, batches of 500 for as long as the till's share of a run lasts, DocumentsSecondsPerTill 60):
// the runs it takes until none is due, their time, and the process's peak memory. Beside them, in the same process
// and on fresh bases each: the same receipts through a plain loop over the driver (the till's export procedures,
// one import per receipt through the central procedures, the write-back of the ids), and runs of one batch each,
// as the step went before. Then the runs with the till behind a link of 10 ms each way. An argument "lan" or
// "slow" measures the one link only, and "runs" after it the runs alone, in one round (a quick look).
#include "replicator_server/directconnection/directconnectionreplicator.h"

#include "benchkit.h"
#include "fbconnection.h"
#include "fbtestdb.h"
#include "replsqltest.h"
#include "tcpproxy.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include <memory>

namespace {
const int receiptCount = 20000;
const int countToCommit = 500;
const int linkDelayMs = 10;
const int lanRounds = 3;

// Receipts 1..receiptCount, receipt i with 5 + i % 6 lines.
const QString receiptsSql = QStringLiteral(
    "execute block as declare i bigint = 1; declare l int; begin while (i <= %1) do begin "
    "insert into t_documents (document_id, typedoc_id, doc_num, doc_sum, user_name, time_cr, ts) "
    "values (:i, 1, 'R' || :i, 99.38, 'Cashier', '12:34:56.7891', dateadd(-1 day to current_timestamp)); "
    "l = 1; while (l <= 5 + mod(:i, 6)) do begin "
    "insert into t_doc_rec (docrec_id, document_id, nomen_id, kilk, price, time_cr) "
    "values (:i * 100 + :l, :i, :l, 1.5, 2.00, '12:34:56.7891'); l = l + 1; end "
    "i = i + 1; end end");

const QString documentsSelect =
    QStringLiteral("select odocument_id, odoc_date, odoc_num, odoc_mark, otypedoc_id, oobjects_id, oclients_id, "
                   "ostaff_id, odate_cr, odoc_sum, odoc_lock, ouser_name, oblok, oauth_id, odiscont_id, "
                   "odisc_persent, olock_date, ooplata_state, ooplata_type, otime_cr, odelay_pay, onotarization, "
                   "okards_id, otime_fix, okasses_id, omaker_id, oreserving_time, oprew_document_id, ots, olight, "
                   "ocoupon_ean_id, ostore_doc_id, ois_bonuses, ouuid from kas_sync_exp_documents_v1");
const QString linesSelect =
    QStringLiteral("select odocrec_id, onomen_id, okilk, oprice, odate_cr, otime_cr, ouser_cr, odisc_persent, "
                   "otypepdv_id, otypepdv_pdv, oinsum_pdv, oinsum, ois_in_discount, ouser_confirm, ots, "
                   "ocoupon_ean_id, osku_quantity, odiscount_value, owarehouse_id, omodifer_val, orn, ozn, "
                   "ono_excise, osg_id from kas_sync_exp_doc_recs_v4(?)");

qint64 peakKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (QByteArray const& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// A central base and a till with the receipts due, the till reached at `host` (empty: straight).
struct Bases
{
    FbTestDb central{FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("bench_dsrv")};
    FbTestDb till{FbTestDb::schemaFiles(QStringLiteral("kasa")), QStringLiteral("bench_dtill")};

    QString prepare(QString const& host)
    {
        if (!central.isValid() || !till.isValid())
            return central.error() + till.error();
        FbConnection tillSql(till);
        FbConnection centralSql(central);
        const QString connection = host.isEmpty() ? till.connectString() : host + QLatin1Char(':') + till.path();
        QString failed = tillSql.exec({receiptsSql.arg(receiptCount)});
        if (failed.isEmpty())
            failed = centralSql.exec(
                {QStringLiteral("delete from t_rep_kasses"),
                 QStringLiteral("insert into t_rep_kasses (id, connection_string, user_name, user_password, "
                                "is_active) values (1, %1, %2, %3, 1)")
                     .arg(quoted(connection), quoted(FbTestDb::user()), quoted(FbTestDb::password())),
                 QStringLiteral("delete from t_rep_scenario_steps"),
                 QStringLiteral("insert into t_rep_scenario_steps (scenario_id, step_id, message, run_object, "
                                "run_place) values (1, 1, 'receipts', 'REP_DOCUMENTS_FROM_REM_TO_LOC', 'documents')")});
        return failed;
    }

    int due()
    {
        FbConnection tillSql(till);
        return tillSql.value(QStringLiteral("select count(*) from t_documents where store_doc_id is null")).toInt();
    }
};

// Runs until no receipt is due; the runs, or -1 after a run that brought none.
int runsUntilSent(Bases& bases, sSettings const& settings, TestLogFile& log)
{
    int runs = 0;
    for (int due = bases.due(); due > 0;) {
        DirectConnectionReplicator replicator(settings, log.log);
        replicator.setOutFile(log.log.logPath() + QStringLiteral("/ferrolt.log"));
        replicator.doRepl(bases.central.description(), 0);
        ++runs;
        const int left = bases.due();
        if (left >= due)
            return -1;
        due = left;
    }
    return runs;
}

// The plain loop: every receipt through the export procedures, imported one per transaction through the central
// procedures, and the ids written back on the till, 500 receipts a transaction.
bool plainLoop(QSqlDatabase& till, QSqlDatabase& central, QString* error)
{
    const auto failed = [error](QSqlQuery const& query) {
        *error = query.lastError().text();
        return false;
    };
    struct Receipt
    {
        QVariantList values;
        QVector<QVariantList> lines;
    };
    QVector<Receipt> receipts;
    {
        till.transaction();
        QSqlQuery documents(till);
        QSqlQuery lines(till);
        documents.setForwardOnly(true);
        lines.setForwardOnly(true);
        if (!documents.exec(documentsSelect) || !lines.prepare(linesSelect))
            return failed(documents);
        while (documents.next()) {
            Receipt receipt;
            for (int i = 0; i < documents.record().count(); ++i)
                receipt.values << documents.value(i);
            lines.bindValue(0, receipt.values.first());
            if (!lines.exec())
                return failed(lines);
            while (lines.next()) {
                QVariantList line;
                for (int i = 0; i < lines.record().count(); ++i)
                    line << lines.value(i);
                receipt.lines << line;
            }
            receipts << receipt;
        }
        till.commit();
    }
    QSqlQuery document(central);
    QSqlQuery line(central);
    QSqlQuery close(central);
    if (!document.prepare(QStringLiteral("select odocument_id from kas_sync_imp_document_v3(%1)")
                              .arg(sqlBase::genInterrogationParam(35)))
        || !line.prepare(QStringLiteral("select odocrec_id from kas_sync_imp_doc_rec_v4(%1)")
                             .arg(sqlBase::genInterrogationParam(25)))
        || !close.prepare(QStringLiteral("execute procedure kas_sync_close_document_v1(?)")))
        return failed(document);
    QVector<QPair<qint64, QVector<qint64>>> ids;
    for (Receipt const& receipt : receipts) {
        central.transaction();
        for (int i = 0; i < receipt.values.size(); ++i)
            document.bindValue(i, receipt.values.at(i));
        document.bindValue(receipt.values.size(), 1);
        if (!document.exec() || !document.next())
            return failed(document);
        const qint64 serverId = document.value(0).toLongLong();
        QVector<qint64> lineIds;
        for (QVariantList const& values : receipt.lines) {
            line.bindValue(0, serverId);
            for (int i = 0; i < values.size(); ++i)
                line.bindValue(i + 1, values.at(i));
            if (!line.exec() || !line.next())
                return failed(line);
            lineIds << line.value(0).toLongLong();
        }
        close.bindValue(0, serverId);
        if (!close.exec())
            return failed(close);
        central.commit();
        ids << qMakePair(serverId, lineIds);
    }
    QSqlQuery markDocument(till);
    QSqlQuery markLine(till);
    if (!markDocument.prepare(QStringLiteral("update t_documents set store_doc_id = ?, is_from_store = 0 "
                                             "where document_id = ?"))
        || !markLine.prepare(QStringLiteral("update t_doc_rec set store_dr_id = ? where docrec_id = ?")))
        return failed(markDocument);
    for (int r = 0; r < receipts.size(); ++r) {
        if (r % countToCommit == 0) {
            if (r > 0)
                till.commit();
            till.transaction();
        }
        for (int l = 0; l < receipts.at(r).lines.size(); ++l) {
            markLine.bindValue(0, ids.at(r).second.at(l));
            markLine.bindValue(1, receipts.at(r).lines.at(l).first());
            if (!markLine.exec())
                return failed(markLine);
        }
        markDocument.bindValue(0, ids.at(r).first);
        markDocument.bindValue(1, receipts.at(r).values.first());
        if (!markDocument.exec())
            return failed(markDocument);
    }
    return till.commit();
}
}

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (!FbTestDb::serverReachable())
        return fail(FbTestDb::unreachableReason());
    TestLogFile log;
    sSettings settings;
    settings.recordCountToCommit = countToCommit;
    sSettings oneBatch = settings;
    oneBatch.documentsSeconds = 0;
    qint64 peak = -1;
    qint64 before = -1;
    out() << "20,000 receipts of 5 to 10 lines (150,000 lines); a run sends for " << settings.documentsSeconds
          << " s a till; best of " << lanRounds << " rounds on the LAN, one round behind the slow link\n";
    // "lan" or "slow" measure the one link only; "runs" after it measures the runs alone, in one round.
    const QString only = app.arguments().value(1);
    const bool runsOnly = app.arguments().value(2) == QLatin1String("runs");
    for (const bool slowLink : {false, true}) {
        if (only == QLatin1String(slowLink ? "lan" : "slow"))
            continue;
        std::unique_ptr<TcpProxy> proxy;
        if (slowLink) {
            proxy.reset(new TcpProxy(FbTestDb::host(), 3050));
            if (!proxy->start())
                return fail(QStringLiteral("no proxy"));
            proxy->setDelays(linkDelayMs, linkDelayMs);
        }
        const QString host = proxy ? proxy->firebirdHost() : QString();
        // The runs, the plain loop and one batch a run, each on fresh bases, in turn; behind the slow link only the
        // runs (the plain loop writes one row a round trip there, and one batch a run takes 40 runs).
        const int modes = slowLink || runsOnly ? 1 : 3;
        qint64 best[3] = {-1, -1, -1};
        int runCount[3] = {0, 0, 0};
        for (int round = 0; round < (slowLink || runsOnly ? 1 : lanRounds); ++round) {
            for (int i = 0; i < modes; ++i) {
                const int mode = (round + i) % modes;
                Bases bases;
                const QString failed = bases.prepare(host);
                if (!failed.isEmpty())
                    return fail(failed);
                // The memory of the runs is read before anything else of the process has held the receipts.
                if (peak < 0 && mode == 0)
                    before = peakKb();
                QString error;
                const bool done = timed(best[mode], [&] {
                    if (mode == 1) {
                        FbConnection tillSql(bases.till);
                        FbConnection centralSql(bases.central);
                        if (proxy)
                            tillSql.db().setHostName(host);
                        return tillSql.open() && centralSql.open() && plainLoop(tillSql.db(), centralSql.db(), &error)
                            && bases.due() == 0;
                    }
                    runCount[mode] = runsUntilSent(bases, mode == 0 ? settings : oneBatch, log);
                    return runCount[mode] > 0;
                });
                if (!done)
                    return fail(QStringLiteral("round %1, %2: %3, see %4")
                                    .arg(round)
                                    .arg(mode)
                                    .arg(error, log.log.logPath()));
                if (peak < 0 && mode == 0)
                    peak = peakKb();
            }
        }
        out() << (slowLink ? QStringLiteral("till behind %1 ms each way").arg(linkDelayMs)
                           : QStringLiteral("till on the LAN"))
              << ":\n  runs (DocumentsSecondsPerTill " << settings.documentsSeconds << ")  " << runCount[0]
              << " runs, " << best[0] << " ms, " << receiptCount * 1000LL / qMax<qint64>(1, best[0]) << " receipts/s";
        // The process's high-water mark: measured once, before the plain loop held all receipts.
        if (!slowLink)
            out() << "; peak memory " << peak / 1024 << " MiB (" << (peak - before) / 1024 << " MiB more than before)";
        out() << "\n";
        if (modes == 3)
            out() << "  plain loop                     " << best[1] << " ms; runs / plain loop "
                  << QString::number(double(best[0]) / qMax<qint64>(1, best[1]), 'f', 2) << "\n"
                  << "  one batch a run (as before)    " << runCount[2] << " runs, " << best[2] << " ms\n";
        out().flush();
    }
    return 0;
}
