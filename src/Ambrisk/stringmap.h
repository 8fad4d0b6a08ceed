// One result row: values as text under upper-case column names, "IS_NULL" for NULL.
#pragma once

#include <QDate>
#include <QDateTime>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTime>

struct StringMap
{
    QMap<QString, QString> values;
    QStringList fieldNames;

    StringMap() = default;

    QString field(int const& i) const;
    bool isNull(QString const& name) const;
    bool isNull(int const& i) const;
    // The default stands for a NULL or missing column.
    QString value(QString const& name, QString const& def) const;
    // ISO 8601 readers; a NULL or missing column reads as now.
    QDateTime valueDT(QString const& name) const;
    QDate valueD(QString const& name) const;
    QTime valueT(QString const& name) const;
};
