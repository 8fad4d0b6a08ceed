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

SimpleNetworkClientBase::SimpleNetworkClientBase(QObject* parent) : QObject(parent)
{
    connect(&_timer, &QTimer::timeout, this, &SimpleNetworkClientBase::emitFinished);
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

void SimpleNetworkClientBase::socketSend(StartLineRequest::Method const& method, QByteArray const& data)
{
    _is_error = false;
    _incoming_data.clear();
    _expected_size = 0;

    QByteArray request;
    {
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
    if (!socket.waitForConnected(_exchange_wait_ms))
        return fail(socket.error(), socket.errorString());

    socket.write(request);
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(_exchange_wait_ms))
            return fail(socket.error(), socket.errorString());
    }

    // Complete only once the header block has ended and the body holds Content-Length bytes.
    HttpMessageReader reader(HttpMessageReader::Response);
    while (socket.bytesAvailable() > 0 || socket.waitForReadyRead(_exchange_wait_ms)) {
        const HttpMessageReader::State state = reader.append(socket.readAll());
        if (state == HttpMessageReader::Refused)
            return fail(QAbstractSocket::UnknownSocketError,
                        QStringLiteral("Unreadable answer: %1").arg(reader.refusalProblem()));
        if (state != HttpMessageReader::Complete)
            continue;
        _expected_size = reader.contentLength();
        {
            QMutexLocker locker(&_mutex);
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
    blockingSend(method, qCompress(text.toUtf8(), 9));
    const QByteArray in = incomingData();
    return _is_error ? in : qUncompress(in);
}

QByteArray SimpleNetworkClientBase::compressSend(StartLineRequest::Method const& method, QJsonObject const& json)
{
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
    _result = RequestResult(compressPost(text));
    return _result;
}

RequestResult SimpleNetworkClientBase::actionPost(QString const& action, QJsonObject const& json)
{
    return actionPost(action, Convertation::jsonObjectToString(json));
}

void SimpleNetworkClientBase::doPost(QByteArray const& data)
{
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
    doPost(qCompress(text.toUtf8(), 9));
}

QByteArray SimpleNetworkClientBase::incomingData()
{
    QString message;
    {
        QMutexLocker locker(&_mutex);
        if (_incoming_data.isEmpty())
            message = QStringLiteral("Incoming data is empty");
        else if (_expected_size <= _incoming_data.size())
            return _incoming_data;
        else
            message = QStringLiteral("All file is NOT downloaded (%1 of %2)").arg(_incoming_data.size()).arg(_expected_size);
    }
    _is_error = true;
    _log.add(message);
    _last_error = message;
    return QByteArray();
}

void SimpleNetworkClientBase::emitFinished()
{
    qWarning().noquote() << "SimpleNetworkClientBase::emitFinished() timeout: " + QString::number(_timeout);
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
    _expected_size = indata_size;
    qDebug().noquote() << QStringLiteral("Load %1 of %2").arg(current_data_size).arg(indata_size);
}
