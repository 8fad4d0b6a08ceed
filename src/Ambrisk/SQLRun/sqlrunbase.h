// Runs SQL script files through a database server's command-line tool; the base runs nothing.
#pragma once

#include "Ambrisk/childprocess.h"
#include "Ambrisk/sdatabase.h"

#include <QString>

class SQLRunBase
{
public:
    SQLRunBase();
    virtual ~SQLRunBase();
    SQLRunBase(SQLRunBase const&) = delete;
    SQLRunBase& operator=(SQLRunBase const&) = delete;

    // Runs `scriptFile` against `database` (as the tool names it, e.g. "host:path") and
    // leaves the tool's output in `resultFile`; true when the script ran to its end, also when
    // some of its statements failed (then `statementsFailed` is set).
    virtual bool execScript(QString const& scriptFile, QString const& resultFile, QString const& database);

    sDataBase db;
    ChildProcess process;
    QString errorText;
    bool isError = false;
    // The latest run reached the script and some of its statements failed.
    bool statementsFailed = false;
    // The command-line tool; each back end sets its own default.
    QString toolPath;
};
