/*
 * Builds the server at start-up and drives its periodic work. After init, the constructor creates
 * the built-in accounts and the copy-state tables on the bases. It then starts the replication
 * starter and the managers, whose shared pointers the Server keeps, and arms four timers. Each
 * timer slot stops its timer, does one pass, and restarts the timer with its period, so a slow
 * pass delays the next one instead of piling up. The update, job and export slots build a fresh
 * helper object per base. The job and export slots leave their timer stopped once the program's
 * stop has been asked for.
 */
#include "replicator_server/server.h"

#include "Ambrisk/credentials.h"
#include "Ambrisk/exceptiontext.h"
#include "Ambrisk/processfunctions.h"
#include "Pentrove/service.h"
#include "Replication/ReplSql/sqlbase.h"
#include "Replication/ReplSql/tscopystate.h"
#include "Replication/Updater/updatersql.h"
#include "replicator_server/cleandb/cleandbmanager.h"
#include "replicator_server/directconnection/cleankasadirectconnectionmanager.h"
#include "replicator_server/directconnection/directconnectionmanager.h"
#include "replicator_server/horoshop/horoshop.h"
#include "replicator_server/jobperformer.h"
#include "replicator_server/settingsloader.h"
#include "replicator_server/tcp_server/serverreplication.h"

#include <QDir>
#include <QRandomGenerator>
#include <QThread>

#include <algorithm>
#include <exception>
#include <memory>

#define SERVER_FN AMB_FN("replicator_server/server")

namespace {
// First delays and periods, in milliseconds: updates run after 2 minutes, then every 5; log
// cleaning after 20 seconds, then every 4 hours; jobs after 4 minutes, then every 10; the export
// after 1 minute.
const int updateFirstMs = 120000;
const int updatePeriodMs = 300000;
const int logCleaningFirstMs = 20000;
const int logCleaningPeriodMs = 14400000;
const int jobFirstMs = 240000;
const int jobPeriodMs = 600000;
const int exportFirstMs = 60000;
// Turns the export's next run, counted in minutes, into the timer's milliseconds.
const int minuteMs = 60000;
// Tries of one account while another writer holds its record, and the pause before each next one.
const int accountTries = 5;
const int conflictPauseMs = 1000;

// Formats the place an error is logged from, for example 'fn', line:477, from the fn in scope and
// __LINE__.
QString location(QString const& fn, int line)
{
    return QStringLiteral("'%1', line:%2").arg(fn, QString::number(line));
}
}

Server::Server(QString const& applicationDir, QString const& outputFile, QObject* parent)
    : ServerInitializerBase(parent),
      m_slvIniFile(applicationDir + QStringLiteral("/slv_srv.ini")),
      m_applicationDir(applicationDir),
      m_outputFile(outputFile)
{
    logsDir = applicationDir + QStringLiteral("/logs");
    iniFile = applicationDir + QStringLiteral("/rep_srv.ini");
    version = QStringLiteral("0.05");
    // __DATE__ and __TIME__ are fixed when this file is compiled, so they change only when
    // server.cpp is rebuilt.
    buildDate = QStringLiteral(__DATE__);
    buildTime = QStringLiteral(__TIME__);

    init();
    // cleanDBs holds one cleaning window per rep base, in the same order, because SettingsLoader
    // appends one per rep ServerBase group. value(i) yields a default window if the list is
    // shorter, so a mismatch never reads past its end.
    for (int i = 0; i < m_gen.repBases.size(); ++i)
        addSystemUsers(m_gen.repBases.at(i), CleanDBManager::cleans(m_gen.repBases.at(i), m_gen.cleanDBs.value(i)));
    // Slv bases never get the cleaner's login.
    for (sDataBase const& base : qAsConst(m_gen.slvBases))
        addSystemUsers(base);
    // The bases whose copies this program runs: by direct replication, and the rep bases' local kasas.
    for (sDataBase const& base : qAsConst(m_gen.repBases)) {
        if (DirectConnectionManager::serves(base) || m_gen.cleanKasaSyncActive == 1)
            makeCopyStateTable(base);
    }
    for (sDataBase const& base : qAsConst(m_gen.slvBases)) {
        if (DirectConnectionManager::serves(base))
            makeCopyStateTable(base);
    }

    // The replication starter comes before the managers, and the clean-kasa manager is started
    // only when that sync is switched on.
    startReplicationServer();
    startDirectConnectionManager();
    if (m_gen.cleanKasaSyncActive == 1)
        startCleanKasaDirectConnectionManager();
    startCleanDBManager();

    // Each slot stops its timer on entry and restarts it with its period on exit, so the first
    // delays set here differ from the later ones.
    connect(&m_updateTimer, &QTimer::timeout, this, &Server::onTimeotRunSql);
    m_updateTimer.start(updateFirstMs);
    connect(&m_logCleaningTimer, &QTimer::timeout, this, &Server::onTimeotDelOldLogFiles);
    m_logCleaningTimer.start(logCleaningFirstMs);
    connect(&m_jobTimer, &QTimer::timeout, this, &Server::onTimeotDoJob);
    m_jobTimer.start(jobFirstMs);
    connect(&m_exportTimer, &QTimer::timeout, this, &Server::onTimeotSendData);
    // Without HoroshopActive = 1 this timer never starts, and only its own slot restarts it, so no
    // export runs at all.
    if (m_gen.horoshopActive == 1)
        m_exportTimer.start(exportFirstMs);
}

