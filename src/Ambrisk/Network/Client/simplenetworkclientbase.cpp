/*
 * Sends requests to a service over HTTP. On the blocking path, actionPost sets the action and
 * compressPost compresses the text. socketSend then builds the request under _mutex, exchanges it
 * on a fresh socket and stores the status, start line and body. incomingData judges that answer,
 * compressSend unpacks it, and actionPost wraps it in a RequestResult. noteError records failures
 * in _is_error and _last_error, while socket failures go out through the error signal. The
 * asynchronous path is doPost, and the timer ends it by emitting finished.
 */
#include "Ambrisk/Network/Client/simplenetworkclientbase.h"

#include "Ambrisk/Network/Server/http_document/httpmessagereader.h"
#include "Ambrisk/Network/convertation.h"

#include <QDebug>
#include <QJsonDocument>
#include <QMetaEnum>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QTcpSocket>
#include <QtEndian>

SimpleNetworkClientBase::SimpleNetworkClientBase(QObject* parent) : QObject(parent)
{
    connect(&_timer, &QTimer::timeout, this, &SimpleNetworkClientBase::emitFinished);
    // A direct connection sets _finished inside the emit itself, in the emitting thread.
    connect(this, &SimpleNetworkClientBase::finished, this, [this] { _finished = true; }, Qt::DirectConnection);
}

SimpleNetworkClientBase::~SimpleNetworkClientBase()
{
    if (_reply)
        _reply->deleteLater();
}

void SimpleNetworkClientBase::Init(Log& log, QString const& url, int const& port)
{
    _log.copy(log);
    // The port set after parsing replaces any port written in the URL text.
    _url = QUrl(url, QUrl::TolerantMode);
    _url.setPort(port);
}

void SimpleNetworkClientBase::copyClient(SimpleNetworkClientBase* other)
{
    _url = other->_url;
    _content_type = other->_content_type;
    _path_prefix = other->_path_prefix;
    _action = other->_action;
    _timeout = other->_timeout;
}

namespace {
// Largest plain size of a compressed body that an error message unpacks to show its start.
constexpr quint32 shownInflatedAtMost = 1 << 20;

// qCompress output holds a zlib stream after the size: other bytes are no compressed text, whatever size
// they seem to give, and are not handed to qUncompress, which would first allocate that size.
bool holdsZlibStream(QByteArray const& body)
{
    // The first four bytes of qCompress output are the big-endian plain size, and a zlib stream
    // with the default window starts with 0x78. A 5-byte body is therefore always refused.
    return body.size() > 5 && quint8(body.at(4)) == 0x78;
}

// The plain text of a failure's body when it is a small compressed text; empty otherwise.
QByteArray failurePlainText(QByteArray const& body)
{
    // A size header of 00 10 00 01 means 1,048,577 bytes, one above 1 << 20, so such a body is
    // shown raw.
    const bool small = holdsZlibStream(body) && qFromBigEndian<quint32>(body.constData()) <= shownInflatedAtMost;
    return small ? qUncompress(body) : QByteArray();
}

// The start of an answer's body for an error message: its plain text when it is a small compressed text.
QString bodyStart(QByteArray const& body)
{
    const QByteArray plain = failurePlainText(body);
    return RequestResult::firstBytes(plain.isEmpty() ? body : plain);
}

// The qCompress form of the empty text.
bool isEmptyText(QByteArray const& compressed)
{
    // holdsZlibStream refuses these 4 bytes, so compressSend needs this test to tell an empty
    // answer from bytes that are not compressed.
    return compressed == QByteArray(4, '\0');
}
}

