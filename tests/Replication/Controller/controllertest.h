// Shared pieces of the controller tests: a replication HTTP service over a test base, one request
// on a raw connection, the attachments to the base, and a controller's end with a write left open.
#pragma once

#include "fbtestdb.h"
#include "repltestservice.h"
#include "replsqltest.h"

#include "Ambrisk/log.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlQuery>
#include <QTcpSocket>

// What `exchange` gives when the service closed the connection without a byte.
const QString noAnswer = QStringLiteral("(closed without an answer)");
// The answer of a service whose controller could not start for the request.
const QString serverError = QStringLiteral("(answered HTTP/1.1 500 Internal Server Error)");

// Parameters of a service that serves `db` as a base of `type` (0 rep, 1 slv) as SYSDBA.
inline QMap<QString, QVariant> serviceParams(FbTestDb const& db, int type, QString const& password)
{
    return {{QStringLiteral("type"), type},
            {QStringLiteral("count_to_commit"), 2},
            {QStringLiteral("base_driver_name"), QStringLiteral("QFIREBIRD")},
            {QStringLiteral("base_database_name"), db.path()},
            {QStringLiteral("base_host_name"), FbTestDb::host()},
            {QStringLiteral("base_user_name"), FbTestDb::user()},
            {QStringLiteral("base_user_password"), password}};
}

// The plain text of an answer's body in qCompress form; empty for any other body.
inline QString plainText(QByteArray const& body)
{
    // A zlib stream after the size: other bytes would be taken for a size to allocate.
    return body.size() > 5 && body.at(4) == 0x78 ? QString::fromUtf8(qUncompress(body)) : QString();
}

// Posts `text` compressed to `path` on a fresh connection and reads until the service closes it:
// the plain answer text, `noAnswer`, the status line of an answer other than 200 (followed by a blank and
// the plain text of a compressed body), or what else came back.
inline QString exchange(quint16 port, QString const& path, QString const& text)
{
    const QByteArray body = qCompress(text.toUtf8(), 9);
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return QStringLiteral("(not connected)");
    socket.write("POST " + path.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                 + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    QByteArray received;
    QElapsedTimer timer;
    timer.start();
    while (socket.state() == QAbstractSocket::ConnectedState && timer.elapsed() < 60000) {
        socket.waitForReadyRead(100);
        received += socket.readAll();
    }
    received += socket.readAll();
    if (socket.state() == QAbstractSocket::ConnectedState)
        return QStringLiteral("(left open)");
    if (received.isEmpty())
        return noAnswer;
    const int headerEnd = received.indexOf("\r\n\r\n");
    const int lineEnd = received.indexOf("\r\n");
    if (received.startsWith("HTTP/1.1 ") && !received.startsWith("HTTP/1.1 200 ") && lineEnd > 0) {
        const QString status = QStringLiteral("(answered %1)").arg(QString::fromLatin1(received.left(lineEnd)));
        const QString body = headerEnd < 0 ? QString() : plainText(received.mid(headerEnd + 4));
        return body.isEmpty() ? status : status + QLatin1Char(' ') + body;
    }
    const QByteArray head = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: ";
    if (!received.startsWith(head) || headerEnd < 0
        || received.mid(head.size(), headerEnd - head.size()).toInt() != received.size() - headerEnd - 4)
        return QStringLiteral("(unexpected) ") + QString::fromLatin1(received.toHex());
    return QString::fromUtf8(qUncompress(received.mid(headerEnd + 4)));
}

// An answer of `exchange` with the "lastError" of a failure's JSON text taken out into `reason`.
inline QString withoutReason(QString const& answer, QString& reason)
{
    reason.clear();
    const int start = answer.indexOf(QLatin1String(") {"));
    if (!answer.startsWith(QLatin1String("(answered ")) || start < 0)
        return answer;
    QJsonObject body = QJsonDocument::fromJson(answer.mid(start + 2).toUtf8()).object();
    reason = body.take(QStringLiteral("lastError")).toString();
    return answer.left(start + 2) + QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact));
}

// User attachments to the observed base, the observer's own included.
inline int attachments(TestObserver& observer)
{
    return observer.value(QStringLiteral("select count(*) from mon$attachments where mon$system_flag = 0")).toInt();
}

// Opens a controller's connections, runs `statement` on its write connection without committing and
// lets the controller go; whether the statement ran.
template <typename Controller>
bool destroyWithOpenWrite(sDataBase const& db, Log& log, QString const& statement)
{
    Controller controller;
    controller.dataBase = db;
    controller.log.copy(log);
    controller.init();
    controller.sql.writeDB.transaction();
    return QSqlQuery(controller.sql.writeDB).exec(statement);
}
