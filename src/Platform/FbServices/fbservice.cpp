#include "Platform/FbServices/fbservice.h"

#include "Platform/FbServices/fbserviceerror.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace {
// What "/proc/self/fd/<fd>" points at ("socket:[<inode>]" for a socket); empty when it is gone.
std::string fdTarget(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[128];
    const ssize_t n = readlink(link, target, sizeof target);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

int peerPort(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return -1;
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in const&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6 const&>(address).sin6_port);
    return -1;
}

// The sockets of this process connected to `port`, each with its "/proc/self/fd" target.
std::map<int, std::string> socketsTo(int port)
{
    std::map<int, std::string> sockets;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return sockets;
    while (dirent const* entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        const std::string target = fdTarget(fd);
        if (target.rfind("socket:", 0) == 0 && peerPort(fd) == port)
            sockets.emplace(fd, target);
    }
    closedir(dir);
    return sockets;
}

// The server's port in "host/port"; Firebird's own port otherwise.
int serverPort(std::string const& serverName)
{
    const std::size_t slash = serverName.rfind('/');
    if (slash != std::string::npos) {
        const std::string port = serverName.substr(slash + 1);
        if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos)
            return std::atoi(port.c_str());
    }
    return 3050;
}

// Calls onStall from a thread of its own when the watch is not finished within its seconds (0: never).
class StallWatch
{
public:
    StallWatch(int seconds, std::function<void()> onStall)
    {
        if (seconds <= 0)
            return;
        m_thread = std::thread([this, seconds, onStall] {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_finished.wait_for(lock, std::chrono::seconds(seconds), [this] { return m_done; })) {
                m_fired = true;
                onStall();
            }
        });
    }
    ~StallWatch() { finish(); }
    StallWatch(StallWatch const&) = delete;
    StallWatch& operator=(StallWatch const&) = delete;

    // Ends the watch; true when it fired.
    bool finish()
    {
        if (m_thread.joinable()) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_done = true;
            }
            m_finished.notify_all();
            m_thread.join();
        }
        return m_fired;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_finished;
    bool m_done = false;
    bool m_fired = false;
    std::thread m_thread;
};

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
    try {
        disconnect();
    } catch (FbServiceError const&) {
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
    // The attachment's socket is the one to the server's port that the attach made.
    const int port = serverPort(m_serverName);
    const std::map<int, std::string> before = socketsTo(port);
    const auto newSockets = [&before, port] {
        std::map<int, std::string> made;
        for (auto const& socket : socketsTo(port))
            if (before.count(socket.first) == 0 || before.at(socket.first) != socket.second)
                made.insert(socket);
        return made;
    };
    ISC_STATUS_ARRAY status;
    isc_svc_handle handle = 0;
    StallWatch watch(m_stallSeconds, [&newSockets] {
        for (auto const& socket : newSockets())
            shutdown(socket.first, SHUT_RDWR);
    });
    const ISC_STATUS failed =
        isc_service_attach(status, 0, name.c_str(), &handle, static_cast<unsigned short>(spb.size()), spb.data());
    m_handle = handle;
    if (watch.finish())
        giveUp("isc_service_attach");
    if (failed)
        throw FbServiceError::fromStatus("isc_service_attach", status);
    const std::map<int, std::string> made = newSockets();
    if (made.size() == 1) {
        m_socket = made.begin()->first;
        m_socketId = made.begin()->second;
    }
}

ISC_STATUS FbService::guarded(char const* call, std::function<ISC_STATUS(ISC_STATUS*)> const& apiCall)
{
    ISC_STATUS_ARRAY status;
    StallWatch watch(m_stallSeconds, [this] {
        // Only while the descriptor is still the attachment's own socket.
        if (m_socket >= 0 && fdTarget(m_socket) == m_socketId)
            shutdown(m_socket, SHUT_RDWR);
    });
    const ISC_STATUS failed = apiCall(status);
    if (watch.finish())
        giveUp(call);
    if (failed)
        throw FbServiceError::fromStatus(call, status);
    return failed;
}

void FbService::giveUp(char const* call)
{
    if (m_handle) {
        ISC_STATUS_ARRAY status;
        isc_service_detach(status, &m_handle);
    }
    m_handle = 0;
    m_socket = -1;
    m_socketId.clear();
    throw FbServiceError(std::string(call) + " failed: no answer from the service manager within " +
                             std::to_string(m_stallSeconds) + " s; the link is given up",
                         true);
}

void FbService::disconnect()
{
    if (!connected())
        return;
    guarded("isc_service_detach", [this](ISC_STATUS* status) { return isc_service_detach(status, &m_handle); });
    m_socket = -1;
    m_socketId.clear();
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        ISC_STATUS busy = 0;
        guarded("isc_service_start", [&](ISC_STATUS* status) {
            const ISC_STATUS failed =
                isc_service_start(status, &m_handle, nullptr, static_cast<unsigned short>(request.size()), request.data());
            if (failed && status[1] == isc_svc_in_use && std::chrono::steady_clock::now() <= deadline) {
                busy = 1;
                return ISC_STATUS(0);
            }
            return failed;
        });
        if (!busy)
            break;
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
    guarded("isc_service_query", [&](ISC_STATUS* status) {
        return isc_service_query(status, &m_handle, nullptr, 0, nullptr, 1, &item,
                                 static_cast<unsigned short>(buffer.size()), &buffer[0]);
    });
    return buffer;
}