void SimpleNetworkClientBase::socketSend(StartLineRequest::Method const& method, QByteArray const& data)
{
    // Clearing the answer fields first means a failed exchange never leaves the previous call's
    // answer behind.
    _is_error = false;
    _incoming_data.clear();
    _expected_size = 0;
    _status = 0;
    _status_line.clear();

    QByteArray request;
    {
        // _mutex guards _request and the answer fields, which incomingData and actionPost read
        // under the same lock.
        QMutexLocker locker(&_mutex);
        const SharedPointerEx<StartLineRequest> line = _request.startLineRequest();
        line->setMethod(method);
        line->setPath(_path_prefix + QLatin1Char('/') + _action);
        line->setHttpVersion(QStringLiteral("http/1.1"));
        _request.body = data;
        request = _request.generate();
    }

    QTcpSocket socket;
    const auto fail = [this](int code, QString const& text) { emit error(code, text); };
    socket.connectToHost(_url.host(), quint16(_url.port(-1)));
    // Each wait is bounded by _exchange_wait_ms. A failure returns with the answer fields still
    // empty, so incomingData then notes "Incoming data is empty".
    if (!socket.waitForConnected(_exchange_wait_ms))
        return fail(socket.error(), socket.errorString());

    socket.write(request);
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(_exchange_wait_ms))
            return fail(socket.error(), socket.errorString());
    }

    // Complete only once the header block has ended and the body holds Content-Length bytes.
    HttpMessageReader reader(HttpMessageReader::Response);
    // Bytes already buffered are read before waiting again. The loop ends without an answer when
    // nothing arrives within _exchange_wait_ms or the peer closes.
    while (socket.bytesAvailable() > 0 || socket.waitForReadyRead(_exchange_wait_ms)) {
        const HttpMessageReader::State state = reader.append(socket.readAll());
        if (state == HttpMessageReader::Refused)
            return fail(QAbstractSocket::UnknownSocketError,
                        QStringLiteral("Unreadable answer: %1").arg(reader.refusalProblem()));
        if (state != HttpMessageReader::Complete)
            continue;
        _expected_size = reader.contentLength();
        const QByteArray startLine = reader.startLine();
        const QList<QByteArray> words = startLine.split(' ');
        {
            QMutexLocker locker(&_mutex);
            // The status is the second word of the start line, so "HTTP/1.1 404 Not Found" gives
            // 404. A one-word line gives 0, which incomingData treats like 200.
            _status = words.size() > 1 ? words.at(1).toInt() : 0;
            _status_line = QString::fromLatin1(startLine);
            _incoming_data = reader.takeBody();
        }
        qInfo() << "Load" << _incoming_data.size() << "of" << _expected_size << "EXIT";
        return;
    }
    fail(socket.error(), socket.errorString());
}

void SimpleNetworkClientBase::blockingSend(StartLineRequest::Method const& method, QByteArray const& data)
{
    _finished = false;
    socketSend(method, data);
}

void SimpleNetworkClientBase::blockingPost(QByteArray const& data)
{
    blockingSend(StartLineRequest::POST, data);
}

QByteArray SimpleNetworkClientBase::compressSend(StartLineRequest::Method const& method, QString const& text)
{
    // Compression level 9 is used, and the service is expected to answer in the same qCompress
    // form.
    blockingSend(method, qCompress(text.toUtf8(), 9));
    const QByteArray in = incomingData();
    if (_is_error)
        return in;
    // An empty answer arrives as four zero bytes. It yields an empty plain text and no error.
    const QByteArray plain = holdsZlibStream(in) ? qUncompress(in) : QByteArray();
    if (plain.isEmpty() && !isEmptyText(in)) {
        noteError(QStringLiteral("The answer is not compressed data: %1").arg(RequestResult::firstBytes(in)));
        return QByteArray();
    }
    return plain;
}

QByteArray SimpleNetworkClientBase::compressSend(StartLineRequest::Method const& method, QJsonObject const& json)
{
    // An empty object is sent as the empty text, not as "{}".
    const QString text =
        json.isEmpty() ? QString() : QString::fromUtf8(QJsonDocument(json).toJson(QJsonDocument::Compact));
    return compressSend(method, text);
}

