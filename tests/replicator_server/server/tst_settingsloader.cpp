// The settings loader over real INI files: the records it fills, the lines it logs and the
// file as it is afterwards.
#include "servertest.h"

#include "Ambrisk/credentials.h"
#include "Ambrisk/log.h"
#include "replicator_server/settingsloader.h"

#include <QtTest>

using namespace ServerTest;

namespace {
// The records in one line each: settings, switches, every base and every cleaning window.
QStringList describe(sGen const& gen)
{
    // describe flattens the records in a fixed order: the settings line, the switch line, rep
    // bases and then slv bases, and then every cleaning window. Each expected list in load_data
    // must follow that order.
    QStringList out;
    const sSettings& s = gen.settings;
    out << QStringLiteral("settings %1 %2 %3 %4 %5 %6")
               .arg(s.recordCountToCommit)
               .arg(s.sleepTime)
               .arg(s.logLevel)
               .arg(s.waitForReadyRead)
               .arg(s.logResetSeconds)
               .arg(s.lateCommitWindow);
    // The switches are printed as numbers, not as true or false, so a file value of 2 appears as
    // "kasa 2", as the numbers row expects.
    out << QStringLiteral("kasa %1 shop %2").arg(gen.cleanKasaSyncActive).arg(gen.horoshopActive);
    for (QList<sDataBase> const* list : {&gen.repBases, &gen.slvBases}) {
        for (sDataBase const& b : *list) {
            // The six strings go through one multi-argument arg() call, which substitutes in a
            // single pass, so a '%' inside a name or password is not expanded again.
            out << QStringLiteral("base %1 %2 %3|%4|%5|%6|%7|%8")
                       .arg(b.port)
                       .arg(b.type)
                       .arg(b.syncType, b.driverName, b.hostName, b.databaseName, b.userName, b.userPassword);
            // Peers are added only when the list is not empty, so an empty AllowedPeers= key
            // prints the same as having no key at all.
            if (!b.allowedPeers.isEmpty())
                out.last() += QStringLiteral(" peers [%1]").arg(b.allowedPeers);
        }
    }
    for (sCleanDB const& c : gen.cleanDBs) {
        // An unparsable end date prints as "invalid" rather than as an empty string, so a rejected
        // date shows up in the comparison.
        out << QStringLiteral("clean %1 %2 %3 %4")
                   .arg(c.isActive)
                   .arg(c.endDate.isValid() ? c.endDate.toString(Qt::ISODate) : QStringLiteral("invalid"),
                        c.startTime.toString(QStringLiteral("hh:mm")), c.endTime.toString(QStringLiteral("hh:mm")));
    }
    return out;
}

// These are the settings a file without program-wide keys yields, in describe's order: record
// count 500, sleep 180, log level 0, wait 100, log reset 5400 and late-commit window 600.
const QString defaults = QStringLiteral("settings 500 180 0 100 5400 600");
const QString defaultSwitches = QStringLiteral("kasa 1 shop 0");
// These are the four cleaning keys the loader appends to a base group that lacks them, in the
// order it writes them.
const QByteArray cleanBlock = "CleanDBIsActive=0\nCleanDBEndDate=01.01.2021\nCleanDBStartTime=21:00\n"
                              "CleanDBEndTime=07:00\n";
// This is the record produced by cleanBlock's values: the dd.MM.yyyy date 01.01.2021 is read and
// printed in ISO form as 2021-01-01.
const QString newClean = QStringLiteral("clean 0 2021-01-01 21:00 07:00");
}

class TestSettingsLoader : public QObject
{
    Q_OBJECT
private slots:
    // Credentials are reset after every row, so a password one row sets through rsPassword does
    // not carry into the next row.
    void cleanup() { Credentials::reset(); }

