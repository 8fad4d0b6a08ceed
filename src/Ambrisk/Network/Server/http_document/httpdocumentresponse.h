// An HTTP response message with its status line.
#pragma once

#include "Ambrisk/Network/Server/http_document/httpdocumentbase.h"
#include "Ambrisk/Network/Server/http_document/start_line/startlineresponse.h"

// Keeps its start line as a StartLineResponse and hands the base the same object, so parsed text
// lands where startLineResponse() reads it.
class HttpDocumentResponse : public HttpDocumentBase
{
public:
    HttpDocumentResponse();

    SharedPointerEx<StartLineResponse> startLineResponse() const { return _start_line_response; }

private:
    SharedPointerEx<StartLineResponse> _start_line_response;
};