Server::~Server()
{
    log.add(QStringLiteral("!!! Server::~Server()"));
    // The HTTP services stop first, side by side with the rest: no request starts on a base
    // whose other users are ending.
    if (const QSharedPointer<ServerReplication> replication = starter.objectCast<ServerReplication>())
        replication->beginStop();
}

QString Server::slvIniFileName() const
{
    return m_slvIniFile;
}

void Server::setSlvIniFileName(QString const& fileName)
{
    m_slvIniFile = fileName;
}

void Server::init()
{
    ServerInitializerBase::init();
    // Every connection and base takes open files; a shell's default soft limit is soon used up.
    log.add(raiseOpenFileLimit());
    // Only rep_srv.ini is recorded here; slv_srv.ini is known through m_slvIniFile.
    m_gen.iniFileName = iniFile;
    log.setLogLevel(m_gen.settings.logLevel);
    // mkpath also creates logs itself, and it succeeds when the folders already exist.
    QDir().mkpath(logsDir + QStringLiteral("/slv"));
}

void Server::loadFromIni()
{
    // The rep file goes first: only it sets gen.settings, the two flags and the cleaning windows,
    // while each file appends its own bases.
    loadFromIni(iniFile, SettingsLoader::RepKind);
    loadFromIni(m_slvIniFile, SettingsLoader::SlvKind);
}

void Server::loadFromIni(QString const& fileName, int const& kind)
{
    // The base class's loading runs once per file, so twice per loadFromIni() call.
    ServerInitializerBase::loadFromIni();
    SettingsLoader::load(fileName, kind, m_gen, log);
}

void Server::delOldLogFiles()
{
    ServerInitializerBase::delOldLogFiles();
    // Each entry pairs a folder under logs with the bases whose per-port folders lie inside it.
    // The lists are held by reference, so the current bases of m_gen are walked. For slv port
    // 5001, the entry /slv/tcp cleans logs/slv/tcp and logs/slv/tcp/5001.
    const struct {
        QString dir;
        QList<sDataBase> const& bases;
    } perBase[] = {
        {QString(), m_gen.repBases},
        {QStringLiteral("/tcp"), m_gen.repBases},
        {QStringLiteral("/local"), m_gen.repBases},
        {QStringLiteral("/kasa"), m_gen.repBases},
        {QStringLiteral("/cleanDB"), m_gen.repBases},
        {QStringLiteral("/slv"), m_gen.slvBases},
        {QStringLiteral("/slv/tcp"), m_gen.slvBases},
        {QStringLiteral("/slv/local"), m_gen.slvBases},
    };
    for (auto const& entry : perBase) {
        const QString dir = logsDir + entry.dir;
        // The logs directory itself was cleaned by the base.
        if (!entry.dir.isEmpty())
            delOldLogFilesFromPath(dir);
        for (sDataBase const& base : entry.bases)
            delOldLogFilesFromPath(dir + QLatin1Char('/') + QString::number(base.port));
    }
}

