/*
 * Creates the request line and gives the base a weak reference to it.
 */
#include "Ambrisk/Network/Server/http_document/httpdocumentrequest.h"

HttpDocumentRequest::HttpDocumentRequest() : _start_line_request(QSharedPointer<StartLineRequest>::create())
{
    setStartLineBase(_start_line_request.toWeakRef());
}
