/*
 * Turns the bytes of one service answer into a result. The constructor parses at once, and parse
 * sorts the bytes into four cases: no bytes (no error), the literal "ERROR", a JSON object, or
 * anything else. failed reuses that parse on a failure body and then forces the error state with
 * the caller's reason. firstBytes gives a short, printable start of any bytes for error messages.
 */
#include "Ambrisk/Network/Client/requestresult.h"

#include <QJsonDocument>

RequestResult::RequestResult(QByteArray const& inData) : _inData(inData)
{
    parse();
}

RequestResult RequestResult::failed(QString const& why, QByteArray const& inData)
{
    // The constructor has already parsed the failure body, so a JSON object in it stays readable
    // through jsonObject. The reason set next overrides whatever error text that parse produced.
    RequestResult result(inData);
    result._isError = true;
    result._errorText = why;
    return result;
}

void RequestResult::parse()
{
    _isError = false;
    _errorText.clear();
    _jsonObject = QJsonObject();
    if (_inData.isEmpty())
        return;
    if (_inData == "ERROR") {
        _isError = true;
        _errorText = QStringLiteral("The service answered ERROR");
        return;
    }
    const QJsonDocument document = QJsonDocument::fromJson(_inData);
    if (!document.isObject()) {
        _isError = true;
        _errorText = QStringLiteral("The answer is not a JSON object: %1").arg(firstBytes(_inData));
        return;
    }
    _jsonObject = document.object();
    const QJsonValue line = _jsonObject.value(QStringLiteral("line"));
    if (line.isString())
        _line = line.toString();
}

QString RequestResult::firstBytes(QByteArray const& bytes)
{
    constexpr int shown = 200;
    if (bytes.isEmpty())
        return QStringLiteral("(no body)");
    QString text = QString::fromUtf8(bytes.left(shown));
    for (QChar& c : text)
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char(' ');
    // For example, 250 bytes show their first 200 followed by "...".
    return bytes.size() > shown ? text + QStringLiteral("...") : text;
}
