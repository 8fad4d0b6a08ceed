/*
 * Wraps the account back end for callers. The constructor accepts only the Firebird driver name,
 * then creates and initialises a ServiceFB. Each operation clears the error state and calls the
 * back end. It then takes over either the failure kept in lastError or an escaping exception.
 * stalled and conflict come with the message, so a dead link or a busy record can be told from
 * other failures.
 */
#include "Pentrove/service.h"

#include "Ambrisk/credentials.h"
#include "Ambrisk/exceptiontext.h"
#include "Pentrove/servicefb.h"

#include <exception>

Service::Service(QString const& driverName, QString const& host, QString const& databaseName,
                 QString const& userName, QString const& password, QObject* parent, int stallTimeout)
    : QObject(parent)
{
    AMB_FN("Pentrove/Service");
    // The line of this raise is part of the message callers see; keep it on line 16.
    if (driverName != QLatin1String("QFIREBIRD"))
        ExceptionText::raise(fn, __LINE__, QStringLiteral("Unknown driver name"));

    // The settings go in before init, which reads them.
    backend = QSharedPointer<ServiceBase>(new ServiceFB());
    backend->host = host;
    backend->setDatabaseName(databaseName);
    backend->userName = userName;
    backend->password = password;
    backend->stallTimeout = stallTimeout;
    try {
        backend->init();
    } catch (std::exception const& e) {
        errorText = QString::fromUtf8(e.what());
        isError = true;
    }
}

Service::~Service() = default;

void Service::addUser(QString const& login, QString const& password)
{
    User user;
    user.login = login;
    user.password = password;
    clearError();
    try {
        backend->addUser(user);
        // The back end catches its own failures, so a call that returns has not succeeded until
        // lastError is checked.
        takeBackendError();
    } catch (std::exception const& e) {
        setError(QString::fromUtf8(e.what()));
    }
}

void Service::removeUser(QString const& login)
{
    clearError();
    try {
        backend->removeUser(login);
        if (takeBackendError())
            return;
        // The back end skips a name it cannot find by its own spelling: the listing tells whether it went.
        const QStringList names = getUsersNames();
        // getUsersNames clears and resets the error state, so isError here belongs to the listing.
        // contains compares exactly, with the login as given.
        if (!isError && names.contains(login))
            setError(QStringLiteral("The account %1 is still on the server").arg(login));
    } catch (std::exception const& e) {
        setError(QString::fromUtf8(e.what()));
    }
}

QStringList Service::getUsersNames()
{
    clearError();
    QStringList names;
    const QList<User> users = backend->getUsers();
    // On failure the names stay empty with isError set, so an empty result without isError means a
    // server with no accounts.
    if (takeBackendError())
        return names;
    for (User const& user : users)
        names.append(user.login);
    return names;
}

void Service::clearError()
{
    errorText.clear();
    isError = false;
    stalled = false;
    conflict = false;
}

void Service::setError(QString const& text)
{
    errorText = text;
    isError = true;
}

bool Service::takeBackendError()
{
    if (backend->lastError.isEmpty())
        return false;
    setError(backend->lastError);
    // The flags are copied only along with a message; clearError is the only place that resets
    // them.
    stalled = backend->lastStalled;
    conflict = backend->lastConflict;
    return true;
}

QList<User> Service::systemUsers()
{
    // Eight built-in logins, each paired with the key under which the credentials record keeps its
    // password.
    static const struct {
        char const* login;
        char const* passwordKey;
    } builtIn[] = {
        {"ADMIN", Credentials::AdminPassword},
        {"RS", Credentials::RsPassword},
        {"RSKASA", Credentials::RskasaPassword},
        {"RSSLV", Credentials::RsslvPassword},
        {"SS", Credentials::SsPassword},
        {"REVISION", Credentials::RevisionPassword},
        {"REVIZOR", Credentials::RevizorPassword},
        {"BUHGALTER", Credentials::BuhgalterPassword},
    };
    QList<User> users;
    for (auto const& entry : builtIn) {
        User user;
        user.login = QString::fromLatin1(entry.login);
        // Passwords are looked up on every call, not kept.
        user.password = Credentials::value(QString::fromLatin1(entry.passwordKey));
        users.append(user);
    }
    return users;
}

QString Service::accountName(QString const& login)
{
    // The server folds only ASCII letters.
    QString name = login.trimmed();
    // E.g. " rskasa " gives "RSKASA"; letters outside a to z keep their case.
    for (QChar& c : name)
        if (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
            c = QChar(c.unicode() - 'a' + 'A');
    return name;
}

bool Service::isReservedLogin(QString const& login)
{
    const QString name = accountName(login);
    // E.g. " Sysdba" is reserved because it folds to "SYSDBA".
    if (name == QLatin1String("SYSDBA") || name == QLatin1String("DB_CLEANER"))
        return true;
    for (User const& user : systemUsers())
        if (name == user.login)
            return true;
    return false;
}
