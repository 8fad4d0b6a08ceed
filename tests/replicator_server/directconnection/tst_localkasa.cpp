// Local kasa databases: the version reset, copies of the etalon that are whole or missing, the local-kasa
// threads, the owner change, and one local kasa made from a real etalon, owned by the database server's account
// and replicated from its rep base.
#include "replicator_server/directconnection/cleankasadirectconnectionmanager.h"

#include "Ambrisk/credentials.h"

#include "peertest.h"
#include "replicatortest.h"

#include <QScopedPointer>
#include <QSettings>

#include <unistd.h>

namespace {
// Debug-level texts caught while recordDebug is installed; doChown clears it first, so each data
// row compares only the messages of its own do_chown call.
QStringList debugMessages;

// Message handler used only around do_chown: it keeps debug-level texts and drops every other
// type, without passing anything to the handler it replaced.
void recordDebug(QtMsgType type, QMessageLogContext const&, QString const& message)
{
    if (type == QtDebugMsg)
        debugMessages << message;
}

// Makes the parent folders first, so a test can write straight to nested paths such as
// clean/version.ini; returns false when the open fails or fewer bytes than content.size() were
// written.
bool writeFile(QString const& path, QByteArray const& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Returns the literal "missing" whenever the file cannot be opened for reading, which the contents
// column uses for a kasa file that start never made.
QString contentOf(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QStringLiteral("missing");
}
}

class TestLocalKasa : public QObject
{
    Q_OBJECT

private slots:
    // One row per start scenario: the etalon version (null means no version.ini), the recorded
    // version (null means no kasa_dbs.ini, "folder" puts a folder there), the etalon ("file",
    // "folder" or "none"), the ports with an old kassa.fdb, the expected reset lines, the expected
    // recorded version after both runs, and the expected content of the 5101 and 5102 files.
    void start_data()
    {
        QTest::addColumn<QString>("versionIni");
        QTest::addColumn<QString>("kasaIni");
        QTest::addColumn<QString>("etalon");
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<QStringList>("resetLines");
        QTest::addColumn<QString>("recorded");
        QTest::addColumn<QStringList>("contents");

        // A null text: no such file. {kasa} in a line: the kasa databases folder. Rep bases 5101 and 5102.
        const QString no;
        // Logged once per start when the etalon has no version.ini; no reset follows, but missing
        // kasa files are still copied.
        const QString noVersionFile = QStringLiteral("Version file not exists: {kasa}/clean/version.ini");
        const QString deleted = QStringLiteral("Delete DB file: {kasa}/%1/kassa.fdb OK");
        const QString notDeleted = QStringLiteral("ERROR: Delete DB file: {kasa}/%1/kassa.fdb");
        // Fills a delete template with the port, e.g. del(deleted, 5101) gives "Delete DB file:
        // {kasa}/5101/kassa.fdb OK".
        auto del = [](QString const& line, int port) { return line.arg(port); };
        // No version: 5101 keeps "old", while 5102, which never existed, still gets a copy of the
        // etalon, and no kasa_dbs.ini is written.
        QTest::newRow("no version.ini") << no << no << "file" << QStringList{QStringLiteral("5101")}
                                        << QStringList{noVersionFile} << no
                                        << QStringList{QStringLiteral("old"), QStringLiteral("etalon")};
        // A missing kasa_dbs.ini counts as version 0, so 3 > 0 resets: 5101 is deleted, 5102 was
        // never there and logs the delete error, both end as the etalon and 3 is recorded.
        QTest::newRow("no kasa_dbs.ini")
            << "3" << no << "file" << QStringList{QStringLiteral("5101")}
            << QStringList{QStringLiteral("START RESET KASAS DBs (3 > 0)"), del(deleted, 5101), del(notDeleted, 5102)}
            << "3" << QStringList{QStringLiteral("etalon"), QStringLiteral("etalon")};
        QTest::newRow("equal versions") << "3" << "3" << "file"
                                        << QStringList{QStringLiteral("5101"), QStringLiteral("5102")} << QStringList()
                                        << "3" << QStringList{QStringLiteral("old"), QStringLiteral("old")};
        // A recorded 5 against an etalon 2 resets nothing and is not lowered to 2; only the absent
        // 5102 is copied.
        QTest::newRow("recorded version newer") << "2" << "5" << "file" << QStringList{QStringLiteral("5101")}
                                                << QStringList() << "5"
                                                << QStringList{QStringLiteral("old"), QStringLiteral("etalon")};
        QTest::newRow("etalon newer")
            << "4" << "3" << "file" << QStringList{QStringLiteral("5101"), QStringLiteral("5102")}
            << QStringList{QStringLiteral("START RESET KASAS DBs (4 > 3)"), del(deleted, 5101), del(deleted, 5102)}
            << "4" << QStringList{QStringLiteral("etalon"), QStringLiteral("etalon")};
        // "3a" does not parse, so nothing is reset and no kasa_dbs.ini is written.
        QTest::newRow("etalon version not a number")
            << "3a" << no << "file" << QStringList{QStringLiteral("5101")} << QStringList() << no
            << QStringList{QStringLiteral("old"), QStringLiteral("etalon")};
        // "two" does not parse and counts as 0, giving 2 > 0; 5101 was absent, so its delete
        // fails, while 5102 existed and is deleted.
        QTest::newRow("recorded version not a number")
            << "2" << "two" << "file" << QStringList{QStringLiteral("5102")}
            << QStringList{QStringLiteral("START RESET KASAS DBs (2 > 0)"), del(notDeleted, 5101), del(deleted, 5102)}
            << "2" << QStringList{QStringLiteral("etalon"), QStringLiteral("etalon")};
        // A reset waits for its etalon: the working local kasa stays, and the version is not recorded.
        QTest::newRow("no etalon")
            << "1" << no << "none" << QStringList{QStringLiteral("5101")}
            << QStringList{QStringLiteral("START RESET KASAS DBs (1 > 0)"),
                           QStringLiteral("Etalon DB file not exists: {kasa}/clean/kasa_etalon.fdb")}
            << no << QStringList{QStringLiteral("old"), QStringLiteral("missing")};
        // The old local kasa goes only once its copy is in place.
        QTest::newRow("etalon newer, unreadable")
            << "4" << "3" << "folder" << QStringList{QStringLiteral("5101"), QStringLiteral("5102")}
            << QStringList{QStringLiteral("START RESET KASAS DBs (4 > 3)"), del(notDeleted, 5101), del(notDeleted, 5102)}
            << "4" << QStringList{QStringLiteral("old"), QStringLiteral("old")};
        // A version that cannot be recorded leaves the bases as they are, start after start.
        QTest::newRow("kasa_dbs.ini not writable")
            << "3" << "folder" << "file" << QStringList{QStringLiteral("5101")}
            << QStringList{QStringLiteral("START RESET KASAS DBs (3 > 0)"),
                           QStringLiteral("ERROR: File not written: {kasa}/kasa_dbs.ini; the local kasa databases are kept")}
            << "folder" << QStringList{QStringLiteral("old"), QStringLiteral("etalon")};
        // A copy that fails leaves neither the file nor a part of it.
        QTest::newRow("etalon unreadable") << no << no << "folder" << QStringList() << QStringList{noVersionFile}
                                           << no << QStringList{QStringLiteral("missing"), QStringLiteral("missing")};
    }

