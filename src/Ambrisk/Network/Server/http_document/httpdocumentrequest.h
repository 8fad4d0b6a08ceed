// An HTTP request message with its request line.
#pragma once

#include "Ambrisk/Network/Server/http_document/httpdocumentbase.h"
#include "Ambrisk/Network/Server/http_document/start_line/startlinerequest.h"

// Keeps its start line as a StartLineRequest and hands the base the same object, so parsed text
// lands where startLineRequest() reads it.
class HttpDocumentRequest : public HttpDocumentBase
{
public:
    HttpDocumentRequest();

    SharedPointerEx<StartLineRequest> startLineRequest() const { return _start_line_request; }

private:
    SharedPointerEx<StartLineRequest> _start_line_request;
};
