// User administration through the service manager of a Firebird server, always as the
// server administrator. Failures are written to Qt's message log and end the operation
// with an empty result; nothing of them reaches the caller.
#pragma once

#include "Pentrove/servicebase.h"

#include <memory>

class FbService;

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

private:
    // Attaches again when the previous attempt failed.
    void connectOnDemand();

    std::unique_ptr<FbService> _service;
};
