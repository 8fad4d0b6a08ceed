// The update runner against real bases, real archives and the real SQL tool: which updates a
// call picks, what an update changes and books, program updates with their installer, the
// archives and names it refuses, the local kasa database of clean-kasa sync, a tool that
// cannot connect, and a program killed in the middle of an update.
#include "Replication/Updater/updatersql.h"

#include "Ambrisk/credentials.h"
#include "fbconnection.h"
#include "fbtestdb.h"
#include "parentsignals.h"
#include "replsqltest.h"

#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QtTest>

#include <quazip.h>
#include <quazipfile.h>
#include <quazipnewinfo.h>

#include <csignal>

namespace {
// Ten in the morning lies outside the early window that selection_data bounds (after 05:00:00,
// before 05:06:00), so only updates with no or zero recorded runs are picked at this time.
const QTime Daytime(10, 0);
// 05:03 lies inside that window, where an update run once is picked a second time; calls at this
// time give the second run of the day in several tests.
const QTime InWindow(5, 3);
// Port of the base description most tests pass; the updater starts its log lines with it
// ("5001:Error!") and names its per-update log file after it ("5001.log").
constexpr int Port = 5001;
// Returned by Site::run when init fails, so a data row can tell a failed init apart from the
// results runAllUpdates gives in these tests (counts and -1).
constexpr int InitFailed = -100;
// Start of each error line the updater logs from runUpdate for the base on Port; tests match with
// startsWith, so the doubled apostrophe has to stay exactly as the updater writes it.
const QString RunUpdatePlace = QStringLiteral("5001:Error! In ''../../src/Replication/Updater/UpdaterSQL::runUpdate', line:");
// Prefix of errors logged by runAllUpdates itself, which refused() expects for archive names
// rejected before any update is started.
const QString RunAllPlace = QStringLiteral("5001:Error! In ''../../src/Replication/Updater/UpdaterSQL::runAllUpdates', line:");

// Scripts and the fake-isql output are written in Windows-1251, so Cyrillic notes such as the one
// in sqlUpdateOnTwoBases must come back from the base unchanged.
QByteArray cp1251(QString const& text)
{
    return QTextCodec::codecForName("Windows-1251")->fromUnicode(text);
}

// Builds an SQL string literal by doubling each apostrophe: Till's becomes 'Till''s'. The text is
// taken by value because replace changes it in place.
QString quoted(QString text)
{
    return QLatin1Char('\'') + text.replace(QLatin1Char('\''), QStringLiteral("''")) + QLatin1Char('\'');
}

// Truncates an existing file; false when the file cannot be opened or fewer bytes than given were
// written.
bool writeFile(QString const& path, QByteArray const& data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

// A missing or unreadable file reads as an empty array, so a comparison against expected content
// fails rather than aborting the test.
QByteArray readFile(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The text is stored as UTF-8 and the file made readable and executable for everyone; installer()
// takes the execute bits away again for its non-executable row.
bool writeScript(QString const& path, QString const& text)
{
    return writeFile(path, text.toUtf8())
        && QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                           | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
}

// One archive member: its path inside the archive, which may climb out with "..", and its bytes.
struct Entry
{
    QString name;
    QByteArray data;
};
using Entries = QList<Entry>;

// Stored entries keep their bytes readable in the archive, so a test can spoil them.
bool makeArchive(QString const& path, Entries const& entries, bool stored = false)
{
    // Member names are written in the IBM866 code page.
    QuaZip zip(path);
    zip.setFileNameCodec("IBM866");
    if (!zip.open(QuaZip::mdCreate))
        return false;
    for (const Entry& e : entries) {
        QuaZipFile file(&zip);
        // Method 0 and level 0 store the bytes uncompressed; the other branch uses QuaZip's
        // default compression.
        const bool opened = stored ? file.open(QIODevice::WriteOnly, QuaZipNewInfo(e.name), nullptr, 0, 0)
                                   : file.open(QIODevice::WriteOnly, QuaZipNewInfo(e.name));
        // Stops at the first member that fails; the archive file may then be left incomplete, but
        // the caller's QVERIFY fails anyway.
        if (!opened || file.write(e.data) != e.data.size())
            return false;
        file.close();
        if (file.getZipError() != UNZ_OK)
            return false;
    }
    // The central directory is written on close, so its error decides the result last.
    zip.close();
    return zip.getZipError() == UNZ_OK;
}

// An SQL update that creates `table` afresh with one row, then fails twice: once on an object
// that exists, once on one that does not.
QByteArray probeScript(QString const& table, QString const& note)
{
    // RECREATE drops any table of that name, so repeated runs keep exactly one row; the later
    // CREATE TABLE then fails as already existing and the INSERT fails on an unknown table, which
    // gives the two run-log rows, type 1 then type 0, that the tests expect. The note goes into
    // the literal without doubling quotes, so the notes passed here carry no apostrophe.
    return cp1251(QStringLiteral("RECREATE TABLE %1 (id INTEGER NOT NULL, note VARCHAR(40));\n"
                                 "COMMIT;\n"
                                 "INSERT INTO %1 (id, note) VALUES (1, '%2');\n"
                                 "COMMIT;\n"
                                 "CREATE TABLE %1 (id INTEGER);\n"
                                 "INSERT INTO no_such_table VALUES (1);\n"
                                 "COMMIT;\n")
                      .arg(table, note));
}

// Rows of a query on a test base as "col|col|..."; NULL as "NULL", a failure as one "error:" row.
QStringList select(FbTestDb const& db, QString const& sql)
{
    return FbConnection(db).rows(sql);
}

bool hasTable(FbTestDb const& db, QString const& table)
{
    // Unquoted names are kept in capitals in rdb$relations, so the name is upper-cased before the
    // lookup; any returned row counts as the table being there.
    return !select(db, QStringLiteral("select 1 from rdb$relations where rdb$relation_name = '%1'").arg(table.toUpper()))
                .isEmpty();
}

QStringList runLogRows(FbTestDb const& db, int id)
{
    // Ordered by the log's id, the order runLog_data's "order first seen" expectations are written
    // in.
    return select(db, QStringLiteral("select message_type, error_line from tu_sql_run_log where update_id = %1 "
                                     "order by id")
                          .arg(id));
}

QString bookedRuns(FbTestDb const& db, int id)
{
    // Gives "sql_run_count|mode_id", e.g. "1|1" after a first run and "NULL|NULL" for an update
    // never booked; the join only matters if an id were listed twice.
    return select(db, QStringLiteral("select sql_run_count, mode_id from tu_updates where id = %1").arg(id)).join(';');
}

// Points the base's update settings at `ftpDir` (no settings row when empty) and lists the
// updates, each given as its SQL values (id, name, descriptions, file_name, type_prg, sql_run_count).
void listUpdates(FbTestDb const& db, QString const& ftpDir, QStringList const& updates)
{
    // Emptying the three tables first keeps rows of an earlier test on the shared base m_rep out
    // of this one.
    QString sql = QStringLiteral("delete from tu_sql_run_log;\ndelete from tu_updates;\ndelete from tu_ftp_ini;\n");
    // Without a tu_ftp_ini row the base has no update settings, which unusableBases expects to end
    // with -1; absolute_dir is the local folder the archives are taken from.
    if (!ftpDir.isEmpty())
        sql += QStringLiteral("insert into tu_ftp_ini (host, port, login, pass, first_dir, absolute_dir) "
                              "values ('ftp.example.com', 21, 'updates', 'ftp-secret', '/updates', %1);\n")
                   .arg(quoted(ftpDir));
    // Each entry is spliced in as raw SQL values, so its strings must already be quoted as
    // update() does.
    for (const QString& values : updates)
        sql += QStringLiteral("insert into tu_updates (id, name, descriptions, file_name, type_prg, sql_run_count) "
                              "values (%1);\n")
                   .arg(values);
    sql += QStringLiteral("commit;\n");
    QString out;
    // QVERIFY2 returns from this helper only; the failure is recorded but the calling test keeps
    // running.
    QVERIFY2(db.runSql(sql, &out), qPrintable(out));
}

QString update(int id, QString const& fileName, int type, QString const& runs = QStringLiteral("NULL"))
{
    // For update(8700, "a.zip", 0) this gives: 8700, 'Update 8700', 'test update', 'a.zip', 0,
    // NULL. The default NULL run count is picked by day just like 0, as selection_data shows for
    // 8683 and 8687.
    return QStringLiteral("%1, 'Update %1', 'test update', %2, %3, %4").arg(QString::number(id), quoted(fileName),
                                                                             QString::number(type), runs);
}

// The application folder of one test: archives in "ftp", updates, logs and the local kasa
// databases below it. The database server must be able to reach the kasa databases through it.
class Site
{
public:
    Site()
    {
        // Opened to group and others so the database server can reach the kasa databases linked
        // below; the "ftp" subfolder is made here because every test lists its archives from it.
        QFile::setPermissions(m_dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                                | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
        QDir(m_dir.path()).mkdir(QStringLiteral("ftp"));
    }

    QString app() const { return m_dir.path(); }
    // The archive folder that listUpdates writes into tu_ftp_ini.
    QString ftp() const { return m_dir.filePath(QStringLiteral("ftp")); }
    // Folder the updater keeps for one update id; tests expect it to end up holding only the
    // per-port log files.
    QString updateDir(int id) const { return app() + QStringLiteral("/updates/") + QString::number(id); }
    // Where program updates are unpacked; update.ini below it carries the id of the last program
    // update installed, and an older id leaves both untouched.
    QString programDir() const { return app() + QStringLiteral("/updates/ferrolt"); }
    QString updateIni() const { return programDir() + QStringLiteral("/update.ini"); }

    // Makes `db` the local kasa database of the base on `port`.
    bool linkKasa(int port, FbTestDb const& db) const
    {
        // The updater looks for the kasa database at kasa_dbs/<port>/kassa.fdb; a symbolic link
        // there points at the test's kasa base, and QFile::link fails if the link is already
        // there.
        const QString dir = app() + QStringLiteral("/kasa_dbs/") + QString::number(port);
        return QDir().mkpath(dir) && QFile::link(db.path(), dir + QStringLiteral("/kassa.fdb"));
    }

    // One call of the update timer for one base.
    int run(sDataBase const& db, int mode, QTime const& time = Daytime, QString const& tool = FbTestDb::isqlPath())
    {
        // A new updater per call, so only the files under app() and the bases carry over from one
        // call to the next.
        UpdaterSQL updater;
        updater.applicationDir = app();
        updater.toolPath = tool;
        // The fixed clock decides which run counts the selection accepts, as selection_data
        // traces.
        updater.timeOfDay = [time] { return time; };
        if (!updater.init(db, logFile.log, mode))
            return InitFailed;
        // The tests read the result as the number of updates that ran to their end in this call (0
        // when none), or -1 when the base cannot be served.
        return updater.runAllUpdates();
    }

    // "id:type" of every update a call started, in order.
    QStringList started() const
    {
        // Only "Start update" lines count: "Start update 8683: type 0 - ..." adds "8683:0", in the
        // order the lines were logged.
        static const QRegularExpression start(QStringLiteral("^Start update (\\d+): type (\\d+) - "));
        QStringList ids;
        for (const QString& line : logFile.lines()) {
            const auto m = start.match(line);
            if (m.hasMatch())
                ids << m.captured(1) + QLatin1Char(':') + m.captured(2);
        }
        return ids;
    }

    QString logText() const { return logFile.lines().join(QLatin1Char('\n')); }

    // The log given to init; tests read both errors and start lines back from it.
    TestLogFile logFile;

private:
    // Removed with all its content when the Site is destroyed, so each test leaves no files
    // behind.
    QTemporaryDir m_dir;
};
}

// Tests that change no schema share m_rep and m_kasa; the others make their own bases with
// FB_TEST_DB, because their scripts create tables.
class TestUpdaterSQL : public QObject
{
    Q_OBJECT

    QScopedPointer<FbTestDb> m_rep;
    // Kasa base that selection and unusableBases link as the local kasa database of the shared rep
    // base.
    QScopedPointer<FbTestDb> m_kasa;
    // Holds the fake-isql script and its "output" file, which runLog fills per row.
    QTemporaryDir m_toolDir;
    QString m_tool;

private slots:
    void initTestCase();
    void cleanup();
    void runLog_data();
    void runLog();
    void selection_data();
    void selection();
    void sqlUpdateOnTwoBases();
    void programUpdate();
    void installer_data();
    void installer();
    void refused_data();
    void refused();
    void kasaUpdates();
    void unusableBases_data();
    void unusableBases();
    void toolCannotConnect();
    void scriptPlaces_data();
    void scriptPlaces();
    void replacedArchive();
    void refusedProgramArchive();
    void killedMidUpdate();
};

void TestUpdaterSQL::initTestCase()
{
    FB_REQUIRE_SERVER();
    // Credentials start from a known state, with only the administrator password set to the test
    // server's.
    Credentials::reset();
    Credentials::set(QString::fromLatin1(Credentials::SysdbaPassword), FbTestDb::password());
    m_rep.reset(new FbTestDb(FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("updrep")));
    QVERIFY2(m_rep->isValid(), qPrintable(m_rep->error()));
    m_kasa.reset(new FbTestDb(FbTestDb::schemaFiles(QStringLiteral("kasa")), QStringLiteral("updkasa")));
    QVERIFY2(m_kasa->isValid(), qPrintable(m_kasa->error()));

    // The local kasa account RSKASA is one of the built-in accounts the suite's set-up makes.

    // Plays the SQL tool: appends the prepared output to the file named after -o.
    QVERIFY(m_toolDir.isValid());
    // Besides appending the output it exits 0 and touches no base, so in runLog the run-log rows
    // come only from the prepared output file.
    m_tool = m_toolDir.filePath(QStringLiteral("fake-isql"));
    QVERIFY(writeScript(m_tool, QStringLiteral("#!/bin/sh\n"
                                               "while [ \"$#\" -gt 0 ]; do\n"
                                               "  [ \"$1\" = -o ] && cat '%1/output' >> \"$2\"\n"
                                               "  shift\n"
                                               "done\n"
                                               "exit 0\n")
                                    .arg(m_toolDir.path())));
}

void TestUpdaterSQL::cleanup()
{
    // unusableBases and toolCannotConnect leave wrong passwords in Credentials; this puts the
    // administrator password back before the next test.
    Credentials::reset();
    Credentials::set(QString::fromLatin1(Credentials::SysdbaPassword), FbTestDb::password());
}

void TestUpdaterSQL::runLog_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<QStringList>("rows");   // "message_type|error_line" in the order first seen

    // Each block ends with an "After/At line N in file" line, which closes one message group.
    const QString exists = QStringLiteral("Statement failed, SQLSTATE = 42S01\n"
                                          "unsuccessful metadata update\n"
                                          "-CREATE TABLE GOODS failed\n"
                                          "-Table GOODS already exists\n"
                                          "After line 4 in file md_upd.sql5001");
    const QString unknown = QStringLiteral("Statement failed, SQLSTATE = 42S02\n"
                                           "Dynamic SQL Error\n"
                                           "-Table unknown\n"
                                           "-NO_SUCH\n"
                                           "At line 9 in file md_upd.sql5001");
    const QString duplicate = QStringLiteral("Statement failed, SQLSTATE = 23000\n"
                                             "attempt to store duplicate value (visible to active transactions) in "
                                             "unique index \"GOODS_NAME\"\n"
                                             "-Problematic key value is (\"GOODS_NAME\" = 'Хлеб ржаной')\n"
                                             "After line 12 in file md_upd.sql5001");

    // No output: no run-log rows, yet the update still counts as run and is booked.
    QTest::newRow("no failed statement") << QString() << QStringList();
    // Empty lines are dropped; the "already exists" group gets type 1, the unknown-table group
    // type 0.
    QTest::newRow("existing object, then another error, empty lines between")
        << QStringLiteral("\n") + exists + QStringLiteral("\n\n\n") + unknown + QStringLiteral("\n\n")
        << QStringList{QStringLiteral("1|") + exists, QStringLiteral("0|") + unknown};
    // "duplicate value" also marks a group 1, and Cyrillic text survives the Windows-1251
    // decoding.
    QTest::newRow("duplicate value, Cyrillic text") << duplicate + QStringLiteral("\n")
                                                    << QStringList{QStringLiteral("1|") + duplicate};
    // Upper-case "ALREADY EXISTS" and "DUPLICATE" still give 1, and "in file" in any letter case
    // still closes a group.
    QTest::newRow("letter case of the three marks")
        << QStringLiteral("Table T1 ALREADY EXISTS\nAfter line 2 IN FILE x.sql\n"
                          "DUPLICATE value\nAt line 3 In File x.sql\n"
                          "Unknown column\nAt line 4 In FILE x.sql\n")
        << QStringList{QStringLiteral("1|Table T1 ALREADY EXISTS\nAfter line 2 IN FILE x.sql"),
                       QStringLiteral("1|DUPLICATE value\nAt line 3 In File x.sql"),
                       QStringLiteral("0|Unknown column\nAt line 4 In FILE x.sql")};
    // Lines after the last place line form one more group, and here it gets 0 although it says
    // "duplicate value"; the empty line inside it is dropped.
    QTest::newRow("lines after the last place line")
        << exists + QStringLiteral("\nduplicate value left over\n\nno place line\n")
        << QStringList{QStringLiteral("1|") + exists, QStringLiteral("0|duplicate value left over\nno place line")};
    // A group that appears again is stored once: three groups give two rows.
    QTest::newRow("identical groups") << exists + QStringLiteral("\n") + unknown + QStringLiteral("\n") + exists
                                             + QStringLiteral("\n")
                                      << QStringList{QStringLiteral("1|") + exists, QStringLiteral("0|") + unknown};
}

// What the SQL tool writes becomes the update's run-log rows: one per message group.
void TestUpdaterSQL::runLog()
{
    QFETCH(QString, output);
    QFETCH(QStringList, rows);

    Site site;
    // The script is only COMMIT, since fake-isql never runs it; what the updater books comes from
    // the prepared output.
    QVERIFY(makeArchive(site.ftp() + QStringLiteral("/u.zip"), {{QStringLiteral("md_upd.sql"), "COMMIT;\n"}}));
    QVERIFY(writeFile(m_toolDir.filePath(QStringLiteral("output")), cp1251(output)));
    listUpdates(*m_rep, site.ftp(), {update(8700, QStringLiteral("u.zip"), 0)});

    // With the tool exiting 0 the update counts as run even when the output reports failed
    // statements.
    QCOMPARE(site.run(m_rep->description(Port), 0, Daytime, m_tool), 1);
    QCOMPARE(runLogRows(*m_rep, 8700), rows);
    QCOMPARE(bookedRuns(*m_rep, 8700), QStringLiteral("1|1"));
}

void TestUpdaterSQL::selection_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QTime>("time");
    QTest::addColumn<QStringList>("started");   // "id:type" in order

    // Traced from the list in selection(): ids 100 and 8682 never start and 8683 does, type 9
    // never, type 5 only in mode 1; by day only run counts NULL or 0 are picked (8683, 8687,
    // 8690), in the window also count 1 (8686, 8689), count 2 never (8688, 8691).
    const QStringList byDay{QStringLiteral("8683:0"), QStringLiteral("8687:0"), QStringLiteral("8690:11")};
    const QStringList kasaByDay{QStringLiteral("8683:0"), QStringLiteral("8685:5"), QStringLiteral("8687:0"),
                                QStringLiteral("8690:11")};
    const QStringList inWindow{QStringLiteral("8683:0"), QStringLiteral("8686:0"), QStringLiteral("8687:0"),
                               QStringLiteral("8689:11"), QStringLiteral("8690:11")};
    const QStringList kasaInWindow{QStringLiteral("8683:0"), QStringLiteral("8685:5"), QStringLiteral("8686:0"),
                                   QStringLiteral("8687:0"), QStringLiteral("8689:11"), QStringLiteral("8690:11")};

    QTest::newRow("plain mode by day") << 0 << Daytime << byDay;
    QTest::newRow("clean-kasa mode by day") << 1 << Daytime << kasaByDay;
    // Window edges: 05:00:00 exactly and 05:06:00 fall outside, 05:00:00.001 and 05:05:59.999
    // inside.
    QTest::newRow("05:00:00 exactly") << 0 << QTime(5, 0) << byDay;
    QTest::newRow("05:00:00.001") << 0 << QTime(5, 0, 0, 1) << inWindow;
    QTest::newRow("05:03") << 0 << InWindow << inWindow;
    QTest::newRow("05:05:59.999") << 0 << QTime(5, 5, 59, 999) << inWindow;
    QTest::newRow("05:06:00 exactly") << 0 << QTime(5, 6) << byDay;
    QTest::newRow("clean-kasa mode at 05:03") << 1 << InWindow << kasaInWindow;
}

// Which updates a call starts and in which order: above the id floor, of the mode's types,
// below the run limit of the time of day, by id.
void TestUpdaterSQL::selection()
{
    QFETCH(int, mode);
    QFETCH(QTime, time);
    QFETCH(QStringList, started);

    Site site;
    // Mode 1 needs a local kasa database; without it the call ends with -1 before starting
    // anything, as unusableBases shows.
    QVERIFY(site.linkKasa(Port, *m_kasa));
    // No archive exists, so nothing runs to its end and every row stays as it is.
    listUpdates(*m_rep, site.ftp(),
                {update(8690, QStringLiteral("a.zip"), 11), update(100, QStringLiteral("a.zip"), 0),
                 update(8682, QStringLiteral("a.zip"), 0), update(8683, QStringLiteral("a.zip"), 0),
                 update(8684, QStringLiteral("a.zip"), 9), update(8685, QStringLiteral("a.zip"), 5),
                 update(8686, QStringLiteral("a.zip"), 0, QStringLiteral("1")),
                 update(8687, QStringLiteral("a.zip"), 0, QStringLiteral("0")),
                 update(8688, QStringLiteral("a.zip"), 0, QStringLiteral("2")),
                 update(8689, QStringLiteral("a.zip"), 11, QStringLiteral("1")),
                 update(8691, QStringLiteral("a.zip"), 5, QStringLiteral("2"))});

    // The list is out of id order (8690 first) so the expected order shows the sort by id; the
    // result is 0 as no archive exists.
    QCOMPARE(site.run(m_rep->description(Port), mode, time), 0);
    QCOMPARE(site.started(), started);
}

// An SQL update changes the base and is booked with the tool's messages, and its failed
// statements leave one error line in the program log; a second base whose archive has the same
// update id runs its own script and keeps a run log of its own; the second run of the day
// updates the rows of the first. An SQL archive without a script books nothing.
void TestUpdaterSQL::sqlUpdateOnTwoBases()
{
    // Two bases, served on Port and 5002, share one Site, so both write into the same update
    // folders.
    FB_TEST_DB(repA, FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("updA"));
    FB_TEST_DB(repB, FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("updB"));
    Site site;
    const QString note = QStringLiteral("Хлеб ржаной «Дарницкий»");
    const QString noteB = QStringLiteral("Second base");
    QVERIFY(makeArchive(site.ftp() + QStringLiteral("/sql_8700.zip"),
                        {{QStringLiteral("readme.txt"), "probe table\n"},
                         {QStringLiteral("md_upd.sql"), probeScript(QStringLiteral("upd_probe"), note)}}));
    QVERIFY(makeArchive(site.ftp() + QStringLiteral("/other_8700.zip"),
                        {{QStringLiteral("md_upd.sql"), probeScript(QStringLiteral("upd_probe"), noteB)}}));
    // An archive without md_upd.sql, the SQL-update error case that is tried again later.
    QVERIFY(makeArchive(site.ftp() + QStringLiteral("/notes_8701.zip"), {{QStringLiteral("readme.txt"), "notes\n"}}));
    listUpdates(repA, site.ftp(),
                {update(8700, QStringLiteral("sql_8700.zip"), 0), update(8701, QStringLiteral("notes_8701.zip"), 0)});
    listUpdates(repB, site.ftp(),
                {update(8700, QStringLiteral("other_8700.zip"), 0), update(8701, QStringLiteral("notes_8701.zip"), 0)});

    // One row in upd_probe, since RECREATE leaves no older one; two run-log rows whose order and
    // types follow probeScript; the per-port log file; and 8701 unbooked with no rows.
    const auto checkBase = [&](FbTestDb const& db, int port, QString const& text, QString const& runs) {
        QCOMPARE(select(db, QStringLiteral("select id, note from upd_probe")), QStringList{QStringLiteral("1|") + text});
        QCOMPARE(bookedRuns(db, 8700), runs);
        const QString place = QStringLiteral("in file md_upd.sql");
        const QStringList rows = runLogRows(db, 8700);
        QCOMPARE(rows.size(), 2);
        QVERIFY2(rows[0].startsWith(QLatin1String("1|Statement failed")) && rows[0].contains(QLatin1String("UPD_PROBE"))
                     && rows[0].contains(QLatin1String("already exists")) && rows[0].endsWith(place),
                 qPrintable(rows[0]));
        QVERIFY2(rows[1].startsWith(QLatin1String("0|Statement failed")) && rows[1].contains(QLatin1String("NO_SUCH_TABLE"))
                     && rows[1].endsWith(place),
                 qPrintable(rows[1]));
        QVERIFY(QFile::exists(site.updateDir(8700) + QStringLiteral("/%1.log").arg(port)));
        // An SQL archive without a script is an error and is tried again.
        QCOMPARE(bookedRuns(db, 8701), QStringLiteral("NULL|NULL"));
        QCOMPARE(runLogRows(db, 8701), QStringList());
    };
    const auto errors = [&](int port) {
        // Error lines of runUpdate for one port; the base on 5002 logs under its own prefix.
        return site.logFile.linesStartingWith(QStringLiteral("%1:Error! In ''../../src/Replication/Updater/"
                                                             "UpdaterSQL::runUpdate', line:")
                                                  .arg(port));
    };

    // Returns 1: 8700 runs, 8701 fails for lack of a script.
    QCOMPARE(site.run(repA.description(Port), 0), 1);
    checkBase(repA, Port, note, QStringLiteral("1|1"));
    QStringList failed = errors(Port);
    QCOMPARE(failed.size(), 2);
    QVERIFY2(failed[0].endsWith(QLatin1String("Text: Update 8700: statements of md_upd.sql failed, see tu_sql_run_log")),
             qPrintable(failed[0]));
    QVERIFY2(failed[1].contains(QLatin1String("Text: no md_upd.sql in the archive")), qPrintable(failed[1]));
    // Only the log stays in the update folder; the unpacked files and the script are gone after
    // the run.
    QCOMPARE(QDir(site.updateDir(8700)).entryList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList({QStringLiteral("5001.log")}));
    // The folder of 8701 exists but stays empty.
    QCOMPARE(QDir(site.updateDir(8701)).entryList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());

    // Same id, other archive: the second base runs other_8700's script with its own note, and
    // 5002.log joins 5001.log.
    QCOMPARE(site.run(repB.description(5002), 0), 1);
    checkBase(repB, 5002, noteB, QStringLiteral("1|1"));
    QCOMPARE(errors(5002).size(), 2);
    QCOMPARE(QDir(site.updateDir(8700)).entryList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList({QStringLiteral("5001.log"), QStringLiteral("5002.log")}));

    // In the window the once-run update runs again: count 2, mode still 1, and still exactly two
    // run-log rows, so a repeat run replaces the earlier rows rather than adding to them.
    QCOMPARE(site.run(repA.description(Port), 0, InWindow), 1);
    checkBase(repA, Port, note, QStringLiteral("2|1"));
    // A count of 2 is never picked, so this call runs nothing.
    QCOMPARE(site.run(repA.description(Port), 0, InWindow), 0);

    // The test server's administrator password must not appear in the program log.
    QVERIFY2(!site.logText().contains(FbTestDb::password()), "the administrator password reached the log");
}

// A program update whose script run fails is unpacked and installed by a later good run; the
// installer starts in the application folder, and an older program update runs only its script.
void TestUpdaterSQL::programUpdate()
{
    FB_TEST_DB(rep, FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("updprg"));
    Site site;
    // The installer writes its working folder into the marker and exits 3; a nonzero exit is only
    // logged and the update still counts as run.
    const QString marker = site.app() + QStringLiteral("/installed.marker");
    QVERIFY(writeScript(site.app() + QStringLiteral("/ferrolt_install.sh"),
                        QStringLiteral("#!/bin/sh\npwd > installed.marker\nexit 3\n")));
    QVERIFY(makeArchive(site.ftp() + QStringLiteral("/prg_8800.zip"),
                        {{QStringLiteral("md_upd.sql"), probeScript(QStringLiteral("prg_probe"), QStringLiteral("2.0"))},
                         {QStringLiteral("bin/ferrolt"), "program 2.0\n"},
                         {QStringLiteral("readme.txt"), "version 2.0\n"}}));
    listUpdates(rep, site.ftp(), {update(8800, QStringLiteral("prg_8800.zip"), 11)});
    const QString program = site.programDir() + QStringLiteral("/bin/ferrolt");

    // With a tool path that does not exist the script run fails, so nothing is booked, unpacked or
    // installed.
    QCOMPARE(site.run(rep.description(Port), 0, Daytime, site.app() + QStringLiteral("/no-such-isql")), 0);
    QVERIFY2(site.logText().contains(RunUpdatePlace), qPrintable(site.logText()));
    QCOMPARE(bookedRuns(rep, 8800), QStringLiteral("NULL|NULL"));
    QVERIFY(!QFile::exists(site.updateIni()));
    QVERIFY(!QFile::exists(marker));
    // A stale program file that the next good run must overwrite.
    QVERIFY(writeFile(program, "left over\n"));

    QCOMPARE(site.run(rep.description(Port), 0), 1);
    QCOMPARE(readFile(program), QByteArray("program 2.0\n"));
    QCOMPARE(readFile(site.programDir() + QStringLiteral("/readme.txt")), QByteArray("version 2.0\n"));
    QCOMPARE(QSettings(site.updateIni(), QSettings::IniFormat).value(QStringLiteral("Update/Id")).toInt(), 8800);
    // Compared with the canonical form of the application folder, where the installer starts.
    QCOMPARE(readFile(marker), QDir(site.app()).canonicalPath().toUtf8() + '\n');
    QVERIFY2(site.logText().contains(QLatin1String("ferrolt_install.sh finished with exit code 3")),
             qPrintable(site.logText()));
    QCOMPARE(select(rep, QStringLiteral("select note from prg_probe")), QStringList{QStringLiteral("2.0")});
    QCOMPARE(bookedRuns(rep, 8800), QStringLiteral("1|1"));

    QVERIFY(QFile::remove(marker));
    // 8799 is below the 8800 recorded in update.ini: only its script runs (note 1.9); the program
    // file, update.ini and installer stay untouched.
    QVERIFY(makeArchive(site.ftp() + QStringLiteral("/prg_8799.zip"),
                        {{QStringLiteral("md_upd.sql"), probeScript(QStringLiteral("prg_probe"), QStringLiteral("1.9"))},
                         {QStringLiteral("bin/ferrolt"), "program 1.9\n"}}));
    listUpdates(rep, site.ftp(), {update(8799, QStringLiteral("prg_8799.zip"), 11)});
    QCOMPARE(site.run(rep.description(Port), 0), 1);
    QCOMPARE(select(rep, QStringLiteral("select note from prg_probe")), QStringList{QStringLiteral("1.9")});
    QCOMPARE(readFile(program), QByteArray("program 2.0\n"));
    QCOMPARE(QSettings(site.updateIni(), QSettings::IniFormat).value(QStringLiteral("Update/Id")).toInt(), 8800);
    QVERIFY(!QFile::exists(marker));
}

void TestUpdaterSQL::installer_data()
{
    QTest::addColumn<QByteArray>("script");   // null: no installer at all
    QTest::addColumn<bool>("executable");

    // Neither row has a "#!" line, so the script runs only because it is handed to /bin/sh; the
    // second row also has no execute bit. QByteArray("") is empty but not null, unlike the
    // "missing" row.
    QTest::newRow("without #! line") << QByteArray("# install\n") << true;
    QTest::newRow("without #! line, not executable") << QByteArray("") << false;
    QTest::newRow("missing") << QByteArray() << true;
}

// The installer runs through /bin/sh in the application folder, with or without a "#!" line,
// and with the default signal mask although the server program blocks SIGTERM; one that
// cannot be read is reported with its reason and does not count as installed.
void TestUpdaterSQL::installer()
{
    QFETCH(QByteArray, script);
    QFETCH(bool, executable);

    FB_TEST_DB(rep, FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("updinst"));
    Site site;
    const QString file = site.app() + QStringLiteral("/ferrolt_install.sh");
    const QString marker = site.app() + QStringLiteral("/installed.marker");
    const QString masks = site.app() + QStringLiteral("/installer.signals");
    if (!script.isNull()) {
        // The probe commands follow the row's text: pwd -P records the physical working folder,
        // and recordSignalMasks writes the installer's signal masks into `masks`.
        QVERIFY(writeScript(file, QString::fromUtf8(script) + QStringLiteral("pwd -P > installed.marker\n%1\n")
                                                                  .arg(recordSignalMasks(masks))));
        if (!executable)
            QVERIFY(QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner));
    }
    QVERIFY(makeArchive(site.ftp() + QStringLiteral("/prg_8810.zip"), {{QStringLiteral("bin/ferrolt"), "program\n"}}));
    listUpdates(rep, site.ftp(), {update(8810, QStringLiteral("prg_8810.zip"), 11)});

