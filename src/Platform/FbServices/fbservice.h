// One attachment to the service manager of a Firebird server and the user administration
// it offers. Every failure throws FbServiceError.
#pragma once

#include "Platform/FbServices/fbserviceuser.h"

#include <ibase.h>

#include <string>
#include <vector>

class FbService
{
public:
    // serverName is the host ("host" or "host/port"); empty means the local server.
    FbService(std::string serverName, std::string userName, std::string password);
    // Detaches when still attached; never throws.
    ~FbService();
    FbService(FbService const&) = delete;
    FbService& operator=(FbService const&) = delete;

    // Attaches to "<serverName>:service_mgr" ("service_mgr" for the local server); nothing
    // happens when already attached.
    void connect();
    bool connected() const { return m_handle != 0; }
    void disconnect();

    // Replaces `user` by the account of that name as the server reports it; a name the
    // server does not have leaves an empty record.
    void getUser(FbServiceUser& user);
    void getUsers(std::vector<FbServiceUser>& users);
    void addUser(FbServiceUser const& user);
    // Sets the ids and, when one is given, the password.
    void modifyUser(FbServiceUser const& user);
    void removeUser(std::string const& userName);

private:
    void requireConnected(char const* operation) const;
    // Starts an action and reads its answer to the end, so that a failure the server
    // reports late still surfaces here.
    std::string run(std::string const& request, char answerItem);
    // One answer buffer for one information item.
    std::string query(char item);
    std::vector<FbServiceUser> display(std::string const& userName);

    std::string m_serverName;
    std::string m_userName;
    std::string m_password;
    isc_svc_handle m_handle = 0;
};
