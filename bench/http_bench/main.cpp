// Runs the test HTTP service and measures requests per second and latency percentiles for 1, 8
// and 64 concurrent clients, each client a thread doing blocking requests one after another.
// Usage: http_bench [requests per level, default 2000]

#include "testhttpservice.h"

#include "Ambrisk/Network/Client/simplenetworkclientbase.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QTcpSocket>
#include <QThread>
#include <QVector>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>

namespace {
// One request; true when the expected answer came back.
using Request = std::function<bool()>;
using RequestFactory = std::function<Request()>;

void dropChatter(QtMsgType type, QMessageLogContext const&, QString const& text)
{
    if (type != QtInfoMsg && type != QtDebugMsg)
        std::fprintf(stderr, "%s\n", qPrintable(text));
}

void runLevel(char const* workload, int clients, int total, RequestFactory const& factory)
{
    const int perClient = qMax(1, total / clients);
    QVector<QVector<qint64>> latencies(clients);
    std::atomic<int> failures{0};
    QList<QThread*> threads;
    for (int c = 0; c < clients; ++c) {
        threads << QThread::create([&, c] {
            const Request request = factory();
            QVector<qint64>& own = latencies[c];
            own.reserve(perClient);
            QElapsedTimer timer;
            for (int i = 0; i < perClient; ++i) {
                timer.start();
                if (!request())
                    ++failures;
                own << timer.nsecsElapsed();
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

    QVector<qint64> all;
    for (auto const& own : latencies)
        all += own;
    std::sort(all.begin(), all.end());
    const auto percentile = [&all](double p) { return all.at(qMin(all.size() - 1, int(p * all.size()))) / 1e6; };
    std::printf("%-8s %8d %9d %12.0f %10.3f %10.3f %10.3f %9d\n", workload, clients, all.size(),
                all.size() / seconds, percentile(0.50), percentile(0.99), all.last() / 1e6, failures.load());
    std::fflush(stdout);
}
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(dropChatter);
    const int total = argc > 1 ? qMax(1, QByteArray(argv[1]).toInt()) : 2000;

    TestHttpService service;
    if (!service.start()) {
        std::fprintf(stderr, "the service did not start\n");
        return 1;
    }
    const quint16 port = service.port();
    Log log;
    log.setLogPath(service.logDir.path());

    // Raw GET of a plain answer: the server side alone.
    const RequestFactory plain = [port] {
        return [port] {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, port);
            if (!socket.waitForConnected(5000))
                return false;
            socket.write("GET /plain/hello HTTP/1.1\r\n\r\n");
            QByteArray answer;
            while (socket.waitForReadyRead(5000))
                answer += socket.readAll();
            return answer.endsWith("\r\n\r\nhello");
        };
    };
    // The blocking client posting compressed JSON to the controller.
    const RequestFactory client = [port, &log] {
        auto shared = QSharedPointer<SimpleNetworkClientBase>::create();
        shared->Init(log, QStringLiteral("http://127.0.0.1"), port);
        shared->setPathPrefix(QStringLiteral("r_s"));
        return [shared] {
            const RequestResult result =
                shared->actionPost(QStringLiteral("bench"), QJsonObject{{"query", "select 1 from rdb$database"}});
            return result.line() == QLatin1String("bench");
        };
    };

    std::printf("%-8s %8s %9s %12s %10s %10s %10s %9s\n", "workload", "clients", "requests", "requests/s", "p50 ms",
                "p99 ms", "max ms", "failures");
    for (int clients : {1, 8, 64})
        runLevel("plain", clients, total, plain);
    for (int clients : {1, 8, 64})
        runLevel("client", clients, total, client);
    return 0;
}
