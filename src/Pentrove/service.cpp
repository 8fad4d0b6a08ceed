#include "Pentrove/service.h"

#include "Ambrisk/credentials.h"
#include "Ambrisk/exceptiontext.h"
#include "Pentrove/servicefb.h"

#include <exception>

Service::Service(QString const& driverName, QString const& host, QString const& databaseName,
                 QString const& userName, QString const& password, QObject* parent)
    : QObject(parent)
{
    AMB_FN("Pentrove/Service");
    // The line of this raise is part of the message callers see; keep it on line 16.
    if (driverName != QLatin1String("QFIREBIRD"))
        ExceptionText::raise(fn, __LINE__, QStringLiteral("Unknown driver name"));

    backend = QSharedPointer<ServiceBase>(new ServiceFB());
    backend->host = host;
    backend->setDatabaseName(databaseName);
    backend->userName = userName;
    backend->password = password;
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
    try {
        backend->addUser(user);
        if (!backend->lastError.isEmpty()) {
            errorText = backend->lastError;
            isError = true;
        }
    } catch (std::exception const& e) {
        errorText = QString::fromUtf8(e.what());
        isError = true;
    }
}

QStringList Service::getUsersNames()
{
    QStringList names;
    const QList<User> users = backend->getUsers();
    for (User const& user : users)
        names.append(user.login);
    return names;
}

QList<User> Service::systemUsers()
{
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
        user.password = Credentials::value(QString::fromLatin1(entry.passwordKey));
        users.append(user);
    }
    return users;
}