    // Builds the folders a data row describes, starts a manager twice over the same files and
    // checks the reset lines, copy errors, peers, file contents, the recorded version and that no
    // .part file remains.
    void start()
    {
        QFETCH(QString, versionIni);
        QFETCH(QString, kasaIni);
        QFETCH(QString, etalon);
        QFETCH(QStringList, existing);
        QFETCH(QStringList, resetLines);
        QFETCH(QString, recorded);
        QFETCH(QStringList, contents);

        // The application folder; the manager finds the kasa databases in its kasa_dbs subfolder.
        QTemporaryDir app;
        QTemporaryDir logs;
        QVERIFY(app.isValid() && logs.isValid());
        const QString kasaDir = app.filePath(QStringLiteral("kasa_dbs"));
        if (!versionIni.isNull())
            QVERIFY(writeFile(kasaDir + QStringLiteral("/clean/version.ini"),
                              "[CleanDB]\nVersion=" + versionIni.toUtf8()));
        // A folder in its place: a file nobody can write, root included.
        if (kasaIni == QLatin1String("folder"))
            QVERIFY(QDir().mkpath(kasaDir + QStringLiteral("/kasa_dbs.ini")));
        else if (!kasaIni.isNull())
            QVERIFY(writeFile(kasaDir + QStringLiteral("/kasa_dbs.ini"), "[CleanDB]\nVersion=" + kasaIni.toUtf8()));
        // With "folder", a folder stands at the etalon path, so each copy from it fails; with
        // "none", nothing is made there.
        const QString etalonFile = kasaDir + QStringLiteral("/clean/kasa_etalon.fdb");
        if (etalon == QLatin1String("file"))
            QVERIFY(writeFile(etalonFile, "etalon"));
        else if (etalon == QLatin1String("folder"))
            QVERIFY(QDir().mkpath(etalonFile));
        // Old files hold "old", so contents can tell a kept file from one replaced by the etalon.
        for (const QString& port : existing)
            QVERIFY(writeFile(QStringLiteral("%1/%2/kassa.fdb").arg(kasaDir, port), "old"));

        Log serverLog;
        serverLog.setLogPath(logs.path());
        serverLog.setLogFileName(QStringLiteral("server.log"));
        sGen gen;
        // Every rep base gets a local kasa, whatever its sync type and user; slv bases get none.
        gen.repBases = {missingBase(5101, QStringLiteral("RS"), QStringLiteral("local")),
                        missingBase(5102, QString(), QStringLiteral("tcp"))};
        gen.slvBases = {missingBase(5103, QStringLiteral("RSSLV"), QStringLiteral("local"))};
        const QString outFile = logs.filePath(QStringLiteral("ferrolt.log"));
        // Twice: what a start leaves, the next one keeps.
        for (int run = 0; run < 2; ++run) {
            // The server log keeps growing across both runs; only the lines after this count
            // belong to the current start.
            const int before = logLines(serverLog).size();
            // A fresh manager each run, destroyed at the end of the loop body, so the second start
            // sees only what the first left on disk.
            CleanKasaDirectConnectionManager manager(gen, serverLog);
            manager.setApplicationDir(app.path());
            // 3600000 ms keeps each peer's first run an hour away, so only the file work of start
            // itself is checked.
            manager.setPeerSetUp([&outFile](DirectConnectionPeer& peer) {
                pointOutFile(peer, outFile);
                peer.setFirstRunDelay(3600000);
            });
            manager.start();

            const QStringList lines = logLines(serverLog).mid(before);
            QStringList reset;
            for (const QString& line : lines) {
                // "ERROR: " catches both the failed deletes and the kasa_dbs.ini write failure;
                // "Copy error: " lines match none of these prefixes and are counted below.
                for (const char* prefix : {"Version file", "START RESET", "Delete DB file", "ERROR: ", "Etalon DB file not"}) {
                    if (line.startsWith(QLatin1String(prefix)))
                        reset << line;
                }
            }
            // Copies each expected line before substituting the real kasa folder for {kasa}.
            QStringList expected;
            for (QString line : resetLines)
                expected << line.replace(QLatin1String("{kasa}"), kasaDir);
            // A reset that was done is not done again; one that could not be done is tried again.
            if (run == 0 || recorded.isNull() || recorded == QLatin1String("folder"))
                QCOMPARE(reset, expected);
            else
                QCOMPARE(reset, QStringList());
            // Two copy errors, one per port, when the etalon is a folder and a copy is tried:
            // "etalon unreadable" has no files and no recorded version, so both runs try both
            // ports; "etalon newer, unreadable" tries them only in run 0, because 4 is then
            // recorded and both old files remain.
            QCOMPARE(lines.filter(QStringLiteral("Copy error: ")).size(),
                     etalon == QLatin1String("folder") && (run == 0 || recorded.isNull()) ? 2 : 0);

            // Two peers for the two rep bases; the slv base at 5103 adds none.
            QCOMPARE(manager.peers().size(), 2);
            for (int i = 0; i < 2; ++i) {
                const int port = 5101 + i;
                // Peer i belongs to repBases[i], so its port is 5101 + i.
                DirectConnectionPeer const& peer = *manager.peers().at(i);
                QVERIFY(peer.isRunning());
                QCOMPARE(peer.dataBase().port, port);
                QCOMPARE(peer.kasaDBFile(), QStringLiteral("%1/%2/kassa.fdb").arg(kasaDir).arg(port));
                // Each peer logs in its own folder, kasa/<port>, below the server log's path.
                QCOMPARE(peer.log()->logPath(), logs.filePath(QStringLiteral("kasa/%1").arg(port)));
                // The same expected content holds after both runs, because the second start
                // changes no file.
                QCOMPARE(contentOf(peer.kasaDBFile()), contents.at(i));
            }
        }
        const QString kasaDbsIni = kasaDir + QStringLiteral("/kasa_dbs.ini");
        // In the "folder" row the folder at that path counts as existing, matching its non-null
        // recorded value.
        QCOMPARE(QFileInfo::exists(kasaDbsIni), !recorded.isNull());
        // Only a real ini file is read back; a folder has no version to compare.
        if (!recorded.isNull() && recorded != QLatin1String("folder"))
            QCOMPARE(QSettings(kasaDbsIni, QSettings::IniFormat).value(QStringLiteral("CleanDB/Version")).toString(),
                     recorded);
        // Apart from files, the log folder holds only kasa and one folder per peer.
        QCOMPARE(foldersBelow(logs.path()),
                 (QStringList{QStringLiteral("kasa"), QStringLiteral("kasa/5101"), QStringLiteral("kasa/5102")}));
        // Searches every subfolder of the kasa folder, so an unfinished copy left at any port
        // fails the row.
        QDirIterator parts(kasaDir, {QStringLiteral("*.part")}, QDir::Files, QDirIterator::Subdirectories);
        QVERIFY(!parts.hasNext());
    }

