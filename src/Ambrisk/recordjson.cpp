#include "Ambrisk/recordjson.h"

#include <QJsonArray>

QString RecordJson::fieldsCount()
{
    return QStringLiteral("FieldsCount");
}

QString RecordJson::fieldsNames()
{
    return QStringLiteral("FieldsNames");
}

QString RecordJson::records()
{
    return QStringLiteral("Records");
}

QString RecordJson::docrecFieldsCount()
{
    return QStringLiteral("DocrecFieldsCount");
}

QString RecordJson::docrecFieldsNames()
{
    return QStringLiteral("DocrecFieldsNames");
}

QString RecordJson::isNull()
{
    return QStringLiteral("IS_NULL");
}

QJsonObject RecordJson::oneRecord(QStringList const& names, QStringList const& values)
{
    QJsonObject record;
    for (int i = 0; i < names.size(); ++i)
        record.insert(names.at(i), values.value(i));
    return QJsonObject{{fieldsCount(), names.size()},
                       {fieldsNames(), QJsonArray::fromStringList(names)},
                       {records(), QJsonArray{record}}};
}