void Server::addSystemUsers(sDataBase const& base, bool withCleaner)
{
    SERVER_FN;
    log.add(QStringLiteral("ADD SYSTEM USERS TO:%1:%2").arg(base.hostName, base.databaseName));
    QList<User> users = Service::systemUsers();
    // The cleaner's login is added last, with its password taken from the credentials record.
    if (withCleaner) {
        User cleaner;
        cleaner.login = CleanDBManager::login();
        cleaner.password = Credentials::value(QString::fromLatin1(Credentials::DbCleanerPassword));
        users.append(cleaner);
    }
    try {
        // connect builds a new Service attachment under the base's own login. Any std::exception
        // thrown inside the try ends the work for the remaining users and is logged below.
        auto connect = [&] {
            return std::make_unique<Service>(base.driverName, base.hostName, base.databaseName, base.userName,
                                             base.userPassword, this);
        };
        std::unique_ptr<Service> service = connect();
        bool failed = false;
        for (User const& user : qAsConst(users)) {
            // Each user gets at most accountTries = 5 calls. The loop ends on success, on an error
            // that is not an update conflict, or after the fifth try, whatever its outcome.
            for (int tried = 1;; ++tried) {
                service->addUser(user.login, user.password);
                if (!service->isError || !service->conflict || tried == accountTries)
                    break;
                // Programs that start together meet again unless their pauses differ.
                log.add(QStringLiteral("    Update conflict on user %1, trying again (%2 of %3)")
                            .arg(user.login)
                            .arg(tried + 1)
                            .arg(accountTries));
                // The pause grows with each try: 1000 to 1499 ms after the first, 2000 to 2499
                // after the second, and up to 4000 to 4499 after the fourth.
                QThread::msleep(conflictPauseMs * tried + QRandomGenerator::global()->bounded(conflictPauseMs / 2));
                // A fresh attachment: nothing of the refused change stays with the next try.
                service = connect();
            }
            log.add(QStringLiteral("    Add user %1").arg(user.login));
            // Each account answers for itself: a later success does not hide an earlier refusal.
            if (service->isError) {
                log.add(QStringLiteral("Error %1 in %2").arg(service->errorText, location(fn, __LINE__)));
                failed = true;
            }
        }
        // OK is logged only when every user ended without error; the error lines above name each
        // one that failed.
        if (!failed)
            log.add(QStringLiteral("OK"));
    } catch (std::exception const& e) {
        log.add(QStringLiteral("Error %1 in %2").arg(QString::fromUtf8(e.what()), location(fn, __LINE__)));
    }
}

void Server::makeCopyStateTable(sDataBase const& base)
{
    // The table's name follows the base's kind, rep or slv.
    const QString table = TsCopyState::tableOf(base.type);
    const QString where = base.hostName + QLatin1Char(':') + base.databaseName;
    {
        // The base's own login checks whether the table exists; rdb$relations holds unquoted names
        // in upper case, hence toUpper. A nonzero result from queryLine counts as a failed read,
        // and then nothing is created.
        sqlBase own;
        QString count;
        if (!own.Init(base, log, 0, QStringLiteral("TSR"))
            || own.queryLine(QStringLiteral("select count(*) from rdb$relations where rdb$relation_name = '%1'")
                                 .arg(table.toUpper()),
                             count)
                != 0) {
            log.add(QStringLiteral("ERROR! Whether %1 holds %2 could not be read: %3")
                        .arg(where, table, own.errorSummary()));
            return;
        }
        // The table exists, so only the READ_FROM column may be missing. If that check itself
        // fails, the table is left as it is. In either case no create is tried.
        if (count != QLatin1String("0")) {
            if (own.queryLine(QStringLiteral("select count(*) from rdb$relation_fields where rdb$relation_name = '%1' "
                                             "and rdb$field_name = 'READ_FROM'")
                                  .arg(table.toUpper()),
                              count)
                    == 0
                && count == QLatin1String("0"))
                addReadFrom(base, table);
            return;
        }
    }
    // Creating the table and granting rights run as SYSDBA, and the grant gives base.userName its
    // rights. The && chain skips the grant when the connection or the create fails, and the
    // statements are then logged for a manual run.
    sDataBase administrator = base;
    administrator.userName = QStringLiteral("SYSDBA");
    administrator.userPassword = Credentials::sysdbaPassword();
    sqlBase maker;
    const QString create = TsCopyState::createSql(table);
    const QString grant = TsCopyState::grantSql(table, base.userName);
    if (maker.Init(administrator, log, 0, QStringLiteral("TSRSYSDBA")) && maker.execUpdQuery(create)
        && maker.execUpdQuery(grant)) {
        log.add(QStringLiteral("Made %1 on %2, where its copies by time stamp keep where they stand, for %3")
                    .arg(table, where, base.userName));
        return;
    }
    log.add(QStringLiteral("ERROR! %1 lacks %2, where its copies by time stamp keep where they stand, and it could not "
                           "be made as SYSDBA (%3): until it is, each of them books an error at every run and reads "
                           "the whole LateCommitWindow below its mark again. Run on it as SYSDBA: %4; %5; commit;")
                .arg(where, table, maker.errorSummary(), create, grant));
}