    // When a name lookup fails, that part of the ownership stays with the test's own account,
    // root, as the skip in doChown requires; with no file, no ownership is checked.
    void doChown_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("group");
        QTest::addColumn<bool>("fileExists");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<QString>("owner");
        QTest::addColumn<QString>("ownerGroup");

        const QString fb = QStringLiteral("firebird");
        const QString root = QStringLiteral("root");
        const QString noUser = QStringLiteral("ferrolt_no_such_user");
        const QString noGroup = QStringLiteral("ferrolt_no_such_group");
        const QString uid = QStringLiteral("do_chown: Failed to get uid");
        const QString gid = QStringLiteral("do_chown: Failed to get gid");
        QTest::newRow("both found") << fb << fb << true << QStringList() << fb << fb;
        QTest::newRow("user missing") << noUser << fb << true << QStringList{uid} << root << fb;
        QTest::newRow("group missing") << fb << noGroup << true << QStringList{gid} << fb << root;
        QTest::newRow("both missing") << noUser << noGroup << true << QStringList{uid, gid} << root << root;
        QTest::newRow("file missing") << fb << fb << false << QStringList{QStringLiteral("do_chown: Chown fail")}
                                      << QString() << QString();
    }

    void doChown()
    {
        QFETCH(QString, user);
        QFETCH(QString, group);
        QFETCH(bool, fileExists);
        QFETCH(QStringList, messages);
        QFETCH(QString, owner);
        QFETCH(QString, ownerGroup);
        // Giving a file to another account needs root, so every row is skipped otherwise.
        if (::geteuid() != 0)
            QSKIP("Giving a file to another account needs root.");

        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("kassa.fdb"));
        if (fileExists)
            QVERIFY(writeFile(file, "kasa"));
        debugMessages.clear();
        // Only this call runs under recordDebug; the previous handler comes back at once, so
        // QTest's own output is untouched.
        const QtMessageHandler previous = qInstallMessageHandler(recordDebug);
        // The UTF-8 buffers are temporaries that live until the end of this full expression, which
        // covers the whole call.
        do_chown(file.toUtf8().constData(), user.toUtf8().constData(), group.toUtf8().constData());
        qInstallMessageHandler(previous);

