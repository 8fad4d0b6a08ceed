// Chooses the script-runner back end for a database description by its driver name.
#pragma once

#include "Ambrisk/SQLRun/sqlrunbase.h"
#include "Ambrisk/sdatabase.h"

#include <QObject>
#include <QSharedPointer>

class SQLRun : public QObject
{
    Q_OBJECT
public:
    explicit SQLRun(sDataBase const& db, QObject* parent = nullptr);

    // Scripts run through this back end; its errorText and isError tell the outcome.
    QSharedPointer<SQLRunBase> sqlRun;
};
