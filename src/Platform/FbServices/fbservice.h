// One attachment to the service manager of a Firebird server and the user administration
// it offers. Every failure throws FbServiceError.
#pragma once

#include "Platform/FbServices/fbserviceuser.h"

#include <ibase.h>

#include <functional>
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

    // Seconds one call may wait for the server (0: no limit). Past it the attachment's socket is shut
    // down on this side, as a link that died without a word would otherwise hold the call for ever: the
    // call fails with an error whose stalled() is true and the attachment is given up.
    void setStallTimeout(int seconds) { m_stallSeconds = seconds; }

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
    // Runs one call of the C API under the stall limit.
    // Throws the call's failure, or the stall and then gives the attachment up.
    ISC_STATUS guarded(char const* call, std::function<ISC_STATUS(ISC_STATUS*)> const& apiCall);
    [[noreturn]] void giveUp(char const* call);

    std::string m_serverName;
    std::string m_userName;
    std::string m_password;
    isc_svc_handle m_handle = 0;
    int m_stallSeconds = 0;
    // The socket of the attachment, as "/proc/self/fd" names it; -1 when it could not be told apart.
    int m_socket = -1;
    std::string m_socketId;
};
