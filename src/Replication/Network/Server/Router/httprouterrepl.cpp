/*
 * Routes one parsed request. parseRequestQuery splits the path into group and command. route then
 * answers `mon` directly in plain text. For `r_s` and `tools` it inflates the body under a
 * memory-budget charge, hands the text to a fresh controller from the group's factory and
 * compresses the controller's answer. A body is refused for its declared size, for the budget, or
 * for a stream that runs past its declared size or is corrupt; the refusal is answered with a
 * status and a plain-text reason.
 */
#include "Replication/Network/Server/Router/httprouterrepl.h"

#include "Ambrisk/Network/Server/http_document/httpmessagereader.h"
#include "Ambrisk/Network/convertation.h"
#include "Ambrisk/exceptiontext.h"
#include "Ambrisk/log.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QtEndian>

#include <climits>
#include <cstring>

#include <zlib.h>

namespace {
const QString groupMon = QStringLiteral("mon");
const QString groupReplication = QStringLiteral("r_s");
const QString groupTools = QStringLiteral("tools");
}

void HttpRouterRepl::parseRequestQuery()
{
    AMB_FN("Replication/Network/Server/Router/HttpRouterRepl");
    const QStringList parts = request.startLineRequest()->path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.size() != 2) {
        refuseRequest();
        ExceptionText::raise(fn, __LINE__, QStringLiteral("REQUEST_QUERY_HAS_BAD_FORMAT"));
    }
    group = parts.at(0);
    command = parts.at(1);
}

void HttpRouterRepl::route()
{
    AMB_FN("Replication/Network/Server/Router/HttpRouterRepl");
    HttpRouterBase::route();
    // This is set before any group check, so an unknown group, or an exception thrown after this
    // point, leaves this compressed "ERROR" as the body.
    response.body = qCompress(QByteArrayLiteral("ERROR"), 9);

    if (group == groupMon) {
        response.body = monAnswer(command).toUtf8();
        return;
    }
    if (group != groupReplication && group != groupTools)
        return;
    // An empty body is not even the four zero bytes of an empty compressed text, so it is marked
    // 400 before any inflating is tried.
    if (request.body.isEmpty()) {
        refuseRequest();
        ExceptionText::raise(fn, __LINE__, QStringLiteral("REQUEST_BODY_IS_EMPTY"));
    }

    Log log;
    log.setLogFileName(logFileName);
    log.setLogPath(logPath);
    log.setLogLevel(logLevel);
    // Held until the controller is done with what the body became.
    RequestMemoryBudget::Share held;
    QString text;
    {
        QString refusal;
        int status = 0;
        // The plain bytes live only inside this block and are freed once they become text. The
        // budget share `held` stays charged until route returns.
        const QByteArray plain = uncompressBody(held, refusal, status);
        if (!refusal.isEmpty()) {
            log.add(QStringLiteral("Compressed body from '%1' refused: %2").arg(peer, refusal));
            // Run on an empty text, a statement's empty answer would read as carried out.
            const SharedPointerEx<StartLineResponse> line = response.startLineResponse();
            line->setStatus(status);
            line->setReasonPhrase(HttpMessageReader::reasonPhrase(status));
            response.headers.insert(QStringLiteral("Content-Type"), QStringLiteral("text/plain; charset=utf-8"));
            response.body = QStringLiteral("compressed body refused: %1\n").arg(refusal).toUtf8();
            return;
        }
        // The text ends at the first zero byte.
        text = QString::fromUtf8(plain.constData(), int(qstrnlen(plain.constData(), uint(plain.size()))));
    }
    if (logLevel > 9)
        log.debug(QStringLiteral("BODY: ") + loggableRequest(text));

    // `controllers` is the copy taken when the router was built. A group without a factory, or a
    // factory that returns null, raises here.
    const ControllerFactory factory = controllers.value(group);
    const QSharedPointer<SqlControllerBase> controller = factory ? factory() : nullptr;
    if (controller.isNull())
        ExceptionText::raise(fn, __LINE__, QStringLiteral("NO_CONTROLLER_FOR_GROUP '%1'").arg(group));
    controller->request = text;
    controller->command = command;
    controller->countToCommit = countToCommit;
    controller->dataBase = dataBase;
    controller->log.copy(log);
    // This points at the share on route's own stack frame, so the controller may charge its answer
    // rows to it only while controll runs.
    controller->answerMemory = &held;
    controller->controll();
    if (controller->failedStatus != 0) {
        // The answer text says why as well: a caller that reads only the body still sees the failure.
        log.add(QStringLiteral("Command '%1/%2' from '%3' failed (%4): %5")
                    .arg(group, command, peer, QString::number(controller->failedStatus),
                         controller->failure.simplified()));
        const SharedPointerEx<StartLineResponse> line = response.startLineResponse();
        line->setStatus(controller->failedStatus);
        line->setReasonPhrase(HttpMessageReader::reasonPhrase(controller->failedStatus));
    }
    // The answer is compressed at level 9 whether the command failed or not; only the status line
    // tells a failure apart.
    response.body = qCompress(controller->answer.toUtf8(), 9);
}

