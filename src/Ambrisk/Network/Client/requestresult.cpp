#include "Ambrisk/Network/Client/requestresult.h"

#include "Ambrisk/Network/convertation.h"

RequestResult::RequestResult(QByteArray const& inData) : _inData(inData)
{
    parse();
}

void RequestResult::parse()
{
    _isError = _inData == "ERROR";
    if (_inData.isEmpty())
        return;
    _jsonObject = Convertation::jsonObjectFromByteArray(_inData);
    const QJsonValue line = _jsonObject.value(QStringLiteral("line"));
    if (line.isString())
        _line = line.toString();
}
