// Description of one base or client base, copied freely between components.
#pragma once

#include <QString>

struct sDataBase
{
    int port = 0;
    int type = 0;          // 0 rep base, 1 slv base
    QString syncType;      // "tcp" or another value (direct replication)
    QString driverName;
    QString hostName;
    QString databaseName;
    QString userName;
    QString userPassword;
    // Peers the base's HTTP service talks to: addresses and CIDR ranges, comma-separated;
    // empty: any address.
    QString allowedPeers;
};
