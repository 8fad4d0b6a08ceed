/*
 * Formats the system's error texts in one shape, throws them as std::runtime_error, and gets the
 * description part back from a caught exception's what().
 */
#include "Ambrisk/exceptiontext.h"

#include <QRegularExpression>

QString ExceptionText::text(QString const& fn, int line, QString const& description)
{
    return QStringLiteral("'%1', line: '%2' descriptions: '%3'.").arg(fn).arg(line).arg(description);
}

std::runtime_error ExceptionText::error(QString const& fn, int line, QString const& description)
{
    return std::runtime_error(text(fn, line, description).toUtf8().toStdString());
}

void ExceptionText::raise(QString const& fn, int line, QString const& description)
{
    throw error(fn, line, description);
}

QString ExceptionText::caught(QString const& fn, std::exception const& e)
{
    return QStringLiteral("%1 exception, description: '%2'.").arg(fn, QString::fromUtf8(e.what()));
}

QString ExceptionText::description(std::exception const& e)
{
    // The pattern is anchored and lets "." match newlines, so a multi-line description is captured
    // whole. The greedy group runs to the final "'.", so quotes inside it survive: "'f', line: '3'
    // descriptions: 'no file'." yields "no file".
    static const QRegularExpression form(QStringLiteral("\\A'.*', line: '\\d+' descriptions: '(.*)'\\.\\z"),
                                         QRegularExpression::DotMatchesEverythingOption);
    const QString what = QString::fromUtf8(e.what());
    const QRegularExpressionMatch match = form.match(what);
    return match.hasMatch() ? match.captured(1) : what;
}
