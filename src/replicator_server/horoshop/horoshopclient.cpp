/*
 * Talks to the shop over HTTPS in a blocking exchange on the caller's thread. token() caches the
 * login token and renews it through setToken. importGoods and exportGoods build a JSON body and
 * pass it to response(), which calls socketSend. socketSend resolves the host on a detached
 * thread, connects a non-blocking socket, hands it to QSslSocket, encrypts, writes, and reads
 * through an HttpMessageReader, leaving statusLine, answerBody and lastAnswer. Every wait is cut
 * into slices of at most stopCheckMs so that the stop check is polled. checkResult matches the
 * import's log against the articles sent, and debugText, masked and oneLine format log text with
 * the secret words masked.
 */
#include "replicator_server/horoshop/horoshopclient.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QSet>
#include <QSslConfiguration>
#include <QSslSocket>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// The statuses an import or export answer may carry; the auth request accepts only "OK".
const QStringList importStatuses{QStringLiteral("OK"), QStringLiteral("WARNING"), QStringLiteral("ERROR")};
// The words passed to JsonView::masked by masked().
const QByteArrayList secretWords{"token", "password"};
// What a refusal line shows of each list of articles, and of a code.
constexpr int shownArticles = 10;
constexpr int shownCodeChars = 40;
// The first bytes of an answer kept for its status line.
constexpr int keptHeadBytes = 256;

// Multi-line JSON, used for the auth and export bodies; the import body goes through oneLine
// instead.
QByteArray indented(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

// A name look-up, shared with the thread that makes it: that thread may outlive the exchange.
struct Lookup
{
    // Guards done, status and addresses, which the resolver thread writes and the exchange reads.
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    int status = 0;
    addrinfo* addresses = nullptr;

    // Runs when the last owner, either the exchange or the resolver thread, lets go of it.
    ~Lookup()
    {
        if (addresses)
            freeaddrinfo(addresses);
    }
};

// Maps the errno of a failed connect to a Qt socket error; any other number becomes an unknown
// error.
QAbstractSocket::SocketError socketErrorOf(int number)
{
    switch (number) {
    case ECONNREFUSED:
        return QAbstractSocket::ConnectionRefusedError;
    case ENETUNREACH:
    case EHOSTUNREACH:
        return QAbstractSocket::NetworkError;
    case ETIMEDOUT:
        return QAbstractSocket::SocketTimeoutError;
    case EACCES:
    case EPERM:
        return QAbstractSocket::SocketAccessError;
    default:
        return QAbstractSocket::UnknownSocketError;
    }
}

// The first names of a list, and how many it holds when that is more.
class Names
{
public:
    // Keeps only the first shownArticles names but counts every one: twelve adds show ten names
    // followed by ",... (12)".
    void add(const QString& name)
    {
        if (m_names.size() < shownArticles)
            m_names << name;
        ++m_count;
    }
    int count() const { return m_count; }
    QString text() const
    {
        const QString first = m_names.join(QLatin1Char(','));
        return m_count > m_names.size() ? QStringLiteral("%1,... (%2)").arg(first).arg(m_count) : first;
    }

private:
    QStringList m_names;
    int m_count = 0;
};
}

HoroshopClient::HoroshopClient(QObject* parent, Clock clock)
    : QObject(parent)
    , clock(clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTimeUtc(); }))
{
    // A new client counts its token as expired.
    tokenValidUntil = this->clock();
}

void HoroshopClient::Init(const QString& address, const Log& log)
{
    url = QUrl(address, QUrl::TolerantMode);
    setLog(log);
}

void HoroshopClient::setLog(const Log& log)
{
    this->log.copy(log);
}

void HoroshopClient::setUser(const QString& user)
{
    this->user = user;
}

void HoroshopClient::setPassword(const QString& password)
{
    this->password = password;
}

void HoroshopClient::setPort(int port)
{
    this->port = port;
}

// The floor of 1 matters because socketSend divides by this value.
void HoroshopClient::setTimeouts(int waitMs, int exchangeMs, int bytesPerExtraSecond)
{
    this->waitMs = waitMs;
    this->exchangeMs = exchangeMs;
    this->bytesPerExtraSecond = std::max(1, bytesPerExtraSecond);
}

void HoroshopClient::setMaxAnswerBytes(qint64 bytes)
{
    maxAnswerBytes = bytes;
}

