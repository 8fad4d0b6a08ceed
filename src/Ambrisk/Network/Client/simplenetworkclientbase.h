// Blocking HTTP client: posts compressed text or JSON to "<path prefix>/<action>" of a server
// and waits in the calling thread for the whole answer.
#pragma once

#include "Ambrisk/Network/Client/requestresult.h"
#include "Ambrisk/Network/Server/http_document/httpdocumentrequest.h"
#include "Ambrisk/log.h"

#include <QByteArray>
#include <QJsonObject>
#include <QMutex>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>

class QNetworkAccessManager;

class SimpleNetworkClientBase : public QObject
{
    Q_OBJECT
public:
    // Each wait of an exchange (connect, write, every read) by default.
    static constexpr int defaultExchangeWaitMs = 25000;

    explicit SimpleNetworkClientBase(QObject* parent = nullptr);
    ~SimpleNetworkClientBase() override;

    // Copies the log and sets the server's URL with the given port.
    virtual void Init(Log& log, QString const& url, int const& port);
    // The blocking exchange; the answer's body is left in the incoming data.
    virtual void socketSend(StartLineRequest::Method const& method, QByteArray const& data);
    virtual void blockingSend(StartLineRequest::Method const& method, QByteArray const& data);
    virtual void blockingPost(QByteArray const& data);
    // Sends the text compressed and returns the uncompressed answer; empty, with the error flag set,
    // when the exchange failed or its body is not compressed data.
    virtual QByteArray compressSend(StartLineRequest::Method const& method, QString const& text);
    virtual QByteArray compressSend(StartLineRequest::Method const& method, QJsonObject const& json);
    virtual QByteArray compressPost(QString const& text);
    virtual QByteArray compressPost(QJsonObject const& json);
    // The parsed answer; an error, also for the client's error flag, when the exchange failed or the
    // answer is not a JSON object (or the empty text) of the service.
    virtual RequestResult actionPost(QString const& action, QString const& text);
    virtual RequestResult actionPost(QString const& action, QJsonObject const& json);
    // Posts through Qt's network access manager without waiting; the request travels while
    // the calling thread runs its event loop, and nothing reads the answer.
    virtual void doPost(QByteArray const& data);
    virtual void actionDoPost(QString const& action, QString const& text);

    void copyClient(SimpleNetworkClientBase* other);
    // The answer of the last exchange; empty, with the error flag set and a log line, when
    // there is none, it is incomplete or its status is not 200 (the error then names the status
    // and the start of the body).
    QByteArray incomingData();
    // The status of the last exchange's answer; 0 when none was read.
    int status() const { return _status; }

    QUrl url() const { return _url; }
    QString pathPrefix() const { return _path_prefix; }
    void setPathPrefix(QString const& prefix) { _path_prefix = prefix; }
    QString action() const { return _action; }
    int timeout() const { return _timeout; }
    void setTimeout(int ms) { _timeout = ms; }
    int exchangeWaitMs() const { return _exchange_wait_ms; }
    void setExchangeWaitMs(int ms) { _exchange_wait_ms = ms; }
    bool isError() const { return _is_error; }
    QString lastError() const { return _last_error; }
    RequestResult result() const { return _result; }

signals:
    void finished();
    void error(int socketError, QString message);

public slots:
    void onNetworkError(QNetworkReply::NetworkError code);
    void updateProgress(qint64 current_data_size, qint64 indata_size);
    void emitFinished();

protected:
    Log _log;
    QUrl _url;
    QString _content_type = QStringLiteral("text/json");
    QString _path_prefix;
    QString _action;
    QByteArray _incoming_data;
    qint64 _expected_size = 0;
    int _timeout = 20000;
    bool _is_error = false;
    QString _last_error;
    QPointer<QNetworkReply> _reply;
    QTimer _timer;
    bool _finished = false;
    RequestResult _result;
    HttpDocumentRequest _request;
    QMutex _mutex;
    int _exchange_wait_ms = defaultExchangeWaitMs;
    int _status = 0;
    QString _status_line;

    // Sets the error flag and the last error, and logs it.
    void noteError(QString const& message);

private:
    QNetworkAccessManager* _network = nullptr;
};