    {
        // ParentSignals lives only for the update call, so the installer is started under the
        // signal state it sets up.
        ParentSignals parent;
        // Even without an installer the call returns 1.
        QCOMPARE(site.run(rep.description(Port), 0), 1);
    }
    if (script.isNull()) {
        // A missing installer ends the log with an error from startInstaller giving the system
        // reason and the path, and update.ini is not written, so the update counts as not
        // installed.
        QVERIFY2(site.logText().contains(QStringLiteral("5001:Error! In ''../../src/Replication/Updater/"
                                                        "UpdaterSQL::startInstaller', line:")),
                 qPrintable(site.logText()));
        QVERIFY2(site.logText().endsWith(QStringLiteral("Text: No such file or directory File name:") + file),
                 qPrintable(site.logText()));
        QVERIFY(!QFile::exists(site.updateIni()));
        return;
    }
    QCOMPARE(readFile(marker), QDir(site.app()).canonicalPath().toUtf8() + '\n');
    // The installer must see the masks of a process started with defaults, not the blocked SIGTERM
    // of its parent.
    QCOMPARE(readFile(masks), defaultSignalMasks);
    QVERIFY2(site.logText().contains(QLatin1String("ferrolt_install.sh finished with exit code 0")),
             qPrintable(site.logText()));
    QCOMPARE(QSettings(site.updateIni(), QSettings::IniFormat).value(QStringLiteral("Update/Id")).toInt(), 8810);
}

