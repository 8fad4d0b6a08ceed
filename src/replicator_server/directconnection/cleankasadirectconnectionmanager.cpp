/*
 * Keeps a local kasa database file for each rep base, made by copying the etalon database from the
 * kasa databases folder, and starts a DirectConnectionPeer thread that replicates that file.
 * start() makes the folders, lets resetAllDBsIfNeeded overwrite existing files when the etalon's
 * version in clean/version.ini is above the one recorded in kasa_dbs.ini, then calls initBase for
 * each rep base. initBase creates a missing file and starts the peer. Every copy goes through
 * copyEtalon: copyFile writes and syncs a ".part" file, do_chown sets its owner, and std::rename
 * puts it over the target. etalonFile reports a missing etalon only the first time it is asked on
 * a manager.
 */
#include "replicator_server/directconnection/cleankasadirectconnectionmanager.h"

#include "Ambrisk/db.h"
#include "Ambrisk/inifile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QtDebug>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace {
// Group and key of the version number, in both clean/version.ini and kasa_dbs.ini.
const QString versionGroup = QStringLiteral("CleanDB");
const QString versionKey = QStringLiteral("Version");
// Suffix of the copy being written; initBase deletes a leftover one before it looks at the real
// file.
const QString partSuffix = QStringLiteral(".part");

// The file's contents, flushed to the disk, and its permissions.
bool copyFile(QString const& from, QString const& to, QString* error)
{
    // Each failure leaves its message in *error and returns false; copyEtalon then deletes
    // whatever part of the target was written.
    QFile source(from);
    if (!source.open(QIODevice::ReadOnly)) {
        *error = source.errorString();
        return false;
    }
    QFile target(to);
    // Truncate empties a target left over from an earlier attempt, so old bytes never trail the
    // new content.
    if (!target.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = target.errorString();
        return false;
    }
    while (!source.atEnd()) {
        // Reads at most 1 << 20 = 1,048,576 bytes at a time, so memory use stays the same however
        // large the database file is.
        const QByteArray block = source.read(1 << 20);
        // An empty block counts as a failure only when the device reports an error; otherwise the
        // loop goes on until atEnd.
        if (block.isEmpty() && source.error() != QFileDevice::NoError) {
            *error = source.errorString();
            return false;
        }
        // A short write is a failure, for example a full disk that took 400 of 1,048,576 bytes.
        if (target.write(block) != block.size()) {
            *error = target.errorString();
            return false;
        }
    }
    // flush hands Qt's buffer to the system and fsync forces it to disk. The later rename
    // therefore puts in place a file whose data is already stored.
    if (!target.flush() || ::fsync(target.handle()) != 0) {
        *error = target.errorString();
        return false;
    }
    target.close();
    // The copy takes the etalon's permission bits. A failure here is the function's result and has
    // no error text.
    return QFile::setPermissions(to, source.permissions());
}
}

// The log is copied, and the rotation timer resets that copy every logResetSeconds. The
// application folder defaults to the program's own folder until setApplicationDir replaces it.
CleanKasaDirectConnectionManager::CleanKasaDirectConnectionManager(sGen const& gen, Log const& log, QObject* parent)
    : QObject(parent), m_gen(gen), m_applicationDir(QCoreApplication::applicationDirPath())
{
    m_log.copy(log);
    connect(&m_rotation, &QTimer::timeout, &m_log, &Log::reset);
    // Seconds become milliseconds: 3600 gives 3,600,000.
    m_rotation.start(gen.settings.logResetSeconds * 1000);
}

void CleanKasaDirectConnectionManager::start()
{
    // The kasa subfolder receives one log folder per port, made in initBase.
    QDir().mkpath(m_log.logPath() + QStringLiteral("/kasa"));
    // The databases folder is derived from m_applicationDir, so setApplicationDir has to come
    // before start.
    m_kasaDBsDir = DB::kasaDBsDir(m_applicationDir);
    QDir().mkpath(m_kasaDBsDir);
    // The reset runs before any peer starts, so no peer thread can be using a file while it is
    // replaced. Each rep base then gets a peer even when its copy failed.
    resetAllDBsIfNeeded();
    for (const sDataBase& db : m_gen.repBases)
          initBase(db);
}

