// Loads rep_srv.ini or slv_srv.ini into the server's settings record and writes back the few
// keys the program fills in when they are missing.
#pragma once

#include "Ambrisk/log.h"
#include "Ambrisk/sgen.h"

#include <QString>

class SettingsLoader
{
public:
    static constexpr int RepKind = 0;
    static constexpr int SlvKind = 1;

    // Kind 0 fills repBases, cleanDBs and the program-wide settings; kind 1 fills slvBases.
    // A missing file changes nothing.
    static void load(QString const& fileName, int const& kind, sGen& gen, Log& log);
};