void HoroshopClient::setStopCheck(StopCheck stopped)
{
    stopCheck = std::move(stopped);
}

QString HoroshopClient::token()
{
    qDebug() << "HoroshopClient::token()";
    // If the renewal fails, authToken keeps its earlier value, which is empty before the first
    // success.
    if (tokenExpired())
        setToken();
    return authToken;
}

bool HoroshopClient::tokenExpired() const
{
    // Equal times count as expired, so a new client, whose limit was set to the current time, asks
    // for a token at once.
    return !(clock() < tokenValidUntil);
}

void HoroshopClient::setToken()
{
    qDebug() << "HoroshopClient::setToken()";
    log.add(QStringLiteral("Horoshop::setToken()"));
    const QString path = QStringLiteral("/api/auth");
    const QJsonObject body{{QStringLiteral("login"), user}, {QStringLiteral("password"), password}};
    const JsonView result = response(indented(body), path, {QStringLiteral("OK")});
    if (!result.isValid())
        return;
    const JsonView token = result.member(QStringLiteral("token"));
    const QString text = token.toString();
    // A missing token, an empty one and one that is not text are reported separately, and none of
    // them is stored.
    if (text.isEmpty()) {
        // Taken as it came, no token would be sent and the import would fail without a word.
        logRefusal(path, QStringLiteral("status %1 %2")
                             .arg(m_status, !token.isValid()  ? QStringLiteral("without a token")
                                            : token.isString() ? QStringLiteral("with an empty token")
                                                               : QStringLiteral("with a token that is no text")));
        return;
    }
    authToken = text;
    // The lifetime is counted from the moment the token arrives.
    tokenValidUntil = clock().addSecs(tokenLifeSecs);
    qDebug() << "TOKEN: ***";
}

JsonView HoroshopClient::importGoods(const QJsonArray& products)
{
    qDebug() << "HoroshopClient::importGoods()";
    log.add(QStringLiteral("Horoshop::importCatalog()"));
    log.add(QStringLiteral("SSL Version: %1 %2")
                .arg(QSslSocket::sslLibraryBuildVersionString(), QSslSocket::sslLibraryVersionString()));
    const QString token = this->token();
    // No token means nothing is sent and an invalid result is returned.
    if (token.isEmpty())
        return JsonView();
    const QJsonObject request{{QStringLiteral("products"), products}, {QStringLiteral("token"), token}};
    const QByteArray body = oneLine(request);
    // The body is logged only above level 5, and masked.
    if (log.logLevel() > 5)
        log.add(QStringLiteral("Horoshop:outBody:") + masked(body));
    const JsonView result = response(body, QStringLiteral("/api/catalog/import/"), importStatuses);
    qDebug().noquote() << "Result:" << debugText(result);
    return result;
}

JsonView HoroshopClient::exportGoods(const QJsonObject& expr)
{
    qDebug() << "HoroshopClient::exportGoods()";
    const QString token = this->token();
    const QJsonObject request{{QStringLiteral("expr"), expr}, {QStringLiteral("token"), token}};
    return response(indented(request), QStringLiteral("/api/catalog/export/"), importStatuses);
}

// One request; the answer's "response" object when its "status" is one of `statuses`; sets the
// status text of any JSON answer.
JsonView HoroshopClient::response(const QByteArray& body, const QString& path, const QStringList& statuses)
{
    // Both are cleared first so that a failed exchange leaves nothing from an earlier request.
    lastAnswer = JsonView();
    m_status.clear();
    socketSend(body, path);
    // A failed exchange or an answer without JSON was told already.
    if (m_requestFailed || !lastAnswer.isValid())
        return JsonView();
    const JsonView status = lastAnswer.member(QStringLiteral("status"));
    // A status that is not a string is refused like a missing one.
    if (!status.isString()) {
        logRefusal(path, QStringLiteral("no status"));
        return JsonView();
    }
    m_status = status.toString();
    const JsonView response = lastAnswer.member(QStringLiteral("response"));
    // Whole words only: "NOT_OK" is no "OK".
    if (!statuses.contains(m_status) || !response.isObject()) {
        logRefusal(path, QStringLiteral("status ") + m_status);
        return JsonView();
    }
    return response;
}

