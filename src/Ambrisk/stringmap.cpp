/*
 * Reads one result row. Names are upper-cased before lookup, so stored keys must already be upper
 * case. The IS_NULL text is treated like an absent column.
 */
#include "Ambrisk/stringmap.h"

#include "Ambrisk/recordjson.h"

QString StringMap::field(int const& i) const
{
    // An index outside fieldNames gives an empty name, which finds nothing unless the row has an
    // empty key.
    return fieldNames.value(i);
}

bool StringMap::isNull(QString const& name) const
{
    const auto it = values.constFind(name.toUpper());
    return it != values.cend() && *it == RecordJson::isNull();
}

bool StringMap::isNull(int const& i) const
{
    return isNull(field(i));
}

QString StringMap::value(QString const& name, QString const& def) const
{
    const auto it = values.constFind(name.toUpper());
    if (it == values.cend() || *it == RecordJson::isNull())
        return def;
    return *it;
}

QDateTime StringMap::valueDT(QString const& name) const
{
    // A NULL column reads as now, to the second, since ISO text drops milliseconds; a non-ISO
    // value gives an invalid QDateTime.
    const QString now = QDateTime::currentDateTime().toString(Qt::ISODate);
    return QDateTime::fromString(value(name, now), Qt::ISODate);
}

QDate StringMap::valueD(QString const& name) const
{
    const QString today = QDate::currentDate().toString(Qt::ISODate);
    return QDate::fromString(value(name, today), Qt::ISODate);
}

QTime StringMap::valueT(QString const& name) const
{
    const QString now = QTime::currentTime().toString(Qt::ISODate);
    return QTime::fromString(value(name, now), Qt::ISODate);
}
