#include "Ambrisk/Network/Server/httptcppeerconnectionbase.h"

#include "Ambrisk/Network/Server/router/httprouterbase.h"
#include "Ambrisk/exceptiontext.h"

#include <QDebug>
#include <QTcpSocket>
#include <QTimer>

#include <climits>
#include <sys/socket.h>

namespace {
// A positive value of a server parameter, or the default.
int positiveOr(QVariant const& value, int fallback)
{
    const qlonglong number = value.toLongLong();
    return number > 0 ? int(qMin<qlonglong>(number, INT_MAX)) : fallback;
}
}

HttpTcpPeerConnectionBase::HttpTcpPeerConnectionBase() = default;

HttpTcpPeerConnectionBase::~HttpTcpPeerConnectionBase()
{
    quit();
    wait();
}

void HttpTcpPeerConnectionBase::run()
{
    TcpPeerConnectionBase::run();
    _part_clock.start();
    _header_timeout_ms = positiveOr(serverParam(QStringLiteral("header_timeout")), defaultHeaderTimeoutMs);
    _header_max_timeout_ms = positiveOr(serverParam(QStringLiteral("header_max_timeout")), defaultHeaderMaxTimeoutMs);
    _header_min_rate = positiveOr(serverParam(QStringLiteral("header_min_rate")), defaultHeaderMinRate);
    _body_timeout_ms = positiveOr(serverParam(QStringLiteral("body_timeout")), defaultBodyTimeoutMs);
    _body_min_rate = positiveOr(serverParam(QStringLiteral("body_min_rate")), defaultBodyMinRate);

    _request_timer.reset(new QTimer);
    _request_timer->setSingleShot(true);
    connect(_request_timer.data(), &QTimer::timeout, this, &QThread::quit);
    _silence_timer.reset(new QTimer);
    _silence_timer->setSingleShot(true);
    _silence_timer->setInterval(
        positiveOr(serverParam(QStringLiteral("wait_for_ready_read")), defaultWaitForReadyReadMs));
    connect(_silence_timer.data(), &QTimer::timeout, this, &HttpTcpPeerConnectionBase::onSilence);
    // Stopped in this thread: the connection is freed in the manager thread.
    connect(this, &QThread::finished, _request_timer.data(), &QTimer::stop);
    connect(this, &QThread::finished, _silence_timer.data(), &QTimer::stop);
    armRequestTimer();

    const qlonglong header = serverParam(QStringLiteral("max_header_size")).toLongLong();
    if (header > 0)
        _reader.setMaxHeaderSize(int(qMin<qlonglong>(header, INT_MAX)));
    const qlonglong body = serverParam(QStringLiteral("max_body_size")).toLongLong();
    if (body > 0)
        _reader.setMaxBodySize(body);
    exec();
}

void HttpTcpPeerConnectionBase::routeRequest(HttpRouterBase& router)
{
    router.route();
}

void HttpTcpPeerConnectionBase::onReadReady()
{
    AMB_FN("Ambrisk/Network/Server/HttpTcpPeerConnectionBase");
    if (_request_taken) {
        // A connection carries one request: later bytes are read and dropped.
        if (!_socket.isNull())
            _socket->readAll();
        return;
    }
    try {
        TcpPeerConnectionBase::onReadReady();
    } catch (std::exception const& e) {
        qDebug().noquote() << ExceptionText::caught(fn, e);
    }
    const QByteArray bytes = _socket.isNull() ? QByteArray() : _socket->readAll();
    if (_held.grow(bytes.size()))
        proceed(_reader.append(bytes));
    else
        proceed(_reader.refuse(503, QStringLiteral("the requests in hand hold %1 of the %2 bytes allowed")
                                        .arg(RequestMemoryBudget::inUse())
                                        .arg(RequestMemoryBudget::limit())));
}

void HttpTcpPeerConnectionBase::onSilence()
{
    // Anything short of a complete request keeps waiting for bytes, within the idle time.
    if (!_request_taken && _reader.endAtSilence() == HttpMessageReader::Complete)
        proceed(HttpMessageReader::Complete);
}

void HttpTcpPeerConnectionBase::proceed(HttpMessageReader::State state)
{
    AMB_FN("Ambrisk/Network/Server/HttpTcpPeerConnectionBase");
    try {
        switch (state) {
        case HttpMessageReader::Incomplete:
            // A peer that stops in mid-request must not hold the thread: the idle time
            // counts again from every read.
            _idle_timer->start();
            if (!_reading_body && _reader.headerEnded()) {
                _reading_body = true;
                _part_clock.restart();
            }
            armRequestTimer();
            if (_reader.headerEnded())
                _silence_timer->stop();
            else
                _silence_timer->start();
            break;
        case HttpMessageReader::Complete:
            takeRequest();
            answer();
            break;
        case HttpMessageReader::Refused:
            takeRequest();
            refuse(_reader.refusalStatus(), _reader.refusalProblem());
            break;
        }
    } catch (std::exception const& e) {
        const QString text = ExceptionText::caught(fn, e);
        qDebug().noquote() << text;
        addToLog(text);
        quit();
    }
}

