// Two measurements of the online-shop export against a local TLS shop stand-in.
//
// shop_bench [goods, default 50000] [rounds, default 3]
//   Exports the goods of a real base to a shop that confirms every article, in several rounds (the base's export
//   log is emptied between them), and reports per round: the bytes of the import request and of the answer, the
//   time of the whole run, the rise of the process's peak memory, and how much the run wrote to the debug output
//   (and its longest line).
//
// shop_bench answers [MB, default 60] [rounds, default 3]
//   Exports three goods to shops that answer the import with a large answer of one of three shapes: many small
//   log entries, one long string, plain text that is no JSON. The shop runs in a process of its own, so the
//   figure is the exporting process's alone: the rise of its peak memory over the run (best of the rounds), beside
//   that of a plain loop that only reads the same answer's bytes over TLS, and the time of the run.

#include "replicator_server/horoshop/horoshop.h"

#include "benchkit.h"
#include "fbtestdb.h"
#include "tlstestserver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSslSocket>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <malloc.h>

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

// Sets the process's peak memory back to what it holds now.
bool resetPeak()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

QByteArray answer(QByteArray const& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

const QByteArray authOk = answer("{\"status\":\"OK\",\"response\":{\"token\":\"tok-bench\"}}");

QString goodsSql(int goods)
{
    return QStringLiteral(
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
}

// The import answer's body of a shape, about `bytes` long.
QByteArray shapedBody(QByteArray const& shape, int bytes)
{
    if (shape == "entries") {
        const QByteArray entry = "{\"article\":\"x\",\"info\":[{\"code\":0}]}";
        QByteArray body = "{\"status\":\"OK\",\"response\":{\"log\":[";
        body.reserve(bytes + 100);
        while (body.size() < bytes)
            body += entry + ',';
        body.chop(1);
        return body + "]}}";
    }
    if (shape == "string")
        return "{\"status\":\"OK\",\"response\":{\"log\":[{\"article\":\"1\",\"info\":[{\"code\":0,\"message\":\""
               + QByteArray(bytes, 'm') + "\"}]}]}}";
    QByteArray text;
    text.reserve(bytes + 100);
    while (text.size() < bytes)
        text += "Service temporarily unavailable, the catalogue is being rebuilt. Try again later.\n";
    return text;
}

// The shop process: serves the scripted answers on a port it prints, until its standard input closes.
int serve(QString const& dir, QByteArray const& shape, int bytes, bool withLogin)
{
    TlsTestServer server(dir + QStringLiteral("/shop.crt"), dir + QStringLiteral("/shop.key"));
    QList<TlsTestServer::Reply> replies;
    if (withLogin)
        replies << TlsTestServer::Reply{{authOk}};
    replies << TlsTestServer::Reply{{answer(shapedBody(shape, bytes))}};
    server.setReplies(replies);
    std::printf("%d\n", int(server.port()));
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return 0;
}

// A shop process of its own; its port, or 0.
quint16 startShop(QProcess& shop, QString const& dir, QByteArray const& shape, int bytes, bool withLogin)
{
    shop.start(QCoreApplication::applicationFilePath(),
               {QStringLiteral("--serve"), dir, QString::fromLatin1(shape), QString::number(bytes),
                QString::number(int(withLogin))});
    if (!shop.waitForStarted() || !shop.waitForReadyRead(120000))
        return 0;
    return quint16(shop.readLine().trimmed().toUInt());
}

void stopShop(QProcess& shop)
{
    shop.closeWriteChannel();
    if (!shop.waitForFinished(10000))
        shop.kill();
    shop.waitForFinished();
}

// The plain loop: one request, the whole answer read into memory as bytes; false when it did not come whole.
bool plainRead(quint16 port)
{
    QSslSocket socket;
    socket.connectToHostEncrypted(QStringLiteral("localhost"), port);
    if (!socket.waitForEncrypted(20000))
        return false;
    socket.write("POST /api/catalog/import/ HTTP/1.1\r\nHost:localhost\r\ncontent-length:2\r\n\r\n{}");
    QByteArray data;
    qint64 wanted = -1;
    while (wanted < 0 || data.size() < wanted) {
        if (!socket.waitForReadyRead(20000))
            return false;
        data += socket.readAll();
        const int end = data.indexOf("\r\n\r\n");
        if (wanted < 0 && end >= 0) {
            const int at = data.indexOf("Content-Length: ");
            wanted = end + 4 + data.mid(at + 16, end - at - 16).toLongLong();
        }
    }
    return true;
}

// The shop's certificate in `dir` and `goods` goods in the base; empty, or what failed.
QString prepare(QTemporaryDir const& dir, FbTestDb& db, int goods)
{
    const QString certError = TlsTestServer::makeTrustedCertificate(dir.path(), QStringLiteral("shop"));
    if (!certError.isEmpty())
        return certError;
    if (!db.isValid())
        return db.error();
    QString output;
    return db.runSql(goodsSql(goods), &output) ? QString() : output;
}

int answers(int megabytes, int rounds)
{
    QTemporaryDir dir;
    FbTestDb db(FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("shopanswers"));
    const QString error = prepare(dir, db, 3);
    if (!error.isEmpty())
        return fail(error);
    QString output;
    Log log;
    log.setLogPath(dir.path());
    log.setLogFileName(QStringLiteral("shop_bench.log"));
    const int bytes = megabytes * 1000 * 1000;
    out() << "answers of " << bytes << " bytes, best of " << rounds << " rounds\n";
    out() << "shape              peak rise kB  x answer  x plain read  run ms\n";
    qint64 plainKb = 0;
    for (QByteArray const& shape : {QByteArray("plain read"), QByteArray("entries"), QByteArray("string"),
                                    QByteArray("text")}) {
        const bool plain = shape == "plain read";
        qint64 best = -1;
        qint64 bestMs = -1;
        for (int round = 0; round < rounds; ++round) {
            if (!db.runSql(QStringLiteral("DELETE FROM t_horoshop_export_log;\nCOMMIT;\n"), &output))
                return fail(output);
            QProcess shop;
            const quint16 port = startShop(shop, dir.path(), plain ? QByteArray("entries") : shape, bytes, !plain);
            if (port == 0)
                return fail(QStringLiteral("the shop process did not start"));
            debugBytes = 0;
            const QtMessageHandler previous = qInstallMessageHandler(countMessages);
            // Memory freed by the rounds before goes back to the system, so that its reuse counts.
            malloc_trim(0);
            const qint64 rssBefore = memoryKb("VmRSS");
            if (!resetPeak())
                return fail(QStringLiteral("/proc/self/clear_refs cannot be written"));
            QElapsedTimer timer;
            timer.start();
            if (plain) {
                if (!plainRead(port))
                    return fail(QStringLiteral("the plain read failed"));
            } else {
                Horoshop run;
                run.shopClient().setPort(port);
                if (run.init(db.description(), log) != 1)
                    return fail(QStringLiteral("init failed"));
                run.sendData();
            }
            const qint64 ms = timer.elapsed();
            const qint64 rise = memoryKb("VmHWM") - rssBefore;
            qInstallMessageHandler(previous);
            stopShop(shop);
            best = best < 0 ? rise : std::min(best, rise);
            bestMs = bestMs < 0 ? ms : std::min(bestMs, ms);
        }
        if (plain)
            plainKb = best;
        out() << QString::fromLatin1(shape).leftJustified(19) << QString::number(best).leftJustified(14)
              << QString::number(double(best) * 1024 / bytes, 'f', 2).leftJustified(10)
              << QString::number(double(best) / std::max<qint64>(1, plainKb), 'f', 2).leftJustified(14)
              << bestMs << "\n";
        out().flush();
    }
    return 0;
}

int exports(int goods, int rounds)
{
    QTemporaryDir dir;
    FbTestDb db(FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("shopbench"));
    const QString error = prepare(dir, db, goods);
    if (!error.isEmpty())
        return fail(error);
    QString output;

    QByteArray confirmed = "{\"status\":\"OK\",\"response\":{\"log\":[";
    for (int i = 1; i <= goods; ++i)
        confirmed += (i > 1 ? "," : "") + QByteArray("{\"article\":\"") + QByteArray::number(i) + "\",\"info\":[{\"code\":0}]}";
    confirmed += "]}}";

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
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    if (mode == "--serve" && argc > 5)
        return serve(QString::fromLocal8Bit(argv[2]), argv[3], QByteArray(argv[4]).toInt(), QByteArray(argv[5]) == "1");
    if (mode == "answers")
        return answers(argc > 2 ? std::max(1, QByteArray(argv[2]).toInt()) : 60,
                       argc > 3 ? std::max(1, QByteArray(argv[3]).toInt()) : 3);
    return exports(argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 50000,
                   argc > 2 ? std::max(1, QByteArray(argv[2]).toInt()) : 3);
}
