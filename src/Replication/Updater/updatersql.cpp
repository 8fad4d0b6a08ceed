#include "Replication/Updater/updatersql.h"

#include "Ambrisk/childprocess.h"
#include "Ambrisk/credentials.h"
#include "Ambrisk/db.h"
#include "Ambrisk/exceptiontext.h"
#include "Ambrisk/inifile.h"
#include "Ambrisk/recordjson.h"
#include "Ambrisk/SQLRun/sqlrun.h"
#include "Ambrisk/SQLRun/sqlrunfb.h"
#include "Ambrisk/szip.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>

#include <utility>

#define UPDATER_FN AMB_FN("Replication/Updater/UpdaterSQL")

namespace {
// Updates up to this id are never picked, on the rep base nor in a local kasa database.
constexpr int UpdateIdFloor = 8682;
constexpr int CleanKasaMode = 1;
constexpr int KasaUpdate = 5;
constexpr int CountToCommit = 500;
const QString ConnectionSuffix = QStringLiteral("UPD");
const QString ScriptName = QStringLiteral("md_upd.sql");
const QString InstallerName = QStringLiteral("ferrolt_install.sh");
const QString UpdateGroup = QStringLiteral("Update");
const QString IdKey = QStringLiteral("Id");

bool isProgramUpdate(int type)
{
    return type == 9 || type == 11;
}

// The SQL layer answers a query that fails without an exception with true and no rows at all;
// only a result that holds "Records" is one the query gave.
bool selectRows(sqlBase& db, QString const& sql, QJsonObject& json)
{
    return db.jsonFromSql(sql, json) && json.value(RecordJson::records()).isArray();
}

QJsonArray records(QJsonObject const& json)
{
    return json.value(RecordJson::records()).toArray();
}

// The script may stand in a folder of the archive or have its name in capitals: every entry
// of that name counts, relative to the unpacked archive.
QStringList findScripts(QString const& unpackDir)
{
    QStringList found;
    const QDir root(unpackDir);
    QDirIterator it(unpackDir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (it.fileName().compare(ScriptName, Qt::CaseInsensitive) == 0)
            found << root.relativeFilePath(it.filePath());
    }
    found.sort();
    return found;
}

// Puts the checked program archive into the program folder; the script is copied, so that it
// can still run from the unpacked archive.
bool moveIntoPlace(QString& report, QString const& unpackDir, QString const& programDir, QString const& script)
{
    const QDir root(unpackDir);
    QDirIterator it(unpackDir, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QString relative = root.relativeFilePath(it.filePath());
        const QString target = programDir + QLatin1Char('/') + relative;
        if (it.fileInfo().isDir()) {
            if (!QDir().mkpath(target)) {
                report = QStringLiteral("cannot create %1").arg(target);
                return false;
            }
            continue;
        }
        QDir().mkpath(QFileInfo(target).absolutePath());
        QFile::remove(target);
        const bool placed = relative == script ? QFile::copy(it.filePath(), target) : QFile::rename(it.filePath(), target);
        if (!placed) {
            report = QStringLiteral("cannot put %1 in place").arg(target);
            return false;
        }
    }
    return true;
}

// Removes the folder on every way out of an update.
class RemoveTree
{
public:
    explicit RemoveTree(QString path) : m_path(std::move(path)) {}
    ~RemoveTree() { QDir(m_path).removeRecursively(); }
    RemoveTree(RemoveTree const&) = delete;
    RemoveTree& operator=(RemoveTree const&) = delete;

private:
    QString m_path;
};
}

UpdaterSQL::UpdaterSQL(QObject* parent)
    : QObject(parent),
      applicationDir(QCoreApplication::applicationDirPath()),
      toolPath(SQLRunFB::defaultToolPath),
      timeOfDay([] { return QTime::currentTime(); })
{
}

QString UpdaterSQL::updatesDir() const
{
    return applicationDir + QStringLiteral("/updates");
}

QString UpdaterSQL::unpackDir(QString const& updateDir) const
{
    return updateDir + QStringLiteral("/.unpack-") + QString::number(dataBase.port);
}

// What a killed run leaves behind: this base's unpacked archives, and scripts that an earlier
// version wrapped with the administrator password.
void UpdaterSQL::removeLeftovers()
{
    static const QRegularExpression wrapped(QStringLiteral("^md_upd\\.sql\\d+$"));
    const QDir updates(updatesDir());
    for (const QString& name : updates.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString updateDir = updates.filePath(name);
        QDir(unpackDir(updateDir)).removeRecursively();
        for (const QString& file : QDir(updateDir).entryList(QDir::Files | QDir::Hidden))
            if (wrapped.match(file).hasMatch())
                QFile::remove(updateDir + QLatin1Char('/') + file);
    }
}