void HttpTcpPeerConnectionBase::armRequestTimer()
{
    const qint64 received = _reader.receivedInPart();
    const qint64 allowed = _reading_body
        ? _body_timeout_ms + received * 1000 / _body_min_rate
        : qMin<qint64>(qMax(_header_timeout_ms, _header_max_timeout_ms),
                       _header_timeout_ms + received * 1000 / _header_min_rate);
    _request_timer->start(int(qBound<qint64>(0, allowed - _part_clock.elapsed(), INT_MAX)));
}

void HttpTcpPeerConnectionBase::takeRequest()
{
    _request_taken = true;
    // Routing and answering are not bounded by the request's times.
    _request_timer->stop();
    _silence_timer->stop();
}

void HttpTcpPeerConnectionBase::answer()
{
    AMB_FN("Ambrisk/Network/Server/HttpTcpPeerConnectionBase");
    // No controller starts once the service stops: what it works on is about to close.
    if (serverStopping()) {
        refuse(503, stoppingText());
        return;
    }
    QByteArray bytes;
    int failedStatus = 0;
    QString failure;
    QString reason;
    {
        const std::unique_ptr<HttpRouterBase> router = createRouter();
        if (!router)
            ExceptionText::raise(fn, __LINE__, QStringLiteral("'router' is null"));
        router->request.setRawData(_reader.head());
        router->request.parseRawData();
        // Handed over, not copied: a body may be large.
        router->request.body = _reader.takeBody();
        const SharedPointerEx<StartLineResponse> line = router->response.startLineResponse();
        try {
            // Only these methods are served; a router would read another as a path it cannot take.
            if (router->request.startLineRequest()->method() == StartLineRequest::UNDEFINED) {
                line->setStatus(400);
                ExceptionText::raise(fn, __LINE__, QStringLiteral("method not served"));
            }
            routeRequest(*router);
        } catch (std::exception const& e) {
            // A router that said what was wrong with the request set a 4xx status first.
            failedStatus = line->status() >= 400 && line->status() < 500 ? line->status() : 500;
            failure = ExceptionText::caught(fn, e);
            reason = ExceptionText::description(e);
        }
        if (failedStatus == 0) {
            if (line->status() == 0) {
                line->setStatus(200);
                line->setReasonPhrase(QStringLiteral("OK"));
            }
            if (line->httpVersion().isEmpty())
                line->setHttpVersion(QStringLiteral("HTTP/1.1"));
            router->response.headers.insert(QStringLiteral("Connection"), QStringLiteral("close"));
            bytes = router->response.generate();
        }
    }
    // The router, and with it the request's body, is gone.
    _held.release();
    if (failedStatus != 0) {
        qDebug().noquote() << failure;
        refuse(failedStatus, failure, reason);
        return;
    }
    write2socket(bytes, true);
    closeAfterAnswer();
}

void HttpTcpPeerConnectionBase::refuse(int status, QString const& problem, QString const& reason)
{
    addToLog(QStringLiteral("Request from '%1' refused: %2").arg(_connection_key, problem));
    _held.release();
    HttpDocumentResponse response;
    response.startLineResponse()->setHttpVersion(QStringLiteral("HTTP/1.1"));
    response.startLineResponse()->setStatus(status);
    response.startLineResponse()->setReasonPhrase(HttpMessageReader::reasonPhrase(status));
    response.headers.insert(QStringLiteral("Content-Type"), QStringLiteral("text/plain; charset=utf-8"));
    response.headers.insert(QStringLiteral("Connection"), QStringLiteral("close"));
    // A caller must be able to tell "ask again later" from "your request broke the server".
    response.body = (reason.isNull() ? problem : reason).toUtf8() + '\n';
    write2socket(response.generate(), true);
    closeAfterAnswer();
}

QString HttpTcpPeerConnectionBase::stoppingText()
{
    return QStringLiteral("the service is stopping; send the request again once it runs");
}

void HttpTcpPeerConnectionBase::endForStop()
{
    // Runs in this thread once the request in hand, if any, has been answered.
    QMetaObject::invokeMethod(this, [this] { refuseForStop(); }, Qt::QueuedConnection);
}

void HttpTcpPeerConnectionBase::refuseForStop()
{
    AMB_FN("Ambrisk/Network/Server/HttpTcpPeerConnectionBase");
    _ending_for_stop = true;
    try {
        if (!_request_taken) {
            takeRequest();
            refuse(503, stoppingText());
        } else if (!_socket.isNull() && _socket->state() == QAbstractSocket::ConnectedState) {
            // Answered and waiting for the peer to close: not for long now.
            _idle_timer->start(stopDrainMs);
        } else {
            quit();
        }
    } catch (std::exception const& e) {
        addToLog(ExceptionText::caught(fn, e));
        quit();
    }
}

void HttpTcpPeerConnectionBase::closeAfterAnswer()
{
    // Closing while request bytes are still unread would reset the connection and could
    // destroy the answer on its way: end the sending side and drop what still arrives
    // until the peer closes, for at most the idle time (less in a stop).
    if (_socket->state() != QAbstractSocket::ConnectedState) {
        quit();
        return;
    }
    ::shutdown(int(_socket->socketDescriptor()), SHUT_WR);
    if (_ending_for_stop)
        _idle_timer->start(stopDrainMs);
    else
        _idle_timer->start();
}
