// User administration through the service manager of a Firebird server, always as the
// server administrator. Failures are written to Qt's message log and end the operation
// with an empty result; nothing of them reaches the caller.
#pragma once

#include "Pentrove/servicebase.h"

#include <functional>
#include <memory>

class FbService;
class FbServiceError;

class ServiceFB : public ServiceBase
{
public:
    ServiceFB();
    ~ServiceFB() override;

    void init() override;
    QList<User> getUsers() override;
    // Exact, case-sensitive match with the name the server reports.
    bool isUserExists(QString const& login) override;
    void addUser(User user) override;
    void removeUser(QString const& login) override;

    // Asked before every account change is sent ("add", "modify" or "remove" and the login); when it
    // answers false the request is not sent and the operation fails. Lets a test record what a caller
    // would change on a server that others share, and keep away what it must not change.
    using RequestHook = std::function<bool(QString const& action, QString const& login)>;
    static void setRequestHook(RequestHook hook);

private:
    // Attaches again when the previous attempt failed.
    void connectOnDemand();
    void clearError();
    void fail(FbServiceError const& error);
    // Throws when the request hook keeps the change from the server.
    static void announce(QString const& action, QString const& login);

    std::unique_ptr<FbService> _service;
};
