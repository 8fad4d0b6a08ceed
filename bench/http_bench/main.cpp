// Runs the test HTTP service and measures requests per second and latency percentiles for 1, 8
// and 64 concurrent clients, each client a thread doing blocking requests one after another.
// Usage: http_bench [requests per level, default 2000]

#include "testhttpservice.h"

#include "Ambrisk/Network/Client/simplenetworkclientbase.h"
#include "benchkit.h"

#include <QCoreApplication>
#include <QJsonObject>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(httpbench::quietMessages);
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
    const httpbench::ClientFactory plain = [port] { return httpbench::rawGet(port, "/plain/hello", "hello"); };
    // The blocking client posting compressed JSON to the controller.
    const httpbench::ClientFactory client = [port, &log] {
        auto shared = QSharedPointer<SimpleNetworkClientBase>::create();
        shared->Init(log, QStringLiteral("http://127.0.0.1"), port);
        shared->setPathPrefix(QStringLiteral("r_s"));
        return [shared] {
            const RequestResult result =
                shared->actionPost(QStringLiteral("bench"), QJsonObject{{"query", "select 1 from rdb$database"}});
            return result.line() == QLatin1String("bench");
        };
    };

    const httpbench::Columns columns{8, 8, 9, 12, 10, 10};
    httpbench::measureAll({{"plain", plain}, {"client", client}}, total, columns);
    return 0;
}