void CleanKasaDirectConnectionManager::resetAllDBsIfNeeded()
{
    // Without this file the version cannot be compared and no database is reset.
    const QString versionFile = m_kasaDBsDir + QStringLiteral("/clean/version.ini");
    if (!QFileInfo::exists(versionFile)) {
        m_log.add(QStringLiteral("Version file not exists: %1").arg(versionFile));
        return;
    }
    // A missing group or key reads as 0. With an etalon version of 3, a recorded 2 leads to a
    // reset and a recorded 3 returns at the next check.
    const int etalonVersion = IniFile(versionFile).intValue(versionGroup, versionKey, 0);
    IniFile current(m_kasaDBsDir + QStringLiteral("/kasa_dbs.ini"));
    const int currentVersion = current.intValue(versionGroup, versionKey, 0);
    if (currentVersion >= etalonVersion)
        return;

    m_log.add(QStringLiteral("START RESET KASAS DBs (%1 > %2)").arg(etalonVersion).arg(currentVersion));
    // A missing etalon returns before the recorded version changes, so the next start compares and
    // tries again.
    const QString etalon = etalonFile();
    if (etalon.isEmpty())
        return;
    // A version that cannot be recorded would reset the bases again at every start: find out before touching them,
    // by writing the file as it is.
    const QString kasaDbsIni = m_kasaDBsDir + QStringLiteral("/kasa_dbs.ini");
    // Writes back the value already stored (or "0"), which changes nothing but proves that save()
    // can write the file.
    current.setValue(versionGroup, versionKey, current.text(versionGroup, versionKey, QStringLiteral("0")));
    if (!current.save()) {
        m_log.add(QStringLiteral("ERROR: File not written: %1; the local kasa databases are kept").arg(kasaDbsIni));
        return;
    }
    // Several bases may map to one path; each path is replaced once.
    QSet<QString> done;
    for (const sDataBase& db : m_gen.repBases) {
        const QString file = DB::kasaDBFile(m_applicationDir, db.port);
        // A second base whose port gives an already handled path is skipped here.
        if (done.contains(file))
            continue;
        done.insert(file);
        // A missing one is made from the etalon as the bases are served.
        if (QFileInfo::exists(file) && copyEtalon(etalon, file))
            m_log.add(QStringLiteral("Delete DB file: ") + file + QStringLiteral(" OK"));
        else
            m_log.add(QStringLiteral("ERROR: Delete DB file: ") + file);
    }
    // The etalon version is recorded whatever each copy's outcome, so a file whose copy failed is
    // not replaced again at later starts.
    current.setValue(versionGroup, versionKey, QString::number(etalonVersion));
    if (!current.save())
        m_log.add(QStringLiteral("ERROR: File not written: %1").arg(kasaDbsIni));
}

QString CleanKasaDirectConnectionManager::etalonFile()
{
    const QString etalon = m_kasaDBsDir + QStringLiteral("/clean/kasa_etalon.fdb");
    if (QFileInfo::exists(etalon))
        return etalon;
    // The flag is set on every miss but tested first, so only the first miss is logged. Nothing
    // clears it for the manager's lifetime.
    if (!m_etalonMissingLogged)
        m_log.add(QStringLiteral("Etalon DB file not exists: %1").arg(etalon));
    m_etalonMissingLogged = true;
    return QString();
}

