/*
 * Starts the guard watchdog and keeps the event loop running its timer.
 */
#include "quellmar/guard.h"

#include <QCoreApplication>

int main(int argc, char* argv[])
{
    QCoreApplication::setSetuidAllowed(true);
    QCoreApplication app(argc, argv);
    Guard guard;
    return app.exec();
}
