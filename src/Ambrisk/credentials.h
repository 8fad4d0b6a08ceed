// Process-wide record of the built-in passwords: each has a default, and the group
// "Credentials" of an INI file can override it. Values are never logged.
#pragma once

#include <QString>
#include <QStringList>

class Credentials
{
public:
    // Keys of the record.
    static constexpr const char* SysdbaPassword = "SysdbaPassword";
    // Passwords of the built-in database users.
    static constexpr const char* AdminPassword = "AdminPassword";
    static constexpr const char* RsPassword = "RsPassword";
    static constexpr const char* RskasaPassword = "RskasaPassword";
    static constexpr const char* RsslvPassword = "RsslvPassword";
    static constexpr const char* SsPassword = "SsPassword";
    static constexpr const char* RevisionPassword = "RevisionPassword";
    static constexpr const char* RevizorPassword = "RevizorPassword";
    static constexpr const char* BuhgalterPassword = "BuhgalterPassword";
    // Password of DB_CLEANER, the login of the nightly cleaning.
    static constexpr const char* DbCleanerPassword = "DbCleanerPassword";

    // The current value of a key; an unknown key gives an empty text.
    static QString value(QString const& key);
    // Reads the group "Credentials" of an INI file; missing keys keep their defaults and
    // nothing is written back.
    static void load(QString const& iniFile);
    // Overrides one key (also used by tests).
    static void set(QString const& key, QString const& value);
    // Back to the built-in defaults.
    static void reset();
    static QStringList keys();

    static QString sysdbaPassword() { return value(QString::fromLatin1(SysdbaPassword)); }
};