void TestUpdaterSQL::refused_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("fileName");   // below the archive folder; "{outside}" for the archive beside it
    QTest::addColumn<QString>("damage");     // "", "entry", "truncated", "spoiled"
    QTest::addColumn<QString>("place");

    QTest::newRow("SQL update, entry climbing out") << 0 << "a.zip" << "entry" << RunUpdatePlace;
    QTest::newRow("program update, entry climbing out") << 11 << "a.zip" << "entry" << RunUpdatePlace;
    QTest::newRow("SQL update, truncated archive") << 0 << "a.zip" << "truncated" << RunUpdatePlace;
    QTest::newRow("program update, truncated archive") << 11 << "a.zip" << "truncated" << RunUpdatePlace;
    QTest::newRow("SQL update, script spoiled in the archive") << 0 << "a.zip" << "spoiled" << RunUpdatePlace;
    QTest::newRow("absolute archive name") << 0 << "{outside}" << "" << RunAllPlace;
    QTest::newRow("archive name climbing out") << 0 << "../outside.zip" << "" << RunAllPlace;
    QTest::newRow("archive name climbing out through a folder") << 11 << "sub/../../outside.zip" << "" << RunAllPlace;
    QTest::newRow("empty archive name") << 0 << "" << "" << RunAllPlace;
}

