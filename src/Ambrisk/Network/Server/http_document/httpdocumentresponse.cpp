/*
 * Creates the status line and gives the base a weak reference to it.
 */
#include "Ambrisk/Network/Server/http_document/httpdocumentresponse.h"

HttpDocumentResponse::HttpDocumentResponse() : _start_line_response(QSharedPointer<StartLineResponse>::create())
{
    setStartLineBase(_start_line_response.toWeakRef());
}
