// Plain-socket HTTP exchanges with the running server program's replication service, for the end-to-end tests: raw
// requests, every byte of the answer, when the program ended the connection, and the check of a complete answer.
#pragma once

#include <QByteArray>
#include <QString>

extern const QByteArray hello;

// What a client does once its bytes are sent.
enum class Then {
    Read,      // reads until the program ends the connection
    HalfClose, // ends its own sending side, then reads
    Close,     // closes at once
    Reset,     // closes with a reset
};

// One connection's exchange with the program over a plain socket.
struct Exchange
{
    bool connected = false;
    // The program ended the connection (orderly or by a reset) before the client gave up.
    bool closed = false;
    // From the last byte sent until the program ended the connection.
    qint64 closedAfterMs = -1;
    QByteArray bytes;

    // The status of a complete answer (status line, headers with "Connection: close", exactly Content-Length body
    // bytes); 0 without a byte, -1 for anything else.
    int status() const;
    QByteArray body() const;
};

// Milliseconds on one monotonic clock of the test process.
qint64 nowMs();
// A socket connected to 127.0.0.1:port, or -1; sending (and the connect) waits at most `waitMs`.
int connectTo(int port, int waitMs);
// Sends the request on a fresh connection, then does `then`; reads for at most `waitMs` after the last byte sent.
Exchange exchange(int port, QByteArray const& request, Then then, int waitMs);
// The start of what a program sent, readable in a failure message.
QString shown(QByteArray const& bytes);

QByteArray post(QByteArray const& path, QByteArray const& body);
QByteArray get(QByteArray const& path);
// The body the replication client posts: its request object, compressed.
QByteArray replBody(QString const& query);

// A request whose right answer no other request gets: mon/hello, or with `query` a from_sql selecting `number`.
QByteArray goodRequest(bool query, qint64 number);
// Why an answer with bytes is not the right answer to goodRequest(query, number); empty when it is.
QString wrongAnswer(Exchange const& e, bool query, qint64 number);
// The whole refusal of a service that has begun to stop: 503 with a body that says so.
bool refusedAsStopping(Exchange const& e);