void HoroshopClient::logRefusal(const QString& path, const QString& what)
{
    // Up to 200 characters of the masked answer body, folded onto one line.
    static constexpr int shownChars = 200;
    const QString reason = masked(answerBody, shownChars).simplified();
    log.add(QStringLiteral("Horoshop: %1 answered %2: %3").arg(path, what, reason));
}

bool HoroshopClient::checkResult(const JsonView& result, const QJsonArray& products)
{
    qDebug() << "HoroshopClient::checkResult()";
    QSet<QString> sent;
    for (const QJsonValue& product : products)
        sent.insert(product.toObject().value(QStringLiteral("article")).toVariant().toString());
    int entries = 0;
    int accepted = 0;
    // Articles sent whose entry came, and those of them confirmed.
    QSet<QString> seen;
    QSet<QString> confirmed;
    Names strays;
    Names refused;
    Names several;
    Names none;
    const JsonView entriesLog = result.member(QStringLiteral("log"));
    entriesLog.forEachElement([&](const JsonView& entry) {
        if (!entry.isObject())
            return;
        ++entries;
        // The article is read the same way as the sent ones, so the two compare as text.
        const QString article = entry.member(QStringLiteral("article")).toValue().toVariant().toString();
        int items = 0;
        int taken = 0;
        entry.member(QStringLiteral("info")).forEachElement([&](const JsonView& item) {
            if (!item.isObject())
                return;
            ++items;
            const JsonView code = item.member(QStringLiteral("code"));
            // Only the number 0 takes an item: a code that is missing, a text, null or another number refuses it.
            const bool isTaken = code.isNumber() && code.toValue().toDouble() == 0;
            const QString codeText = code.isValid()
                                         ? masked(QByteArray::fromRawData(code.data(), code.size()), shownCodeChars)
                                         : QStringLiteral("missing");
            if (isTaken)
                ++taken;
            else
                refused.add(QStringLiteral("%1 code %2").arg(article, codeText));
            if (log.logLevel() > 5)
                log.add(QStringLiteral("Horoshop:ID:%1 CODE:%2 %3")
                            .arg(article, codeText, item.member(QStringLiteral("message")).toString()));
        });
        // Counts taken items of every entry, strays included; it only feeds the log.
        accepted += taken;
        // An entry for an article that was not sent, or a second entry for one, is a stray and
        // nothing more.
        if (!sent.contains(article) || seen.contains(article)) {
            strays.add(article);
            return;
        }
        seen.insert(article);
        // An article is confirmed only by exactly one item that was taken. With A sent with one
        // item of code 0, and B with two items of code 0, B goes to several and the result is 1 of
        // 2.
        if (items == 0)
            none.add(article);
        else if (items > 1 && taken == items)
            several.add(article);
        else if (taken == 1 && items == 1)
            confirmed.insert(article);
    });
    log.add(QStringLiteral("Horoshop:Total count:%1").arg(entries));
    log.add(QStringLiteral("Horoshop:Updated count:%1").arg(accepted));
    // Success needs at least one entry, no strays, and every distinct article sent confirmed.
    if (entries > 0 && strays.count() == 0 && confirmed.size() == sent.size())
        return true;
    Names missing;
    // Lists, in sending order, every article sent that was not confirmed.
    for (const QJsonValue& product : products) {
        const QString article = product.toObject().value(QStringLiteral("article")).toVariant().toString();
        if (!confirmed.contains(article))
            missing.add(article);
    }
    QString why = QStringLiteral("Horoshop: the shop confirmed %1 of %2 articles sent; not confirmed: %3; not sent or repeated: %4")
                      .arg(confirmed.size())
                      .arg(sent.size())
                      .arg(missing.text(), strays.text());
    if (refused.count() > 0)
        why += QStringLiteral("; refused: ") + refused.text();
    if (several.count() > 0)
        why += QStringLiteral("; confirmed by more than one item: ") + several.text();
    if (none.count() > 0)
        why += QStringLiteral("; without items: ") + none.text();
    // A log that is not an array explains a count of 0, so the whole shortened answer is added.
    if (!entriesLog.isArray())
        why += QStringLiteral("; the answer holds no log of the articles: ") + debugText(result);
    log.add(why);
    return false;
}

void HoroshopClient::fail(int socketError, const QString& message)
{
    // The flag is set before the signal so that response() sees the failure.
    m_requestFailed = true;
    emit error(socketError, message);
}

