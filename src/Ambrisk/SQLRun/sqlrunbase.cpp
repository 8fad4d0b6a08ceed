/*
 * The base runner fails every script without setting errorText or isError.
 */
#include "Ambrisk/SQLRun/sqlrunbase.h"

SQLRunBase::SQLRunBase() = default;

SQLRunBase::~SQLRunBase() = default;

bool SQLRunBase::execScript(QString const&, QString const&, QString const&)
{
    return false;
}