QString UpdaterSQL::kasaDBFile() const
{
    return DB::kasaDBFile(applicationDir, dataBase.port);
}

void UpdaterSQL::logError(QString const& fn, int line, QString const& text)
{
    const QString place = QLatin1Char('\'') + fn + QStringLiteral("', line:") + QString::number(line);
    log.add(QStringLiteral("%1:Error! In '%2'. Text: %3").arg(QString::number(dataBase.port), place, text));
}

bool UpdaterSQL::init(sDataBase const& db, Log const& log, int const& mode)
{
    this->mode = mode;
    dataBase = db;
    this->log.copy(log);
    if (mode == CleanKasaMode) {
        // The local kasa account of the built-in users.
        sDataBase kasa;
        kasa.driverName = QStringLiteral("QFIREBIRD");
        kasa.hostName = QStringLiteral("127.0.0.1");
        kasa.databaseName = kasaDBFile();
        kasa.userName = QStringLiteral("RSKASA");
        kasa.userPassword = Credentials::value(QString::fromLatin1(Credentials::RskasaPassword));
        // A failure shows when the kasa's update ids are read.
        sqlKasaDB.Init(kasa, this->log, CountToCommit, ConnectionSuffix);
    }
    return sqlDB.Init(dataBase, this->log, CountToCommit, ConnectionSuffix);
}

bool UpdaterSQL::readFtpConf()
{
    log.debug(QStringLiteral("Read FTP settings"));
    QJsonObject json;
    if (!selectRows(sqlDB,
                    QStringLiteral("select first(1) f.host, f.port, f.login, f.pass, f.first_dir, f.absolute_dir "
                                   "from tu_ftp_ini f"),
                    json)) {
        log.add(sqlDB.lastError);
        return false;
    }
    const QJsonArray rows = records(json);
    for (const QJsonValue& item : rows) {
        const QJsonObject row = item.toObject();
        ftpHost = sqlBase::displayValue(row, QStringLiteral("host"), QString());
        ftpLogin = sqlBase::displayValue(row, QStringLiteral("login"), QString());
        ftpPass = sqlBase::displayValue(row, QStringLiteral("pass"), QString());
        ftpFirstDir = sqlBase::displayValue(row, QStringLiteral("first_dir"), QString());
        ftpAbsoluteDir = sqlBase::displayValue(row, QStringLiteral("absolute_dir"), QString());
        ftpPort = sqlBase::displayValue(row, QStringLiteral("port"), QStringLiteral("0")).toInt();
    }
    return !rows.isEmpty();
}

// file_name comes from the base: the archive must lie below the archive folder.
bool UpdaterSQL::isInsideArchiveDir(QString const& fileName) const
{
    if (fileName.isEmpty() || QDir::isAbsolutePath(fileName))
        return false;
    const QString dir = QDir::cleanPath(ftpAbsoluteDir) + QLatin1Char('/');
    return QDir::cleanPath(dir + fileName).startsWith(dir);
}

