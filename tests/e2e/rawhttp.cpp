/*
 * Talks HTTP over raw POSIX sockets to the program's replication port, so tests see exactly the
 * bytes sent back and when the connection ended. exchange() connects through connectTo() and sends
 * the whole request. It then closes, resets, half-closes or reads as Then says, timing the
 * program's close with nowMs(). Exchange::status() and body() parse the collected bytes and accept
 * only a complete HTTP/1.1 answer. The builders make GET and POST texts and a compressed
 * replication body; wrongAnswer() and refusedAsStopping() judge an exchange against what
 * goodRequest() asked.
 */
#include "rawhttp.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// The exact body that mon/hello answers with; wrongAnswer compares against it byte for byte.
const QByteArray hello = QByteArrayLiteral("Hello! I work now!");

int Exchange::status() const
{
    // No byte at all gives 0, kept apart from the -1 of a partial or malformed answer.
    if (bytes.isEmpty())
        return 0;
    const int headerEnd = bytes.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return -1;
    // Lines are split on '\n' and each one is trimmed, which also removes the '\r' of CRLF.
    const QList<QByteArray> lines = bytes.left(headerEnd).split('\n');
    const QList<QByteArray> start = lines.first().trimmed().split(' ');
    // "HTTP/1.1 200 OK" splits into three words and passes; a bare "HTTP/1.1 200" or any other
    // version is rejected.
    if (start.size() < 3 || start.at(0) != "HTTP/1.1")
        return -1;
    qint64 length = -1;
    bool closes = false;
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-length")
            length = value.toLongLong();
        else if (name == "connection")
            closes = value.toLower() == "close";
    }
    // Both must hold. If the header ends at 40 and there are 58 bytes in all, 58 - 40 - 4 = 14
    // body bytes remain, so only Content-Length: 14 passes. A missing header leaves length at -1
    // and fails.
    if (!closes || length != bytes.size() - headerEnd - 4)
        return -1;
    bool ok = false;
    const int code = start.at(1).toInt(&ok);
    // A non-numeric status word also gives -1.
    return ok ? code : -1;
}

QByteArray Exchange::body() const
{
    const int headerEnd = bytes.indexOf("\r\n\r\n");
    // Returns everything after the first blank line, without checking it against Content-Length.
    return headerEnd < 0 ? QByteArray() : bytes.mid(headerEnd + 4);
}

qint64 nowMs()
{
    // Started once on first use, so every call measures from the same point and the differences
    // between calls are what count.
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.elapsed();
}

int connectTo(int port, int waitMs)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Bounds the connect as well: a full listen queue must not stall a client for minutes.
    const timeval sendWait{waitMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendWait, sizeof sendWait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    // Always the loopback address; only the port varies.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On a failed connect the socket is closed and -1 is returned, so the caller holds no
    // descriptor.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

Exchange exchange(int port, QByteArray const& request, Then then, int waitMs)
{
    Exchange result;
    const int fd = connectTo(port, waitMs);
    if (fd < 0)
        return result;
    // Stays false when no socket connected, leaving bytes empty and status() at 0.
    result.connected = true;
    // A refusal may come, and the program stop reading, before everything is sent: the answer is read anyway.
    for (qint64 sent = 0; sent < request.size();) {
        // MSG_NOSIGNAL stops a write to a closed peer from raising SIGPIPE, which would end the
        // test process; the error comes back instead, and sending stops.
        const ssize_t n = ::send(fd, request.constData() + sent, size_t(request.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += n;
    }
    if (then == Then::Reset) {
        // Linger on with a zero timeout makes close() send a reset instead of an orderly end.
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    // Close and Reset read nothing, so the result carries only connected.
    if (then == Then::Close || then == Then::Reset) {
        ::close(fd);
        return result;
    }
    if (then == Then::HalfClose)
        ::shutdown(fd, SHUT_WR);

    const qint64 sentAt = nowMs();
    char buffer[65536];
    for (;;) {
        // The budget counts from the end of sending: with waitMs 5000 and 1200 ms already spent,
        // the next poll waits at most 3800 ms.
        const qint64 left = waitMs - (nowMs() - sentAt);
        pollfd p{fd, POLLIN, 0};
        // A timeout or a poll error ends reading with closed left false.
        if (left <= 0 || ::poll(&p, 1, int(left)) <= 0)
            break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            result.bytes.append(buffer, int(n));
            continue;
        }
        // An interrupted recv is retried; 0 (an orderly close) or any other error counts as the
        // program ending the connection.
        if (n < 0 && errno == EINTR)
            continue;
        result.closed = true;
        result.closedAfterMs = nowMs() - sentAt;
        break;
    }
    ::close(fd);
    return result;
}

QString shown(QByteArray const& bytes)
{
    // Keeps only the first 600 bytes, percent-encoded except space, colon and slash, so control
    // and binary bytes stay readable in a message.
    return QString::fromLatin1(bytes.left(600).toPercentEncoding(" :/"));
}

QByteArray post(QByteArray const& path, QByteArray const& body)
{
    // Content-Length is the byte size of the body; the request carries no Connection header.
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + QByteArray::number(body.size())
           + "\r\n\r\n" + body;
}

QByteArray get(QByteArray const& path)
{
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

QByteArray replBody(QString const& query)
{
    const QJsonObject object{{QStringLiteral("kasa_id"), -1},
                             {QStringLiteral("scenario_id"), -1},
                             {QStringLiteral("step_id"), -1},
                             {QStringLiteral("query"), query}};
    // Level 9 compression; qCompress prefixes the uncompressed size, which qUncompress reads back.
    return qCompress(QJsonDocument(object).toJson(QJsonDocument::Compact), 9);
}

QByteArray goodRequest(bool query, qint64 number)
{
    // The number comes back as column N of a one-row answer, so each number's answer can be told
    // from every other.
    return query ? post("/r_s/from_sql", replBody(QStringLiteral("select %1 as n from rdb$database").arg(number)))
                 : get("/mon/hello");
}

QString wrongAnswer(Exchange const& e, bool query, qint64 number)
{
    // An incomplete answer fails here before its body is looked at.
    bool right = e.status() == 200;
    if (right && query) {
        // The body is compressed JSON whose Records array must hold exactly one record, with N
        // equal to the number as text.
        const QJsonArray records =
            QJsonDocument::fromJson(qUncompress(e.body())).object().value(QStringLiteral("Records")).toArray();
        right = records.size() == 1
                && records.first().toObject().value(QStringLiteral("N")).toString() == QString::number(number);
    } else if (right) {
        right = e.body() == hello;
    }
    if (right)
        return QString();
    // The message names the request and shows the start of the raw answer.
    return QStringLiteral("%1 answered %2")
        .arg(query ? QStringLiteral("select %1").arg(number) : QStringLiteral("mon/hello"), shown(e.bytes));
}

bool refusedAsStopping(Exchange const& e)
{
    // All three are needed: the program closed the connection, the answer is a complete 503, and
    // the body opens with the stopping text.
    return e.closed && e.status() == 503 && e.body().startsWith("the service is stopping");
}
