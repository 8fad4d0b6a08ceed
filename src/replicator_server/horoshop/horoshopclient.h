// HTTPS client of the online-shop service: token authentication and catalogue import.
#pragma once

#include "Ambrisk/Network/Server/http_document/httpmessagereader.h"
#include "Ambrisk/log.h"
#include "replicator_server/horoshop/jsonview.h"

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

class QElapsedTimer;
class QSslSocket;

class HoroshopClient : public QObject
{
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;
    // True once the program stops: every wait of an exchange gives way to it.
    using StopCheck = std::function<bool()>;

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
    // The longest a wait goes without looking for a stop.
    static constexpr int stopCheckMs = 100;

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
    void setStopCheck(StopCheck stopped);

    QString token();
    bool tokenExpired() const;
    void setToken();
    // The "response" object of the import's answer; no value when none came (which is logged).
    JsonView importGoods(const QJsonArray& products);
    JsonView exportGoods(const QJsonObject& expr);
    // True when every article of `products` (as sent) is in the result exactly once, with one item, taken: its
    // code the JSON number 0; and nothing else is. Otherwise one line at log level 0 says why.
    bool checkResult(const JsonView& result, const QJsonArray& products);

    // One exchange on a TLS connection of its own; fills the last answer or emits `error`.
    void socketSend(const QByteArray& body, const QString& path);
    // The JSON object of a complete HTTP answer with status 200; otherwise no value.
    JsonView getJson(const QByteArray& answer);

    QString status() const { return m_status; }
    bool requestFailed() const { return m_requestFailed; }

    // The one-line form of a request body: key order sorted, "warehouse" first; scalars
    // written by Qt's JSON writer.
    static QByteArray oneLine(const QJsonValue& value);
    // The UTF-8 text with the values of token and password members replaced by "***", then cut to at most
    // `maxChars` characters (all of it when negative).
    static QString masked(const QByteArray& text, int maxChars = -1);
    // A bounded view of a list for the debug output: its size and its first items, masked.
    static QString debugText(const QJsonValue& value);
    // A bounded view of an answer: its size and its first characters, masked.
    static QString debugText(const JsonView& answer);

signals:
    void error(int socketError, QString message);

private:
    // How a wait of an exchange ended.
    enum class Waited { Done, Failed, TimedOut, Stopped };

    // The framework's reader, set for the service's answers: chunked bodies, bodies to the end
    // of the stream, at most maxAnswerBytes.
    HttpMessageReader answerReader() const;
    // The JSON object of a complete answer's body when its status line is that of an HTTP 200.
    static JsonView answerJson(const QByteArray& statusLine, const QByteArray& body);
    JsonView response(const QByteArray& body, const QString& path, const QStringList& statuses);
    bool stopped() const { return stopCheck && stopCheck(); }
    // Repeats `step` (a socket's wait, given its milliseconds) in slices until it succeeds, fails, the
    // exchange's clock passes `deadline` or the program stops.
    Waited waitFor(const QSslSocket& socket, const std::function<bool(int)>& step, qint64 deadline,
                   const QElapsedTimer& clock) const;
    // A TCP connection to the service's host on `port`, handed to the socket; the name is resolved in a
    // thread of its own, so that neither the resolver nor the connect holds up a stop. A failure's socket
    // error and text go to `error` and `message`.
    Waited connectSocket(QSslSocket& socket, qint64 deadline, const QElapsedTimer& clock, int& error,
                         QString& message) const;
    void fail(int socketError, const QString& message);
    // Fails the exchange for a wait that did not end in Done; `socketError` and `message` tell a failure.
    void failWait(Waited how, int socketError, const QString& message);
    // One line at log level 0 for an answer that brings no result: the request, what came back and the
    // first bytes of its body.
    void logRefusal(const QString& path, const QString& what);

    Log log;
    QString authToken;
    QDateTime tokenValidUntil;
    // The last answer: its status line, its body, and the body as a JSON object (no value when it is none).
    QByteArray statusLine;
    QByteArray answerBody;
    JsonView lastAnswer;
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
    StopCheck stopCheck;
};