    void load_data()
    {
        // Only a null array means no file; an empty but non-null array would still be written as
        // an empty file.
        QTest::addColumn<QByteArray>("file");   // null: no file at all
        // Kind 0 fills repBases and kind 1 fills slvBases, which is the list load() walks for the
        // expected log.
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("rsPassword"); // empty: the built-in one
        QTest::addColumn<QStringList>("records");
        // A null value means the file must stay byte for byte as it was written.
        QTest::addColumn<QByteArray>("after");  // null: as before
        // These lines must come first in the log, before "Bases:". They follow the order in which
        // the loader reads keys, not the order of the file: in the letters row RecordCountToCommit
        // is logged before BasesCount.
        QTest::addColumn<QStringList>("named");  // lines naming values that are no number, time or date

        // A lone base group is completed on disk: SyncType=tcp and the cleaning keys go after
        // Port, and a new [ServerSettings] group with both switches is added at the end.
        QTest::newRow("only a base with its port")
            << QByteArray("[ServerBase]\nPort=5002\n") << 0 << QString()
            << QStringList{defaults, defaultSwitches, "base 5002 0 tcp|QFIREBIRD|127.0.0.1|BASE||qelmorvatu", newClean}
            << "[ServerBase]\nPort=5002\nSyncType=tcp\n" + cleanBlock
                   + "\n[ServerSettings]\nCleanKasaSyncActive=1\nHoroshopActive=0\n" << QStringList();

        // IsDoNotUseReplClient=1 makes only the first base local. The key is removed from the
        // file, SyncType=local is written after that base's cleaning keys, and the leading comment
        // line survives.
        QTest::newRow("flag gives local once and goes")
            << QByteArray("; operator's note\n[ServerSettings]\nIsDoNotUseReplClient=1\nBasesCount=2\n"
                          "CleanKasaSyncActive=0\nHoroshopActive=1\n\n"
                          "[ServerBase]\nPort=5001\n" + cleanBlock + "\n[ServerBase1]\nPort=5002\nSyncType=tcp\n"
                          + cleanBlock)
            << 0 << QString()
            << QStringList{defaults, "kasa 0 shop 1", "base 5001 0 local|QFIREBIRD|127.0.0.1|BASE||qelmorvatu",
                           "base 5002 0 tcp|QFIREBIRD|127.0.0.1|BASE||qelmorvatu", newClean, newClean}
            << "; operator's note\n[ServerSettings]\nBasesCount=2\nCleanKasaSyncActive=0\nHoroshopActive=1\n\n"
                   "[ServerBase]\nPort=5001\n" + cleanBlock + "SyncType=local\n\n[ServerBase1]\nPort=5002\nSyncType=tcp\n"
                   + cleanBlock << QStringList();

        // BasesCount=3 reads [ServerBase], [ServerBase1] and [ServerBase2] only. An unknown
        // SyncType such as "x" is kept as written, and since every read group already has its
        // keys, nothing is rewritten.
        QTest::newRow("three bases, groups 0 and 3 ignored")
            << QByteArray("[ServerSettings]\nBasesCount=3\nCleanKasaSyncActive=1\nHoroshopActive=0\n"
                          "[ServerBase]\nPort=1\nSyncType=tcp\n" + cleanBlock + "[ServerBase0]\nPort=10\n"
                          "[ServerBase1]\nPort=11\nSyncType=local\n" + cleanBlock + "[ServerBase2]\nPort=12\n"
                          "SyncType=x\n" + cleanBlock + "[ServerBase3]\nPort=13\n")
            << 0 << QString()
            << QStringList{defaults, defaultSwitches, "base 1 0 tcp|QFIREBIRD|127.0.0.1|BASE||qelmorvatu",
                           "base 11 0 local|QFIREBIRD|127.0.0.1|BASE||qelmorvatu",
                           "base 12 0 x|QFIREBIRD|127.0.0.1|BASE||qelmorvatu", newClean, newClean, newClean}
            << QByteArray() << QStringList();

        // With BasesCount=0 no base is read, so the incomplete [ServerBase] group is neither
        // filled in the records nor completed on disk.
        QTest::newRow("no bases")
            << QByteArray("[ServerSettings]\nBasesCount=0\nCleanKasaSyncActive=1\nHoroshopActive=0\n[ServerBase]\n"
                          "Port=5001\n")
            << 0 << QString() << QStringList{defaults, defaultSwitches} << QByteArray() << QStringList();

        // An active window with no CleanDBEndDate takes 2022-01-01 without any log line. The
        // unreadable end time falls back to 07:00 and is logged, and the file stays unchanged.
        QTest::newRow("active cleaning without its date")
            << QByteArray("[ServerSettings]\nCleanKasaSyncActive=1\nHoroshopActive=0\n[ServerBase]\nSyncType=tcp\n"
                          "CleanDBIsActive=1\nCleanDBStartTime=22:30\nCleanDBEndTime=bad\n")
            << 0 << QString()
            << QStringList{defaults, defaultSwitches, "base 5001 0 tcp|QFIREBIRD|127.0.0.1|BASE||qelmorvatu",
                           "clean 1 2022-01-01 22:30 07:00"}
            << QByteArray()
            << QStringList{"Setting ServerBase/CleanDBEndTime: 'bad' is not a time (hh:mm); 07:00 is taken"};

        // Several values are kept as given: 0, 11 and -3. A negative late-commit window becomes 0,
        // and SyncType keeps its case ("Tcp"). The ISO date 2024-03-01 is rejected, so the window
        // stays active but has an invalid date.
        QTest::newRow("numbers, and texts that are none")
            << QByteArray("[ServerSettings]\nRecordCountToCommit=0\nSleepTime=abc\nLogLevel=11\nWaitForReadyRead=-3\n"
                          "LateCommitWindow=-4\nCleanKasaSyncActive=2\nHoroshopActive=1\n[ServerBase]\nPort=x5\n"
                          "SyncType=Tcp\n"
                          "CleanDBIsActive=1\nCleanDBEndDate=2024-03-01\nCleanDBStartTime=21:00\n"
                          "CleanDBEndTime=07:00\n")
            << 0 << QString()
            << QStringList{"settings 0 180 11 -3 5400 0", "kasa 2 shop 1",
                           "base 5001 0 Tcp|QFIREBIRD|127.0.0.1|BASE||qelmorvatu", "clean 1 invalid 21:00 07:00"}
            << QByteArray()
            << QStringList{"Setting ServerSettings/SleepTime: 'abc' is not a number; 180 is taken",
                           "Setting ServerBase/Port: 'x5' is not a number; 5001 is taken",
                           "Setting ServerBase/CleanDBEndDate: '2024-03-01' is not a date (dd.MM.yyyy); the base is not "
                           "cleaned"};
        // A number followed by letters is rejected whole: "12ab" gives 500 and "2x" gives 1 base.
        // "yes" gives 0, "25:99" falls back to 21:00, and an empty time falls back to 07:00, each
        // with its own log line.
        QTest::newRow("times out of range and numbers with letters")
            << QByteArray("[ServerSettings]\nBasesCount=2x\nRecordCountToCommit=12ab\nCleanKasaSyncActive=1\n"
                          "HoroshopActive=0\n[ServerBase]\nPort=5003\nSyncType=tcp\nCleanDBIsActive=yes\n"
                          "CleanDBEndDate=01.01.2021\nCleanDBStartTime=25:99\nCleanDBEndTime=\n")
            << 0 << QString()
            << QStringList{defaults, defaultSwitches, "base 5003 0 tcp|QFIREBIRD|127.0.0.1|BASE||qelmorvatu",
                           "clean 0 2021-01-01 21:00 07:00"}
            << QByteArray()
            << QStringList{"Setting ServerSettings/RecordCountToCommit: '12ab' is not a number; 500 is taken",
                           "Setting ServerSettings/BasesCount: '2x' is not a number; 1 is taken",
                           "Setting ServerBase/CleanDBIsActive: 'yes' is not a number; 0 is taken",
                           "Setting ServerBase/CleanDBStartTime: '25:99' is not a time (hh:mm); 21:00 is taken",
                           "Setting ServerBase/CleanDBEndTime: '' is not a time (hh:mm); 07:00 is taken"};

        // The window is given in minutes and stored in seconds, so 3 becomes 180.
        QTest::newRow("the late-commit window in minutes")
            << QByteArray("[ServerSettings]\nLateCommitWindow=3\nCleanKasaSyncActive=1\nHoroshopActive=0\n"
                          "[ServerBase]\nSyncType=tcp\nCleanDBIsActive=0\nCleanDBEndDate=01.01.2021\n"
                          "CleanDBStartTime=21:00\nCleanDBEndTime=07:00\n")
            << 0 << QString()
            << QStringList{"settings 500 180 0 100 5400 180", defaultSwitches,
                           "base 5001 0 tcp|QFIREBIRD|127.0.0.1|BASE||qelmorvatu", newClean}
            << QByteArray() << QStringList();

        // Values containing commas are not split, and the spaces around '=' stay in the file. New
        // keys go after the group's last key and before its blank line.
        QTest::newRow("texts with commas stay whole, also when the file is written")
            << QByteArray("[ServerSettings]\nCleanKasaSyncActive=1\nHoroshopActive=0\n\n[ServerBase]\nPort=5001\n"
                          "DatabaseName=/data/a,b.fdb\nUserName=SYSDBA\nUserPassword = pa,ss\n\n"
                          "[Credentials]\nBuhgalterPassword=with,comma\n")
            << 0 << QString()
            << QStringList{defaults, defaultSwitches, "base 5001 0 tcp|QFIREBIRD|127.0.0.1|/data/a,b.fdb|SYSDBA|pa,ss",
                           newClean}
            << "[ServerSettings]\nCleanKasaSyncActive=1\nHoroshopActive=0\n\n[ServerBase]\nPort=5001\n"
                   "DatabaseName=/data/a,b.fdb\nUserName=SYSDBA\nUserPassword = pa,ss\nSyncType=tcp\n" + cleanBlock
                   + "\n[Credentials]\nBuhgalterPassword=with,comma\n" << QStringList();

        // The UTF-8 byte order mark, Cyrillic text and the "; old" tail all stay in the file. The
        // tail is cut from the password value, as the record shows.
        const QByteArray utf8 = "\xEF\xBB\xBF" + QString("; касса\n[ServerSettings]\nCleanKasaSyncActive=1\n"
                                                          "HoroshopActive=0\n[ServerBase]\nPort=5001\n"
                                                          "DatabaseName=/данные/база.fdb\nUserName=КАССИР\n"
                                                          "UserPassword=пароль, ключ ; old\n").toUtf8();
        QTest::newRow("UTF-8 texts, a byte order mark and comments stay as written")
            << utf8 << 0 << QString()
            << QStringList{defaults, defaultSwitches,
                           "base 5001 0 tcp|QFIREBIRD|127.0.0.1|/данные/база.fdb|КАССИР|пароль, ключ", newClean}
            << utf8 + "SyncType=tcp\n" + cleanBlock << QStringList();

        // When a base has no UserPassword, it takes the credentials record's RsPassword, comma
        // included. Appended keys use the file's \r\n line ends.
        QTest::newRow("default password from the credentials record")
            << QByteArray("[ServerSettings]\r\nCleanKasaSyncActive=1\r\nHoroshopActive=0\r\n[ServerBase]\r\nPort=7\r\n")
            << 0 << QStringLiteral("site,rs")
            << QStringList{defaults, defaultSwitches, "base 7 0 tcp|QFIREBIRD|127.0.0.1|BASE||site,rs", newClean}
            << QByteArray("[ServerSettings]\r\nCleanKasaSyncActive=1\r\nHoroshopActive=0\r\n[ServerBase]\r\nPort=7\r\n"
                          "SyncType=tcp\r\nCleanDBIsActive=0\r\nCleanDBEndDate=01.01.2021\r\nCleanDBStartTime=21:00\r\n"
                          "CleanDBEndTime=07:00\r\n") << QStringList();

        // For kind 1, SleepTime=5 is not read and the record keeps 180. No cleaning keys or
        // switches are written, and no cleaning records appear, but the local flag still applies
        // to the first base.
        QTest::newRow("slv file: no program-wide keys, no cleaning")
            << QByteArray("[ServerSettings]\nIsDoNotUseReplClient=1\nSleepTime=5\nBasesCount=2\n[ServerBase]\n"
                          "Port=6001\nUserName=RSSLV\n[ServerBase1]\nPort=6002\nSyncType=tcp\n")
            << 1 << QString()
            << QStringList{defaults, defaultSwitches, "base 6001 1 local|QFIREBIRD|127.0.0.1|BASE|RSSLV|qelmorvatu",
                           "base 6002 1 tcp|QFIREBIRD|127.0.0.1|BASE||qelmorvatu"}
            << QByteArray("[ServerSettings]\nSleepTime=5\nBasesCount=2\n[ServerBase]\nPort=6001\nUserName=RSSLV\n"
                          "SyncType=local\n[ServerBase1]\nPort=6002\nSyncType=tcp\n") << QStringList();

        // The peer list is kept verbatim, including inner spaces around commas, with only the ends
        // trimmed. It is never added to or changed in the file.
        QTest::newRow("peer lists read whole, never written")
            << QByteArray("[ServerSettings]\nBasesCount=2\nCleanKasaSyncActive=1\nHoroshopActive=0\n[ServerBase]\n"
                          "SyncType=tcp\nAllowedPeers = 127.0.0.1, 10.0.0.0/8 ,::1\n" + cleanBlock + "[ServerBase1]\n"
                          "Port=5002\nSyncType=tcp\nAllowedPeers=\n" + cleanBlock)
            << 0 << QString()
            << QStringList{defaults, defaultSwitches,
                           "base 5001 0 tcp|QFIREBIRD|127.0.0.1|BASE||qelmorvatu peers [127.0.0.1, 10.0.0.0/8 ,::1]",
                           "base 5002 0 tcp|QFIREBIRD|127.0.0.1|BASE||qelmorvatu", newClean, newClean}
            << QByteArray() << QStringList();
        QTest::newRow("peer list of an slv base")
            << QByteArray("[ServerBase]\nSyncType=tcp\nAllowedPeers=192.168.5.0/24\n") << 1 << QString()
            << QStringList{defaults, defaultSwitches, "base 5001 1 tcp|QFIREBIRD|127.0.0.1|BASE||qelmorvatu peers [192.168.5.0/24]"}
            << QByteArray() << QStringList();

        // With no file there are no bases, only defaults, and load must not create the file.
        QTest::newRow("missing file") << QByteArray() << 0 << QString() << QStringList{defaults, defaultSwitches}
                                      << QByteArray() << QStringList();
    }

