// Gathers one HTTP message from a byte stream within bounded sizes: complete once its header
// block has ended and its body holds Content-Length bytes; malformed framing is refused.
#pragma once

#include <QByteArray>
#include <QString>

class HttpMessageReader
{
public:
    enum Kind { Request, Response };
    enum State { Incomplete, Complete, Refused };

    static constexpr int defaultMaxStartLineSize = 8 * 1024;
    static constexpr int defaultMaxHeaderSize = 64 * 1024;
    static constexpr qint64 defaultMaxBodySize = 64 * 1024 * 1024;

    explicit HttpMessageReader(Kind kind);

    // Bytes before the body (start line and headers with their line ends).
    void setMaxHeaderSize(int size) { _max_header_size = size; }
    void setMaxBodySize(qint64 size) { _max_body_size = size; }

    // Adds bytes from the stream; once complete or refused, further bytes are ignored.
    State append(QByteArray const& bytes);
    State state() const { return _state; }
    // The complete message: header block and exactly Content-Length body bytes.
    QByteArray message() const;
    // The body length the header block announced; 0 until it has ended or when it names none.
    qint64 contentLength() const { return _content_length; }

    // Why the message was refused, as an HTTP status for a request's answer and a text.
    int refusalStatus() const { return _refusal_status; }
    QString refusalReason() const;
    QString refusalProblem() const { return _refusal_problem; }

private:
    State refuse(int status, QString const& problem);
    bool startLineIsValid(QByteArray const& line) const;
    State readHeaderBlock(int headerEnd);

    Kind _kind;
    int _max_start_line_size = defaultMaxStartLineSize;
    int _max_header_size = defaultMaxHeaderSize;
    qint64 _max_body_size = defaultMaxBodySize;

    QByteArray _bytes;
    State _state = Incomplete;
    int _start_line_end = -1;
    int _header_end = -1;
    qint64 _content_length = 0;
    int _refusal_status = 0;
    QString _refusal_problem;
};
