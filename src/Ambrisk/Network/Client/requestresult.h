// The answer of one client call: the uncompressed bytes, the JSON object they hold and its "line";
// an error when the call failed or the bytes are not an answer of the service.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

class RequestResult
{
public:
    explicit RequestResult(QByteArray const& inData = QByteArray());
    // The result of a call that failed for the reason `why`: an error, whose `inData` (the body of an
    // answer that told the failure, when there was one) is parsed for what it says.
    static RequestResult failed(QString const& why, QByteArray const& inData = QByteArray());

    // Reads `inData`: "ERROR" (the service's failure answer) and bytes that are not a JSON object
    // mark an error; a JSON object fills `jsonObject` and, when its key "line" holds a string, `line`.
    // No bytes are no error: a command that answers nothing sends the empty text.
    void parse();
    bool isEmpty() const { return _isError || _jsonObject.isEmpty(); }

    QString line() const { return _line; }
    QByteArray inData() const { return _inData; }
    bool isError() const { return _isError; }
    // Why the result is an error; empty when it is none.
    QString errorText() const { return _errorText; }
    QJsonObject jsonObject() const { return _jsonObject; }

    // The start of `bytes` as text for an error message, control characters shown as blanks.
    static QString firstBytes(QByteArray const& bytes);

private:
    QString _line;
    QByteArray _inData;
    bool _isError = true;
    QString _errorText;
    QJsonObject _jsonObject;
};