QByteArray SimpleNetworkClientBase::compressPost(QString const& text)
{
    return compressSend(StartLineRequest::POST, text);
}

QByteArray SimpleNetworkClientBase::compressPost(QJsonObject const& json)
{
    return compressSend(StartLineRequest::POST, json);
}

RequestResult SimpleNetworkClientBase::actionPost(QString const& action, QString const& text)
{
    _action = action;
    const QByteArray answer = compressPost(text);
    QByteArray failureBody;
    // incomingData returned nothing on failure, so the raw body is read again. Only a small
    // compressed body is unpacked for RequestResult::failed to parse.
    if (_is_error) {
        QMutexLocker locker(&_mutex);
        failureBody = failurePlainText(_incoming_data);
    }
    _result = _is_error ? RequestResult::failed(_last_error, failureBody) : RequestResult(answer);
    // An answer that arrived but holds "ERROR" or no JSON object also marks the client as failed,
    // so _last_error matches the result.
    if (!_is_error && _result.isError())
        noteError(_result.errorText());
    return _result;
}

RequestResult SimpleNetworkClientBase::actionPost(QString const& action, QJsonObject const& json)
{
    return actionPost(action, Convertation::jsonObjectToString(json));
}

void SimpleNetworkClientBase::doPost(QByteArray const& data)
{
    // The manager is created on first use and owned by this object.
    if (!_network)
        _network = new QNetworkAccessManager(this);
    QNetworkRequest request(QUrl(_url.toString() + QLatin1Char('/') + _path_prefix + QLatin1Char('/') + _action));
    request.setHeader(QNetworkRequest::ContentTypeHeader, _content_type);
    request.setHeader(QNetworkRequest::ContentLengthHeader, data.size());
    _reply = _network->post(request, data);
    connect(_reply.data(), &QNetworkReply::finished, _reply.data(), &QObject::deleteLater);
}

void SimpleNetworkClientBase::actionDoPost(QString const& action, QString const& text)
{
    _action = action;
    // The body is sent compressed as in the blocking path, but no answer is read back here.
    doPost(qCompress(text.toUtf8(), 9));
}

QByteArray SimpleNetworkClientBase::incomingData()
{
    QString message;
    {
        QMutexLocker locker(&_mutex);
        // An answer other than 200 is a failure, whatever its body holds.
        if (_status != 200 && _status != 0)
            message = QStringLiteral("Answered %1: %2").arg(_status_line, bodyStart(_incoming_data));
        else if (_incoming_data.isEmpty())
            message = QStringLiteral("Incoming data is empty");
        else if (_expected_size <= _incoming_data.size())
            return _incoming_data;
        else
            message = QStringLiteral("All file is NOT downloaded (%1 of %2)").arg(_incoming_data.size()).arg(_expected_size);
    }
    // The message is built under the lock but noted after it is released.
    noteError(message);
    return QByteArray();
}

void SimpleNetworkClientBase::noteError(QString const& message)
{
    // The flag stays set until the next socketSend clears it.
    _is_error = true;
    _log.add(message);
    _last_error = message;
}

void SimpleNetworkClientBase::emitFinished()
{
    qWarning().noquote() << "SimpleNetworkClientBase::emitFinished() timeout: " + QString::number(_timeout);
    // Reached on the timer's timeout: the pending reply is dropped and finished sets _finished.
    if (_reply)
        _reply->deleteLater();
    emit finished();
}

void SimpleNetworkClientBase::onNetworkError(QNetworkReply::NetworkError code)
{
    qWarning().noquote() << QStringLiteral("SimpleNetworkClientBase::onNetworkError ")
                                + QString::fromLatin1(QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(code));
}

void SimpleNetworkClientBase::updateProgress(qint64 current_data_size, qint64 indata_size)
{
    // The reported total becomes the size that incomingData compares the received body against.
    _expected_size = indata_size;
    qDebug().noquote() << QStringLiteral("Load %1 of %2").arg(current_data_size).arg(indata_size);
}