void HoroshopClient::failWait(Waited how, int socketError, const QString& message)
{
    if (how == Waited::Stopped)
        fail(int(QAbstractSocket::UnknownSocketError), QStringLiteral("Exchange given up: the program stops"));
    else if (how == Waited::TimedOut)
        fail(int(QAbstractSocket::SocketTimeoutError), QStringLiteral("Socket operation timed out"));
    else
        fail(socketError, message);
}

// Repeats step in slices of at most stopCheckMs, checking the stop before each slice and stopping
// at the deadline.
HoroshopClient::Waited HoroshopClient::waitFor(const QSslSocket& socket, const std::function<bool(int)>& step,
                                               qint64 deadline, const QElapsedTimer& clock) const
{
    for (;;) {
        if (stopped())
            return Waited::Stopped;
        const qint64 left = deadline - clock.elapsed();
        if (left <= 0)
            return Waited::TimedOut;
        if (step(int(std::min<qint64>(left, stopCheckMs))))
            return Waited::Done;
        // A slice that ran out leaves the connection as it was; anything else ends the wait.
        if (socket.error() != QAbstractSocket::SocketTimeoutError || socket.state() != QAbstractSocket::ConnectedState)
            return Waited::Failed;
    }
}

HoroshopClient::Waited HoroshopClient::connectSocket(QSslSocket& socket, qint64 deadline, const QElapsedTimer& clock,
                                                     int& error, QString& message) const
{
    // FullyEncoded gives the ASCII form of the host that getaddrinfo expects.
    const QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
    const auto lookup = std::make_shared<Lookup>();
    addrinfo numeric{};
    numeric.ai_family = AF_UNSPEC;
    numeric.ai_socktype = SOCK_STREAM;
    numeric.ai_flags = AI_NUMERICHOST;
    // An address written as numbers needs no resolver.
    if (!host.isEmpty() && getaddrinfo(host.constData(), nullptr, &numeric, &lookup->addresses) == 0) {
        lookup->done = true;
    } else {
        // Reset so that the destructor frees nothing left by the failed call.
        lookup->addresses = nullptr;
        try {
            // The thread owns a copy of the host and a share of the Lookup, so a resolve that
            // outlasts a stop or the deadline neither blocks the return nor writes into freed
            // memory.
            std::thread([lookup, host] {
                addrinfo hints{};
                hints.ai_family = AF_UNSPEC;
                hints.ai_socktype = SOCK_STREAM;
                addrinfo* addresses = nullptr;
                const int status =
                    host.isEmpty() ? EAI_NONAME : getaddrinfo(host.constData(), nullptr, &hints, &addresses);
                std::lock_guard<std::mutex> locker(lookup->mutex);
                lookup->status = status;
                lookup->addresses = addresses;
                lookup->done = true;
                lookup->finished.notify_all();
            }).detach();
        } catch (const std::system_error& e) {
            // std::thread throws system_error when it cannot start.
            error = int(QAbstractSocket::UnknownSocketError);
            message = QString::fromLocal8Bit(e.what());
            return Waited::Failed;
        }
    }
    {
        std::unique_lock<std::mutex> locker(lookup->mutex);
        while (!lookup->done) {
            if (stopped())
                return Waited::Stopped;
            const qint64 left = deadline - clock.elapsed();
            if (left <= 0)
                return Waited::TimedOut;
            // wait_for can wake without a notification; the loop checks done again, and also the
            // stop and the deadline.
            lookup->finished.wait_for(locker, std::chrono::milliseconds(std::min<qint64>(left, stopCheckMs)));
        }
    }
    // A resolve that finished in error, or that returned no address, means the host was not found.
    if (lookup->status != 0 || !lookup->addresses) {
        error = int(QAbstractSocket::HostNotFoundError);
        message = QStringLiteral("Host not found");
        return Waited::Failed;
    }
    // Each address in turn, as the resolver ordered them.
    int failure = ECONNREFUSED;
    for (const addrinfo* a = lookup->addresses; a; a = a->ai_next) {
        sockaddr_storage address{};
        // The address is copied so that the port can be set, because getaddrinfo was given no
        // service and left it at 0.
        std::memcpy(&address, a->ai_addr, std::min<size_t>(a->ai_addrlen, sizeof address));
        if (a->ai_family == AF_INET)
            reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(quint16(port));
        else if (a->ai_family == AF_INET6)
            reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(quint16(port));
        else
            continue;
        const int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            failure = errno;
            continue;
        }
        // A non-blocking connect normally returns EINPROGRESS; an interrupted one also goes on
        // connecting, so it is treated the same way.
        int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), a->ai_addrlen) == 0 ? 0 : errno;
        if (result == EINTR)
            result = EINPROGRESS;
        while (result == EINPROGRESS) {
            const qint64 left = deadline - clock.elapsed();
            if (stopped() || left <= 0) {
                ::close(fd);
                return stopped() ? Waited::Stopped : Waited::TimedOut;
            }
            pollfd writable{fd, POLLOUT, 0};
            // A poll that times out leaves result at EINPROGRESS, and the loop runs again.
            const int ready = ::poll(&writable, 1, int(std::min<qint64>(left, stopCheckMs)));
            // EINTR only repeats the poll.
            if (ready < 0 && errno != EINTR) {
                result = errno;
            } else if (ready > 0) {
                // Once the socket is writable, SO_ERROR holds the outcome: 0 means connected,
                // anything else is the connect error.
                socklen_t length = sizeof result;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &length) != 0)
                    result = errno;
            }
        }
        // A refused or failed address is closed, and the next one is tried.
        if (result != 0) {
            failure = result;
            ::close(fd);
            continue;
        }
        // The QSslSocket takes over the descriptor; if it refuses, the descriptor is closed here.
        if (socket.setSocketDescriptor(fd, QAbstractSocket::ConnectedState, QIODevice::ReadWrite))
            return Waited::Done;
        ::close(fd);
        error = int(socket.error());
        message = socket.errorString();
        return Waited::Failed;
    }
    // Reports the last failure seen across the addresses.
    error = int(socketErrorOf(failure));
    message = QString::fromLocal8Bit(std::strerror(failure));
    return Waited::Failed;
}