// Archives that cannot be unpacked safely and whole, and names that lead out of the archive
// folder, change nothing and book nothing.
void TestUpdaterSQL::refused()
{
    QFETCH(int, type);
    QFETCH(QString, fileName);
    QFETCH(QString, damage);
    QFETCH(QString, place);

    Site site;
    const QString outside = site.app() + QStringLiteral("/outside.zip");
    const QByteArray script = probeScript(QStringLiteral("upd_probe"), QStringLiteral("-- spoil here"));
    // A script and a program file both, so the refusal must stop either kind of update.
    Entries entries{{QStringLiteral("md_upd.sql"), script}, {QStringLiteral("bin/ferrolt"), "program\n"}};
    if (damage == QLatin1String("entry"))
        entries << Entry{type == 0 ? QStringLiteral("../md_upd.sql") : QStringLiteral("../../escaped.txt"), script};
    // Name rows keep a real archive beside the ftp folder, so only its name can be the reason for
    // refusing it.
    const QString archive = damage.isEmpty() ? outside : site.ftp() + QStringLiteral("/a.zip");
    QVERIFY(makeArchive(archive, entries, damage == QLatin1String("spoiled")));
    if (damage == QLatin1String("truncated")) {
        QFile file(archive);
        // Halving the file cuts off the zip's central directory at its end, so the archive cannot
        // be read whole.
        QVERIFY(file.resize(file.size() / 2));
    } else if (damage == QLatin1String("spoiled")) {
        // Works because the archive was stored uncompressed: the 's' of "spoil here" becomes 'S',
        // so the entry no longer matches its stored CRC-32; indexOf gives -1 when the text is
        // absent, hence the check.
        QByteArray bytes = readFile(archive);
        const int at = bytes.indexOf("spoil here");
        QVERIFY(at > 0);
        bytes[at] = 'S';
        QVERIFY(writeFile(archive, bytes));
    }
    if (fileName == QLatin1String("{outside}"))
        fileName = outside;
    listUpdates(*m_rep, site.ftp(), {update(8700, fileName, type)});

    // In every row: nothing runs, exactly one error line, nothing booked, created or unpacked.
    QCOMPARE(site.run(m_rep->description(Port), 0), 0);
    const QStringList errors = site.logFile.linesStartingWith(QStringLiteral("5001:Error!"));
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors[0].startsWith(place), qPrintable(errors[0]));
    QCOMPARE(bookedRuns(*m_rep, 8700), QStringLiteral("NULL|NULL"));
    QCOMPARE(runLogRows(*m_rep, 8700), QStringList());
    QVERIFY(!hasTable(*m_rep, QStringLiteral("upd_probe")));
    QVERIFY(!QFile::exists(site.updateDir(8700) + QStringLiteral("/md_upd.sql")));
    QVERIFY(!QFile::exists(site.updateIni()));
    QVERIFY(!QFile::exists(site.app() + QStringLiteral("/updates/escaped.txt")));
    QVERIFY(!QFile::exists(site.app() + QStringLiteral("/escaped.txt")));
    // Names refused by runAllUpdates never reach a "Start update" line.
    if (place == RunAllPlace)
        QCOMPARE(site.started(), QStringList());
}