int UpdaterSQL::runAllUpdates()
{
    UPDATER_FN;
    removeLeftovers();
    if (!readFtpConf())
        return -1;

    const QTime now = timeOfDay();
    const int runLimit = (now > QTime(5, 0) && now < QTime(5, 6)) ? 2 : 1;
    QString types = QStringLiteral("0") + QStringLiteral(", 11");
    if (mode == CleanKasaMode)
        types += QStringLiteral(", 5");

    if (mode == CleanKasaMode) {
        kasaUpdateIds.clear();
        QJsonObject ids;
        if (!selectRows(sqlKasaDB, QStringLiteral("select u.id from tu_updates u where u.id > %1").arg(UpdateIdFloor),
                        ids)) {
            log.add(sqlKasaDB.lastError);
            return -1;
        }
        for (const QJsonValue& item : records(ids))
            kasaUpdateIds << sqlBase::displayValue(item.toObject(), QStringLiteral("id"), QStringLiteral("0")).toInt();
    }

    QJsonObject updates;
    if (!selectRows(sqlDB,
                    QStringLiteral("select id, name, descriptions, file_name, type_prg from tu_updates "
                                   "where id > %1 and type_prg in (%2) and coalesce(sql_run_count, 0) < %3 order by id")
                        .arg(QString::number(UpdateIdFloor), types, QString::number(runLimit)),
                    updates)) {
        log.add(sqlDB.lastError);
        return -1;
    }

    int count = 0;
    for (const QJsonValue& item : records(updates)) {
        const QJsonObject row = item.toObject();
        const int id = sqlBase::displayValue(row, QStringLiteral("id"), QStringLiteral("0")).toInt();
        const QString fileName = sqlBase::displayValue(row, QStringLiteral("file_name"), QString());
        const QString name = sqlBase::displayValue(row, QStringLiteral("name"), QString());
        const QString descriptions = sqlBase::displayValue(row, QStringLiteral("descriptions"), QString());
        const int type = sqlBase::displayValue(row, QStringLiteral("type_prg"), QStringLiteral("0")).toInt();
        if (!isInsideArchiveDir(fileName)) {
            logError(fn, __LINE__,
                     QStringLiteral("Update %1: archive name '%2' is not inside '%3'")
                         .arg(QString::number(id), fileName, ftpAbsoluteDir));
            continue;
        }
        if (!runUpdate(ftpAbsoluteDir + QLatin1Char('/') + fileName, id, type))
            continue;
        ++count;
        if (type == KasaUpdate) {
            const QList<QVariantList> values{{id}, {name}, {descriptions}, {type}, {fileName}};
            if (!sqlKasaDB.execBatchUpdQuery(QStringLiteral("insert into tu_updates (id, name, descriptions, "
                                                            "type_prg, file_name) values (?, ?, ?, ?, ?)"),
                                             values, 0, -1))
                log.add(sqlKasaDB.lastError);
        }
    }
    return count;
}

bool UpdaterSQL::runUpdate(QString const& zipFile, int const& id, int const& type)
{
    UPDATER_FN;
    log.add(QStringLiteral("Start update %1: type %2 - %3").arg(QString::number(id), QString::number(type), zipFile));
    if (type == KasaUpdate && kasaUpdateIds.contains(id)) {
        log.add(QStringLiteral("Update %1 is exists in kasa").arg(id));
        return false;
    }

    const QString updateDir = updatesDir() + QLatin1Char('/') + QString::number(id);
    QDir().mkdir(updatesDir());
    QDir().mkdir(updateDir);

    // Each attempt unpacks its archive afresh into a folder of this base's own: nothing of an
    // earlier attempt, an earlier archive or another base is ever run or installed.
    const QString unpackDir = this->unpackDir(updateDir);
    QDir(unpackDir).removeRecursively();
    const RemoveTree removeUnpacked(unpackDir);
    QString report;
    if (!QDir().mkdir(unpackDir) || !SZip::extract(report, zipFile, unpackDir, QString())) {
        logError(fn, __LINE__, report + QStringLiteral("\nZip file: %1").arg(zipFile));
        return false;
    }
    const QStringList scripts = findScripts(unpackDir);
    if (scripts.size() > 1) {
        logError(fn, __LINE__, QStringLiteral("more than one %1 in the archive: %2\nZip file: %3")
                                   .arg(ScriptName, scripts.join(QStringLiteral(", ")), zipFile));
        return false;
    }
    // A program update may come without a script; an SQL update without one would be booked
    // with nothing run.
    if (scripts.isEmpty() && !isProgramUpdate(type)) {
        logError(fn, __LINE__, QStringLiteral("no %1 in the archive\nZip file: %2").arg(ScriptName, zipFile));
        return false;
    }
    const QString script = scripts.value(0);

    const QString programDir = updatesDir() + QStringLiteral("/ferrolt");
    const QString updateIni = programDir + QStringLiteral("/update.ini");
    bool unpacked = false;
    if (isProgramUpdate(type) && id > IniFile(updateIni).intValue(UpdateGroup, IdKey, 0)) {
        if (!QDir().mkpath(programDir) || !moveIntoPlace(report, unpackDir, programDir, script)) {
            logError(fn, __LINE__, report);
            return false;
        }
        unpacked = true;
    }

    const QString runLog = updateDir + QStringLiteral("/%1.log").arg(dataBase.port);
    QFile::remove(runLog);
    if (!script.isEmpty()) {
        SQLRun run(dataBase, this);
        run.sqlRun->toolPath = toolPath;
        const QString target = type == KasaUpdate ? QStringLiteral("127.0.0.1:") + kasaDBFile()
                                                  : dataBase.hostName + QLatin1Char(':') + dataBase.databaseName;
        if (!run.sqlRun->execScript(unpackDir + QLatin1Char('/') + script, runLog, target)) {
            logError(fn, __LINE__, run.sqlRun->errorText);
            return false;
        }
        // Booked all the same: the failed statements reach tu_sql_run_log.
        if (run.sqlRun->statementsFailed)
            logError(fn, __LINE__, QStringLiteral("Update %1: statements of %2 failed, see tu_sql_run_log")
                                       .arg(QString::number(id), script));
    }

    if (!bookRun(id, type))
        return false;

    // A run log that cannot be read ends the run here: booked, but not installed.
    if (QFile::exists(runLog) && !bookRunLog(id, runLog))
        return true;

    if (unpacked)
        startInstaller(id, updateIni);
    return true;
}