void CleanKasaDirectConnectionManager::initBase(sDataBase const& db)
{
    // Each peer logs into its own folder, logPath/kasa/<port>, at the manager's log level.
    QSharedPointer<DirectConnectionPeer> peer(new DirectConnectionPeer());
    peer->setSpLog(DirectConnectionPeer::newLog(m_log.logPath() + QStringLiteral("/kasa/") + QString::number(db.port),
                                                m_log.logLevel()));

    const QString file = DB::kasaDBFile(m_applicationDir, db.port);
    const QString folder = QFileInfo(file).absolutePath();
    // The folder is made only when missing; "OK" is logged only when mkpath succeeds.
    if (!QFileInfo::exists(folder)) {
        m_log.add(QStringLiteral("MD: %1").arg(folder));
        if (QDir().mkpath(folder))
            m_log.add(QStringLiteral("OK"));
    }
    // A copy that a stopped server left unfinished.
    if (QFile::remove(file + partSuffix))
        m_log.add(QStringLiteral("Removed an unfinished copy: %1").arg(file + partSuffix));
    // A missing file is copied from the etalon. Without an etalon, or after a failed copy, the
    // peer still starts with this path.
    if (!QFileInfo::exists(file)) {
        m_log.add(QStringLiteral("Not exists kasa DB file: %1").arg(file));
        const QString etalon = etalonFile();
        if (!etalon.isEmpty()) {
            m_log.add(QStringLiteral("Etalon DB file exists: %1").arg(etalon));
            copyEtalon(etalon, file);
        }
    }

    // A non-empty file makes the peer run doCleanDBRepl on this local database instead of the
    // base's client list.
    peer->setKasaDBFile(file);
    peer->setDataBase(db);
    peer->setSettings(m_gen.settings);
    // The test hook sees the fully configured peer before its thread exists.
    if (m_peerSetUp)
        m_peerSetUp(*peer);
    peer->start(QThread::InheritPriority);
    m_peers.append(peer);
}

bool CleanKasaDirectConnectionManager::copyEtalon(QString const& etalon, QString const& file)
{
    // The temporary file sits in the same folder as the target, so rename(2) stays within one file
    // system, which it needs to replace the target in one step.
    const QString part = file + partSuffix;
    QString error;
    if (!copyFile(etalon, part, &error)) {
        // A failed copy deletes the partial ".part" file, so the next attempt starts clean.
        QFile::remove(part);
        m_log.add(QStringLiteral("Copy error: %1").arg(error));
        return false;
    }
    // Ownership is set on the temporary file, so the target never appears under the wrong owner. A
    // failed chown is only reported by do_chown, and the copy goes on.
    do_chown(part.toUtf8().constData(), ownerUser.toUtf8().constData(), ownerGroup.toUtf8().constData());
    // rename(2) puts the copy in the old file's place in one step; QFile::rename would not replace it.
    if (std::rename(QFile::encodeName(part).constData(), QFile::encodeName(file).constData()) != 0) {
        // errno is read straight after rename, before any other call can change it.
        m_log.add(QStringLiteral("Copy error: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        QFile::remove(part);
        return false;
    }
    m_log.add(QStringLiteral("Copy: OK"));
    return true;
}

QList<QSharedPointer<DirectConnectionPeer>> const& CleanKasaDirectConnectionManager::peers() const
{
    return m_peers;
}

void CleanKasaDirectConnectionManager::setApplicationDir(QString const& dir)
{
    m_applicationDir = dir;
}

// These names are used by do_chown at the next copy; they do not change files already copied.
void CleanKasaDirectConnectionManager::setOwner(QString const& user, QString const& group)
{
    ownerUser = user;
    ownerGroup = group;
}

void CleanKasaDirectConnectionManager::setPeerSetUp(std::function<void(DirectConnectionPeer&)> const& setUp)
{
    m_peerSetUp = setUp;
}

void do_chown(char const* file, char const* user, char const* group)
{
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    // getpwnam and getgrnam look the names up in the system account and group databases and return
    // null for an unknown name.
    if (passwd const* account = getpwnam(user))
        uid = account->pw_uid;
    else
        qDebug("do_chown: Failed to get uid");
    if (struct group const* entry = getgrnam(group))
        gid = entry->gr_gid;
    else
        qDebug("do_chown: Failed to get gid");
    // -1 keeps that part of the ownership.
    if (uid == static_cast<uid_t>(-1) && gid == static_cast<gid_t>(-1))
        return;
    // A failed chown, for example without the privilege to change owners, is only printed; the
    // caller cannot tell.
    if (::chown(file, uid, gid) == -1)
        qDebug("do_chown: Chown fail");
}
