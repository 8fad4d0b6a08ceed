// One call of the update runner in a process of its own, as the server's update timer makes it,
// so that a test can kill the program in the middle of an update.
// "updaterprobe <application folder> <database path> <port> <SQL tool>"; the administrator
// password comes from FERROLT_TEST_SYSDBA_PASSWORD when it is set. Prints the call's result.
#include "Ambrisk/credentials.h"
#include "Ambrisk/log.h"
#include "Replication/Updater/updatersql.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5) {
        std::fprintf(stderr, "usage: updaterprobe <application folder> <database path> <port> <SQL tool>\n");
        return 2;
    }
    const QByteArray password = qgetenv("FERROLT_TEST_SYSDBA_PASSWORD");
    if (!password.isEmpty())
        Credentials::set(QString::fromLatin1(Credentials::SysdbaPassword), QString::fromUtf8(password));

    sDataBase db;
    db.port = args[3].toInt();
    db.syncType = QStringLiteral("local");
    db.driverName = QStringLiteral("QFIREBIRD");
    db.hostName = QStringLiteral("127.0.0.1");
    db.databaseName = args[2];
    db.userName = QStringLiteral("SYSDBA");
    db.userPassword = Credentials::sysdbaPassword();

    Log log;
    log.setLogPath(args[1]);
    log.setLogFileName(QStringLiteral("updaterprobe.log"));
    UpdaterSQL updater;
    updater.applicationDir = args[1];
    updater.toolPath = args[4];
    const int result = updater.init(db, log, 0) ? updater.runAllUpdates() : -100;
    std::printf("%d\n", result);
    return 0;
}
