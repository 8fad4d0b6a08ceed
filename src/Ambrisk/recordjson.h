// Record JSON, the form rows travel in between the bases, the service and its callers:
// {"FieldsCount": n, "FieldsNames": [...], "Records": [{name: text, ...}, ...]}, every value a
// text and NULL as "IS_NULL"; document JSON adds the line fields under the "Docrec" keys.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

namespace RecordJson {
QString fieldsCount();
QString fieldsNames();
QString records();
QString docrecFieldsCount();
QString docrecFieldsNames();
// The text that stands for NULL.
QString isNull();

// One record of `values` under `names`, in that order: the parameters of a statement that
// runs once with them bound.
QJsonObject oneRecord(QStringList const& names, QStringList const& values);

// An id of a base in an answer: a JSON number while a double holds it exactly (below 2^53), as peers read it,
// a text from there on.
QJsonValue idValue(qint64 id);
// The id `value` holds: a text of a whole number, or a JSON number that is whole and below 2^53. False for
// anything else (a missing value, a fraction, a number a double may have rounded).
bool idOf(QJsonValue const& value, qint64* id);
}
