/*
 * Reads a status line into its version, status code and reason phrase, and builds the line back
 * from them; as with requests, each constructor parses or generates at once.
 */
#include "Ambrisk/Network/Server/http_document/start_line/startlineresponse.h"

#include <QRegularExpression>
#include <QStringList>

StartLineResponse::StartLineResponse(QString const& value)
{
    setValue(value);
    parse();
}

StartLineResponse::StartLineResponse(int const& status, QString const& reasonPhrase, QString const& httpVersion)
    : _status(status), _reason_phrase(reasonPhrase)
{
    setHttpVersion(httpVersion);
    generate();
}

void StartLineResponse::parse()
{
    StartLineBase::parse();
    static const QRegularExpression re(
        QStringLiteral("^(?<HTTP_VERSION>.*)\\s(?<STATUS>\\d+)\\s(?<REASONPHRASE>.*)$"));
    const QRegularExpressionMatch match = re.match(_value);
    _http_version = match.captured(QStringLiteral("HTTP_VERSION"));
    // A line the pattern does not match, such as "HTTP/1.1 204" with no blank before an empty
    // phrase, leaves all three fields empty and the status at 0; a code too large for int also
    // reads as 0.
    _status = match.captured(QStringLiteral("STATUS")).toInt();
    _reason_phrase = match.captured(QStringLiteral("REASONPHRASE"));
}

void StartLineResponse::generate()
{
    StartLineBase::generate();
    _value = QStringList{_http_version, QString::number(_status), _reason_phrase}.join(QLatin1Char(' '));
}
