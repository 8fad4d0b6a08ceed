/*
 * Reads one INI file of the server into the shared sGen. From rep_srv.ini it takes the general
 * settings, the two feature flags and one cleaning window per base; from either file it takes that
 * file's list of bases. Keys read through number, timeOfDay and cleanWindow fall back to defaults
 * and log values that do not parse. Some missing keys are written into the file, and load saves
 * the file at the end. Bases are appended to the lists gen already holds, so loading a file twice
 * lists its bases twice.
 */
#include "replicator_server/settingsloader.h"

#include "Ambrisk/credentials.h"
#include "Ambrisk/inifile.h"

#include <QDate>
#include <QFileInfo>
#include <QTime>

namespace {
const QString general = QStringLiteral("ServerSettings");
// Dates and times are parsed only in exactly these forms.
const QString dateFormat = QStringLiteral("dd.MM.yyyy");
const QString timeFormat = QStringLiteral("hh:mm");

// An int key; a text that is not a number is named in the log and its default taken.
int number(IniFile const& ini, QString const& group, QString const& key, int def, Log& log)
{
    // A missing key is silent, while a present key that is empty or not an integer, such as ten,
    // is logged. Spaces are trimmed first, so " 15 " reads as 15.
    if (!ini.contains(group, key))
        return def;
    const QString text = ini.text(group, key, QString());
    bool ok = false;
    const int value = text.trimmed().toInt(&ok);
    if (ok)
        return value;
    log.add(QStringLiteral("Setting %1/%2: '%3' is not a number; %4 is taken").arg(group, key, text).arg(def));
    return def;
}

// A missing key gets its default written into the file.
int filledIn(IniFile& ini, QString const& group, QString const& key, int def, Log& log)
{
    if (!ini.contains(group, key))
        ini.setValue(group, key, QString::number(def));
    // The written default is read back through number, so it is taken without a log line.
    return number(ini, group, key, def, log);
}

QTime timeOfDay(IniFile const& ini, QString const& group, QString const& key, QString const& def, Log& log)
{
    // A missing key reads as def and so parses. A malformed text such as 25:00 is logged and def
    // is parsed instead, which relies on def itself being valid hh:mm.
    const QString text = ini.text(group, key, def);
    const QTime time = QTime::fromString(text, timeFormat);
    if (time.isValid())
        return time;
    log.add(QStringLiteral("Setting %1/%2: '%3' is not a time (hh:mm); %4 is taken").arg(group, key, text, def));
    return QTime::fromString(def, timeFormat);
}

sCleanDB cleanWindow(IniFile& ini, QString const& group, Log& log)
{
    // A group without CleanDBIsActive gets all four cleaning keys written, inactive, with a 21:00
    // to 07:00 window, so the file shows them. An existing CleanDBIsActive leaves the other keys
    // as they are.
    if (!ini.contains(group, QStringLiteral("CleanDBIsActive"))) {
        ini.setValue(group, QStringLiteral("CleanDBIsActive"), QStringLiteral("0"));
        ini.setValue(group, QStringLiteral("CleanDBEndDate"), QDate(2021, 1, 1).toString(dateFormat));
        ini.setValue(group, QStringLiteral("CleanDBStartTime"), QTime(21, 0).toString(timeFormat));
        ini.setValue(group, QStringLiteral("CleanDBEndTime"), QTime(7, 0).toString(timeFormat));
    }
    sCleanDB clean;
    clean.isActive = number(ini, group, QStringLiteral("CleanDBIsActive"), 0, log);
    // This fallback text applies only when CleanDBIsActive exists but CleanDBEndDate does not.
    const QString endDate = ini.text(group, QStringLiteral("CleanDBEndDate"), QStringLiteral("01.01.2022"));
    clean.endDate = QDate::fromString(endDate, dateFormat);
    // No date is guessed for a cut-off: cleaning before another date than meant cannot be undone.
    if (!clean.endDate.isValid())
        log.add(QStringLiteral("Setting %1/CleanDBEndDate: '%2' is not a date (dd.MM.yyyy); the base is not cleaned")
                    .arg(group, endDate));
    // Both times fall back to 21:00 and 07:00 when they are missing or malformed.
    clean.startTime = timeOfDay(ini, group, QStringLiteral("CleanDBStartTime"), QStringLiteral("21:00"), log);
    clean.endTime = timeOfDay(ini, group, QStringLiteral("CleanDBEndTime"), QStringLiteral("07:00"), log);
    return clean;
}
}

