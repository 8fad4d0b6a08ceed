// The replication service starter destroyed while its services' controllers hold requests: every request in flight
// gets its whole answer, the services stop accepting, and their managers and servers are freed with it. Each
// service talks only to the peers its base allows.
#include "servertest.h"
#include "testreplcontroller.h"

#include "Ambrisk/Network/Server/tcpserverbase.h"
#include "Ambrisk/Network/convertation.h"
#include "replicator_server/tcp_server/serverreplication.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QtTest>

#include <memory>
#include <thread>
#include <vector>

// Each test builds an sGen by hand and runs a ServerReplication in this process, so no INI file or
// separate program is involved.
class TestServerReplication : public QObject
{
    Q_OBJECT

private slots:
    // Two "tcp" services on separate ports each hold four slow requests at once; then the starter
    // is destroyed, and the test checks the answers, how long that took, and that the managers,
    // servers and listeners are gone.
    void stopsWithRequestsInFlight()
    {
        // Eight clients in all, alternating between the two ports by i % 2.
        const int perService = 4;
        ServerTest::AppFolder folder;
        QVERIFY(QDir().mkpath(folder.logs()));
        sGen gen;
        for (int i = 0; i < 2; ++i) {
            sDataBase base;
            base.port = ServerTest::freePort();
            base.syncType = QStringLiteral("tcp");
            base.driverName = QStringLiteral("QFIREBIRD");
            gen.repBases << base;
        }
        // Two calls to freePort could in principle return the same port, and the test needs two
        // separate listeners.
        QVERIFY(gen.repBases.at(0).port != gen.repBases.at(1).port);
        Log log;
        log.setLogPath(folder.logs());
        auto replication = std::make_unique<ServerReplication>(gen, log);
        replication->setOutFile(folder.file(QStringLiteral("out.log")));
        // The controllers are installed after start has created the managers, but before any
        // client connects.
        replication->start();
        QCOMPARE(replication->managers().size(), 2);
        for (QSharedPointer<ReplServerManager> const& manager : replication->managers())
            TestReplController::install(*manager);
        // Clients connect only after each service has written its listen line into its own
        // "tcp/<port>" folder.
        for (sDataBase const& base : qAsConst(gen.repBases))
            QTRY_VERIFY(ServerTest::logLines(folder.logs(QStringLiteral("tcp/%1").arg(base.port)))
                            .contains(QStringLiteral("Replication Server listen port '%1'").arg(base.port)));

        // Each thread writes only its own slot of answers, and all threads are joined before
        // anything is read.
        QVector<QByteArray> answers(2 * perService);
        std::vector<std::thread> clients;
        for (int i = 0; i < answers.size(); ++i) {
            const int port = gen.repBases.at(i % 2).port;
            clients.emplace_back([&answers, port, i] {
                answers[i] = ServerTest::exchange(port, "POST", "/r_s/slow", qCompress("client " + QByteArray::number(i), 9));
            });
        }
        // The counter reaching 8 means every request is inside the test controller when the
        // starter is destroyed.
        QTRY_COMPARE(TestReplController::holding.loadAcquire(), answers.size());

        // The weak references are taken before the reset; each one becomes null only when the last
        // strong reference is gone.
        QList<QWeakPointer<QObject>> services;
        for (QSharedPointer<ReplServerManager> const& manager : replication->managers())
            services << manager.toWeakRef() << manager->spTcpServerBase().toWeakRef();
        QElapsedTimer timer;
        timer.start();
        // reset runs the destructor in this thread, so stopMs is how long the destructor blocked
        // while the held requests finished.
        replication.reset();
        const qint64 stopMs = timer.elapsed();
        for (std::thread& client : clients)
            client.join();

        // Each answer must decompress to the JSON echo of its own request, for example "client 3",
        // which shows it arrived whole.
        for (int i = 0; i < answers.size(); ++i)
            QCOMPARE(qUncompress(answers.at(i)),
                     Convertation::jsonObjectToString(
                         QJsonObject{{"line", "slow"}, {"request", QStringLiteral("client %1").arg(i)}})
                         .toUtf8());
        // The requests were held in parallel, so stopping should take about one slow request plus
        // up to 2 s of slack, not eight slow requests.
        QVERIFY2(stopMs < TestReplController::slowMs + 2000, qPrintable(QString::number(stopMs)));
        for (QWeakPointer<QObject> const& service : qAsConst(services))
            QVERIFY(service.isNull());
        // After the stop, an empty reply on each port shows nothing is accepting connections
        // there.
        for (sDataBase const& base : qAsConst(gen.repBases))
            QCOMPARE(ServerTest::exchange(base.port, "GET", "/mon/hello"), QByteArray());
    }