void HoroshopClient::socketSend(const QByteArray& body, const QString& path)
{
    qDebug() << "HoroshopClient::socketSend()" << path;
    // Reset on each call, so the state describes only this request.
    m_requestFailed = false;
    statusLine.clear();
    answerBody.clear();
    if (stopped()) {
        failWait(Waited::Stopped, 0, QString());
        return;
    }
    const QByteArray header = QStringLiteral("POST %1 HTTP/1.1\r\nHost:%2\r\nContent-Type:application/json\r\n"
                                             "content-length:%3\r\n\r\n")
                                  .arg(path, url.host(), QString::number(body.size()))
                                  .toUtf8();
    // A larger list gives the shop more time to answer, and the exchange more time as a whole.
    const qint64 extraMs = qint64(body.size()) * 1000 / bytesPerExtraSecond;
    QElapsedTimer clockMs;
    clockMs.start();
    // The end of a wait of `ms` from now, never past the exchange's own end.
    const auto deadline = [&](qint64 ms) { return std::min(clockMs.elapsed() + ms, exchangeMs + extraMs); };

    // The platform's verification decides; certificate errors are never ignored.
    QSslSocket socket;
    int connectError = 0;
    QString connectMessage;
    // One deadline covers both the connect and the TLS handshake.
    const qint64 encrypted = deadline(waitMs);
    const Waited connected = connectSocket(socket, encrypted, clockMs, connectError, connectMessage);
    if (connected != Waited::Done) {
        failWait(connected, connectError, connectMessage);
        return;
    }
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    // Only TLS 1.2 is offered.
    conf.setProtocol(QSsl::TlsV1_2);
    socket.setSslConfiguration(conf);
    // The socket was connected by descriptor without a name, so the name to verify is set from the
    // URL.
    socket.setPeerVerifyName(url.host());
    socket.startClientEncryption();
    Waited how = waitFor(socket, [&socket](int ms) { return socket.waitForEncrypted(ms); }, encrypted, clockMs);
    if (how != Waited::Done) {
        failWait(how, socket.error(), socket.errorString());
        return;
    }
    // Each part is written, then waited on until both the plain and the encrypted buffers are
    // empty. Each wait gets a fresh waitMs, still capped by the exchange's end.
    for (const QByteArray& part : {header, body}) {
        socket.write(part);
        while (socket.bytesToWrite() > 0 || socket.encryptedBytesToWrite() > 0) {
            how = waitFor(socket, [&socket](int ms) { return socket.waitForBytesWritten(ms); }, deadline(waitMs), clockMs);
            if (how != Waited::Done) {
                failWait(how, socket.error(), socket.errorString());
                return;
            }
        }
    }

    // Read until the message is complete or unreadable, the peer closes, a wait passes in silence
    // or the exchange runs out of time.
    HttpMessageReader reader = answerReader();
    qint64 received = 0;
    QByteArray head;
    how = Waited::Done;
    while (reader.state() == HttpMessageReader::Incomplete) {
        if (socket.bytesAvailable() == 0) {
            how = waitFor(socket, [&socket](int ms) { return socket.waitForReadyRead(ms); },
                          deadline(received == 0 ? waitMs + extraMs : waitMs), clockMs);
            // Nothing is taken from an answer cut short by the stop.
            if (how == Waited::Stopped) {
                failWait(how, 0, QString());
                return;
            }
            // A timeout or a failure ends the reading, and what arrived so far is judged below.
            if (how != Waited::Done)
                break;
        }
        const QByteArray bytes = socket.readAll();
        // Keeps the first 256 bytes across reads, for the status line.
        head += bytes.left(keptHeadBytes - head.size());
        received += bytes.size();
        if (log.logLevel() > 5)
            log.add(QStringLiteral("READ:%1").arg(received));
        reader.append(bytes);
        // Also a body whose announced length or chunks pass the cap.
        const bool tooLarge = reader.state() == HttpMessageReader::Refused && reader.refusalStatus() == 413;
        if (received > maxAnswerBytes || tooLarge) {
            fail(int(QAbstractSocket::UnknownSocketError),
                 QStringLiteral("Answer larger than %1 bytes%2")
                     .arg(maxAnswerBytes)
                     .arg(tooLarge ? QStringLiteral(": ") + reader.refusalProblem() : QString()));
            return;
        }
    }
    // If nothing came at all, the wait's outcome is the error.
    if (received == 0) {
        failWait(how, socket.error(), socket.errorString());
        return;
    }
    // An answer without a length or chunks ends with the stream.
    reader.endOfStream();
    // Only a framed answer can be found incomplete; an unframed one is complete at the end of the
    // stream.
    if (reader.framed() && reader.state() != HttpMessageReader::Complete) {
        if (reader.state() == HttpMessageReader::Refused)
            fail(int(QAbstractSocket::UnknownSocketError),
                 QStringLiteral("Answer refused after %1 bytes: %2").arg(received).arg(reader.refusalProblem()));
        else
            fail(how == Waited::TimedOut ? int(QAbstractSocket::SocketTimeoutError) : int(socket.error()),
                 QStringLiteral("Incomplete answer after %1 bytes").arg(received));
        return;
    }
    {
        // statusLine, answerBody and lastAnswer are set together under the lock.
        QMutexLocker locker(&answerMutex);
        const int lineEnd = head.indexOf("\r\n");
        statusLine = lineEnd >= 0 ? head.left(lineEnd) : head;
        answerBody = reader.takeBody();
        if (log.logLevel() > 5) {
            const QByteArray block = reader.head();
            // The last four bytes of the head are dropped, and a blank line is written in their
            // place.
            log.add(QStringLiteral("INCOMING_DATA:") + QString::fromUtf8(block.left(qMax(0, block.size() - 4)))
                    + QStringLiteral("\r\n\r\n") + masked(answerBody));
        }
        lastAnswer = answerJson(statusLine, answerBody);
        if (log.logLevel() > 5 && lastAnswer.isValid())
            log.add(QStringLiteral("Hororoshop: RESPONSE:") + masked(answerBody));
    }
    qDebug().noquote() << debugText(lastAnswer);
    socket.close();
    // An answer without a usable JSON object is logged with the first 100 characters of its status
    // line.
    if (!lastAnswer.isValid())
        logRefusal(path, QString::fromUtf8(statusLine).left(100));
}

