// Exports the goods of a real base to a local TLS shop stand-in that confirms every article, in several rounds
// (the base's export log is emptied between them), and reports per round: the bytes of the import request and
// of the answer, the time of the whole run, the rise of the process's peak memory, and how much the run wrote
// to the debug output (and its longest line).
// Usage: shop_bench [goods, default 50000] [rounds, default 3]

#include "replicator_server/horoshop/horoshop.h"

#include "benchkit.h"
#include "fbtestdb.h"
#include "tlstestserver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>

namespace {
qint64 debugBytes = 0;
qint64 longestLine = 0;

void countMessages(QtMsgType, QMessageLogContext const&, QString const& msg)
{
    const qint64 bytes = msg.toUtf8().size() + 1;
    debugBytes += bytes;
    longestLine = std::max(longestLine, bytes);
}

// "VmHWM" or "VmRSS" of this process in kB.
qint64 memoryKb(QByteArray const& key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(key + ':'))
            return line.mid(key.size() + 1).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

QByteArray answer(QByteArray const& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int goods = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 50000;
    const int rounds = argc > 2 ? std::max(1, QByteArray(argv[2]).toInt()) : 3;

    QTemporaryDir dir;
    const QString certError = TlsTestServer::makeTrustedCertificate(dir.path(), QStringLiteral("shop"));
    if (!certError.isEmpty())
        return fail(certError);
    FbTestDb db(FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("shopbench"));
    if (!db.isValid())
        return fail(db.error());
    QString output;
    const QString fill = QStringLiteral(
        "INSERT INTO t_inetshops_cfg (param_name, param_value) VALUES ('horoshop_url', 'https://localhost/api');\n"
        "INSERT INTO t_inetshops_cfg (param_name, param_value) VALUES ('horoshop_user', 'shop-user');\n"
        "INSERT INTO t_inetshops_cfg (param_name, param_value) VALUES ('horoshop_password', 'bench');\n"
        "SET TERM ^ ;\n"
        "EXECUTE BLOCK AS DECLARE i INTEGER = 1; BEGIN WHILE (i <= %1) DO BEGIN\n"
        "  INSERT INTO t_horoshop_goods (nomen_id, code, full_name, out_price, barcodes, catalog, status, warehouse,\n"
        "    rest, maker_name, display) VALUES (:i, 'C-' || :i, 'Товар номер ' || :i || ' упаковка 1 кг', 100 + :i / 100.0,\n"
        "    '48200' || (1000000 + :i), 'Каталог ' || MOD(:i, 50), NULL, 'Склад 1', MOD(:i, 17), 'Производитель ' || MOD(:i, 30), 1);\n"
        "  i = i + 1; END END^\n"
        "SET TERM ; ^\nCOMMIT;\n")
                             .arg(goods);
    if (!db.runSql(fill, &output))
        return fail(output);

    QByteArray confirmed = "{\"status\":\"OK\",\"response\":{\"log\":[";
    for (int i = 1; i <= goods; ++i)
        confirmed += (i > 1 ? "," : "") + QByteArray("{\"article\":\"") + QByteArray::number(i) + "\",\"info\":[{\"code\":0}]}";
    confirmed += "]}}";
    const QByteArray authOk = answer("{\"status\":\"OK\",\"response\":{\"token\":\"tok-bench\"}}");

    Log log;
    log.setLogPath(dir.path());
    log.setLogFileName(QStringLiteral("shop_bench.log"));
    out() << goods << " goods, " << rounds << " rounds\n";
    out() << "round   request B   answer B    run ms  peak rise kB  debug B   longest debug line B  stamped\n";
    for (int round = 1; round <= rounds; ++round) {
        if (!db.runSql(QStringLiteral("DELETE FROM t_horoshop_export_log;\nCOMMIT;\n"), &output))
            return fail(output);
        TlsTestServer server(dir.filePath(QStringLiteral("shop.crt")), dir.filePath(QStringLiteral("shop.key")));
        server.setReplies({TlsTestServer::Reply{{authOk}}, TlsTestServer::Reply{{answer(confirmed)}}});
        debugBytes = 0;
        longestLine = 0;
        const qint64 rssBefore = memoryKb("VmRSS");
        QElapsedTimer timer;
        qint64 ms = 0;
        {
            const QtMessageHandler previous = qInstallMessageHandler(countMessages);
            Horoshop run;
            run.shopClient().setPort(server.port());
            timer.start();
            if (run.init(db.description(), log) != 1)
                return fail(QStringLiteral("init failed"));
            run.sendData();
            ms = timer.elapsed();
            qInstallMessageHandler(previous);
        }
        const qint64 peakRise = memoryKb("VmHWM") - rssBefore;
        const QList<QByteArray> requests = server.requests();
        const qint64 requestBytes = requests.size() > 1 ? requests[1].size() : 0;
        db.runSql(QStringLiteral("SELECT 'STAMPS', COUNT(*) FROM t_horoshop_export_log;\n"), &output);
        const bool stamped = output.contains(QRegularExpression(QStringLiteral("STAMPS\\s+1")));
        out() << QString::number(round).leftJustified(8) << QString::number(requestBytes).leftJustified(12)
              << QString::number(answer(confirmed).size()).leftJustified(11) << QString::number(ms).leftJustified(10)
              << QString::number(peakRise).leftJustified(14) << QString::number(debugBytes).leftJustified(10)
              << QString::number(longestLine).leftJustified(22) << (stamped ? "yes" : "no") << "\n";
        out().flush();
    }
    return 0;
}
