// HTTPS client of the online-shop service: token authentication and catalogue import.
#pragma once

#include "Ambrisk/Network/Server/http_document/httpmessagereader.h"
#include "Ambrisk/log.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>

class HoroshopClient : public QObject
{
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;

    static constexpr int defaultPort = 443;
    static constexpr int defaultWaitMs = 20000;       // one handshake, write or read wait
    static constexpr int defaultExchangeMs = 120000;  // cap of one whole exchange
    static constexpr int tokenLifeSecs = 540;
    // The wait for an answer, and the cap of its exchange, grow by a second per this many bytes sent: a shop
    // takes longer over a larger list.
    static constexpr int defaultBytesPerExtraSecond = 10000;
    // Debug output of a list or an answer: its size and its first items, at most this many characters.
    static constexpr int maxDebugChars = 1000;
    // An answer larger than this fails its exchange.
    static constexpr qint64 defaultMaxAnswerBytes = qint64(64) << 20;

    // The clock decides the token's validity; by default the current UTC time.
    explicit HoroshopClient(QObject* parent = nullptr, Clock clock = Clock());

    void Init(const QString& address, const Log& log);
    void setLog(const Log& log);
    void setUser(const QString& user);
    void setPassword(const QString& password);
    // The service listens on 443; other ports and shorter waits serve tests.
    void setPort(int port);
    void setTimeouts(int waitMs, int exchangeMs, int bytesPerExtraSecond = defaultBytesPerExtraSecond);
    void setMaxAnswerBytes(qint64 bytes);

    QString token();
    bool tokenExpired() const;
    void setToken();
    QJsonObject importGoods(const QJsonArray& products);
    QJsonObject exportGoods(const QJsonObject& expr);
    // True when every article of `products` (as sent) is in the result exactly once, each with its items
    // taken (code 0), and nothing else is.
    bool checkResult(const QJsonObject& result, const QJsonArray& products);

    // One exchange on a TLS connection of its own; fills the last answer or emits `error`.
    void socketSend(const QByteArray& body, const QString& path);
    // The JSON object of a complete HTTP answer with status 200; otherwise an empty object.
    QJsonObject getJson(const QByteArray& answer);

    QString status() const { return m_status; }
    bool requestFailed() const { return m_requestFailed; }

    // The one-line form of a request body: key order sorted, "warehouse" first; scalars
    // written by Qt's JSON writer.
    static QByteArray oneLine(const QJsonValue& value);
    // The text with the values of token and password members replaced by "***".
    static QString masked(const QString& text);
    // A bounded view of a list or an answer for the debug output: its size and its first items, masked.
    static QString debugText(const QJsonValue& value);

signals:
    void error(int socketError, QString message);

private:
    // The framework's reader, set for the service's answers: chunked bodies, bodies to the end
    // of the stream, at most maxAnswerBytes.
    HttpMessageReader answerReader() const;
    QJsonObject response(const QByteArray& body, const QString& path, const QStringList& statuses);
    void fail(int socketError, const QString& message);
    // One line at log level 0 for an answer that brings no result: the request, what came back and the
    // first bytes of its body.
    void logRefusal(const QString& path, const QString& what);

    Log log;
    QString authToken;
    QDateTime tokenValidUntil;
    QByteArray rawAnswer;
    QJsonObject lastAnswer;
    QUrl url;
    bool m_requestFailed = false;
    QString m_status;
    QString user;
    QString password;
    QMutex answerMutex;
    Clock clock;
    int port = defaultPort;
    int waitMs = defaultWaitMs;
    int exchangeMs = defaultExchangeMs;
    int bytesPerExtraSecond = defaultBytesPerExtraSecond;
    qint64 maxAnswerBytes = defaultMaxAnswerBytes;
};