JsonView HoroshopClient::getJson(const QByteArray& answer)
{
    HttpMessageReader reader = answerReader();
    reader.append(answer);
    // The recorded answer must be complete once the stream ends; otherwise the result is invalid.
    if (reader.endOfStream() != HttpMessageReader::Complete)
        return JsonView();
    return answerJson(reader.startLine(), reader.takeBody());
}

JsonView HoroshopClient::answerJson(const QByteArray& statusLine, const QByteArray& body)
{
    // "HTTP/1.1 200 OK" splits into three words; value() gives empty for a missing word. Only 200
    // passes, and the body must be a JSON object.
    const QList<QByteArray> status = statusLine.split(' ');
    if (!status.value(0).startsWith("HTTP/") || status.value(1).toInt() != 200)
        return JsonView();
    const JsonView json = JsonView::parse(body);
    return json.isObject() ? json : JsonView();
}

HttpMessageReader HoroshopClient::answerReader() const
{
    // Reads chunked bodies and unframed ones up to the end of the stream, with the body capped at
    // maxAnswerBytes.
    HttpMessageReader reader(HttpMessageReader::Response);
    reader.setReadsChunked(true);
    reader.setReadsToStreamEnd(true);
    reader.setMaxBodySize(maxAnswerBytes);
    return reader;
}