bool UpdaterSQL::bookRun(int id, int type)
{
    // A kasa update counts twice, so that the second daily run never picks it up again.
    const int runs = type == KasaUpdate ? 2 : 1;
    const int modeId = type == KasaUpdate ? 0 : 1;
    if (sqlDB.execBatchUpdQuery(QStringLiteral("update tu_updates set sql_run_count = coalesce(sql_run_count, 0) + ?, "
                                               "mode_id = ? where id = ?"),
                                {{runs}, {modeId}, {id}}, 0, -1))
        return true;
    log.add(sqlDB.lastError);
    return false;
}

// Writes the tool's message groups to tu_sql_run_log; false only when the run log cannot be read.
bool UpdaterSQL::bookRunLog(int id, QString const& runLog)
{
    UPDATER_FN;
    QFile file(runLog);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        logError(fn, __LINE__, file.errorString() + QStringLiteral(" File name:") + runLog);
        return false;
    }
    QTextStream in(&file);
    in.setCodec("cp1251");
    const QList<RunLogRow> rows = parseRunLog(in);
    file.close();
    if (rows.isEmpty())
        return true;
    QVariantList ids;
    QVariantList lines;
    QVariantList messageTypes;
    for (const RunLogRow& row : rows) {
        ids << id;
        lines << row.errorLine;
        messageTypes << row.messageType;
    }
    if (!sqlDB.execBatchUpdQuery(QStringLiteral("update or insert into tu_sql_run_log(update_id, error_line, "
                                                "message_type) values(?, ?, ?)  matching(update_id, error_line)"),
                                 {ids, lines, messageTypes}, 0, -1))
        logError(fn, __LINE__, sqlDB.lastError);
    return true;
}

// The installer runs in the application folder, and the update counts as installed once it has
// started; until then a later run unpacks and installs it again.
void UpdaterSQL::startInstaller(int id, QString const& updateIni)
{
    UPDATER_FN;
    const QString program = applicationDir + QLatin1Char('/') + InstallerName;
    ChildProcess installer;
    installer.setProcessChannelMode(QProcess::ForwardedChannels);
    if (!installer.startScript(program, applicationDir)) {
        logError(fn, __LINE__, installer.errorString() + QStringLiteral(" File name:") + program);
        return;
    }
    IniFile ini(updateIni);
    ini.setValue(UpdateGroup, IdKey, QString::number(id));
    if (!ini.save())
        logError(fn, __LINE__, QStringLiteral("cannot write %1").arg(updateIni));
    installer.waitForFinished(-1);
    if (installer.exitStatus() == QProcess::NormalExit)
        log.add(QStringLiteral("%1 finished with exit code %2")
                    .arg(InstallerName, QString::number(installer.exitCode())));
    else
        logError(fn, __LINE__, QStringLiteral("%1 crashed: %2").arg(InstallerName, installer.errorString()));
}

QList<UpdaterSQL::RunLogRow> UpdaterSQL::parseRunLog(QTextStream& in)
{
    QList<RunLogRow> rows;
    QStringList group;
    int flag = 0;
    QString line;
    while (in.readLineInto(&line)) {
        if (line.isEmpty())
            continue;
        group << line;
        if (line.contains(QLatin1String("duplicate"), Qt::CaseInsensitive)
            || line.contains(QLatin1String("already exists"), Qt::CaseInsensitive))
            flag = 1;
        if (line.contains(QLatin1String("in file"), Qt::CaseInsensitive)) {
            rows << RunLogRow{group.join(QLatin1Char('\n')), flag};
            group.clear();
            flag = 0;
        }
    }
    if (!group.isEmpty())
        rows << RunLogRow{group.join(QLatin1Char('\n')), 0};
    return rows;
}