// Called only for an existing table without READ_FROM. Like the create, it goes through a SYSDBA
// connection and logs the statement to run by hand when that fails.
void Server::addReadFrom(sDataBase const& base, QString const& table)
{
    const QString where = base.hostName + QLatin1Char(':') + base.databaseName;
    sDataBase administrator = base;
    administrator.userName = QStringLiteral("SYSDBA");
    administrator.userPassword = Credentials::sysdbaPassword();
    sqlBase maker;
    const QString add = TsCopyState::addReadFromSql(table);
    if (maker.Init(administrator, log, 0, QStringLiteral("TSRSYSDBA")) && maker.execUpdQuery(add)) {
        log.add(QStringLiteral("Added read_from to %1 on %2").arg(table, where));
        return;
    }
    log.add(QStringLiteral("ERROR! %1 on %2 lacks read_from and it could not be added as SYSDBA (%3): until it is, "
                           "each copy by time stamp reads its destination's whole table for its mark. Run on it as "
                           "SYSDBA: %4; commit;")
                .arg(table, where, maker.errorSummary(), add));
}

void Server::setManager(QWeakPointer<QObject> const& manager)
{
    // toStrongRef turns the weak pointer back into an owning one held in m_managers, so the
    // manager outlives the caller's local pointer and lives as long as the Server.
    m_managers.append(manager.toStrongRef());
}

void Server::startReplicationServer()
{
    QSharedPointer<ServerReplication> replication(new ServerReplication(m_gen, log, this));
    replication->setOutFile(m_outputFile);
    // The starter is kept as a ServerStarterBase; the destructor casts it back with objectCast.
    setStarter(replication.staticCast<ServerStarterBase>());
    starter->start();
}

void Server::startDirectConnectionManager()
{
    QSharedPointer<DirectConnectionManager> manager(new DirectConnectionManager(m_gen, log, this));
    setManager(manager);
    manager->start();
}

void Server::startCleanKasaDirectConnectionManager()
{
    QSharedPointer<CleanKasaDirectConnectionManager> manager(new CleanKasaDirectConnectionManager(m_gen, log, this));
    manager->setApplicationDir(m_applicationDir);
    setManager(manager);
    manager->start();
}

void Server::startCleanDBManager()
{
    QSharedPointer<CleanDBManager> manager(new CleanDBManager(m_gen, log, this));
    setManager(manager);
    manager->start();
}

void Server::onTimeotRunSql()
{
    SERVER_FN;
    // The next 5-minute wait begins only once this pass over the rep bases has finished.
    m_updateTimer.stop();
    try {
        for (sDataBase const& base : qAsConst(m_gen.repBases)) {
            UpdaterSQL updater(this);
            updater.applicationDir = m_applicationDir;
            // A base whose updater cannot start is logged and skipped. runAllUpdates returns the
            // number of updates run, or a negative value on failure; 0 logs nothing.
            if (!updater.init(base, log, m_gen.cleanKasaSyncActive)) {
                log.add(QStringLiteral("%1: Error! UpdaterSQL::init()").arg(base.port));
                continue;
            }
            const int result = updater.runAllUpdates();
            if (result > 0)
                log.add(QStringLiteral("%1: Run %2 updates").arg(base.port).arg(result));
            else if (result < 0)
                log.add(QStringLiteral("%1: Error! UpdaterSQL::runAllUpdates()").arg(base.port));
        }
    } catch (std::exception const& e) {
        // An exception ends this pass for the remaining rep bases, but the timer below is still
        // restarted.
        log.add(ExceptionText::caught(fn, e));
    }
    m_updateTimer.start(updatePeriodMs);
}

