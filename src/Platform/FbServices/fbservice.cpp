#include "Platform/FbServices/fbservice.h"

#include "Platform/FbServices/fbserviceerror.h"

#include <chrono>
#include <thread>
#include <utility>

namespace {
void requireUserName(char const* operation, std::string const& userName)
{
    // The server would otherwise act on an account with an empty name (or, when
    // displaying, on all accounts).
    if (userName.empty())
        throw FbServiceError(std::string(operation) + ": a user name is required");
}

// Attach items carry a one-byte length.
void appendShortText(std::string& block, char tag, std::string const& value)
{
    if (value.size() > 255)
        throw FbServiceError("isc_service_attach: user name or password longer than 255 bytes");
    block += tag;
    block += static_cast<char>(value.size());
    block += value;
}

// Action items carry a two-byte little-endian length.
void appendText(std::string& block, char tag, std::string const& value)
{
    if (value.size() > 0xFFFF)
        throw FbServiceError("isc_service_start: item longer than 65535 bytes");
    block += tag;
    block += static_cast<char>(value.size() & 0xFF);
    block += static_cast<char>((value.size() >> 8) & 0xFF);
    block += value;
}

void appendNumber(std::string& block, char tag, int value)
{
    const auto v = static_cast<unsigned int>(value);
    block += tag;
    for (int shift = 0; shift < 32; shift += 8)
        block += static_cast<char>((v >> shift) & 0xFF);
}

std::string userRequest(char action, FbServiceUser const& user, bool withPassword)
{
    std::string request(1, action);
    appendText(request, isc_spb_sec_username, user.userName);
    if (withPassword)
        appendText(request, isc_spb_sec_password, user.password);
    appendNumber(request, isc_spb_sec_userid, user.userId);
    appendNumber(request, isc_spb_sec_groupid, user.groupId);
    return request;
}

// Readers of an answer's items; each moves `pos` past what it read.
unsigned int readNumber(std::string const& data, std::size_t& pos, std::size_t bytes)
{
    if (data.size() - pos < bytes)
        throw FbServiceError("isc_service_query: answer ends inside an item");
    unsigned int v = 0;
    for (std::size_t i = 0; i < bytes; ++i)
        v |= static_cast<unsigned int>(static_cast<unsigned char>(data[pos + i])) << (8 * i);
    pos += bytes;
    return v;
}

std::string readText(std::string const& data, std::size_t& pos)
{
    const std::size_t length = readNumber(data, pos, 2);
    if (data.size() - pos < length)
        throw FbServiceError("isc_service_query: answer ends inside an item");
    std::string v = data.substr(pos, length);
    pos += length;
    return v;
}

std::vector<FbServiceUser> parseUsers(std::string const& data)
{
    std::vector<FbServiceUser> users;
    std::size_t pos = 0;
    while (pos < data.size()) {
        const unsigned int tag = readNumber(data, pos, 1);
        if (tag == isc_spb_sec_username) {
            users.emplace_back();
            users.back().userName = readText(data, pos);
            continue;
        }
        if (users.empty())
            throw FbServiceError("isc_service_query: account item before the user name");
        switch (tag) {
        case isc_spb_sec_userid:
            users.back().userId = static_cast<int>(readNumber(data, pos, 4));
            break;
        case isc_spb_sec_groupid:
            users.back().groupId = static_cast<int>(readNumber(data, pos, 4));
            break;
        case isc_spb_sec_admin:
            readNumber(data, pos, 4);
            break;
        case isc_spb_sec_firstname:
        case isc_spb_sec_middlename:
        case isc_spb_sec_lastname:
        case isc_spb_sec_groupname:
            readText(data, pos);
            break;
        default:
            throw FbServiceError("isc_service_query: unknown account item " + std::to_string(tag));
        }
    }
    return users;
}
}

FbService::FbService(std::string serverName, std::string userName, std::string password)
    : m_serverName(std::move(serverName))
    , m_userName(std::move(userName))
    , m_password(std::move(password))
{
}

FbService::~FbService()
{
    if (m_handle) {
        ISC_STATUS_ARRAY status;
        isc_service_detach(status, &m_handle);
    }
}

