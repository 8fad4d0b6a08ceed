// The server program ferrolt: everything happens in the Server's constructor and timers.
#include "Ambrisk/credentials.h"
#include "replicator_server/horoshop/horoshop.h"
#include "replicator_server/jobperformer.h"
#include "replicator_server/server.h"
#include "replicator_server/signalwatch.h"
#include "replicator_server/tcp_server/serverreplication.h"

#include <QCoreApplication>
#include <QTextCodec>

#include <csignal>

int main(int argc, char** argv)
{
    // A write past the file size limit fails with EFBIG instead of ending the program; the log
    // writer counts what it could not write. Children start with the default again (ChildProcess).
    std::signal(SIGXFSZ, SIG_IGN);
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    QCoreApplication::setSetuidAllowed(true);
    QCoreApplication app(argc, argv);
    SignalWatch signalWatch;
    // In the watching thread: the main thread may be inside a job's statement or waiting for the shop.
    QObject::connect(&signalWatch, &SignalWatch::stopRequested, [] {
        JobPerformer::stopJobs();
        Horoshop::stopExports();
    });
    // A stop asked for during the start-up takes effect once the event loop runs.
    QObject::connect(&signalWatch, &SignalWatch::stopRequested, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    const QString dir = QCoreApplication::applicationDirPath();
    // The QFIREBIRD driver plug-in lies in sqldrivers beside the program.
    QCoreApplication::addLibraryPath(dir);
    Credentials::load(dir + QStringLiteral("/rep_srv.ini"));
    // Tests keep the program away from the system's log folder.
    const QString outputFile = qEnvironmentVariable("FERROLT_OUTPUT_FILE", ServerReplication::defaultOutFile);
    Server server(dir, outputFile);
    signalWatch.setLog(&server.serverLog());
    const int result = app.exec();
    // The server and its log go first; a second signal while they end is still written down.
    signalWatch.setLog(nullptr);
    return result;
}
