// The one text format of the system's runtime errors and of the lines that report them.
#pragma once

#include <QString>

#include <stdexcept>

// Declares `fn`, the identifier of the enclosing function: "../../src/<path>::<function>",
// built once on first use.
#define AMB_FN(path) static const QString fn = QStringLiteral("../../src/" path "::") + QLatin1String(__func__)

class ExceptionText
{
public:
    // "'%1', line: '%2' descriptions: '%3'."
    static QString text(QString const& fn, int line, QString const& description);
    static std::runtime_error error(QString const& fn, int line, QString const& description);
    [[noreturn]] static void raise(QString const& fn, int line, QString const& description);
    // "%1 exception, description: '%2'." written by the handlers at thread and slot boundaries.
    static QString caught(QString const& fn, std::exception const& e);
    // What went wrong without where: the '%3' of text(), or the whole what() of another exception.
    static QString description(std::exception const& e);
};