// Clean-kasa sync: kasa updates run against the local kasa database and are recorded there with
// their texts as they are; one it already holds is skipped; rep-base updates still run.
void TestUpdaterSQL::kasaUpdates()
{
    FB_TEST_DB(rep, FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("updkr"));
    FB_TEST_DB(kasa, FbTestDb::schemaFiles(QStringLiteral("kasa")), QStringLiteral("updkk"));
    Site site;
    QVERIFY(site.linkKasa(Port, kasa));
    QVERIFY(makeArchive(site.ftp() + QStringLiteral("/kasa_8700.zip"),
                        {{QStringLiteral("md_upd.sql"), probeScript(QStringLiteral("kasa_probe"), QStringLiteral("kasa"))}}));
    QVERIFY(makeArchive(site.ftp() + QStringLiteral("/rep_8701.zip"),
                        {{QStringLiteral("md_upd.sql"), probeScript(QStringLiteral("rep_probe"), QStringLiteral("rep"))}}));
    QVERIFY(makeArchive(site.ftp() + QStringLiteral("/kasa_8702.zip"),
                        {{QStringLiteral("md_upd.sql"), probeScript(QStringLiteral("kasa_probe2"), QStringLiteral("x"))}}));
    // Apostrophes, double quotes and SQL-like text that must reach the kasa base's tu_updates
    // character for character.
    const QString name = QStringLiteral("Till's \"first\" update");
    const QString descriptions = QStringLiteral("Касса: new table'); delete from tu_updates; --");
    listUpdates(rep, site.ftp(),
                {QStringLiteral("8700, %1, %2, 'kasa_8700.zip', 5, NULL").arg(quoted(name), quoted(descriptions)),
                 update(8701, QStringLiteral("rep_8701.zip"), 0), update(8702, QStringLiteral("kasa_8702.zip"), 5)});
    QString out;
    // 8702 is already recorded in the kasa base, so the updater skips it.
    QVERIFY2(kasa.runSql(QStringLiteral("insert into tu_updates (id, name, file_name, type_prg) "
                                        "values (8702, 'Earlier', 'kasa_8702.zip', 5);\ncommit;\n"),
                         &out),
             qPrintable(out));

    // Mode 1 returns 2: kasa update 8700 and rep update 8701; 8702 is skipped.
    QCOMPARE(site.run(rep.description(Port), 1), 2);
    // Each script ran only against its own base: kasa_probe in kasa, rep_probe in rep, kasa_probe2
    // nowhere.
    QCOMPARE(select(kasa, QStringLiteral("select note from kasa_probe")), QStringList{QStringLiteral("kasa")});
    QVERIFY(!hasTable(rep, QStringLiteral("kasa_probe")));
    QVERIFY(!hasTable(kasa, QStringLiteral("kasa_probe2")));
    QCOMPARE(select(rep, QStringLiteral("select note from rep_probe")), QStringList{QStringLiteral("rep")});
    QVERIFY(!hasTable(kasa, QStringLiteral("rep_probe")));
    QCOMPARE(select(kasa, QStringLiteral("select id, name, descriptions, type_prg, file_name from tu_updates order by id")),
             QStringList({QStringLiteral("8700|%1|%2|5|kasa_8700.zip").arg(name, descriptions),
                          QStringLiteral("8702|Earlier|NULL|5|kasa_8702.zip")}));
    // Booking stays in the rep base: after this call 8700 reads "2|0" and 8701 "1|1", 8702 none;
    // the run-log rows of 8700 are also kept there.
    QCOMPARE(bookedRuns(rep, 8700), QStringLiteral("2|0"));
    QCOMPARE(bookedRuns(rep, 8701), QStringLiteral("1|1"));
    QCOMPARE(bookedRuns(rep, 8702), QStringLiteral("NULL|NULL"));
    QCOMPARE(runLogRows(rep, 8700).size(), 2);
    QVERIFY(site.logFile.lines().contains(QStringLiteral("Update 8702 is exists in kasa")));

    // In the window 8701 runs again; 8700 with count 2 is not picked and 8702 is still skipped, so
    // the call returns 1.
    QCOMPARE(site.run(rep.description(Port), 1, InWindow), 1);
    QCOMPARE(bookedRuns(rep, 8701), QStringLiteral("2|1"));
}

