// One HTTP message: start line, header map and body, parsed from bytes and generated back.
#pragma once

#include "Ambrisk/Network/Server/http_document/start_line/startlinebase.h"
#include "Ambrisk/sharedpointerex.h"

#include <QByteArray>
#include <QMap>
#include <QVariant>

class HttpDocumentBase
{
public:
    HttpDocumentBase() = default;
    virtual ~HttpDocumentBase() = default;
    // A copy would share the start line object with its original.
    Q_DISABLE_COPY(HttpDocumentBase)

    void setRawData(QByteArray const& rawData) { _raw_data = rawData; }
    QByteArray rawData() const { return _raw_data; }

    // Fills start line, headers and body from the raw data. Reads messages whose header
    // block ends with an empty line and, for an empty body, those that end right after
    // the Content-Length line.
    void parseRawData();
    // The message bytes; the header block always ends with an empty line.
    virtual QByteArray generate();

    void setStartLineBase(QWeakPointer<StartLineBase> const& startLine) { _start_line = startLine; }
    SharedPointerEx<StartLineBase> startLineBase() const { return _start_line; }

    QMap<QString, QVariant> headers;
    QByteArray body;

private:
    QByteArray _raw_data;
    SharedPointerEx<StartLineBase> _start_line;
};
