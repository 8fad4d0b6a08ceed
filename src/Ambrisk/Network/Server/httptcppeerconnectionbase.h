// Connection thread of an HTTP server: reads one request within bounded sizes and times, lets
// a router answer it, writes the answer and closes; a malformed or oversized request, or one the
// router cannot take, gets a 4xx answer, one the process has no memory for a 503, a stalled or
// too slow one is closed unanswered. Once the service stops, a request not yet routed gets a 503
// saying so. Every refusal names its reason in a plain-text body and in one log line.
#pragma once

#include "Ambrisk/Network/Server/http_document/httpmessagereader.h"
#include "Ambrisk/Network/Server/requestmemorybudget.h"
#include "Ambrisk/Network/Server/tcppeerconnectionbase.h"

#include <QElapsedTimer>

#include <memory>

class HttpRouterBase;

class HttpTcpPeerConnectionBase : public TcpPeerConnectionBase
{
    Q_OBJECT
public:
    // Time for the header block, lengthened by 1 s for every `header_min_rate` bytes received,
    // up to `header_max_timeout`; then time for the body, lengthened by 1 s for every
    // `body_min_rate` bytes of it: a slow but steady upload goes through, a trickle is closed.
    // Server parameters of these names (ms, bytes per second) replace the defaults.
    static constexpr int defaultHeaderTimeoutMs = 20000;
    static constexpr int defaultHeaderMaxTimeoutMs = 40000;
    static constexpr int defaultHeaderMinRate = 500;
    static constexpr int defaultBodyTimeoutMs = 20000;
    static constexpr int defaultBodyMinRate = 500;
    // Silence after which a request whose header block has not ended is taken as it stands
    // when it is complete in the system's own empty-body framing (HttpMessageReader::
    // endAtSilence); the server parameter `wait_for_ready_read` (ms) replaces it.
    static constexpr int defaultWaitForReadyReadMs = 100;

    HttpTcpPeerConnectionBase();
    ~HttpTcpPeerConnectionBase() override;

protected:
    // The base set-up, the size limits from the server parameters `max_header_size` and
    // `max_body_size` (bytes) and the times above, then the event loop. A request still
    // incomplete when the idle time has passed since its last bytes, or when its header block
    // or body has run out of time, ends the connection without an answer. The bytes a request
    // holds count against the process's RequestMemoryBudget until it is answered.
    void run() override;

    // A fresh router for the complete request, made in the connection thread; the
    // connection then sets its request's raw data and parses it.
    virtual std::unique_ptr<HttpRouterBase> createRouter() = 0;
    // Lets the router answer; the base calls `route()`. The answer gets status 200 "OK" and
    // version "HTTP/1.1" unless the router set them, and always `Connection: close`. An
    // exception is refused: with the 4xx status the router set before it threw (a request it
    // cannot take), else 500.
    virtual void routeRequest(HttpRouterBase& router);

public:
    // A request still being read is refused with 503; one being answered is finished first.
    // Either way the thread then waits at most stopDrainMs for the peer to close.
    void endForStop() override;
    static constexpr int stopDrainMs = 1000;
    // The reason a request is refused while the service stops.
    static QString stoppingText();

protected slots:
    void onReadReady() override;

private:
    // Answers, refuses or keeps reading, as the reader's state says.
    void proceed(HttpMessageReader::State state);
    void onSilence();
    void answer();
    // Logs the problem and answers with `status` and a plain-text body: the reason, or else the problem.
    void refuse(int status, QString const& problem, QString const& reason = QString());
    void refuseForStop();
    void closeAfterAnswer();
    void takeRequest();
    // Sets the request timer to what is left of the header block's or the body's time.
    void armRequestTimer();

    HttpMessageReader _reader{HttpMessageReader::Request};
    RequestMemoryBudget::Share _held;
    ScopedPointerEx<QTimer> _request_timer;
    ScopedPointerEx<QTimer> _silence_timer;
    // Runs from the start of the header block, then from the end of it.
    QElapsedTimer _part_clock;
    bool _reading_body = false;
    bool _request_taken = false;
    bool _ending_for_stop = false;
    int _header_timeout_ms = defaultHeaderTimeoutMs;
    int _header_max_timeout_ms = defaultHeaderMaxTimeoutMs;
    int _header_min_rate = defaultHeaderMinRate;
    int _body_timeout_ms = defaultBodyTimeoutMs;
    int _body_min_rate = defaultBodyMinRate;
};