void TestUpdaterSQL::unusableBases_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("result");

    // -1 is what runAllUpdates returns for a base it cannot serve; InitFailed means init itself
    // could not open the base.
    QTest::newRow("empty tu_ftp_ini") << 0 << "no settings" << -1;
    QTest::newRow("no local kasa database") << 1 << "no kasa" << -1;
    QTest::newRow("local kasa account refused") << 1 << "kasa password" << -1;
    QTest::newRow("rep base unreachable") << 0 << "no base" << InitFailed;
}

// A base that cannot be served this call runs nothing, not even its rep-base updates.
void TestUpdaterSQL::unusableBases()
{
    QFETCH(int, mode);
    QFETCH(QString, fault);
    QFETCH(int, result);

    Site site;
    QVERIFY(makeArchive(site.ftp() + QStringLiteral("/a.zip"),
                        {{QStringLiteral("md_upd.sql"), probeScript(QStringLiteral("upd_probe"), QStringLiteral("x"))}}));
    listUpdates(*m_rep, fault == QLatin1String("no settings") ? QString() : site.ftp(),
                {update(8700, QStringLiteral("a.zip"), 0)});
    // In the "no kasa" row no link is made, so kasa_dbs does not exist.
    if (fault != QLatin1String("no kasa"))
        QVERIFY(site.linkKasa(Port, *m_kasa));
    const QString wrongPassword = QStringLiteral("not-the-kasa-password");
    if (fault == QLatin1String("kasa password"))
        Credentials::set(QString::fromLatin1(Credentials::RskasaPassword), wrongPassword);
    sDataBase db = m_rep->description(Port);
    if (fault == QLatin1String("no base"))
        db.databaseName = site.app() + QStringLiteral("/missing.fdb");

    QCOMPARE(site.run(db, mode), result);
    QCOMPARE(bookedRuns(*m_rep, 8700), QStringLiteral("NULL|NULL"));
    QVERIFY(!hasTable(*m_rep, QStringLiteral("upd_probe")));
    // Not even the type 0 update 8700, which needs no kasa base, is started.
    QCOMPARE(site.started(), QStringList());
    // The wrong kasa password must not reach the log.
    QVERIFY(!site.logText().contains(wrongPassword));
}

