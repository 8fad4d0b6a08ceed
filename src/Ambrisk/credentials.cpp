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
        // A value holding a comma comes back from QSettings as a list; take it whole.
        const QVariant v = ini.value(it.key());
        current()[it.key()] = v.type() == QVariant::StringList ? v.toStringList().join(QLatin1Char(',')) : v.toString();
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
