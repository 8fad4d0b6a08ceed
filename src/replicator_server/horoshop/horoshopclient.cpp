#include "replicator_server/horoshop/horoshopclient.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSet>
#include <QSslConfiguration>
#include <QSslSocket>

#include <algorithm>

namespace {
const QStringList importStatuses{QStringLiteral("OK"), QStringLiteral("WARNING"), QStringLiteral("ERROR")};

QByteArray indented(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}
}

HoroshopClient::HoroshopClient(QObject* parent, Clock clock)
    : QObject(parent)
    , clock(clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTimeUtc(); }))
{
    // A new client counts its token as expired.
    tokenValidUntil = this->clock();
}

void HoroshopClient::Init(const QString& address, const Log& log)
{
    url = QUrl(address, QUrl::TolerantMode);
    setLog(log);
}

void HoroshopClient::setLog(const Log& log)
{
    this->log.copy(log);
}

void HoroshopClient::setUser(const QString& user)
{
    this->user = user;
}

void HoroshopClient::setPassword(const QString& password)
{
    this->password = password;
}

void HoroshopClient::setPort(int port)
{
    this->port = port;
}

void HoroshopClient::setTimeouts(int waitMs, int exchangeMs, int bytesPerExtraSecond)
{
    this->waitMs = waitMs;
    this->exchangeMs = exchangeMs;
    this->bytesPerExtraSecond = std::max(1, bytesPerExtraSecond);
}

void HoroshopClient::setMaxAnswerBytes(qint64 bytes)
{
    maxAnswerBytes = bytes;
}

QString HoroshopClient::token()
{
    qDebug() << "HoroshopClient::token()";
    if (tokenExpired())
        setToken();
    return authToken;
}

bool HoroshopClient::tokenExpired() const
{
    return !(clock() < tokenValidUntil);
}

void HoroshopClient::setToken()
{
    qDebug() << "HoroshopClient::setToken()";
    log.add(QStringLiteral("Horoshop::setToken()"));
    const QJsonObject body{{QStringLiteral("login"), user}, {QStringLiteral("password"), password}};
    const QJsonValue token =
        response(indented(body), QStringLiteral("/api/auth"), {QStringLiteral("OK")}).value(QStringLiteral("token"));
    if (!token.isString())
        return;
    authToken = token.toString();
    tokenValidUntil = clock().addSecs(tokenLifeSecs);
    qDebug() << "TOKEN: ***";
}

QJsonObject HoroshopClient::importGoods(const QJsonArray& products)
{
    qDebug() << "HoroshopClient::importGoods()";
    log.add(QStringLiteral("Horoshop::importCatalog()"));
    log.add(QStringLiteral("SSL Version: %1 %2")
                .arg(QSslSocket::sslLibraryBuildVersionString(), QSslSocket::sslLibraryVersionString()));
    const QString token = this->token();
    if (token.isEmpty())
        return QJsonObject();
    const QJsonObject request{{QStringLiteral("products"), products}, {QStringLiteral("token"), token}};
    const QByteArray body = oneLine(request);
    if (log.logLevel() > 5)
        log.add(QStringLiteral("Horoshop:outBody:") + masked(QString::fromUtf8(body)));
    const QJsonObject result = response(body, QStringLiteral("/api/catalog/import/"), importStatuses);
    qDebug().noquote() << "Result:" << debugText(result);
    return result;
}

QJsonObject HoroshopClient::exportGoods(const QJsonObject& expr)
{
    qDebug() << "HoroshopClient::exportGoods()";
    const QString token = this->token();
    const QJsonObject request{{QStringLiteral("expr"), expr}, {QStringLiteral("token"), token}};
    return response(indented(request), QStringLiteral("/api/catalog/export/"), importStatuses);
}

// One request; the answer's "response" object when its "status" holds one of `statuses`
// (tried in order); sets the status text of any JSON answer.
QJsonObject HoroshopClient::response(const QByteArray& body, const QString& path, const QStringList& statuses)
{
    lastAnswer = QJsonObject();
    m_status.clear();
    socketSend(body, path);
    const QJsonValue status = lastAnswer.value(QStringLiteral("status"));
    // A failed exchange or an answer without JSON was told already.
    if (m_requestFailed || lastAnswer.isEmpty())
        return QJsonObject();
    if (!status.isString()) {
        logRefusal(path, QStringLiteral("no status"));
        return QJsonObject();
    }
    m_status = status.toString();
    const QJsonValue response = lastAnswer.value(QStringLiteral("response"));
    // Whole words only: "NOT_OK" is no "OK".
    if (!statuses.contains(m_status) || !response.isObject()) {
        logRefusal(path, QStringLiteral("status ") + m_status);
        return QJsonObject();
    }
    return response.toObject();
}

void HoroshopClient::logRefusal(const QString& path, const QString& what)
{
    static constexpr int shownBytes = 200;
    HttpMessageReader reader = answerReader();
    reader.append(rawAnswer);
    reader.endOfStream();
    const QByteArray body = reader.takeBody();
    QString reason = masked(QString::fromUtf8(body.left(4 * shownBytes))).left(shownBytes).simplified();
    log.add(QStringLiteral("Horoshop: %1 answered %2: %3").arg(path, what, reason));
}

