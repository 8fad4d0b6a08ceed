/*
 * Collects one HTTP message in stages: append finds and checks the start line, then the end of the
 * header block. There readHeaderBlock checks the header lines and picks how the body ends: by
 * Content-Length, by chunks or by the end of the stream. The head stays in _bytes, and body bytes
 * go to _body through appendBody or appendChunks. A refusal records a status and drops the
 * buffers.
 */
#include "Ambrisk/Network/Server/http_document/httpmessagereader.h"

#include <QList>

namespace {
bool isTokenChar(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
           || QByteArray("!#$%&'*+-.^_`|~").contains(c);
}

bool isToken(QByteArray const& text)
{
    if (text.isEmpty())
        return false;
    for (char c : text)
        if (!isTokenChar(c))
            return false;
    return true;
}

bool isDigits(QByteArray const& text)
{
    if (text.isEmpty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Text of a line: no control bytes but the tab.
bool isLineText(QByteArray const& text)
{
    for (char c : text) {
        const uchar u = uchar(c);
        if ((u < 0x20 && u != '\t') || u == 0x7f)
            return false;
    }
    return true;
}

// "HTTP/d.d", any case.
bool isVersion(QByteArray const& text)
{
    return text.size() == 8 && text.left(5).toUpper() == "HTTP/" && text.at(5) >= '0' && text.at(5) <= '9'
           && text.at(6) == '.' && text.at(7) >= '0' && text.at(7) <= '9';
}

// Checks the header lines of `bytes` between `from` and `to`, each ended by CRLF, and finds the
// Content-Length text (null when none is given); what is wrong with them, or an empty text.
QString checkHeaderLines(QByteArray const& bytes, int from, int to, QByteArray& length)
{
    // Each line must end with CRLF before `to`, which callers set to the start of the empty line
    // that closes the block.
    while (from < to) {
        const int end = bytes.indexOf("\r\n", from);
        const QByteArray line = bytes.mid(from, end - from);
        from = end + 2;
        const int colon = line.indexOf(':');
        if (colon < 0 || !isToken(line.left(colon)) || !isLineText(line))
            return QStringLiteral("malformed header line");
        if (line.left(colon).toLower() != "content-length")
            continue;
        const QByteArray value = line.mid(colon + 1).trimmed();
        // A repeated Content-Length passes only with the same text: "5" twice is kept, but "5"
        // with "6", or even with "05", is refused.
        if (!isDigits(value) || (!length.isNull() && value != length))
            return QStringLiteral("bad Content-Length");
        length = value;
    }
    return QString();
}

// Whether a "Transfer-Encoding" line among the header lines between `from` and `to` names chunked.
bool isChunked(QByteArray const& bytes, int from, int to)
{
    bool chunked = false;
    while (from < to) {
        const int end = bytes.indexOf("\r\n", from);
        const QByteArray line = bytes.mid(from, end - from);
        from = end + 2;
        const int colon = line.indexOf(':');
        // These lines passed checkHeaderLines, so each has a colon. The last Transfer-Encoding
        // line decides, and "gzip, chunked" counts as chunked.
        if (line.left(colon).toLower() == "transfer-encoding")
            chunked = line.mid(colon + 1).toLower().contains("chunked");
    }
    return chunked;
}

// Whether a "Transfer-Encoding" line is among the header lines between `from` and `to`.
bool hasTransferEncoding(QByteArray const& bytes, int from, int to)
{
    while (from < to) {
        const int end = bytes.indexOf("\r\n", from);
        const QByteArray line = bytes.mid(from, end - from);
        from = end + 2;
        if (line.left(line.indexOf(':')).trimmed().toLower() == "transfer-encoding")
            return true;
    }
    return false;
}

// First occurrence of `what` in `bytes` among the bytes appended since `oldSize`.
int findSince(QByteArray const& bytes, char const* what, int whatLength, int oldSize)
{
    // Starting whatLength - 1 bytes back finds a delimiter split between appends: with "\r\n\r"
    // held, an added "\n" completes "\r\n\r\n".
    return bytes.indexOf(what, qMax(0, oldSize - (whatLength - 1)));
}
}

HttpMessageReader::HttpMessageReader(Kind kind) : _kind(kind) {}

qint64 HttpMessageReader::heldBodySize() const
{
    return qMin(_max_body_size, maxHeldBodySize);
}

HttpMessageReader::State HttpMessageReader::append(QByteArray const& bytes)
{
    if (_state != Incomplete)
        return _state;
    if (headerEnded())
        return appendBody(bytes, 0);
    const int oldSize = _bytes.size();
    _bytes += bytes;

    if (_start_line_end < 0) {
        _start_line_end = findSince(_bytes, "\r\n", 2, oldSize);
        if (_start_line_end < 0) {
            // Past the limit with no line end yet, the line is already too long, so there is no
            // need to wait for its end.
            if (_bytes.size() > _max_start_line_size)
                return refuse(414, QStringLiteral("start line longer than %1 bytes").arg(_max_start_line_size));
            return _state;
        }
        if (_start_line_end > _max_start_line_size)
            return refuse(414, QStringLiteral("start line longer than %1 bytes").arg(_max_start_line_size));
        if (!startLineIsValid(_bytes.left(_start_line_end)))
            return refuse(400, QStringLiteral("malformed start line"));
    }

    // The empty header block of "start line CRLF CRLF" ends at the start line's own CRLF.
    const int headerEnd = findSince(_bytes, "\r\n\r\n", 4, qMax(oldSize, _start_line_end));
    // Refused when the block ended past the limit or, while still open, already exceeds it;
    // otherwise the reader waits for more.
    if (headerEnd < 0 || headerEnd + 4 > _max_header_size) {
        if (headerEnd >= 0 || _bytes.size() > _max_header_size)
            return refuse(431, QStringLiteral("header block larger than %1 bytes").arg(_max_header_size));
        return _state;
    }
    // _header_end is set only afterwards, so a refused header block leaves headerEnded() false.
    if (readHeaderBlock(headerEnd) == Refused)
        return _state;
    _header_end = headerEnd;
    const int bodyStart = headerEnd + 4;
    // The copy keeps the bytes past the header block for appendBody, because truncate leaves
    // _bytes holding just the head.
    const QByteArray received = _bytes;
    _bytes.truncate(bodyStart);
    return appendBody(received, bodyStart);
}

HttpMessageReader::State HttpMessageReader::appendBody(QByteArray const& bytes, int from)
{
    if (_chunked)
        return appendChunks(bytes, from);
    if (_to_end) {
        if (_body.size() + qint64(bytes.size() - from) > heldBodySize())
            return refuse(413, QStringLiteral("body larger than %1 bytes").arg(heldBodySize()));
        _body.append(bytes.constData() + from, bytes.size() - from);
        return _state;
    }
    // Takes only what the length still lacks: with a length of 5, 3 bytes held and 4 arriving, 2
    // are taken and the other 2 are never read.
    const qint64 wanted = qMin<qint64>(_content_length - _body.size(), bytes.size() - from);
    if (wanted > 0)
        _body.append(bytes.constData() + from, int(wanted));
    // A length of 0, given or left by default, completes the message right after its header block.
    if (_body.size() >= _content_length)
        _state = Complete;
    return _state;
}

HttpMessageReader::State HttpMessageReader::appendChunks(QByteArray const& bytes, int from)
{
    // Framing stays undecoded across calls, since a size line or a chunk may arrive in pieces.
    _chunk_bytes.append(bytes.constData() + from, bytes.size() - from);
    int pos = 0;
    for (;;) {
        const int eol = _chunk_bytes.indexOf("\r\n", pos);
        if (eol < 0)
            break;
        QByteArray sizeText = _chunk_bytes.mid(pos, eol - pos);
        const int extension = sizeText.indexOf(';');
        if (extension >= 0)
            sizeText.truncate(extension);
        bool ok = false;
        // Any chunk extension after ';' has been cut off. The size is hexadecimal, so "1a" gives
        // 26, and an empty or non-hex size fails ok and is refused.
        const qint64 size = sizeText.trimmed().toLongLong(&ok, 16);
        if (!ok || size < 0)
            return refuse(400, QStringLiteral("bad chunk size"));
        // Weighed against the room left, so that no size overflows a sum.
        if (size > heldBodySize() - _body.size())
            return refuse(413, QStringLiteral("chunk of %1 bytes: the body would pass %2 bytes").arg(size).arg(heldBodySize()));
        if (size == 0) {
            // Trailer lines, if any, end with an empty line.
            if (_chunk_bytes.mid(eol + 2, 2) == "\r\n" || _chunk_bytes.indexOf("\r\n\r\n", eol + 2) >= 0) {
                _chunk_bytes.clear();
                // Trailers are dropped, and contentLength() then gives the decoded body size.
                _content_length = _body.size();
                _state = Complete;
                return _state;
            }
            break;
        }
        // For "5\r\nhello\r\n", eol is 1, so 1 + 2 + 5 + 2 = 10 bytes must be held before the
        // chunk is taken.
        if (_chunk_bytes.size() < eol + 2 + size + 2)
            break;
        if (_chunk_bytes.mid(eol + 2 + int(size), 2) != "\r\n")
            return refuse(400, QStringLiteral("bad chunk end"));
        // The int casts hold because size stays within the room left below the held limit, and the
        // bytes were found to hold the whole chunk.
        _body.append(_chunk_bytes.constData() + eol + 2, int(size));
        pos = eol + 2 + int(size) + 2;
    }
    _chunk_bytes.remove(0, pos);
    return _state;
}

HttpMessageReader::State HttpMessageReader::endOfStream()
{
    if (_state == Incomplete && headerEnded() && _to_end) {
        _content_length = _body.size();
        _state = Complete;
    }
    return _state;
}

HttpMessageReader::State HttpMessageReader::endAtSilence()
{
    if (_state != Incomplete || _kind != Request || headerEnded() || _bytes.isEmpty())
        return _state;
    // Without a line end so far, everything received counts as the start line, and mid past its
    // end gives an empty block.
    const int lineEnd = _start_line_end >= 0 ? _start_line_end : _bytes.size();
    if (_start_line_end < 0 && !startLineIsValid(_bytes))
        return _state;
    QByteArray block = _bytes.mid(lineEnd + 2);
    if (!block.isEmpty() && !block.endsWith("\r\n"))
        block += "\r\n";
    // Builds an ordinary header block that ends in an empty line: "GET / HTTP/1.1" becomes "GET /
    // HTTP/1.1\r\n\r\n", whose _header_end of 14 is the start line's end.
    const QByteArray head = _bytes.left(lineEnd) + "\r\n" + block + "\r\n";
    // A head that is too large or has a bad line is not refused here; the request keeps waiting
    // and append judges what follows.
    if (head.size() > _max_header_size)
        return _state;
    QByteArray length;
    if (!checkHeaderLines(head, lineEnd + 2, head.size() - 2, length).isEmpty())
        return _state;
    if (block.isEmpty()) {
        // A bare start line: whole only for a method that carries no body; a POST or PUT whose
        // headers are still on their way must not be taken as one without a body.
        const QByteArray method = _bytes.left(qMin(lineEnd, _bytes.indexOf(' '))).toUpper();
        if (method != "GET" && method != "HEAD")
            return _state;
    } else {
        // Header lines may be the first part of a header block still on the way, unless the
        // last one is the system's own closing "Content-Length: 0".
        const int previousEnd = block.lastIndexOf("\r\n", block.size() - 3);
        // Searching from size - 3 skips the block's final CRLF: in "Host: a\r\nContent-Length:
        // 0\r\n" it finds the CRLF at 7, so last is "Content-Length: 0".
        const QByteArray last = block.mid(previousEnd < 0 ? 0 : previousEnd + 2).trimmed();
        const int colon = last.indexOf(':');
        bool ok = false;
        const bool closing = colon > 0 && last.left(colon).trimmed().toLower() == "content-length"
                             && last.mid(colon + 1).trimmed().toLongLong(&ok) == 0 && ok;
        if (!closing)
            return _state;
    }
    _bytes = head;
    _start_line_end = lineEnd;
    _header_end = head.size() - 4;
    _content_length = 0;
    _state = Complete;
    return _state;
}

QByteArray HttpMessageReader::message() const
{
    if (_state != Complete)
        return QByteArray();
    // After takeBody the body is empty, so this then gives the head alone.
    return _bytes + _body;
}

QByteArray HttpMessageReader::head() const
{
    return _state == Complete ? _bytes : QByteArray();
}

QByteArray HttpMessageReader::startLine() const
{
    return headerEnded() && _state != Refused ? _bytes.left(_start_line_end) : QByteArray();
}

QByteArray HttpMessageReader::takeBody()
{
    return _state == Complete ? qExchange(_body, QByteArray()) : QByteArray();
}

QString HttpMessageReader::refusalReason() const
{
    return reasonPhrase(_refusal_status);
}

QString HttpMessageReader::reasonPhrase(int status)
{
    switch (status) {
    case 400: return QStringLiteral("Bad Request");
    case 404: return QStringLiteral("Not Found");
    case 411: return QStringLiteral("Length Required");
    case 413: return QStringLiteral("Payload Too Large");
    case 414: return QStringLiteral("URI Too Long");
    case 422: return QStringLiteral("Unprocessable Entity");
    case 431: return QStringLiteral("Request Header Fields Too Large");
    case 500: return QStringLiteral("Internal Server Error");
    case 503: return QStringLiteral("Service Unavailable");
    default: return QString();
    }
}

HttpMessageReader::State HttpMessageReader::refuse(int status, QString const& problem)
{
    _state = Refused;
    _refusal_status = status;
    _refusal_problem = problem;
    // Only the buffers are cleared; _header_end stays, so headerEnded() can remain true after a
    // refusal.
    _bytes.clear();
    _body.clear();
    _chunk_bytes.clear();
    return _state;
}

bool HttpMessageReader::startLineIsValid(QByteArray const& line) const
{
    if (!isLineText(line) || line.contains('\t'))
        return false;
    if (_kind == Request) {
        const QList<QByteArray> parts = line.split(' ');
        // Splitting on single spaces turns a doubled space into an empty part: "GET  / HTTP/1.1"
        // gives four parts and is refused.
        return parts.size() == 3 && isToken(parts.at(0)) && !parts.at(1).isEmpty() && isVersion(parts.at(2));
    }
    // Version, three-digit status, then an optional reason phrase.
    const QList<QByteArray> parts = line.split(' ');
    // A reason phrase may hold spaces, so more than three parts pass; "HTTP/1.1 204", with no
    // phrase, passes as well.
    return parts.size() >= 2 && isVersion(parts.at(0)) && parts.at(1).size() == 3 && isDigits(parts.at(1));
}

HttpMessageReader::State HttpMessageReader::readHeaderBlock(int headerEnd)
{
    QByteArray length;
    // With an empty header block, both bounds are _start_line_end + 2, so no line is read.
    const QString problem = checkHeaderLines(_bytes, _start_line_end + 2, headerEnd + 2, length);
    if (!problem.isEmpty())
        return refuse(400, problem);
    if (_reads_chunked && isChunked(_bytes, _start_line_end + 2, headerEnd + 2)) {
        _chunked = true;
        return _state;
    }
    // Taken as having no body, a chunked request would be carried out without what it sent.
    if (_kind == Request && hasTransferEncoding(_bytes, _start_line_end + 2, headerEnd + 2))
        return refuse(411, QStringLiteral("a request body with Transfer-Encoding is not read; send it with Content-Length"));
    // Without a length, the body runs to the stream's end when that is enabled; otherwise
    // _content_length stays 0 and appendBody completes the message at once.
    if (length.isNull()) {
        _to_end = _reads_to_end;
        return _state;
    }
    bool ok = false;
    // Eighteen digits always fit in qint64, whose maximum has 19; a longer text is refused
    // unparsed.
    const qint64 size = length.size() <= 18 ? length.toLongLong(&ok) : 0;
    if (!ok || size > heldBodySize())
        return refuse(413, QStringLiteral("body larger than %1 bytes").arg(heldBodySize()));
    _content_length = size;
    return _state;
}