    void load()
    {
        QFETCH(QByteArray, file);
        QFETCH(int, kind);
        QFETCH(QString, rsPassword);
        QFETCH(QStringList, records);
        QFETCH(QByteArray, after);
        QFETCH(QStringList, named);

        AppFolder app;
        const QString ini = app.file(QStringLiteral("settings.ini"));
        if (!file.isNull())
            writeFile(ini, file);
        // An empty value leaves the credentials as cleanup reset them.
        if (!rsPassword.isEmpty())
            Credentials::set(QString::fromLatin1(Credentials::RsPassword), rsPassword);
        Log log;
        log.setLogPath(app.logs());
        QDir().mkpath(app.logs());

        sGen gen;
        SettingsLoader::load(ini, kind, gen, log);

        QCOMPARE(describe(gen), records);
        // The comparison is on whole bytes, so any reordering, re-quoting or line-end change in a
        // rewrite fails it.
        QCOMPARE(readFile(ini), after.isNull() ? file : after);
        // This holds both ways: an existing file must stay, and a missing one must not be created.
        QCOMPARE(QFileInfo::exists(ini), !file.isNull());

        const QStringList lines = logLines(app.logs());
        if (file.isNull()) {
            // A missing file logs this single line and no "Bases:" block.
            QCOMPARE(lines, QStringList{"File not exists: " + ini});
            return;
        }
        // After the warnings, each base of the loaded kind adds five lines under "Bases:", and the
        // password is never among them.
        QStringList expected = named;
        expected << QStringLiteral("Bases:");
        for (sDataBase const& b : kind == 0 ? gen.repBases : gen.slvBases) {
            expected << "   Port: " + QString::number(b.port)
                     << "   Base: " + b.hostName + ':' + b.databaseName + " - " + b.driverName
                     << "   User: " + b.userName << "   Type: " + b.syncType
                     << QStringLiteral("   --------------------------------");
            // The check runs over the joined log, so a password is caught even if it ends up split
            // across lines.
            QVERIFY(!lines.join('\n').contains(b.userPassword));
        }
        QCOMPARE(lines, expected);
    }

    // A settings file that exists but cannot be read is no file of defaults: its bases are not
    // served, and the log says why.
    void unreadableFile()
    {
        AppFolder app;
        const QString ini = app.file(QStringLiteral("rep_srv.ini"));
        // A directory is made at the settings path, so the path exists but cannot be read as a
        // file.
        QVERIFY(QDir().mkpath(ini));
        Log log;
        log.setLogPath(app.logs());
        QDir().mkpath(app.logs());
        sGen gen;
        SettingsLoader::load(ini, 0, gen, log);
        QCOMPARE(describe(gen), (QStringList{defaults, defaultSwitches}));
        // The error is the only line: no "Bases:" block follows, because no base is served.
        QCOMPARE(logLines(app.logs()),
                 QStringList{"ERROR! File cannot be read: " + ini + ": it is a folder; its bases are not served"});
    }
};

QTEST_GUILESS_MAIN(TestSettingsLoader)
#include "tst_settingsloader.moc"
