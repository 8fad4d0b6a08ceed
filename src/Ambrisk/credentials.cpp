/*
 * Keeps the process-wide passwords in one map, built from the defaults on first use and guarded by
 * one mutex. load replaces only the keys its INI group names, set overrides any key, and reset
 * restores the defaults. keys lists the default keys only, so a key added through set is not among
 * them.
 */
#include "Ambrisk/credentials.h"

#include "Ambrisk/inifile.h"

#include <QFile>
#include <QMap>
#include <QMutex>

namespace {
// Built-in defaults; operators override them in the group "Credentials".
const QMap<QString, QString>& defaults()
{
    // Built once, on the first call.
    static const QMap<QString, QString> d{
        {QString::fromLatin1(Credentials::SysdbaPassword), QStringLiteral("trobanexil")},
        {QString::fromLatin1(Credentials::AdminPassword), QStringLiteral("vesquardo")},
        {QString::fromLatin1(Credentials::RsPassword), QStringLiteral("qelmorvatu")},
        {QString::fromLatin1(Credentials::RskasaPassword), QStringLiteral("pundrelvask")},
        {QString::fromLatin1(Credentials::RsslvPassword), QStringLiteral("morlank")},
        {QString::fromLatin1(Credentials::SsPassword), QStringLiteral("tavuskelno")},
        {QString::fromLatin1(Credentials::RevisionPassword), QStringLiteral("glimsoterav")},
        {QString::fromLatin1(Credentials::RevizorPassword), QStringLiteral("bradulesk")},
        {QString::fromLatin1(Credentials::BuhgalterPassword), QStringLiteral("kov847")},
        {QString::fromLatin1(Credentials::DbCleanerPassword), QStringLiteral("vorsk")},
    };
    return d;
}

QMutex& lock()
{
    static QMutex m;
    return m;
}

QMap<QString, QString>& current()
{
    // Copied from the defaults on first use. Changes go only to this copy, so reset can restore
    // the defaults.
    static QMap<QString, QString> c = defaults();
    return c;
}
}

QString Credentials::value(QString const& key)
{
    QMutexLocker locker(&lock());
    return current().value(key);
}

void Credentials::load(QString const& iniFile)
{
    // A missing file leaves every current value as it is, including earlier overrides.
    if (!QFile::exists(iniFile))
        return;
    const QString group = QStringLiteral("Credentials");
    const IniFile ini(iniFile);
    QMutexLocker locker(&lock());
    for (auto it = defaults().cbegin(); it != defaults().cend(); ++it) {
        // Only keys present in the group are replaced; any other key keeps its current value,
        // which may be an override rather than its default.
        if (ini.contains(group, it.key()))
            current()[it.key()] = ini.text(group, it.key(), it.value());
    }
}

void Credentials::set(QString const& key, QString const& value)
{
    QMutexLocker locker(&lock());
    current()[key] = value;
}

void Credentials::reset()
{
    QMutexLocker locker(&lock());
    current() = defaults();
}

QStringList Credentials::keys()
{
    return defaults().keys();
}
