#include "replicator_server/settingsloader.h"

#include "Ambrisk/credentials.h"
#include "Ambrisk/inifile.h"

#include <QDate>
#include <QFileInfo>
#include <QTime>

namespace {
const QString general = QStringLiteral("ServerSettings");
const QString dateFormat = QStringLiteral("dd.MM.yyyy");
const QString timeFormat = QStringLiteral("hh:mm");

// A missing key gets its default written into the file.
int filledIn(IniFile& ini, QString const& group, QString const& key, int def)
{
    if (!ini.contains(group, key))
        ini.setValue(group, key, QString::number(def));
    return ini.intValue(group, key, def);
}

sCleanDB cleanWindow(IniFile& ini, QString const& group)
{
    if (!ini.contains(group, QStringLiteral("CleanDBIsActive"))) {
        ini.setValue(group, QStringLiteral("CleanDBIsActive"), QStringLiteral("0"));
        ini.setValue(group, QStringLiteral("CleanDBEndDate"), QDate(2021, 1, 1).toString(dateFormat));
        ini.setValue(group, QStringLiteral("CleanDBStartTime"), QTime(21, 0).toString(timeFormat));
        ini.setValue(group, QStringLiteral("CleanDBEndTime"), QTime(7, 0).toString(timeFormat));
    }
    sCleanDB clean;
    clean.isActive = ini.intValue(group, QStringLiteral("CleanDBIsActive"), 0);
    clean.endDate = QDate::fromString(ini.text(group, QStringLiteral("CleanDBEndDate"), QStringLiteral("01.01.2022")),
                                      dateFormat);
    clean.startTime =
        QTime::fromString(ini.text(group, QStringLiteral("CleanDBStartTime"), QStringLiteral("21:00")), timeFormat);
    clean.endTime =
        QTime::fromString(ini.text(group, QStringLiteral("CleanDBEndTime"), QStringLiteral("07:00")), timeFormat);
    return clean;
}
}

void SettingsLoader::load(QString const& fileName, int const& kind, sGen& gen, Log& log)
{
    if (!QFileInfo::exists(fileName)) {
        log.add(QStringLiteral("File not exists: %1").arg(fileName));
        return;
    }
    IniFile ini(fileName);

    // The flag only picks the default sync type of this file's bases, and acts once.
    int doNotUseReplClient = 0;
    if (ini.contains(general, QStringLiteral("IsDoNotUseReplClient"))) {
        doNotUseReplClient = ini.intValue(general, QStringLiteral("IsDoNotUseReplClient"), 0);
        ini.remove(general, QStringLiteral("IsDoNotUseReplClient"));
    }

    if (kind == RepKind) {
        sSettings& settings = gen.settings;
        settings.recordCountToCommit = ini.intValue(general, QStringLiteral("RecordCountToCommit"), 500);
        settings.sleepTime = ini.intValue(general, QStringLiteral("SleepTime"), 180);
        settings.logLevel = ini.intValue(general, QStringLiteral("LogLevel"), 0);
        settings.waitForReadyRead = ini.intValue(general, QStringLiteral("WaitForReadyRead"), 100);
        settings.stallTimeout = ini.intValue(general, QStringLiteral("StallTimeout"), 120);
        settings.connectTimeout = ini.intValue(general, QStringLiteral("ConnectTimeout"), 15);
        settings.lateCommitWindow = qMax(0, ini.intValue(general, QStringLiteral("LateCommitWindow"), 10)) * 60;
        settings.logResetSeconds = 5400;
        gen.cleanKasaSyncActive = filledIn(ini, general, QStringLiteral("CleanKasaSyncActive"), 1);
        gen.horoshopActive = filledIn(ini, general, QStringLiteral("HoroshopActive"), 0);
    }

    const int count = ini.intValue(general, QStringLiteral("BasesCount"), 1);
    const QString defaultSyncType = doNotUseReplClient != 0 ? QStringLiteral("local") : QStringLiteral("tcp");
    QList<sDataBase>& bases = kind == RepKind ? gen.repBases : gen.slvBases;
    for (int i = 0; i < count; ++i) {
        const QString group = QStringLiteral("ServerBase") + (i == 0 ? QString() : QString::number(i));
        sDataBase base;
        base.port = ini.intValue(group, QStringLiteral("Port"), 5001);
        base.type = kind;
        if (!ini.contains(group, QStringLiteral("SyncType")))
            ini.setValue(group, QStringLiteral("SyncType"), defaultSyncType);
        base.syncType = ini.text(group, QStringLiteral("SyncType"), defaultSyncType);
        base.driverName = ini.text(group, QStringLiteral("DriverName"), QStringLiteral("QFIREBIRD"));
        base.databaseName = ini.text(group, QStringLiteral("DatabaseName"), QStringLiteral("BASE"));
        base.hostName = ini.text(group, QStringLiteral("HostName"), QStringLiteral("127.0.0.1"));
        base.userName = ini.text(group, QStringLiteral("UserName"), QString());
        // The built-in RS account's password, as the credentials record holds it.
        base.userPassword = ini.text(group, QStringLiteral("UserPassword"),
                                     Credentials::value(QString::fromLatin1(Credentials::RsPassword)));
        base.allowedPeers = ini.text(group, QStringLiteral("AllowedPeers"), QString());
        if (kind == RepKind)
            gen.cleanDBs.append(cleanWindow(ini, group));
        bases.append(base);
    }

    log.add(QStringLiteral("Bases:"));
    for (sDataBase const& base : qAsConst(bases)) {
        log.add(QStringLiteral("   Port: ") + QString::number(base.port));
        log.add(QStringLiteral("   Base: ") + base.hostName + QLatin1Char(':') + base.databaseName + QStringLiteral(" - ")
                + base.driverName);
        log.add(QStringLiteral("   User: ") + base.userName);
        log.add(QStringLiteral("   Type: ") + base.syncType);
        log.add(QStringLiteral("   --------------------------------"));
    }
    if (!ini.save())
        log.add(QStringLiteral("File not written: %1").arg(fileName));
}
