#include "Ambrisk/credentials.h"

#include <QFile>
#include <QMap>
#include <QMutex>
#include <QSettings>

namespace {
// Built-in defaults; operators override them in the group "Credentials".
const QMap<QString, QString>& defaults()
{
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
    static QMap<QString, QString> c = defaults();
    return c;
}

// The text after "key=" in the group "Credentials", as written in the file.
QString writtenValue(QString const& iniFile, QString const& key)
{
    QFile file(iniFile);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    bool inGroup = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('[')))
            inGroup = line == QLatin1String("[Credentials]");
        else if (inGroup && line.section(QLatin1Char('='), 0, 0).trimmed() == key)
            return line.section(QLatin1Char('='), 1).trimmed();
    }
    return QString();
}
}

QString Credentials::value(QString const& key)
{
    QMutexLocker locker(&lock());
    return current().value(key);
}

void Credentials::load(QString const& iniFile)
{
    if (!QFile::exists(iniFile))
        return;
    QSettings ini(iniFile, QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("Credentials"));
    QMutexLocker locker(&lock());
    for (auto it = defaults().cbegin(); it != defaults().cend(); ++it) {
        if (!ini.contains(it.key()))
            continue;
        // QSettings splits an unquoted value at its commas and trims the parts; a password
        // is taken as written.
        const QVariant v = ini.value(it.key());
        current()[it.key()] = v.type() == QVariant::StringList ? writtenValue(iniFile, it.key()) : v.toString();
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
