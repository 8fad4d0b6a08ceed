// Record JSON, the form rows travel in between the bases, the service and its callers:
// {"FieldsCount": n, "FieldsNames": [...], "Records": [{name: text, ...}, ...]}, every value a
// text and NULL as "IS_NULL"; document JSON adds the line fields under the "Docrec" keys.
#pragma once

#include <QJsonObject>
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
}