void SettingsLoader::load(QString const& fileName, int const& kind, sGen& gen, Log& log)
{
    const QFileInfo info(fileName);
    // A missing file leaves gen untouched and is not created.
    if (!info.exists()) {
        log.add(QStringLiteral("File not exists: %1").arg(fileName));
        return;
    }
    // Read as empty, it would stand for one base on port 5001 made of defaults.
    QFile readable(fileName);
    if (info.isDir() || !readable.open(QIODevice::ReadOnly)) {
        log.add(QStringLiteral("ERROR! File cannot be read: %1: %2; its bases are not served")
                    .arg(fileName, info.isDir() ? QStringLiteral("it is a folder") : readable.errorString()));
        return;
    }
    // The file is opened only to test that it can be read, and it is closed again before IniFile
    // reads it.
    readable.close();
    IniFile ini(fileName);

    // The flag only picks the default sync type of this file's bases, and acts once.
    int doNotUseReplClient = 0;
    // The key is removed and the file saved at the end, so later starts no longer see it. Its
    // effect lives on in the SyncType written below for bases that lack one.
    if (ini.contains(general, QStringLiteral("IsDoNotUseReplClient"))) {
        doNotUseReplClient = number(ini, general, QStringLiteral("IsDoNotUseReplClient"), 0, log);
        ini.remove(general, QStringLiteral("IsDoNotUseReplClient"));
    }

    // Only the rep file sets these; the slv file's ServerSettings group supplies just
    // IsDoNotUseReplClient and BasesCount.
    if (kind == RepKind) {
        sSettings& settings = gen.settings;
        settings.recordCountToCommit = number(ini, general, QStringLiteral("RecordCountToCommit"), 500, log);
        settings.sleepTime = number(ini, general, QStringLiteral("SleepTime"), 180, log);
        settings.logLevel = number(ini, general, QStringLiteral("LogLevel"), 0, log);
        settings.waitForReadyRead = number(ini, general, QStringLiteral("WaitForReadyRead"), 100, log);
        settings.stallTimeout = number(ini, general, QStringLiteral("StallTimeout"), 120, log);
        settings.connectTimeout = number(ini, general, QStringLiteral("ConnectTimeout"), 15, log);
        // Given in minutes and kept in seconds, never negative: 10 gives 600 and -3 gives 0.
        settings.lateCommitWindow = qMax(0, number(ini, general, QStringLiteral("LateCommitWindow"), 10, log)) * 60;
        settings.documentsSeconds = qMax(0, number(ini, general, QStringLiteral("DocumentsSecondsPerTill"), 60, log));
        // Fixed at 5400 seconds, 90 minutes, and never read from the file.
        settings.logResetSeconds = 5400;
        gen.cleanKasaSyncActive = filledIn(ini, general, QStringLiteral("CleanKasaSyncActive"), 1, log);
        gen.horoshopActive = filledIn(ini, general, QStringLiteral("HoroshopActive"), 0, log);
    }

    // Groups are named ServerBase, then ServerBase1, ServerBase2 and so on, so BasesCount 3 reads
    // those three; 0 or a negative count adds no base.
    const int count = number(ini, general, QStringLiteral("BasesCount"), 1, log);
    const QString defaultSyncType = doNotUseReplClient != 0 ? QStringLiteral("local") : QStringLiteral("tcp");
    QList<sDataBase>& bases = kind == RepKind ? gen.repBases : gen.slvBases;
    for (int i = 0; i < count; ++i) {
        const QString group = QStringLiteral("ServerBase") + (i == 0 ? QString() : QString::number(i));
        sDataBase base;
        // Every missing key takes its default, so a group absent from the file still yields a base
        // on port 5001 at 127.0.0.1.
        base.port = number(ini, group, QStringLiteral("Port"), 5001, log);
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
        // One cleaning window per rep base, appended in step with repBases; the Server pairs the
        // two lists by index.
        if (kind == RepKind)
            gen.cleanDBs.append(cleanWindow(ini, group, log));
        bases.append(base);
    }

    log.add(QStringLiteral("Bases:"));
    // Lists every base of this kind that gen holds, not only those read just now.
    for (sDataBase const& base : qAsConst(bases)) {
        log.add(QStringLiteral("   Port: ") + QString::number(base.port));
        log.add(QStringLiteral("   Base: ") + base.hostName + QLatin1Char(':') + base.databaseName + QStringLiteral(" - ")
                + base.driverName);
        log.add(QStringLiteral("   User: ") + base.userName);
        log.add(QStringLiteral("   Type: ") + base.syncType);
        log.add(QStringLiteral("   --------------------------------"));
    }
    // Saving writes back the keys filled in above and drops the removed flag. A failed save is
    // only logged, and the values read still stand.
    if (!ini.save())
        log.add(QStringLiteral("File not written: %1").arg(fileName));
}
