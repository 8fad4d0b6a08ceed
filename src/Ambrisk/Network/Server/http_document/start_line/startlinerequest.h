// Request line: method, request target (path and query items) and version.
#pragma once

#include "Ambrisk/Network/Server/http_document/start_line/startlinebase.h"

#include <QMap>
#include <QVariant>

class StartLineRequest : public StartLineBase
{
public:
    // UNDEFINED is the default and what a failed parse leaves behind; generate builds no line from
    // it.
    enum Method : qint64 { UNDEFINED = 0, GET = 1, POST = 2, PUT = 3 };

    StartLineRequest() = default;
    // Parses at once, so method(), path() and query() are ready, or a warning has been printed.
    explicit StartLineRequest(QString const& value);
    // Builds the text at once: (GET, "/p", {}, "HTTP/1.1") gives "GET /p HTTP/1.1".
    StartLineRequest(Method const& method, QString const& path, QMap<QString, QVariant> const& query,
                     QString const& httpVersion);

    void parse() override;
    void generate() override;

    Method method() const { return _method; }
    void setMethod(Method const& method) { _method = method; }
    QString path() const { return _path; }
    void setPath(QString const& path) { _path = path; }
    QMap<QString, QVariant> query() const { return _query; }
    void setQuery(QMap<QString, QVariant> const& query) { _query = query; }

private:
    Method _method = UNDEFINED;
    QString _path;
    QMap<QString, QVariant> _query;
};