// The tool that cannot connect (here: the settings' administrator password differs from the
// server's) runs nothing: the update is not booked, an error is logged, and a later call with
// the right password runs and books it.
void TestUpdaterSQL::toolCannotConnect()
{
    FB_TEST_DB(rep, FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("updconn"));
    Site site;
    QVERIFY(makeArchive(site.ftp() + QStringLiteral("/a.zip"),
                        {{QStringLiteral("md_upd.sql"), probeScript(QStringLiteral("upd_probe"), QStringLiteral("x"))}}));
    listUpdates(rep, site.ftp(), {update(8700, QStringLiteral("a.zip"), 0)});
    // The base's own login is right; only the tool's administrator password is not.
    const sDataBase base = rep.description(Port);
    const QString wrongPassword = QStringLiteral("not-the-server-password");
    Credentials::set(QString::fromLatin1(Credentials::SysdbaPassword), wrongPassword);

    // The call returns 0 with one runUpdate error naming a password problem before the script ran.
    QCOMPARE(site.run(base, 0), 0);
    // Put back right after the call, so the checks and the second call use the right password.
    Credentials::set(QString::fromLatin1(Credentials::SysdbaPassword), base.userPassword);
    QCOMPARE(bookedRuns(rep, 8700), QStringLiteral("NULL|NULL"));
    QVERIFY(!hasTable(rep, QStringLiteral("upd_probe")));
    const QStringList errors = site.logFile.linesStartingWith(RunUpdatePlace);
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors[0].contains(QLatin1String("before the script ran")) && errors[0].contains(QLatin1String("password")),
             qPrintable(errors[0]));
    QVERIFY(!site.logText().contains(wrongPassword));

    // The retry with the right password runs and books the update.
    QCOMPARE(site.run(base, 0), 1);
    QCOMPARE(bookedRuns(rep, 8700), QStringLiteral("1|1"));
    QCOMPARE(select(rep, QStringLiteral("select note from upd_probe")), QStringList{QStringLiteral("x")});
}

void TestUpdaterSQL::scriptPlaces_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QStringList>("scripts");   // where the archive holds the script
    QTest::addColumn<bool>("runs");

    QTest::newRow("SQL update, in the archive's root") << 0 << QStringList{QStringLiteral("md_upd.sql")} << true;
    QTest::newRow("SQL update, in a folder") << 0 << QStringList{QStringLiteral("update_8710/md_upd.sql")} << true;
    QTest::newRow("SQL update, in capitals") << 0 << QStringList{QStringLiteral("MD_UPD.SQL")} << true;
    // Folder and letter case of the name do not matter, for program updates too.
    QTest::newRow("program update, in a folder") << 11 << QStringList{QStringLiteral("update_8710/Md_Upd.sql")} << true;
    // Two scripts are refused even when one sits in the root, and a longer name is not taken for
    // the script.
    QTest::newRow("SQL update, two scripts")
        << 0 << QStringList{QStringLiteral("md_upd.sql"), QStringLiteral("old/md_upd.sql")} << false;
    QTest::newRow("SQL update, other name") << 0 << QStringList{QStringLiteral("md_upd.sql.txt")} << false;
}

// The script is found where a user puts it; an SQL archive without exactly one is an error,
// logged and not booked.
void TestUpdaterSQL::scriptPlaces()
{
    QFETCH(int, type);
    QFETCH(QStringList, scripts);
    QFETCH(bool, runs);

    FB_TEST_DB(rep, FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("updplace"));
    Site site;
    Entries entries{{QStringLiteral("readme.txt"), "notes\n"}};
    // Each script's note is its own entry name, so upd_probe shows which script ran.
    for (const QString& name : scripts)
        entries << Entry{name, probeScript(QStringLiteral("upd_probe"), name)};
    QVERIFY(makeArchive(site.ftp() + QStringLiteral("/a.zip"), entries));
    listUpdates(rep, site.ftp(), {update(8710, QStringLiteral("a.zip"), type)});

    // 1 only when the archive holds exactly one script.
    QCOMPARE(site.run(rep.description(Port), 0), runs ? 1 : 0);
    QCOMPARE(bookedRuns(rep, 8710), runs ? QStringLiteral("1|1") : QStringLiteral("NULL|NULL"));
    if (runs) {
        QCOMPARE(select(rep, QStringLiteral("select note from upd_probe")), scripts);
        QCOMPARE(runLogRows(rep, 8710).size(), 2);
        return;
    }
    QVERIFY(!hasTable(rep, QStringLiteral("upd_probe")));
    const QStringList errors = site.logFile.linesStartingWith(RunUpdatePlace);
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors[0].contains(QLatin1String("md_upd.sql in the archive")), qPrintable(errors[0]));
}

// An archive replaced after a failed attempt runs its new script: nothing of an attempt stays
// behind, also not what a killed run or an earlier version left (the script wrapped with the
// administrator password among it).
void TestUpdaterSQL::replacedArchive()
{
    FB_TEST_DB(rep, FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("updrepl"));
    Site site;
    const QString archive = site.ftp() + QStringLiteral("/a.zip");
    QVERIFY(makeArchive(archive, {{QStringLiteral("md_upd.sql"), probeScript(QStringLiteral("upd_probe"), QStringLiteral("withdrawn"))}}));
    listUpdates(rep, site.ftp(), {update(8700, QStringLiteral("a.zip"), 0)});

    // A tool path that does not exist fails the first attempt, leaving the update unbooked for a
    // retry.
    QCOMPARE(site.run(rep.description(Port), 0, Daytime, site.app() + QStringLiteral("/no-such-isql")), 0);
    QCOMPARE(bookedRuns(rep, 8700), QStringLiteral("NULL|NULL"));

    QVERIFY(QFile::remove(archive));
    // New content under the same archive name.
    QVERIFY(makeArchive(archive, {{QStringLiteral("md_upd.sql"), probeScript(QStringLiteral("upd_probe"), QStringLiteral("corrected"))}}));
    // Leftovers planted under another id, 8600: a script named with the port suffix that the
    // tool's messages cite ("md_upd.sql5001") and an unpack folder; the run must remove both.
    const QString wrapped = site.updateDir(8600) + QStringLiteral("/md_upd.sql5001");
    const QString unpacked = site.updateDir(8600) + QStringLiteral("/.unpack-5001");
    QVERIFY(QDir().mkpath(unpacked));
    QVERIFY(writeFile(wrapped, "CONNECT 'x' USER 'SYSDBA' PASSWORD 'secret';\n"));
    QVERIFY(writeFile(unpacked + QStringLiteral("/md_upd.sql"), "COMMIT;\n"));

    // The note "corrected" shows the new archive ran, not a kept copy of the old one.
    QCOMPARE(site.run(rep.description(Port), 0), 1);
    QCOMPARE(select(rep, QStringLiteral("select note from upd_probe")), QStringList{QStringLiteral("corrected")});
    QCOMPARE(bookedRuns(rep, 8700), QStringLiteral("1|1"));
    QVERIFY(!QFile::exists(wrapped));
    QVERIFY(!QFile::exists(unpacked));
    QCOMPARE(QDir(site.updateDir(8700)).entryList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("5001.log")});
}

