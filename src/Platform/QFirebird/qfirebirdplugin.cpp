/*
 * Qt SQL plugin entry point: the name QFIREBIRD gets a new QFirebirdDriver, and any other name
 * gets null.
 */
#include "qfirebirdplugin.h"

#include "qfirebirddriver.h"

QSqlDriver* QFirebirdPlugin::create(QString const& name)
{
    if (name == QLatin1String("QFIREBIRD"))
        return new QFirebirdDriver();
    return nullptr;
}