        // Compared in order: with both names unknown, the uid message comes before the gid
        // message.
        QCOMPARE(debugMessages, messages);
        if (fileExists) {
            QCOMPARE(QFileInfo(file).owner(), owner);
            QCOMPARE(QFileInfo(file).group(), ownerGroup);
        }
    }

    // Needs a running database server and root: a real etalon is copied into a kasa folder, given
    // to the firebird account, and then a peer replicates into it from the server base.
    void localKasaIsMadeOwnedAndReplicated()
    {
        FB_REQUIRE_SERVER();
        if (::geteuid() != 0)
            QSKIP("Giving the copy to the database server's account needs root.");
        QScopedPointer<TestBase> server;
        TEST_BASE(server, "server", "lksrv");
        // Log level 2, two goods to copy down, and scenario 1, whose step 1 copies goods by ts and
        // whose step 2 sets the sync mark.
        PROBE_EXEC(server->probe, QStringLiteral("update t_rep_configs set log_level = 2"),
                   QStringLiteral("insert into goods (goods_id, goods_name, ts) "
                                  "values (1, 'Tea', '2024-03-01 10:00:00')"),
                   QStringLiteral("insert into goods (goods_id, goods_name, ts) "
                                  "values (2, 'Salt', '2024-03-01 10:00:01')"),
                   stepRow(QStringLiteral("t_rep_scenario_steps"), 1,
                           QStringLiteral("step_id, run_object, local_table_name, remote_table_name, by_ts, "
                                          "ts_field_name"),
                           QStringLiteral("1, 'REP_FROM_LOCAL_TO_REMOTE', 'goods', 't_goods', 1, 'ts'")),
                   stepRow(QStringLiteral("t_rep_scenario_steps"), 1, QStringLiteral("step_id, run_object"),
                           QStringLiteral("2, 'REP_SET_SYNC_IS_OK'")));

        // The etalon: a till base open to the local till account, one of the built-in accounts that the
        // suite's set-up makes and every test leaves as it is.
        const QString password = Credentials::value(QString::fromLatin1(Credentials::RskasaPassword));
        // The etalon is an empty till base built from the kasa schema.
        FB_TEST_DB(etalon, FbTestDb::schemaFiles(QStringLiteral("kasa")), QStringLiteral("etalon"));
        QString out;
        // The sync run connects as RSKASA, so that account needs rights on the tables it writes;
        // any output of the script is shown if it fails.
        QVERIFY2(etalon.runSql(QStringLiteral("GRANT ALL ON t_goods TO USER RSKASA;\n"
                                              "GRANT ALL ON TL_SYNC TO USER RSKASA;\nCOMMIT;\n"),
                               &out),
                 qPrintable(out));

        // The program's folder lies where the database server's account reaches it.
        QTemporaryDir app(FbTestDb::databaseDir() + QStringLiteral("/localkasa-XXXXXX"));
        QVERIFY(app.isValid());
        // Owner full rights and read and execute for group and others, so the server's account can
        // pass through the folder and reach the etalon and the copy.
        QVERIFY(QFile::setPermissions(app.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                      | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther
                                                      | QFile::ExeOther));
        const QString kasaDir = app.filePath(QStringLiteral("kasa_dbs"));
        const QString etalonFile = kasaDir + QStringLiteral("/clean/kasa_etalon.fdb");
        QVERIFY(QDir().mkpath(kasaDir + QStringLiteral("/clean")));
        QVERIFY(QFile::copy(etalon.path(), etalonFile));
        // What a copy cut short by a stopped server leaves behind.
        const QString file = kasaDir + QStringLiteral("/5001/kassa.fdb");
        // A leftover .part at port 5001 must be removed before the missing kasa file is copied
        // from the etalon.
        QVERIFY(writeFile(file + QStringLiteral(".part"), "cut short"));

        QTemporaryDir logs;
        Log serverLog;
        serverLog.setLogPath(logs.path());
        serverLog.setLogFileName(QStringLiteral("server.log"));
        sGen gen;
        // Port 5001 picks the kasa folder 5001 and so the file path checked below.
        gen.repBases = {server->db.description(5001)};
        // The server base as host:path, which the peer's log names when it starts and when it
        // runs.
        const QString place = FbTestDb::host() + QLatin1Char(':') + server->db.path();
        {
            // The inner scope destroys the manager and its peers before the server's errors are
            // read and the kasa file is opened.
            CleanKasaDirectConnectionManager manager(gen, serverLog);
            manager.setApplicationDir(app.path());
            const QString outFile = logs.filePath(QStringLiteral("ferrolt.log"));
            manager.setPeerSetUp([&outFile](DirectConnectionPeer& peer) { pointOutFile(peer, outFile); });
            manager.start();

            // The exact sequence: no version.ini, so no reset; the .part is removed first, then
            // the missing kasa file is reported and the copy made.
            QCOMPARE(logLines(serverLog),
                     (QStringList{QStringLiteral("Version file not exists: %1/clean/version.ini").arg(kasaDir),
                                  QStringLiteral("Removed an unfinished copy: %1.part").arg(file),
                                  QStringLiteral("Not exists kasa DB file: ") + file,
                                  QStringLiteral("Etalon DB file exists: ") + etalonFile, QStringLiteral("Copy: OK")}));
            QCOMPARE(QFileInfo(file).owner(), QStringLiteral("firebird"));
            QCOMPARE(QFileInfo(file).group(), QStringLiteral("firebird"));
            // Equal sizes show a whole copy, not a cut-off one.
            QCOMPARE(QFileInfo(file).size(), QFileInfo(etalonFile).size());
            QVERIFY(!QFileInfo::exists(file + QStringLiteral(".part")));

            // The first run comes by itself a second after the start; a local kasa then waits 900 s.
            DirectConnectionPeer const& peer = *manager.peers().at(0);
            // Waits up to 60 s for the interval to become 900000 ms, which shows the first run has
            // finished.
            QTRY_COMPARE_WITH_TIMEOUT(peer.runInterval(), 900000, 60000);
            const QStringList lines = logLines(*peer.log());
            QCOMPARE(lines.first(), QStringLiteral("=Start DB: ") + place);
            QVERIFY(lines.contains(QStringLiteral("Start: doCleanDBRepl ") + place));
            QVERIFY(lines.contains(QStringLiteral("CONNECT TO DB: 0 (127.0.0.1:%1)").arg(file)));
            QVERIFY(!lines.contains(QStringLiteral("Not a single kassa/db works")));
            const QRegularExpression pause(QStringLiteral("^SLEEPING \\d+ SECONDS BETWEEN SCENARIOS$"));
            // The last line is the pause between scenarios, so the run went through to its end.
            QVERIFY(lines.last().contains(pause));
        }

        QCOMPARE(server->probe.rows(QStringLiteral("select err_message from t_rep_errors")), QStringList());
        // The server's own connection data with only the file swapped, so the local kasa is opened
        // as the server's account.
        sDataBase kasa = server->db.description();
        kasa.databaseName = file;
        TestObserver observer;
        QVERIFY(observer.open(kasa, QStringLiteral("localkasa")));
        QCOMPARE(observer.column(QStringLiteral("select goods_id, goods_name from t_goods order by 1"),
                                 QStringLiteral("goods_name")),
                 (QStringList{QStringLiteral("Tea"), QStringLiteral("Salt")}));
        // Id 2 is the row the sync mark step writes.
        QCOMPARE(observer.column(QStringLiteral("select id from TL_SYNC"), QStringLiteral("id")),
                 QStringList{QStringLiteral("2")});
        observer.close();
        // Scans all text under the log folder, server and peer logs alike, for the RSKASA
        // password.
        QVERIFY(!textBelow(logs.path()).contains(password));
    }
};

QTEST_GUILESS_MAIN(TestLocalKasa)
#include "tst_localkasa.moc"