// A program archive refused for an entry found after others were written leaves nothing in
// the program folder for the next good program update to install, and is never booked, also
// once update.ini's id has passed it.
void TestUpdaterSQL::refusedProgramArchive()
{
    FB_TEST_DB(rep, FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("updrefprg"));
    Site site;
    const QString installed = site.app() + QStringLiteral("/installed");
    // The installer copies what the program folder holds.
    QVERIFY(writeScript(site.app() + QStringLiteral("/ferrolt_install.sh"),
                        QStringLiteral("#!/bin/sh\nrm -rf installed\ncp -r updates/ferrolt installed\n")));
    // The climbing entry comes last, so bin/ferrolt and the script are written before the refusal.
    QVERIFY(makeArchive(site.ftp() + QStringLiteral("/bad_8720.zip"),
                        {{QStringLiteral("bin/ferrolt"), "refused binary\n"},
                         {QStringLiteral("md_upd.sql"), probeScript(QStringLiteral("bad_probe"), QStringLiteral("bad"))},
                         {QStringLiteral("../../escaped.txt"), "out\n"}}));
    // Holds neither script nor program file; a program update without a script still runs.
    QVERIFY(makeArchive(site.ftp() + QStringLiteral("/good_8730.zip"), {{QStringLiteral("readme.txt"), "version 3\n"}}));
    listUpdates(rep, site.ftp(), {update(8720, QStringLiteral("bad_8720.zip"), 11)});

    // The refused archive leaves nothing in the program folder.
    QCOMPARE(site.run(rep.description(Port), 0), 0);
    QCOMPARE(bookedRuns(rep, 8720), QStringLiteral("NULL|NULL"));
    QVERIFY(!QFile::exists(site.programDir() + QStringLiteral("/bin/ferrolt")));

    listUpdates(rep, site.ftp(), {update(8720, QStringLiteral("bad_8720.zip"), 11), update(8730, QStringLiteral("good_8730.zip"), 11)});
    // The installer copies the program folder; no bin/ferrolt in the copy means nothing of the
    // refused archive was installed along with 8730.
    QCOMPARE(site.run(rep.description(Port), 0), 1);
    QCOMPARE(bookedRuns(rep, 8730), QStringLiteral("1|1"));
    QCOMPARE(readFile(installed + QStringLiteral("/readme.txt")), QByteArray("version 3\n"));
    QVERIFY(!QFile::exists(installed + QStringLiteral("/bin/ferrolt")));
    QCOMPARE(QSettings(site.updateIni(), QSettings::IniFormat).value(QStringLiteral("Update/Id")).toInt(), 8730);

    // With update.ini at 8730, 8720 is still refused: not booked, its script never run, nothing
    // escaped.
    QCOMPARE(site.run(rep.description(Port), 0), 0);
    QCOMPARE(bookedRuns(rep, 8720), QStringLiteral("NULL|NULL"));
    QVERIFY(!hasTable(rep, QStringLiteral("bad_probe")));
    QVERIFY(!QFile::exists(site.app() + QStringLiteral("/escaped.txt")));
    QVERIFY(!QFile::exists(site.app() + QStringLiteral("/updates/escaped.txt")));
}

namespace {
// Kills a process left behind when a check fails, so that it cannot commit later.
class KillOnExit
{
public:
    // When a check fails before pid is reset, the waiting tool is killed so its UPDATE cannot
    // commit once the row lock is released.
    ~KillOnExit()
    {
        if (pid > 0)
            ::kill(pid_t(pid), SIGKILL);
    }
    // 0 means nothing to kill.
    qint64 pid = 0;
};
}

// The program killed while the tool runs a script takes the tool with it: the script's work is
// not committed, and the restarted program applies the update once.
void TestUpdaterSQL::killedMidUpdate()
{
    FB_TEST_DB(rep, FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("updkill"));
    Site site;
    QString out;
    // upd_lock holds the row the script updates; upd_applied gets one row per committed run.
    QVERIFY2(rep.runSql(QStringLiteral("CREATE TABLE upd_lock (id INTEGER NOT NULL PRIMARY KEY, n INTEGER);\n"
                                       "CREATE TABLE upd_applied (id INTEGER);\nCOMMIT;\n"
                                       "INSERT INTO upd_lock VALUES (1, 0);\nCOMMIT;\n"),
                        &out),
             qPrintable(out));
    // Not idempotent: each run that commits adds a row.
    QVERIFY(makeArchive(site.ftp() + QStringLiteral("/slow.zip"),
                        {{QStringLiteral("md_upd.sql"), "UPDATE upd_lock SET n = n + 1 WHERE id = 1;\n"
                                                        "INSERT INTO upd_applied VALUES (1);\nCOMMIT;\n"}}));
    listUpdates(rep, site.ftp(), {update(8740, QStringLiteral("slow.zip"), 0)});

    // The test holds the row the script updates, so the tool waits on it.
    FbConnection lock(rep);
    // An empty string means the statement ran; its transaction stays open, keeping the row locked.
    QCOMPARE(lock.hold({QStringLiteral("UPDATE upd_lock SET n = n WHERE id = 1")}), QString());
    QProcess program;
    // The updater runs in a separate program with the application folder, base path, port and tool
    // path, so it can be killed.
    program.start(QStringLiteral(UPDATER_PROBE), {site.app(), rep.path(), QString::number(Port), FbTestDb::isqlPath()});
    QVERIFY(program.waitForStarted());

    // Finds the process id the isql attachment reports for its still-running statement on
    // UPD_LOCK, i.e. the tool waiting on the held row.
    const QString waiting = QStringLiteral(
        "select a.mon$remote_pid from mon$statements s join mon$attachments a on a.mon$attachment_id = "
        "s.mon$attachment_id where a.mon$remote_process containing 'isql' and s.mon$sql_text containing 'UPD_LOCK' "
        "and s.mon$state = 1");
    KillOnExit tool;
    // Polls for up to 60 s; assigning inside the condition hands the pid to KillOnExit as soon as
    // it is found.
    QTRY_VERIFY_WITH_TIMEOUT((tool.pid = FbConnection(rep).value(waiting).toLongLong()) > 0, 60000);
    QVERIFY(processRuns(tool.pid));

    // QProcess::kill sends SIGKILL on Unix, so the program cannot stop the tool itself; the tool
    // must still end within 60 s.
    program.kill();
    QVERIFY(program.waitForFinished(30000));
    QTRY_VERIFY2_WITH_TIMEOUT(!processRuns(tool.pid), "the SQL tool outlived the program", 60000);
    // The tool is gone, so KillOnExit has nothing left to do.
    tool.pid = 0;
    // Rolling back releases the row; a surviving tool could commit now, and a count of 0 shows
    // none did.
    lock.rollback();
    QCOMPARE(select(rep, QStringLiteral("select count(*) from upd_applied")), QStringList{QStringLiteral("0")});
    QCOMPARE(bookedRuns(rep, 8740), QStringLiteral("NULL|NULL"));

    // The program started again.
    program.start(QStringLiteral(UPDATER_PROBE), {site.app(), rep.path(), QString::number(Port), FbTestDb::isqlPath()});
    // A full run can take a while, hence the 120 s wait.
    QVERIFY(program.waitForFinished(120000));
    // Prints 1, n is 1 and upd_applied has one row: the update was applied exactly once.
    QCOMPARE(program.readAllStandardOutput(), QByteArray("1\n"));
    QCOMPARE(select(rep, QStringLiteral("select n from upd_lock")), QStringList{QStringLiteral("1")});
    QCOMPARE(select(rep, QStringLiteral("select count(*) from upd_applied")), QStringList{QStringLiteral("1")});
    QCOMPARE(bookedRuns(rep, 8740), QStringLiteral("1|1"));
    // Only the log remains; nothing of the killed attempt is left in the update folder.
    QCOMPARE(QDir(site.updateDir(8740)).entryList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("5001.log")});
}

// Runs the test class without a GUI application.
QTEST_GUILESS_MAIN(TestUpdaterSQL)
#include "tst_updatersql.moc"
