// The answer of one client call: the uncompressed bytes, the JSON object they hold and its "line".
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

class RequestResult
{
public:
    explicit RequestResult(QByteArray const& inData = QByteArray());

    // Reads `inData`: "ERROR" marks a failed call; a JSON object fills `jsonObject` and,
    // when its key "line" holds a string, `line`.
    void parse();
    bool isEmpty() const { return _isError || _jsonObject.isEmpty(); }

    QString line() const { return _line; }
    QByteArray inData() const { return _inData; }
    bool isError() const { return _isError; }
    QJsonObject jsonObject() const { return _jsonObject; }

private:
    QString _line;
    QByteArray _inData;
    bool _isError = true;
    QJsonObject _jsonObject;
};