void FbService::connect()
{
    if (connected())
        return;
    const std::string name = m_serverName.empty() ? std::string("service_mgr") : m_serverName + ":service_mgr";
    std::string spb;
    spb += static_cast<char>(isc_spb_version);
    spb += static_cast<char>(isc_spb_current_version);
    appendShortText(spb, isc_spb_user_name, m_userName);
    appendShortText(spb, isc_spb_password, m_password);
    ISC_STATUS_ARRAY status;
    isc_svc_handle handle = 0;
    if (isc_service_attach(status, 0, name.c_str(), &handle, static_cast<unsigned short>(spb.size()), spb.data()))
        throw FbServiceError::fromStatus("isc_service_attach", status);
    m_handle = handle;
}

void FbService::disconnect()
{
    if (!connected())
        return;
    ISC_STATUS_ARRAY status;
    if (isc_service_detach(status, &m_handle))
        throw FbServiceError::fromStatus("isc_service_detach", status);
}

void FbService::getUser(FbServiceUser& user)
{
    requireConnected("getUser");
    requireUserName("getUser", user.userName);
    const std::vector<FbServiceUser> found = display(user.userName);
    user = found.empty() ? FbServiceUser() : found.front();
}

void FbService::getUsers(std::vector<FbServiceUser>& users)
{
    requireConnected("getUsers");
    users = display(std::string());
}

void FbService::addUser(FbServiceUser const& user)
{
    requireConnected("addUser");
    requireUserName("addUser", user.userName);
    if (user.password.empty())
        throw FbServiceError("addUser: a password is required");
    run(userRequest(isc_action_svc_add_user, user, true), isc_info_svc_to_eof);
}

void FbService::modifyUser(FbServiceUser const& user)
{
    requireConnected("modifyUser");
    requireUserName("modifyUser", user.userName);
    run(userRequest(isc_action_svc_modify_user, user, !user.password.empty()), isc_info_svc_to_eof);
}

void FbService::removeUser(std::string const& userName)
{
    requireConnected("removeUser");
    requireUserName("removeUser", userName);
    std::string request(1, isc_action_svc_delete_user);
    appendText(request, isc_spb_sec_username, userName);
    run(request, isc_info_svc_to_eof);
}

void FbService::requireConnected(char const* operation) const
{
    if (!connected())
        throw FbServiceError(std::string(operation) + ": not connected to the service manager");
}

std::vector<FbServiceUser> FbService::display(std::string const& userName)
{
    std::string request(1, isc_action_svc_display_user);
    if (!userName.empty())
        appendText(request, isc_spb_sec_username, userName);
    return parseUsers(run(request, isc_info_svc_get_users));
}

std::string FbService::run(std::string const& request, char answerItem)
{
    // One action runs at a time on an attachment, and the previous one can still be winding
    // up after its last answer. Only this object uses the attachment, so "busy" means just
    // that and passes within moments.
    ISC_STATUS_ARRAY status;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (isc_service_start(status, &m_handle, nullptr, static_cast<unsigned short>(request.size()), request.data())) {
        if (status[1] != isc_svc_in_use || std::chrono::steady_clock::now() > deadline)
            throw FbServiceError::fromStatus("isc_service_start", status);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    // The answer comes in pieces of at most the buffer's size, which may split an account's
    // items; an empty piece means the action has finished.
    std::string answer;
    for (bool more = true; more;) {
        more = false;
        const std::string buffer = query(answerItem);
        std::size_t pos = 0;
        for (bool done = false; !done;) {
            const unsigned int tag = readNumber(buffer, pos, 1);
            if (tag == static_cast<unsigned char>(answerItem)) {
                const std::string piece = readText(buffer, pos);
                answer += piece;
                more = more || !piece.empty();
            } else if (tag == isc_info_truncated || tag == isc_info_data_not_ready) {
                more = done = true;
            } else if (tag == isc_info_end) {
                done = true;
            } else {
                throw FbServiceError("isc_service_query: unexpected answer item " + std::to_string(tag));
            }
        }
    }
    return answer;
}

std::string FbService::query(char item)
{
    std::string buffer(1024, '\0');
    ISC_STATUS_ARRAY status;
    if (isc_service_query(status, &m_handle, nullptr, 0, nullptr, 1, &item, static_cast<unsigned short>(buffer.size()),
                          &buffer[0]))
        throw FbServiceError::fromStatus("isc_service_query", status);
    return buffer;
}
