// Status line: version, status code and reason phrase.
#pragma once

#include "Ambrisk/Network/Server/http_document/start_line/startlinebase.h"

class StartLineResponse : public StartLineBase
{
public:
    StartLineResponse() = default;
    // Parses at once; text the status-line pattern does not match leaves the status at 0.
    explicit StartLineResponse(QString const& value);
    // Builds the text at once: (404, "Not Found", "HTTP/1.1") gives "HTTP/1.1 404 Not Found".
    StartLineResponse(int const& status, QString const& reasonPhrase, QString const& httpVersion);

    void parse() override;
    void generate() override;

    int status() const { return _status; }
    void setStatus(int const& status) { _status = status; }
    QString reasonPhrase() const { return _reason_phrase; }
    void setReasonPhrase(QString const& reasonPhrase) { _reason_phrase = reasonPhrase; }

private:
    int _status = 0; // 0: not set yet
    QString _reason_phrase;
};