    // Each base's AllowedPeers reaches its own service: a list admits loopback and refuses
    // another local address, an empty one is open with a warning, one that does not parse
    // keeps that service alone from listening.
    void servicesFollowTheirAllowedPeers()
    {
        ServerTest::AppFolder folder;
        QVERIFY(QDir().mkpath(folder.logs()));
        // One valid list, one with the out-of-range octet 300, and one empty list.
        const QStringList lists{QStringLiteral("127.0.0.1, ::1"), QStringLiteral("127.0.0.1,10.0.0.300"), QString()};
        sGen gen;
        for (QString const& list : lists) {
            sDataBase base;
            base.port = ServerTest::freePort();
            base.syncType = QStringLiteral("tcp");
            base.allowedPeers = list;
            (gen.repBases.size() < 2 ? gen.repBases : gen.slvBases) << base;
        }
        // The first two bases went to repBases and the third to slvBases, so the open service logs
        // under "slv/tcp/<port>".
        const sDataBase listed = gen.repBases.at(0);
        const sDataBase malformed = gen.repBases.at(1);
        const sDataBase open = gen.slvBases.at(0);
        Log log;
        log.setLogPath(folder.logs());
        ServerReplication replication(gen, log);
        replication.setOutFile(folder.file(QStringLiteral("out.log")));
        replication.start();
        QCOMPARE(replication.managers().size(), 3);
        const auto serviceLog = [&folder](QString const& dir) { return ServerTest::logLines(folder.logs(dir)); };
        const QString listedDir = QStringLiteral("tcp/%1").arg(listed.port);
        const QString openDir = QStringLiteral("slv/tcp/%1").arg(open.port);
        QTRY_VERIFY(serviceLog(listedDir).contains(QStringLiteral("Replication Server listen port '%1'").arg(listed.port)));
        QTRY_VERIFY(serviceLog(openDir).contains(QStringLiteral("Replication Server listen port '%1'").arg(open.port)));
        // Manager 1 belongs to the malformed list; it finishes because it never listens.
        QTRY_VERIFY(replication.managers().at(1)->isFinished());

        const QByteArray hello("Hello! I work now!");
        QCOMPARE(ServerTest::exchange(listed.port, "GET", "/mon/hello"), hello);
        QCOMPARE(ServerTest::exchange(listed.port, "GET", "/mon/hello", QByteArray(), QHostAddress("127.0.0.2")),
                 QByteArray());
        // Exactly one refused line appears, so the accepted loopback request above was not logged
        // as refused.
        QCOMPARE(serviceLog(listedDir).filter(QStringLiteral("refused peer")),
                 QStringList{QStringLiteral("refused peer 127.0.0.2: not in AllowedPeers of port %1").arg(listed.port)});
        QVERIFY(!serviceLog(listedDir).join('\n').contains(QStringLiteral("AllowedPeers of port %1 is").arg(listed.port)));

        // The malformed service's own log holds only this line.
        QCOMPARE(serviceLog(QStringLiteral("tcp/%1").arg(malformed.port)),
                 QStringList{QStringLiteral("AllowedPeers of port %1: '10.0.0.300' is not an IPv4 or IPv6 address or "
                                            "range; the service does not start")
                                 .arg(malformed.port)});
        QCOMPARE(ServerTest::exchange(malformed.port, "GET", "/mon/hello"), QByteArray());
        // Operators read the main log first.
        QTRY_COMPARE(ServerTest::logLines(folder.logs()).filter(QStringLiteral("AllowedPeers")),
                     QStringList{QStringLiteral("AllowedPeers of port %1: '10.0.0.300' is not an IPv4 or IPv6 address or "
                                                "range; the service does not start")
                                     .arg(malformed.port)});

        QCOMPARE(ServerTest::exchange(open.port, "GET", "/mon/hello", QByteArray(), QHostAddress("127.0.0.2")), hello);
        QCOMPARE(serviceLog(openDir).filter(QStringLiteral("AllowedPeers")),
                 QStringList{QStringLiteral("AllowedPeers of port %1 is empty: the service accepts SQL from any address")
                                 .arg(open.port)});
    }
};

QTEST_GUILESS_MAIN(TestServerReplication)
#include "tst_serverreplication.moc"
