// Runs SQL scripts through Firebird's isql as the server's administrator.
#pragma once

#include "Ambrisk/SQLRun/sqlrunbase.h"

class SQLRunFB : public SQLRunBase
{
public:
    static const QString defaultToolPath;   // "/opt/firebird/bin/isql"

    SQLRunFB();

    bool execScript(QString const& scriptFile, QString const& resultFile, QString const& database) override;

private:
    bool fail(QString const& place, int line, QString const& text);
};