void Server::onTimeotDelOldLogFiles()
{
    m_logCleaningTimer.stop();
    log.reset();
    delOldLogFiles();
    m_logCleaningTimer.start(logCleaningPeriodMs);
}

void Server::onTimeotDoJob()
{
    SERVER_FN;
    // The early return below leaves the timer stopped for good. A stop noticed inside the loop
    // only ends the pass, and the timer is then restarted.
    m_jobTimer.stop();
    // A stop asked for while other work held the main thread: the program ends, no pass begins.
    if (JobPerformer::jobsStopped())
        return;
    try {
        // A stop inside the rep loop breaks only that loop; the slv loop's own check then ends it
        // at once.
        for (bool slv : {false, true}) {
            for (sDataBase const& base : slv ? m_gen.slvBases : m_gen.repBases) {
                if (JobPerformer::jobsStopped())
                    break;
                // A fresh JobPerformer opens this base's connections; a base it cannot reach is
                // logged and the next one is tried.
                JobPerformer performer(this);
                if (!performer.init(base, log)) {
                    log.add(QStringLiteral("%1: Error! JobPerformer::init()").arg(base.port));
                    continue;
                }
                // Said once per job and window: a pass every 10 minutes may fall on either side of a shorter one.
                for (JobPerformer::Window const& window : performer.shortWindows(slv, jobPeriodMs / 1000)) {
                    const QString key = QStringLiteral("%1/%2/%3/%4-%5")
                                            .arg(base.port).arg(int(slv)).arg(window.id).arg(window.start, window.finish);
                    if (m_shortJobWindows.contains(key))
                        continue;
                    m_shortJobWindows.insert(key);
                    log.add(QStringLiteral("%1: Job %2 (%3 - %4) may be missed: its window is shorter than the job "
                                           "pass of %5 minutes")
                                .arg(base.port).arg(window.id).arg(window.start, window.finish)
                                .arg(jobPeriodMs / 60000));
                }
                performer.doJobs(slv);
            }
        }
    } catch (std::exception const& e) {
        log.add(ExceptionText::caught(fn, e));
    }
    m_jobTimer.start(jobPeriodMs);
}

void Server::onTimeotSendData()
{
    SERVER_FN;
    m_exportTimer.stop();
    // A stop asked for while other work held the main thread: the program ends, no export begins.
    if (Horoshop::exportsStopped())
        return;
    // next keeps the default when no base initialises; otherwise it takes the job timeout, in
    // minutes, of the last rep base that did.
    int next = Horoshop::defaultJobTimeout;
    try {
        for (sDataBase const& base : qAsConst(m_gen.repBases)) {
            if (Horoshop::exportsStopped()) {
                log.add(QStringLiteral("%1: Export not started: the program stops").arg(base.port));
                break;
            }
            Horoshop horoshop;
            // lateCommitWindow is already in seconds, converted from the minutes of the INI file.
            horoshop.setLateCommitWindow(m_gen.settings.lateCommitWindow);
            if (horoshop.init(base, log) == 0) {
                log.add(QStringLiteral("%1: Error! Horoshop::init()").arg(base.port));
                continue;
            }
            // Example: a jobTimeout of 0 becomes a 1-minute wait after clamping, and anything
            // above maxJobTimeout is cut down to it.
            next = horoshop.jobTimeout();
            horoshop.sendData();
        }
    } catch (std::exception const& e) {
        log.add(ExceptionText::caught(fn, e));
    }
    // The timer takes the period in milliseconds as an int.
    m_exportTimer.start(std::clamp(next, 1, Horoshop::maxJobTimeout) * minuteMs);
}
