// Runs the replication HTTP service with the test controller on 127.0.0.1 and measures
// requests per second, latency percentiles and the slowest request of "/mon/hello" and of one
// small "r_s" request for 1, 8 and 64 concurrent clients; each client is a thread doing
// blocking requests one after another on a fresh connection each.
// Usage: service_bench [requests per level, default 2000]

#include "repltestservice.h"
#include "testreplcontroller.h"

#include "Replication/Network/Client/replsimplenetworkclient.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QThread>
#include <QVector>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>

namespace {
// Makes, in its client thread, the request function of one client: true when the expected
// answer came back.
using ClientFactory = std::function<std::function<bool()>()>;

void quietMessages(QtMsgType type, QMessageLogContext const&, QString const& text)
{
    if (type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg)
        std::fprintf(stderr, "%s\n", qPrintable(text));
}

void measure(char const* workload, int clients, int total, ClientFactory const& makeClient)
{
    const int perClient = qMax(1, total / clients);
    QVector<QVector<qint64>> nanos(clients);
    std::atomic<int> failures{0};
    QVector<QThread*> threads;
    for (int c = 0; c < clients; ++c) {
        threads << QThread::create([&, c] {
            const std::function<bool()> send = makeClient();
            nanos[c].reserve(perClient);
            QElapsedTimer timer;
            for (int i = 0; i < perClient; ++i) {
                timer.start();
                if (!send())
                    ++failures;
                nanos[c] << timer.nsecsElapsed();
            }
        });
    }
    QElapsedTimer wall;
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
        return sorted.at(qMin(sorted.size() - 1, int(share * sorted.size()))) / 1e6;
    };
    std::printf("%-10s %7d %8d %11.0f %8.3f %8.3f %9.3f %9d\n", workload, clients, sorted.size(),
                sorted.size() / seconds, ms(0.50), ms(0.99), sorted.last() / 1e6, failures.load());
    std::fflush(stdout);
}
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(quietMessages);
    const int total = argc > 1 ? qMax(1, QByteArray(argv[1]).toInt()) : 2000;

    ReplTestService service;
    TestReplController::install(*service.manager);
    if (!service.start()) {
        std::fprintf(stderr, "the service did not start\n");
        return 1;
    }
    const quint16 port = service.port();
    Log log;
    log.setLogPath(service.logDir.path());

    const ClientFactory mon = [port] {
        return [port] {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, port);
            if (!socket.waitForConnected(5000))
                return false;
            socket.write("GET /mon/hello HTTP/1.1\r\n\r\n");
            QByteArray answer;
            while (socket.waitForReadyRead(5000))
                answer += socket.readAll();
            return answer.endsWith("\r\n\r\nHello! I work now!");
        };
    };
    const ClientFactory replication = [port, &log] {
        auto client = QSharedPointer<ReplSimpleNetworkClient>::create();
        client->Init(log, QStringLiteral("http://127.0.0.1"), port);
        return [client] {
            return client->actionPost(QStringLiteral("from_sql"), QStringLiteral("select id, ts from goods where id = 1"))
                       .line()
                   == QLatin1String("from_sql");
        };
    };

    std::printf("%-10s %7s %8s %11s %8s %8s %9s %9s\n", "workload", "clients", "requests", "requests/s", "p50 ms",
                "p99 ms", "max ms", "failures");
    for (int clients : {1, 8, 64})
        measure("mon/hello", clients, total, mon);
    for (int clients : {1, 8, 64})
        measure("r_s", clients, total, replication);
    return 0;
}
