/*
 * Implements the test controller: each run goes through the base controller first, counts itself,
 * and then answers according to its command; install registers one factory that builds a fresh
 * controller per call for two routes.
 */
#include "testreplcontroller.h"

#include "Ambrisk/Network/convertation.h"
#include "Replication/Network/Server/base/replservermanagerbase.h"

#include <QJsonObject>
#include <QThread>

#include <stdexcept>

// Static counters are shared by every controller instance; they are atomic because controllers run
// on the service's threads while tests read them from their own.
QAtomicInt TestReplController::runs;
QAtomicInt TestReplController::holding;

void TestReplController::controll()
{
    SqlControllerBase::controll();
    // The count is raised before the empty-request return, so runs also includes requests with no
    // text.
    runs.ref();
    if (request.isEmpty())
        return;
    if (command == QLatin1String("fail"))
        throw std::runtime_error("TEST_CONTROLLER_FAILED");
    if (command == QLatin1String("slow")) {
        // holding stays raised for the whole sleep, so a test can see that a slow run is still in
        // progress.
        holding.ref();
        QThread::msleep(slowMs);
        holding.deref();
    }
    // A slow run falls through to here and gets the echo answer.
    if (command != QLatin1String("params")) {
        answer = Convertation::jsonObjectToString(QJsonObject{{"line", command}, {"request", request}});
        return;
    }
    answer = Convertation::jsonObjectToString(QJsonObject{{"type", dataBase.type},
                                                          {"driver", dataBase.driverName},
                                                          {"database", dataBase.databaseName},
                                                          {"host", dataBase.hostName},
                                                          {"user", dataBase.userName},
                                                          {"password", dataBase.userPassword},
                                                          {"count_to_commit", countToCommit},
                                                          {"log_level", log.logLevel()},
                                                          {"log_file", log.logPath() + '/' + log.logFileName()}});
}

void TestReplController::install(ReplServerManagerBase& service)
{
    // Each call makes a new controller, and the same factory serves both route names.
    const HttpRouterRepl::ControllerFactory factory = [] {
        return QSharedPointer<SqlControllerBase>(new TestReplController);
    };
    service.setControllerFactory(QStringLiteral("r_s"), factory);
    service.setControllerFactory(QStringLiteral("tools"), factory);
}
