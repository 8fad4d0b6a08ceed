/*
 * Parses raw bytes into a start line, a header map and a body, and builds bytes back from them.
 * Both use the start line object given through setStartLineBase: parseRawData fills and parses it,
 * and generate has it generate its text first.
 */
#include "Ambrisk/Network/Server/http_document/httpdocumentbase.h"

#include <QDebug>
#include <QList>

void HttpDocumentBase::parseRawData()
{
    AMB_FN("Ambrisk/Network/Server/http_document/HttpDocumentBase");
    if (_raw_data.isEmpty()) {
        qWarning().noquote() << ExceptionText::text(fn, __LINE__, QStringLiteral("RAW_DATA_IS_EMPTY"));
        return;
    }

    const int lineEnd = _raw_data.indexOf("\r\n");
    const int startLineLength = lineEnd < 0 ? _raw_data.size() : lineEnd;
    const int headerEnd = _raw_data.indexOf("\r\n\r\n");

    _start_line->setValue(QString::fromLatin1(_raw_data.left(startLineLength)));
    body = headerEnd > 0 ? _raw_data.mid(headerEnd + 4) : QByteArray();
    _start_line->parse();

    headers.clear();
    const int blockStart = startLineLength + 2;
    const int blockEnd = headerEnd < 0 ? _raw_data.size() : headerEnd;
    // For "GET / HTTP/1.1\r\n\r\n", blockStart is 16 and blockEnd is 14, so no header is read.
    if (blockEnd <= blockStart)
        return;
    const QString block = QString::fromLatin1(_raw_data.mid(blockStart, blockEnd - blockStart));
    // Splitting on LF and trimming drops each CR. A line without a colon gets its whole text as
    // both name and value, and a repeated name keeps its last value.
    for (QString const& part : block.split(QLatin1Char('\n'))) {
        const int colon = part.indexOf(QLatin1Char(':'));
        const QString name = (colon < 0 ? part : part.left(colon)).trimmed();
        const QString value = (colon < 0 ? part : part.mid(colon + 1)).trimmed();
        if (!name.isEmpty())
            headers.insert(name, value);
    }
}

QByteArray HttpDocumentBase::generate()
{
    _start_line->generate();
    QList<QByteArray> lines;
    lines << _start_line->value().toUtf8();
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        // The computed length below is the only one sent: a second, stale one would make
        // peers read the message differently.
        if (it.key().compare(QLatin1String("Content-Length"), Qt::CaseInsensitive) != 0)
            lines << it.key().toUtf8() + ": " + it.value().toString().toUtf8();
    }
    lines << QStringLiteral("Content-Length%1%2").arg(QStringLiteral(": ")).arg(body.size()).toUtf8();
    // The empty entry becomes the blank line that ends the header block: body "abc" ends the
    // output with "Content-Length: 3\r\n\r\nabc".
    lines << QByteArray() << body;

    QByteArray out;
    for (int i = 0; i < lines.size(); ++i) {
        if (i > 0)
            out += "\r\n";
        out += lines.at(i);
    }
    return out;
}
