// Router of the replication HTTP service: path "/<group>/<command>"; `mon` answers plain text,
// `r_s` and `tools` run the group's controller on the compressed body and answer compressed.
#pragma once

#include "Ambrisk/Network/Server/requestmemorybudget.h"
#include "Ambrisk/Network/Server/router/httprouterbase.h"
#include "Ambrisk/Network/Server/router/sqlcontrollerbase.h"
#include "Ambrisk/sdatabase.h"

#include <QMap>
#include <QSharedPointer>
#include <QString>

#include <functional>

class HttpRouterRepl : public HttpRouterBase
{
public:
    using ControllerFactory = std::function<QSharedPointer<SqlControllerBase>()>;

    // Largest plain size a compressed request body may declare (server parameter
    // `max_uncompressed_size`); a larger one is treated as data that does not uncompress.
    static constexpr qint64 defaultMaxUncompressedSize = 256 * 1024 * 1024;
    // Bytes the router holds for each byte of a plain body, charged to the process's
    // RequestMemoryBudget before the body is inflated: the plain bytes and their text (two bytes
    // each). What a controller makes of the text is not counted, so that a body of the largest
    // plain size still fits the default budget; the rows a controller reads for its answer are
    // charged to the same share while they are read (ControllerBase::holdAnswer).
    static constexpr int heldPerPlainByte = 3;

    HttpRouterRepl() = default;
    ~HttpRouterRepl() override = default;

    // Takes group and command from the parsed request's path; throws unless the path holds
    // exactly two non-empty segments.
    void parseRequestQuery();
    // Fills the response body; follows a successful `parseRequestQuery`. A command that failed is
    // answered with the status its controller set, its compressed answer text saying why, and one
    // line in the service log.
    void route() override;

    QString group;
    QString command;
    sDataBase dataBase;
    int countToCommit = 0;
    qint64 maxUncompressedSize = defaultMaxUncompressedSize;
    // "address:port" of the caller, for the log.
    QString peer;
    // The service's controller factories by group ("r_s", "tools"), as they stood when the
    // request came.
    QMap<QString, ControllerFactory> controllers;

private:
    static QString monAnswer(QString const& command);
    // Marks the answer as 400, for the connection to send when the exception that follows
    // says the request cannot be taken.
    void refuseRequest();
    // The plain bytes of a body in qCompress form, charged to `held`; empty when it is empty,
    // and when it is refused, `refusal` then saying why and `status` giving the answer's
    // status: it declares more than `maxUncompressedSize` bytes (413) or more than the memory
    // budget has left (503), or its stream is longer than declared or corrupt (400).
    QByteArray uncompressBody(RequestMemoryBudget::Share& held, QString& refusal, int& status) const;
    // The request text as the body log shows it: the password of a user change is masked.
    QString loggableRequest(QString const& text) const;
};