void HttpRouterRepl::refuseRequest()
{
    // This only sets the status. The exception the caller raises next is what stops the request.
    const SharedPointerEx<StartLineResponse> line = response.startLineResponse();
    line->setStatus(400);
    line->setReasonPhrase(HttpMessageReader::reasonPhrase(400));
}

QString HttpRouterRepl::monAnswer(QString const& command)
{
    const QDateTime now = QDateTime::currentDateTime();
    if (command == QLatin1String("hello"))
        return QStringLiteral("Hello! I work now!");
    if (command == QLatin1String("time"))
        return now.toString(QStringLiteral("hh:mm:ss.zzz"));
    if (command == QLatin1String("date"))
        return now.toString(QStringLiteral("dd.MM.yyyy"));
    if (command == QLatin1String("datetime"))
        return now.toString(QStringLiteral("dd.MM.yyyy hh:mm:ss.zzz"));
    return QStringLiteral("Unknown command!");
}

QByteArray HttpRouterRepl::uncompressBody(RequestMemoryBudget::Share& held, QString& refusal, int& status) const
{
    // The default 400 covers the corrupt-stream and no-inflater refusals. The size and budget
    // refusals overwrite it.
    status = 400;
    // qCompress form: the plain size as 4 bytes big-endian, then a zlib stream. qUncompress
    // trusts that size and keeps doubling its buffer for a stream that is larger still, so
    // the size is checked first and the stream may never give more than it declares.
    const QByteArray& body = request.body;
    // A body shorter than four bytes reads as declared 0. For example, the leading bytes 00 00 01
    // 00 declare 256 plain bytes.
    const quint32 declared = body.size() < 4 ? 0 : qFromBigEndian<quint32>(body.constData());
    if (declared == 0) {
        // Four zero bytes are the empty text; anything shorter is no compressed data.
        if (body.size() < 4)
            refusal = QStringLiteral("corrupt stream");
        return QByteArray();
    }
    // INT_MAX / 2 caps the size so that int(declared) and the buffer below stay in range whatever
    // the parameter says. For example, a parameter of 4 GiB still gives a limit of about 1 GiB.
    const qint64 limit = qMin<qint64>(maxUncompressedSize, INT_MAX / 2);
    if (qint64(declared) > limit) {
        refusal = QStringLiteral("declared size %1 bytes over the limit of %2").arg(declared).arg(limit);
        status = 413;
        return QByteArray();
    }
    // The charge is made before any allocation. For example, a declared 1,000,000 bytes charges
    // 3,000,000 bytes to the budget.
    const qint64 cost = qint64(declared) * heldPerPlainByte;
    if (!held.grow(cost)) {
        refusal = QStringLiteral("declared size %1 bytes needs %2 of the memory budget, which has %3 of %4 in use")
                      .arg(declared)
                      .arg(cost)
                      .arg(RequestMemoryBudget::inUse())
                      .arg(RequestMemoryBudget::limit());
        status = 503;
        return QByteArray();
    }

    // The output buffer is exactly the declared size, so inflate can never write past it.
    QByteArray plain(int(declared), Qt::Uninitialized);
    z_stream stream;
    std::memset(&stream, 0, sizeof stream);
    if (inflateInit(&stream) != Z_OK) {
        refusal = QStringLiteral("no inflater");
        return QByteArray();
    }
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.constData() + 4));
    stream.avail_in = uInt(body.size() - 4);
    stream.next_out = reinterpret_cast<Bytef*>(plain.data());
    stream.avail_out = uInt(declared);
    // All the input and the whole output are given in one call. Z_STREAM_END means the stream
    // ended within the declared size.
    const int result = inflate(&stream, Z_FINISH);
    const uLong produced = stream.total_out;
    // Output full with input left: more would come than declared.
    const bool longer = stream.avail_out == 0 && stream.avail_in > 0;
    // The inflater is released before the result is checked, so it is freed on every path.
    inflateEnd(&stream);
    if (result != Z_STREAM_END) {
        // A full buffer with input still left, and no data error, is a longer stream. Every other
        // failure counts as corrupt, including a stream that stops before its end marker.
        refusal = longer && result != Z_DATA_ERROR ? QStringLiteral("stream longer than the declared %1 bytes").arg(declared)
                                                   : QStringLiteral("corrupt stream");
        return QByteArray();
    }
    // A stream shorter than declared is accepted and trimmed to what it produced, while the budget
    // charge stays at the declared size.
    plain.resize(int(produced));
    return plain;
}

QString HttpRouterRepl::loggableRequest(QString const& text) const
{
    // Only tools/mod_user is masked; every other request is logged as it was sent.
    if (group != groupTools || command != QLatin1String("mod_user"))
        return text;
    // "query1" holds the new password. Parsed quietly: a parser warning would show the text.
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (!document.isObject())
        return QStringLiteral("(not a JSON object, not shown)");
    QJsonObject object = document.object();
    if (object.contains(QStringLiteral("query1")))
        object.insert(QStringLiteral("query1"), QStringLiteral("***"));
    // The masked object is written out compactly, so the log shows it reformatted.
    return Convertation::jsonObjectToString(object);
}
