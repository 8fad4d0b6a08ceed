/*
 * Runs the replication service. The base run brings the server up; once it listens, a timer resets
 * the service log every 90 minutes while serve runs the event loop. useOwnControllers registers
 * factories that give a new ReplicationServerController for each r_s request and a new
 * ToolsController for each tools request.
 */
#include "Replication/Network/Server/replservermanager.h"

#include "Ambrisk/Network/Server/tcpserverbase.h"
#include "Ambrisk/exceptiontext.h"
#include "Replication/Controller/replicationservercontroller.h"
#include "Replication/Controller/toolscontroller.h"

#include <QDebug>
#include <QTimer>

ReplServerManager::ReplServerManager() = default;

ReplServerManager::~ReplServerManager()
{
    AMB_FN("Replication/Network/Server/ReplServerManager");
    qDebug().noquote() << fn;
    requestInterruption();
    quit();
    wait();
}

void ReplServerManager::useOwnControllers()
{
    setControllerFactory(QStringLiteral("r_s"),
                         [] { return QSharedPointer<SqlControllerBase>(new ReplicationServerController); });
    setControllerFactory(QStringLiteral("tools"), [] { return QSharedPointer<SqlControllerBase>(new ToolsController); });
}

void ReplServerManager::run()
{
    AMB_FN("Replication/Network/Server/ReplServerManager");
    try {
        // A throw from the base run is logged and ends the thread without serving.
        HttpTcpServerManagerBase::run();
    } catch (std::exception const& e) {
        addToLog(ExceptionText::caught(fn, e));
        return;
    }
    // Asked to stop while it was still retrying.
    if (!spTcpServerBase()->isListening())
        return;

    // The timer lives on this stack frame, so it fires only while serve runs on this thread.
    QTimer logReset;
    // With no service log, the timer still runs but resets nothing.
    if (const QSharedPointer<Log> serviceLog = log())
        connect(&logReset, &QTimer::timeout, serviceLog.data(), &Log::reset);
    logReset.start(logResetMs);
    addToLog(QStringLiteral("Replication Server listen port '%1'").arg(paramsValue(QStringLiteral("port")).toString()));
    serve();
}