bool HoroshopClient::checkResult(const QJsonObject& result, const QJsonArray& products)
{
    qDebug() << "HoroshopClient::checkResult()";
    QSet<QString> sent;
    for (const QJsonValue& product : products)
        sent.insert(product.toObject().value(QStringLiteral("article")).toVariant().toString());
    int entries = 0;
    int accepted = 0;
    bool refused = false;
    // Articles confirmed once with every item taken, and entries that match no article sent or repeat one.
    QSet<QString> confirmed;
    QStringList strays;
    const QJsonArray entriesLog = result.value(QStringLiteral("log")).toArray();
    for (const QJsonValue& entry : entriesLog) {
        if (!entry.isObject())
            continue;
        ++entries;
        const QJsonObject e = entry.toObject();
        const QString article = e.value(QStringLiteral("article")).toVariant().toString();
        const QJsonArray info = e.value(QStringLiteral("info")).toArray();
        int taken = 0;
        int items = 0;
        for (const QJsonValue& item : info) {
            if (!item.isObject())
                continue;
            ++items;
            const QJsonObject i = item.toObject();
            const int code = i.value(QStringLiteral("code")).toInt(0);
            if (code == 0)
                ++taken;
            else
                refused = true;
            if (log.logLevel() > 5)
                log.add(QStringLiteral("Horoshop:ID:%1 CODE:%2 %3")
                            .arg(article, QString::number(code), i.value(QStringLiteral("message")).toString()));
        }
        accepted += taken;
        if (!sent.contains(article) || confirmed.contains(article))
            strays << article;
        else if (items > 0 && taken == items)
            confirmed.insert(article);
    }
    log.add(QStringLiteral("Horoshop:Total count:%1").arg(entries));
    log.add(QStringLiteral("Horoshop:Updated count:%1").arg(accepted));
    // One refused item fails the import even when other items of its entry were taken.
    const bool counted = !refused && entries != 0 && accepted == entries;
    if (confirmed.size() == sent.size() && strays.isEmpty())
        return counted;
    QStringList missing;
    for (const QJsonValue& product : products) {
        const QString article = product.toObject().value(QStringLiteral("article")).toVariant().toString();
        if (!confirmed.contains(article) && missing.size() < 10)
            missing << article;
    }
    log.add(QStringLiteral("Horoshop: the shop confirmed %1 of %2 articles sent; not confirmed: %3; not sent or repeated: %4")
                .arg(confirmed.size())
                .arg(sent.size())
                .arg(missing.join(QLatin1Char(',')), strays.mid(0, 10).join(QLatin1Char(','))));
    return false;
}

void HoroshopClient::fail(int socketError, const QString& message)
{
    m_requestFailed = true;
    emit error(socketError, message);
}

void HoroshopClient::socketSend(const QByteArray& body, const QString& path)
{
    qDebug() << "HoroshopClient::socketSend()" << path;
    m_requestFailed = false;
    const QByteArray header = QStringLiteral("POST %1 HTTP/1.1\r\nHost:%2\r\nContent-Type:application/json\r\n"
                                             "content-length:%3\r\n\r\n")
                                  .arg(path, url.host(), QString::number(body.size()))
                                  .toUtf8();
    // A larger list gives the shop more time to answer, and the exchange more time as a whole.
    const qint64 extraMs = qint64(body.size()) * 1000 / bytesPerExtraSecond;
    QElapsedTimer clockMs;
    clockMs.start();
    const auto wait = [&](qint64 ms = -1) {
        return int(std::max<qint64>(0, std::min<qint64>(ms < 0 ? waitMs : ms, exchangeMs + extraMs - clockMs.elapsed())));
    };

    // The platform's verification decides; certificate errors are never ignored.
    QSslSocket socket;
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setProtocol(QSsl::TlsV1_2);
    socket.setSslConfiguration(conf);
    socket.connectToHostEncrypted(url.host(), quint16(port), QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    if (!socket.waitForEncrypted(wait())) {
        fail(socket.error(), socket.errorString());
        return;
    }
    for (const QByteArray& part : {header, body}) {
        socket.write(part);
        while (socket.bytesToWrite() > 0) {
            if (!socket.waitForBytesWritten(wait())) {
                fail(socket.error(), socket.errorString());
                return;
            }
        }
    }

    // Read until the message is complete or unreadable, the peer closes, a wait passes in silence
    // or the exchange runs out of time.
    QByteArray data;
    HttpMessageReader reader = answerReader();
    while (reader.state() == HttpMessageReader::Incomplete) {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(data.isEmpty() ? wait(waitMs + extraMs) : wait()))
            break;
        const QByteArray bytes = socket.readAll();
        data += bytes;
        if (log.logLevel() > 5)
            log.add(QStringLiteral("READ:%1").arg(data.size()));
        reader.append(bytes);
        // Also a body whose announced length or chunks pass the cap.
        const bool tooLarge = reader.state() == HttpMessageReader::Refused && reader.refusalStatus() == 413;
        if (data.size() > maxAnswerBytes || tooLarge) {
            fail(int(QAbstractSocket::UnknownSocketError),
                 QStringLiteral("Answer larger than %1 bytes").arg(maxAnswerBytes));
            return;
        }
    }
    if (data.isEmpty()) {
        fail(socket.error(), socket.errorString());
        return;
    }
    // An answer without a length or chunks ends with the stream.
    reader.endOfStream();
    if (reader.framed() && reader.state() != HttpMessageReader::Complete) {
        fail(reader.state() == HttpMessageReader::Refused ? int(QAbstractSocket::UnknownSocketError)
                                                          : int(socket.error()),
             QStringLiteral("Incomplete answer after %1 bytes").arg(data.size()));
        return;
    }
    {
        QMutexLocker locker(&answerMutex);
        rawAnswer = data;
        if (log.logLevel() > 5) {
            const QByteArray head = reader.head();
            log.add(QStringLiteral("INCOMING_DATA:") + QString::fromUtf8(head.left(qMax(0, head.size() - 4)))
                    + QStringLiteral("\r\n\r\n") + masked(QString::fromUtf8(reader.takeBody())));
        }
        lastAnswer = getJson(rawAnswer);
    }
    qDebug().noquote() << debugText(lastAnswer);
    socket.close();
    if (lastAnswer.isEmpty())
        logRefusal(path, QString::fromUtf8(rawAnswer.left(std::max(0, rawAnswer.indexOf("\r\n")))).left(100));
}

