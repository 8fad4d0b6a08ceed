// Conversions between JSON values and their text or byte form; parsing never throws.
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

class Convertation : public QObject
{
    Q_OBJECT
public:
    explicit Convertation(QObject* parent = nullptr);

    static QJsonObject jsonObjectFromByteArray(QByteArray const& bytes);
    static QJsonObject jsonObjectFromString(QString const& text);
    static QJsonArray jsonArrayFromByteArray(QByteArray const& bytes);
    static QString jsonObjectToString(QJsonObject const& object);
};
