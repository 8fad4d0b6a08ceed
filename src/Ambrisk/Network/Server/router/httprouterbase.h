// Answers one HTTP request: owns its request and response documents; `route` decides the answer.
#pragma once

#include "Ambrisk/Network/Server/http_document/httpdocumentrequest.h"
#include "Ambrisk/Network/Server/http_document/httpdocumentresponse.h"

#include <QString>

class HttpRouterBase
{
public:
    HttpRouterBase() = default;
    virtual ~HttpRouterBase() = default;

    // Fills `response` from `request`; subclasses call the base first.
    virtual void route();

    HttpDocumentRequest request;
    HttpDocumentResponse response;
    QString logPath;
    QString logFileName;
    int logLevel = 0;
};
