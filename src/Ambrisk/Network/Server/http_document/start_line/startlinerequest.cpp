/*
 * Reads a request line into a method, a decoded path and query items, and builds the line back
 * from those fields. The text constructor parses at once and the field constructor generates at
 * once, so each object leaves construction already parsed or built. Setters change only their own
 * field: parse or generate must run again to bring the text and the fields back in step.
 */
#include "Ambrisk/Network/Server/http_document/start_line/startlinerequest.h"

#include "Ambrisk/exceptiontext.h"

#include <QDebug>
#include <QRegularExpression>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

StartLineRequest::StartLineRequest(QString const& value)
{
    setValue(value);
    parse();
}

StartLineRequest::StartLineRequest(Method const& method, QString const& path, QMap<QString, QVariant> const& query,
                                   QString const& httpVersion)
    : _method(method), _path(path), _query(query)
{
    setHttpVersion(httpVersion);
    generate();
}

void StartLineRequest::parse()
{
    AMB_FN("Ambrisk/Network/Server/http_document/start_line/StartLineRequest");
    StartLineBase::parse();

    // The captures are greedy, so the line splits at its last two whitespace characters: "GET
    // /a?x=1 HTTP/1.1" gives GET, /a?x=1 and HTTP/1.1. A line that does not match captures empty
    // strings and stops at the method warning.
    static const QRegularExpression re(
        QStringLiteral("^(?<METHOD>.*)\\s(?<REQUEST_URI>.*)\\s(?<HTTP_VERSION>.*)$"));
    const QRegularExpressionMatch match = re.match(_value);
    const QString method = match.captured(QStringLiteral("METHOD"));
    if (method.compare(QLatin1String("GET"), Qt::CaseInsensitive) == 0)
        _method = GET;
    else if (method.compare(QLatin1String("POST"), Qt::CaseInsensitive) == 0)
        _method = POST;
    else if (method.compare(QLatin1String("PUT"), Qt::CaseInsensitive) == 0)
        _method = PUT;
    else {
        // Version, path and query stay as they were, and so does the method: UNDEFINED for a fresh
        // object, which the connection answers with 400.
        qWarning().noquote() << ExceptionText::text(fn, __LINE__, QStringLiteral("REQUEST_TYPE_NOT_DEFINED"));
        return;
    }

    _http_version = match.captured(QStringLiteral("HTTP_VERSION"));
    const QString target = match.captured(QStringLiteral("REQUEST_URI"));
    QUrlQuery query;
    if (target.startsWith(QLatin1Char('/'))) {
        // A path from the root, query after "?": a URL would read "//mon//hello" as the
        // host "mon" with the path "//hello".
        const int mark = target.indexOf(QLatin1Char('?'));
        // left(-1) is the whole target, so a target without '?' is all path: "/a%20b?x=1" gives
        // the path "/a b" and the query "x=1".
        _path = QUrl::fromPercentEncoding(target.left(mark).toUtf8());
        if (mark >= 0)
            query.setQuery(target.mid(mark + 1));
    } else {
        const QUrl url(target, QUrl::TolerantMode);
        _path = url.path(QUrl::FullyDecoded);
        query.setQuery(url.query());
    }
    // A repeated key keeps its last value: "a=1&a=2" leaves a as "2".
    for (auto const& item : query.queryItems())
        _query.insert(item.first, item.second);
}

void StartLineRequest::generate()
{
    AMB_FN("Ambrisk/Network/Server/http_document/start_line/StartLineRequest");
    StartLineBase::generate();

    QString word;
    switch (_method) {
    case GET: word = QStringLiteral("GET"); break;
    case POST: word = QStringLiteral("POST"); break;
    case PUT: word = QStringLiteral("PUT"); break;
    default:
        qWarning().noquote() << ExceptionText::text(fn, __LINE__, QStringLiteral("'_method' is undefined!"));
        // With no method word, _value keeps its old text.
        return;
    }

    QString target = _path;
    if (!_query.isEmpty()) {
        QStringList items;
        // A QMap yields its keys sorted, so {b:2, a:1} on the path /p builds "GET /p?a=1&b=2
        // HTTP/1.1"; keys and values are joined as they are, not percent-encoded.
        for (auto it = _query.cbegin(); it != _query.cend(); ++it)
            items << it.key() + QLatin1Char('=') + it.value().toString();
        target += QLatin1Char('?') + items.join(QLatin1Char('&'));
    }
    _value = QStringList{word, target, _http_version}.join(QLatin1Char(' '));
}