QByteArray HoroshopClient::oneLine(const QJsonValue& value)
{
    // Keys come in QJsonObject order, except that "warehouse" moves to the front: {quantity: 5,
    // warehouse: "W1"} becomes {"warehouse": "W1","quantity": 5}.
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        QStringList keys = object.keys();
        // A residue entry names its warehouse before the quantity.
        if (keys.removeAll(QStringLiteral("warehouse")) > 0)
            keys.prepend(QStringLiteral("warehouse"));
        QByteArray out("{");
        for (const QString& key : keys) {
            if (out.size() > 1)
                out += ',';
            out += oneLine(key) + ": " + oneLine(object.value(key));
        }
        return out + '}';
    }
    if (value.isArray()) {
        QByteArray out("[");
        for (const QJsonValue& v : value.toArray()) {
            if (out.size() > 1)
                out += ',';
            out += oneLine(v);
        }
        return out + ']';
    }
    // Qt writes a scalar with full escaping inside an array: "[<scalar>]".
    const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return text.mid(1, text.size() - 2);
}

namespace {
// Only the first items of every array and the first characters of every text are written out, so a list of any
// length costs the same.
constexpr int shownItems = 3;

// Strings are kept one character past maxDebugChars so that cut() can still tell they were longer
// and add "...".
QJsonValue firstItems(const QJsonValue& value)
{
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        QJsonArray first;
        for (int i = 0; i < std::min(shownItems, int(array.size())); ++i)
            first.append(firstItems(array.at(i)));
        return first;
    }
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        QJsonObject shown;
        for (auto it = object.begin(); it != object.end(); ++it)
            shown.insert(it.key(), firstItems(it.value()));
        return shown;
    }
    if (value.isString())
        return value.toString().left(HoroshopClient::maxDebugChars + 1);
    return value;
}

// The text cut to maxDebugChars, with "..." when it was longer.
QString cut(const QString& text)
{
    return text.size() > HoroshopClient::maxDebugChars ? text.left(HoroshopClient::maxDebugChars) + QStringLiteral("...")
                                                       : text;
}
}

QString HoroshopClient::debugText(const QJsonValue& value)
{
    QString size;
    if (value.isArray())
        size = QStringLiteral("%1 items").arg(value.toArray().size());
    else if (value.isObject())
        size = QStringLiteral("%1 members").arg(value.toObject().size());
    // The masking cuts at one character past the limit, and cut() then trims it and marks the
    // overflow.
    const QString out = cut(masked(oneLine(firstItems(value)), maxDebugChars + 1));
    return size.isEmpty() ? out : QStringLiteral("(%1) %2").arg(size, out);
}

QString HoroshopClient::debugText(const JsonView& answer)
{
    if (!answer.isValid())
        return QString();
    // The answer's raw bytes are masked and cut in the same way.
    const QString out = cut(masked(QByteArray::fromRawData(answer.data(), answer.size()), maxDebugChars + 1));
    return QStringLiteral("(%1 bytes) %2").arg(answer.size()).arg(out);
}

QString HoroshopClient::masked(const QByteArray& text, int maxChars)
{
    // Any character fits in four bytes: the cut in bytes keeps at least maxChars characters.
    const QString out = QString::fromUtf8(JsonView::masked(text, secretWords, maxChars < 0 ? -1 : 4 * maxChars));
    return maxChars < 0 ? out : out.left(maxChars);
}
