/*
 * Shared checks that the request and status lines run before their own parsing and building: each
 * only prints a qWarning, for an empty line text or an empty version, and changes no field.
 */
#include "Ambrisk/Network/Server/http_document/start_line/startlinebase.h"

#include "Ambrisk/exceptiontext.h"

#include <QDebug>

void StartLineBase::parse()
{
    AMB_FN("Ambrisk/Network/Server/http_document/start_line/StartLineBase");
    if (_value.isEmpty())
        qWarning().noquote() << ExceptionText::text(fn, __LINE__, QStringLiteral("START_LINE_IS_EMPTY"));
}

void StartLineBase::generate()
{
    AMB_FN("Ambrisk/Network/Server/http_document/start_line/StartLineBase");
    if (_http_version.isEmpty())
        qWarning().noquote() << ExceptionText::text(fn, __LINE__, QStringLiteral("'_http_version' is empty!"));
}