QJsonObject HoroshopClient::getJson(const QByteArray& answer)
{
    HttpMessageReader reader = answerReader();
    reader.append(answer);
    if (reader.endOfStream() != HttpMessageReader::Complete)
        return QJsonObject();
    const QList<QByteArray> status = reader.startLine().split(' ');
    if (!status.value(0).startsWith("HTTP/") || status.value(1).toInt() != 200)
        return QJsonObject();
    const QByteArray body = reader.takeBody();
    if (log.logLevel() > 5)
        log.add(QStringLiteral("Hororoshop: RESPONSE:") + masked(QString::fromUtf8(body)));
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    return doc.isObject() ? doc.object() : QJsonObject();
}

HttpMessageReader HoroshopClient::answerReader() const
{
    HttpMessageReader reader(HttpMessageReader::Response);
    reader.setReadsChunked(true);
    reader.setReadsToStreamEnd(true);
    reader.setMaxBodySize(maxAnswerBytes);
    return reader;
}

QByteArray HoroshopClient::oneLine(const QJsonValue& value)
{
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        QStringList keys = object.keys();
        // A residue entry names its warehouse before the quantity.
        if (keys.removeAll(QStringLiteral("warehouse")) > 0)
            keys.prepend(QStringLiteral("warehouse"));
        QByteArray out("{");
        for (const QString& key : keys) {
            if (out.size() > 1)
                out += ',';
            out += oneLine(key) + ": " + oneLine(object.value(key));
        }
        return out + '}';
    }
    if (value.isArray()) {
        QByteArray out("[");
        for (const QJsonValue& v : value.toArray()) {
            if (out.size() > 1)
                out += ',';
            out += oneLine(v);
        }
        return out + ']';
    }
    // Qt writes a scalar with full escaping inside an array: "[<scalar>]".
    const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return text.mid(1, text.size() - 2);
}

namespace {
// Only the first items of every array are written out, so a list of any length costs the same.
constexpr int shownItems = 3;

QJsonValue firstItems(const QJsonValue& value)
{
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        QJsonArray first;
        for (int i = 0; i < std::min(shownItems, int(array.size())); ++i)
            first.append(firstItems(array.at(i)));
        return first;
    }
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        QJsonObject shown;
        for (auto it = object.begin(); it != object.end(); ++it)
            shown.insert(it.key(), firstItems(it.value()));
        return shown;
    }
    return value;
}
}

QString HoroshopClient::debugText(const QJsonValue& value)
{
    QString size;
    if (value.isArray())
        size = QStringLiteral("%1 items").arg(value.toArray().size());
    else if (value.isObject())
        size = QStringLiteral("%1 members").arg(value.toObject().size());
    const QByteArray text = oneLine(firstItems(value));
    // Masked before it is cut, so no secret is cut out of its quotes.
    QString out = masked(QString::fromUtf8(text.left(4 * maxDebugChars)));
    if (out.size() > maxDebugChars || text.size() > 4 * maxDebugChars)
        out = out.left(maxDebugChars) + QStringLiteral("...");
    return size.isEmpty() ? out : QStringLiteral("(%1) %2").arg(size, out);
}

QString HoroshopClient::masked(const QString& text)
{
    static const QRegularExpression secret(
        QStringLiteral(R"(("[^"]*(?:token|password)[^"]*"\s*:\s*")(?:[^"\\]|\\.)*")"),
        QRegularExpression::CaseInsensitiveOption);
    QString out = text;
    return out.replace(secret, QStringLiteral("\\1***\""));
}
