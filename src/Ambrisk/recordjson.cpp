/*
 * Builds and reads record JSON. Each key name comes from one function, so writers and readers
 * spell it alike. oneRecord wraps one row of text values as a batch of one record. idValue and
 * idOf carry base ids as JSON numbers, or as text when a double would lose digits.
 */
#include "Ambrisk/recordjson.h"

#include <QJsonArray>

#include <cmath>

namespace {
// Whole numbers below this magnitude are the only ones a double tells apart from their neighbours: a JSON
// number 2^53 may have been 2^53 + 1 before it was read.
constexpr qint64 exactInDouble = qint64(1) << 53;
}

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
    // A missing value reads as an empty text and surplus values are dropped. A repeated name keeps
    // its last value in the record but is listed and counted twice.
    for (int i = 0; i < names.size(); ++i)
        record.insert(names.at(i), values.value(i));
    return QJsonObject{{fieldsCount(), names.size()},
                       {fieldsNames(), QJsonArray::fromStringList(names)},
                       {records(), QJsonArray{record}}};
}

QJsonValue RecordJson::idValue(qint64 id)
{
    // E.g. 2^53 - 1 = 9007199254740991 goes out as a number; 2^53 goes out as the text
    // "9007199254740992".
    if (id > -exactInDouble && id < exactInDouble)
        return QJsonValue(double(id));
    return QJsonValue(QString::number(id));
}

bool RecordJson::idOf(QJsonValue const& value, qint64* id)
{
    if (value.isString()) {
        bool ok = false;
        *id = value.toString().toLongLong(&ok);
        return ok;
    }
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    // NaN fails the whole-number test because it equals nothing; an infinity fails the magnitude
    // test.
    if (std::trunc(number) != number || std::fabs(number) >= double(exactInDouble))
        return false;
    *id = qint64(number);
    return true;
}
