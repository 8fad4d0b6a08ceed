// A minimal server program over the start-up base, run as a real process by the tests.
// "serverprobe name" prints the process name and ends; without arguments it starts up
// and stays running until it is ended (or two minutes pass).
#include "Ambrisk/processfunctions.h"
#include "Ambrisk/serverinitializerbase.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (app.arguments().value(1) == QLatin1String("name")) {
        std::printf("%s\n", currentProcessName().toUtf8().constData());
        return 0;
    }
    ServerInitializerBase server;
    server.init();
    QTimer::singleShot(120000, &app, &QCoreApplication::quit);
    return app.exec();
}
