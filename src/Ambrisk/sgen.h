// The server program's settings, filled from the INI files and copied into every manager.
#pragma once

#include "Ambrisk/scleandb.h"
#include "Ambrisk/sdatabase.h"
#include "Ambrisk/ssettings.h"

#include <QList>
#include <QString>

struct sGen
{
    QList<sDataBase> repBases;
    QList<sDataBase> slvBases;
    QList<sCleanDB> cleanDBs;   // one per rep base, same index
    int cleanKasaSyncActive = 1;
    int horoshopActive = 0;
    sSettings settings;
    QString iniFileName;
};
