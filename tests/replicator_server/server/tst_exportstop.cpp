// The program stopped by SIGTERM while the online-shop export of the first of two bases waits for a shop that
// takes the connection and never answers, as the start script's restart does: the wait gives way, nothing is
// stamped, the second base's export never begins, and the program ends with exit code 0 within the 10 s the
// script gives it before SIGKILL.
#include "servertest.h"

#include "fbconnection.h"
#include "fbtestdb.h"

#include <QTcpServer>
#include <QtTest>

using namespace ServerTest;

namespace {
// The export timer first fires a minute after the start-up.
const int firstExportMs = 180000;
// What the start script waits between SIGTERM and SIGKILL.
const int scriptGraceMs = 10000;
// The export always reaches the shop on this port.
const quint16 shopPort = 443;

// The shop settings of a base, its shop at `host`, and one good to send.
QString shopRows(QString const& host)
{
    return QStringLiteral(
               "INSERT INTO t_inetshops_cfg (param_name, param_value) VALUES ('horoshop_url', 'https://%1/api');\n"
               "INSERT INTO t_inetshops_cfg (param_name, param_value) VALUES ('horoshop_user', 'shop-user');\n"
               "INSERT INTO t_inetshops_cfg (param_name, param_value) VALUES ('horoshop_password', 'secret');\n"
               "INSERT INTO t_horoshop_goods (nomen_id, code, full_name, out_price, barcodes, catalog, status, warehouse,\n"
               "  rest, maker_name, display) VALUES (3, 'C-3', 'Coffee', 250, '4820000000031', 'Coffee', NULL, 'Store 1', 7.5,\n"
               "  'Roaster', 1);\n"
               "COMMIT;\n")
        .arg(host);
}
}

class TestExportStop : public QObject
{
    Q_OBJECT
private slots:
    void stopDuringTheWaitForTheShop()
    {
        // The shop listens on a loopback address that no one else uses on its port.
        QTcpServer shop;
        QString host;
        for (int last = 2; last < 255 && host.isEmpty(); ++last) {
            const QString address = QStringLiteral("127.0.44.%1").arg(last);
            if (shop.listen(QHostAddress(address), shopPort))
                host = address;
        }
        QVERIFY2(!host.isEmpty(), qPrintable(QStringLiteral("port 443 on a loopback address: ") + shop.errorString()));
        int connections = 0;
        qint64 received = 0;
        QObject::connect(&shop, &QTcpServer::newConnection, &shop, [&] {
            while (QTcpSocket* socket = shop.nextPendingConnection()) {
                ++connections;
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, &received] { received += socket->readAll().size(); });
            }
        });

        FB_TEST_DB(first, FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("expstop1"));
        FB_TEST_DB(second, FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("expstop2"));
        QString out;
        QVERIFY2(first.runSql(shopRows(host), &out), qPrintable(out));
        QVERIFY2(second.runSql(shopRows(host), &out), qPrintable(out));
        Program program(QStringLiteral("es"));
        QVERIFY(program.copied);
        QList<sDataBase> bases{first.description(freePort(), 0), second.description(freePort(), 0)};
        for (sDataBase& base : bases)
            base.syncType = QStringLiteral("tcp");
        // A wrong administrator password keeps the built-in users as they are.
        program.write("[ServerSettings]\nCleanKasaSyncActive=0\nHoroshopActive=1\n" + basesText(bases)
                          + "[Credentials]\nSysdbaPassword=not-the-password\n",
                      QByteArray());
        program.start(program.first);
        QVERIFY(program.first.waitForStarted());

        // The first base's export has sent its greeting and waits for the shop's.
        QVERIFY2(QTest::qWaitFor([&] { return received > 0; }, firstExportMs), qPrintable(program.mainLog()));
        program.first.terminate();
        QVERIFY2(program.first.waitForFinished(scriptGraceMs), qPrintable(program.mainLog()));
        QCOMPARE(program.first.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.first.exitCode(), 0);

        // A connection the second base made would wait in the listening queue.
        while (shop.waitForNewConnection(0)) {
        }
        QCOMPARE(connections, 1);
        const QString log = program.mainLog();
        QVERIFY2(log.contains(QStringLiteral("Stop requested by signal 15")), qPrintable(log));
        QVERIFY2(log.contains(QStringLiteral("Horoshop error:-1 Exchange given up: the program stops")), qPrintable(log));
        QVERIFY2(log.contains(QStringLiteral("%1: Export not started: the program stops").arg(bases.at(1).port)), qPrintable(log));
        QCOMPARE(log.count(QStringLiteral("Horoshop: start connection.")), 1);
        QVERIFY2(!log.contains(QStringLiteral("Horoshop::setTS()")), qPrintable(log));
        QVERIFY2(log.contains(QStringLiteral("!!! Server::~Server()")), qPrintable(log));
        for (FbTestDb const* db : {&first, &second}) {
            FbConnection check(*db);
            QCOMPARE(check.rows(QStringLiteral("select count(*) from t_horoshop_export_log")), QStringList{QStringLiteral("0")});
        }
    }
};

QTEST_GUILESS_MAIN(TestExportStop)
#include "tst_exportstop.moc"
