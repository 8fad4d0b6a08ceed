#include "Ambrisk/Network/Server/httptcppeerconnectionbase.h"

#include "Ambrisk/Network/Server/router/httprouterbase.h"
#include "Ambrisk/exceptiontext.h"

#include <QDebug>
#include <QTcpSocket>
#include <QTimer>

#include <climits>
#include <sys/socket.h>

HttpTcpPeerConnectionBase::HttpTcpPeerConnectionBase() = default;

HttpTcpPeerConnectionBase::~HttpTcpPeerConnectionBase()
{
    quit();
    wait();
}

void HttpTcpPeerConnectionBase::run()
{
    TcpPeerConnectionBase::run();
    _request_timer.reset(new QTimer);
    _request_timer->setSingleShot(true);
    connect(_request_timer.data(), &QTimer::timeout, this, &QThread::quit);
    // Stopped in this thread: the connection is freed in the manager thread.
    connect(this, &QThread::finished, _request_timer.data(), &QTimer::stop);
    const int limit = serverParam(QStringLiteral("request_timeout")).toInt();
    _request_timer->start(limit > 0 ? limit : defaultRequestTimeoutMs);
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
    try {
        switch (_reader.append(_socket->readAll())) {
        case HttpMessageReader::Incomplete:
            // A peer that stops in mid-request must not hold the thread: the idle time
            // counts again from every read.
            _idle_timer->start();
            break;
        case HttpMessageReader::Complete:
            takeRequest();
            answer(_reader.message());
            break;
        case HttpMessageReader::Refused:
            takeRequest();
            refuse();
            break;
        }
    } catch (std::exception const& e) {
        const QString text = ExceptionText::caught(fn, e);
        qDebug().noquote() << text;
        addToLog(text);
        quit();
    }
}

void HttpTcpPeerConnectionBase::takeRequest()
{
    _request_taken = true;
    // Routing and answering are not bounded by the request time.
    _request_timer->stop();
}

void HttpTcpPeerConnectionBase::answer(QByteArray const& request)
{
    AMB_FN("Ambrisk/Network/Server/HttpTcpPeerConnectionBase");
    const std::unique_ptr<HttpRouterBase> router = createRouter();
    if (!router)
        ExceptionText::raise(fn, __LINE__, QStringLiteral("'router' is null"));
    router->request.setRawData(request);
    router->request.parseRawData();
    routeRequest(*router);

    const SharedPointerEx<StartLineResponse> line = router->response.startLineResponse();
    if (line->status() == 0) {
        line->setStatus(200);
        line->setReasonPhrase(QStringLiteral("OK"));
    }
    if (line->httpVersion().isEmpty())
        line->setHttpVersion(QStringLiteral("HTTP/1.1"));
    router->response.headers.insert(QStringLiteral("Connection"), QStringLiteral("close"));
    write2socket(router->response.generate(), true);
    closeAfterAnswer();
}

void HttpTcpPeerConnectionBase::refuse()
{
    addToLog(QStringLiteral("Request from '%1' refused: %2").arg(_connection_key, _reader.refusalProblem()));
    HttpDocumentResponse response;
    response.startLineResponse()->setHttpVersion(QStringLiteral("HTTP/1.1"));
    response.startLineResponse()->setStatus(_reader.refusalStatus());
    response.startLineResponse()->setReasonPhrase(_reader.refusalReason());
    response.headers.insert(QStringLiteral("Connection"), QStringLiteral("close"));
    write2socket(response.generate(), true);
    closeAfterAnswer();
}

void HttpTcpPeerConnectionBase::closeAfterAnswer()
{
    // Closing while request bytes are still unread would reset the connection and could
    // destroy the answer on its way: end the sending side and drop what still arrives
    // until the peer closes, for at most the idle time.
    if (_socket->state() != QAbstractSocket::ConnectedState) {
        quit();
        return;
    }
    ::shutdown(int(_socket->socketDescriptor()), SHUT_WR);
    _idle_timer->start();
}
