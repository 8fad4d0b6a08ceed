/*
 * Picks SQLRunFB for the QFIREBIRD driver and the base runner for any other driver, then gives it
 * the description.
 */
#include "Ambrisk/SQLRun/sqlrun.h"

#include "Ambrisk/SQLRun/sqlrunfb.h"

SQLRun::SQLRun(sDataBase const& db, QObject* parent) : QObject(parent)
{
    if (db.driverName == QLatin1String("QFIREBIRD"))
        sqlRun.reset(new SQLRunFB);
    else
        sqlRun.reset(new SQLRunBase);
    sqlRun->db = db;
}
