// Gathers one HTTP message from a byte stream within bounded sizes: complete once its header
// block has ended and its body holds Content-Length bytes; malformed framing is refused, and so
// is a request body sent with Transfer-Encoding (411) unless chunks are read. A request in the
// system's own empty-body framing (no empty line after its headers) is complete once its sender
// has fallen silent (`endAtSilence`). A reader of answers may also take chunked bodies and
// bodies that run to the end of the stream.
#pragma once

#include <QByteArray>
#include <QString>

#include <limits>

class HttpMessageReader
{
public:
    enum Kind { Request, Response };
    enum State { Incomplete, Complete, Refused };

    static constexpr int defaultMaxStartLineSize = 8 * 1024;
    static constexpr int defaultMaxHeaderSize = 64 * 1024;
    static constexpr qint64 defaultMaxBodySize = 64 * 1024 * 1024;
    // What one QByteArray holds, less its header: a larger limit counts as this.
    static constexpr qint64 maxHeldBodySize = std::numeric_limits<int>::max() - 64;

    explicit HttpMessageReader(Kind kind);

    // Bytes before the body (start line and headers with their line ends).
    void setMaxHeaderSize(int size) { _max_header_size = size; }
    void setMaxBodySize(qint64 size) { _max_body_size = size; }
    // A body sent with "Transfer-Encoding: chunked" is read chunk by chunk, its chunks joined;
    // without this, such a header is not looked at.
    void setReadsChunked(bool on) { _reads_chunked = on; }
    // A body with neither a length nor chunks runs to the end of the stream (`endOfStream`);
    // without this it is empty.
    void setReadsToStreamEnd(bool on) { _reads_to_end = on; }

    // Adds bytes from the stream; once complete or refused, further bytes are ignored.
    State append(QByteArray const& bytes);
    // For a sender that has fallen silent before its header block ended: what arrived is a
    // complete request in the forms the system's own peers send: the bare start line (with or
    // without its line end) of a GET or HEAD, or a start line followed by whole header lines
    // (the last one may lack its line end) of which the last is "Content-Length: 0". A request
    // of any other form waits for the empty line that ends its header block.
    State endAtSilence();
    // The stream has ended: a body that runs to its end is complete. Otherwise nothing changes.
    State endOfStream();
    // Refuses the message from outside (for example when there is no memory for it).
    State refuse(int status, QString const& problem);
    State state() const { return _state; }
    bool headerEnded() const { return _header_end >= 0; }
    // The header block has ended and gave the body's end: a length or chunks.
    bool framed() const { return headerEnded() && !_to_end; }
    // Bytes received so far: those of the header block until it has ended, then those of the body.
    qint64 receivedInPart() const { return headerEnded() ? _body.size() : _bytes.size(); }

    // The complete message: header block and exactly Content-Length body bytes.
    QByteArray message() const;
    // The header block of the complete message, with the empty line that ends it.
    QByteArray head() const;
    // The start line, once the header block has ended; empty before.
    QByteArray startLine() const;
    // The body of the complete message; the reader keeps no copy.
    QByteArray takeBody();
    // The body length the header block announced; 0 until it has ended or when it names none.
    qint64 contentLength() const { return _content_length; }

    // The reason phrase of a status this system answers with; empty for others.
    static QString reasonPhrase(int status);
    // Why the message was refused, as an HTTP status for a request's answer and a text.
    int refusalStatus() const { return _refusal_status; }
    QString refusalReason() const;
    QString refusalProblem() const { return _refusal_problem; }

private:
    // The body limit as set, at most what a body can hold.
    qint64 heldBodySize() const;
    bool startLineIsValid(QByteArray const& line) const;
    State readHeaderBlock(int headerEnd);
    State appendBody(QByteArray const& bytes, int from);
    State appendChunks(QByteArray const& bytes, int from);

    Kind _kind;
    int _max_start_line_size = defaultMaxStartLineSize;
    int _max_header_size = defaultMaxHeaderSize;
    qint64 _max_body_size = defaultMaxBodySize;

    // The header block as it arrives; the body apart, so that it is never copied or regrown
    // to a multiple of its size.
    QByteArray _bytes;
    QByteArray _body;
    State _state = Incomplete;
    int _start_line_end = -1;
    int _header_end = -1;
    qint64 _content_length = 0;
    bool _reads_chunked = false;
    bool _reads_to_end = false;
    // How this message's body ends: by chunks, or by the end of the stream.
    bool _chunked = false;
    bool _to_end = false;
    // Chunk framing received and not yet decoded.
    QByteArray _chunk_bytes;
    int _refusal_status = 0;
    QString _refusal_problem;
};
