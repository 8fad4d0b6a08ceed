/*
 * Firebird account back end over FbService. init connects as SYSDBA, and each operation reconnects
 * when the link has dropped. Every FbServiceError is caught and kept in lastError, lastStalled and
 * lastConflict for Service to take. Before a server-side add, modify or remove, announce asks a
 * process-wide hook, which can refuse with an error of that same kind.
 */
#include "Pentrove/servicefb.h"

#include "Ambrisk/credentials.h"
#include "Platform/FbServices/fbservice.h"
#include "Platform/FbServices/fbserviceerror.h"

#include <QDebug>
#include <QMutex>
#include <QMutexLocker>

#include <vector>

namespace {
// One hook shared by every ServiceFB, guarded by hookMutex.
QMutex hookMutex;
ServiceFB::RequestHook requestHook;

std::string utf8(QString const& text)
{
    return text.toUtf8().toStdString();
}

QString fromUtf8(std::string const& text)
{
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}
}

ServiceFB::ServiceFB() = default;

ServiceFB::~ServiceFB()
{
    // A failed disconnect is only logged.
    try {
        if (_service && _service->connected())
            _service->disconnect();
    } catch (FbServiceError const& e) {
        qDebug() << "ServiceFB::~ServiceFB() " << e.what();
    }
}

void ServiceFB::init()
{
    // These replace whatever the caller set: the back end works as SYSDBA with the password from
    // the credentials record.
    userName = QStringLiteral("SYSDBA");
    password = Credentials::sysdbaPassword();
    try {
        _service = std::make_unique<FbService>(utf8(host), utf8(userName), utf8(password));
        _service->setStallTimeout(stallTimeout);
        _service->connect();
    } catch (FbServiceError const& e) {
        // If construction threw, _service stays null and connectOnDemand later reports the missing
        // handle.
        fail(e);
        qDebug() << "init" << e.what();
    }
}

void ServiceFB::setRequestHook(RequestHook hook)
{
    QMutexLocker locker(&hookMutex);
    requestHook = std::move(hook);
}

void ServiceFB::announce(QString const& action, QString const& login)
{
    // The hook is copied under the lock and called after release, so a hook that calls
    // setRequestHook does not block on the non-recursive mutex.
    RequestHook hook;
    {
        QMutexLocker locker(&hookMutex);
        hook = requestHook;
    }
    // An empty hook lets every request through; false throws, and the calling operation's catch
    // turns that into lastError.
    if (hook && !hook(action, login))
        throw FbServiceError(QStringLiteral("%1 %2: request kept from the server").arg(action, login).toStdString());
}

void ServiceFB::clearError()
{
    lastError.clear();
    lastStalled = false;
    lastConflict = false;
}

void ServiceFB::fail(FbServiceError const& error)
{
    lastError = QString::fromUtf8(error.what());
    lastStalled = error.stalled();
    lastConflict = error.conflict();
}

void ServiceFB::connectOnDemand()
{
    if (!_service)
        throw FbServiceError("no service handle: init() was not called");
    if (!_service->connected())
        _service->connect();
}

bool ServiceFB::isUserExists(QString const& login)
{
    qInfo() << "isUserExists" << login;
    // lastError is not cleared here; only a stall changes the caller's error state.
    try {
        connectOnDemand();
        FbServiceUser user;
        user.userName = utf8(login);
        _service->getUser(user);
        // The account counts as found only when the name read back equals `login` exactly, case
        // included.
        return fromUtf8(user.userName) == login;
    } catch (FbServiceError const& e) {
        // A given-up link ends the operation that asked; any other failure reads as "no such account".
        if (e.stalled())
            fail(e);
        qDebug() << "isUserExists" << e.what();
    }
    return false;
}

void ServiceFB::addUser(User user)
{
    clearError();
    try {
        connectOnDemand();
        FbServiceUser record;
        record.userName = utf8(user.login);
        record.password = utf8(user.password);
        record.userId = user.userId;
        record.groupId = user.groupId;
        const bool exists = isUserExists(user.login);
        // isUserExists swallows every failure but a stall, so the stall is checked here to keep it
        // from reading as a new account.
        if (lastStalled)
            return;
        announce(exists ? QStringLiteral("modify") : QStringLiteral("add"), user.login);
        if (exists)
            _service->modifyUser(record);
        else
            _service->addUser(record);
    } catch (FbServiceError const& e) {
        fail(e);
        qDebug() << "addUser" << e.what();
    }
}

void ServiceFB::removeUser(QString const& login)
{
    qInfo() << "removeUser" << login;
    clearError();
    try {
        connectOnDemand();
        // An account that is not found ends the call with no error set.
        if (!isUserExists(login) || lastStalled)
            return;
        announce(QStringLiteral("remove"), login);
        _service->removeUser(utf8(login));
    } catch (FbServiceError const& e) {
        fail(e);
        qDebug() << "removeUser" << e.what();
    }
}

QList<User> ServiceFB::getUsers()
{
    QList<User> users;
    qInfo() << "getUsers";
    clearError();
    try {
        connectOnDemand();
        qInfo() << "_service->GetUsers(user_vector);";
        std::vector<FbServiceUser> user_vector;
        // If the listing throws, the loop never runs and an empty list comes back beside
        // lastError.
        _service->getUsers(user_vector);
        qInfo() << "_service->GetUsers(user_vector); OK";
        for (FbServiceUser const& record : user_vector) {
            User user;
            user.login = fromUtf8(record.userName);
            user.password = fromUtf8(record.password);
            user.userId = record.userId;
            user.groupId = record.groupId;
            qInfo() << user.login;
            users.append(user);
        }
    } catch (FbServiceError const& e) {
        fail(e);
        qDebug() << "getUsers" << e.what();
    }
    return users;
}
