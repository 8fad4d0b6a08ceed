// Connection thread of an HTTP server: reads one request within bounded sizes and times, lets
// a router answer it, writes the answer and closes; a malformed or oversized request gets a 4xx
// answer, a stalled one is closed unanswered.
#pragma once

#include "Ambrisk/Network/Server/http_document/httpmessagereader.h"
#include "Ambrisk/Network/Server/tcppeerconnectionbase.h"

#include <memory>

class HttpRouterBase;

class HttpTcpPeerConnectionBase : public TcpPeerConnectionBase
{
    Q_OBJECT
public:
    // Default time for the whole request; the server parameter `request_timeout` (ms)
    // replaces it.
    static constexpr int defaultRequestTimeoutMs = 60000;

    HttpTcpPeerConnectionBase();
    ~HttpTcpPeerConnectionBase() override;

protected:
    // The base set-up, the size limits from the server parameters `max_header_size` and
    // `max_body_size` (bytes), then the event loop. A request still incomplete when the
    // idle time has passed since its last bytes, or when the request time has passed since
    // the start, ends the connection without an answer.
    void run() override;

    // A fresh router for the complete request, made in the connection thread; the
    // connection then sets its request's raw data and parses it.
    virtual std::unique_ptr<HttpRouterBase> createRouter() = 0;
    // Lets the router answer; the base calls `route()`. An exception ends the connection
    // without an answer. The answer gets status 200 "OK" and version "HTTP/1.1" unless the
    // router set them, and always `Connection: close`.
    virtual void routeRequest(HttpRouterBase& router);

protected slots:
    void onReadReady() override;

private:
    void answer(QByteArray const& request);
    void refuse();
    void closeAfterAnswer();
    void takeRequest();

    HttpMessageReader _reader{HttpMessageReader::Request};
    ScopedPointerEx<QTimer> _request_timer;
    bool _request_taken = false;
};
