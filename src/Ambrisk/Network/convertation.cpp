/*
 * Implements the JSON conversions with QJsonDocument. Invalid input, or a document of the wrong
 * kind, gives an empty object or array, so callers cannot tell empty input from bad input.
 */
#include "Ambrisk/Network/convertation.h"

#include <QDebug>
#include <QJsonDocument>

Convertation::Convertation(QObject* parent) : QObject(parent) {}

QJsonObject Convertation::jsonObjectFromByteArray(QByteArray const& bytes)
{
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    if (doc.isNull()) {
        qDebug().noquote() << "Invalid JSON...\n" + QString::fromUtf8(bytes);
        return QJsonObject();
    }
    if (!doc.isObject()) {
        qDebug() << "Document is not an object";
        return QJsonObject();
    }
    return doc.object();
}

QJsonObject Convertation::jsonObjectFromString(QString const& text)
{
    return jsonObjectFromByteArray(text.toUtf8());
}

QJsonArray Convertation::jsonArrayFromByteArray(QByteArray const& bytes)
{
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    if (doc.isNull()) {
        qDebug().noquote() << "Invalid JSON...\n" + QString::fromUtf8(bytes);
        return QJsonArray();
    }
    // A valid document that is an object gives an empty array here without any debug message.
    return doc.isArray() ? doc.array() : QJsonArray();
}

QString Convertation::jsonObjectToString(QJsonObject const& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}
