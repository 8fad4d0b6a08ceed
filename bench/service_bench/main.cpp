// Runs the replication HTTP service with the test controller on 127.0.0.1 and measures
// requests per second, latency percentiles and the slowest request of "/mon/hello" and of one
// small "r_s" request for 1, 8 and 64 concurrent clients; each client is a thread doing
// blocking requests one after another on a fresh connection each.
// Usage: service_bench [requests per level, default 2000]

#include "repltestservice.h"
#include "testreplcontroller.h"

#include "Replication/Network/Client/replsimplenetworkclient.h"
#include "benchkit.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(httpbench::quietMessages);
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

    const httpbench::ClientFactory mon = [port] {
        return httpbench::rawGet(port, "/mon/hello", "Hello! I work now!");
    };
    const httpbench::ClientFactory replication = [port, &log] {
        auto client = QSharedPointer<ReplSimpleNetworkClient>::create();
        client->Init(log, QStringLiteral("http://127.0.0.1"), port);
        return [client] {
            return client->actionPost(QStringLiteral("from_sql"), QStringLiteral("select id, ts from goods where id = 1"))
                       .line()
                   == QLatin1String("from_sql");
        };
    };

    const httpbench::Columns columns{10, 7, 8, 11, 8, 9};
    httpbench::measureAll({{"mon/hello", mon}, {"r_s", replication}}, total, columns);
    return 0;
}
