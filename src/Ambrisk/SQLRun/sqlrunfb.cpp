#include "Ambrisk/SQLRun/sqlrunfb.h"

#include "Ambrisk/credentials.h"
#include "Ambrisk/exceptiontext.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextCodec>

#include <exception>

namespace {
// Line numbers that the error texts carry; callers and operators know the failures by them.
constexpr int LineScriptOpen = 33;
constexpr int LineToolStart = 69;
constexpr int LineToolFinish = 77;
constexpr int LineToolFailed = 84;
constexpr int LineConnectionLost = 86;
constexpr int LineResultAppend = 92;

constexpr int StartTimeoutMs = 30000;
constexpr int FinishTimeoutMs = 600000;

QString quotedLiteral(QString text)
{
    return text.replace(QLatin1Char('\''), QStringLiteral("''"));
}

// Every statement of the script that fails ends its message with the place "in file"; the
// connection header comes from standard input and names no file.
bool reportsScriptPlace(QByteArray const& output)
{
    return output.toLower().contains("in file");
}

// The tool's report of the first statement that met a lost connection (SQLSTATE class 08), with the lines
// after it up to the place in the script; empty when the connection held.
QString connectionLost(QString const& output)
{
    static const QRegularExpression lost(QStringLiteral("Statement failed, SQLSTATE = 08\\d{3}\\s*\\n([^\\n]*)"
                                                        "(\\n[^\\n]*(?:line|file)[^\\n]*)?"),
                                         QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = lost.match(output);
    return match.hasMatch() ? match.captured(0).simplified() : QString();
}

QByteArray readFrom(QString const& fileName, qint64 offset)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    if (file.size() >= offset)
        file.seek(offset);
    return file.readAll();
}

// Ends the tool and whatever it started on every way out of a run.
class EndTool
{
public:
    explicit EndTool(ChildProcess& process) : m_process(process) {}
    ~EndTool()
    {
        if (m_process.state() != QProcess::NotRunning)
            m_process.killGroup();
    }
    EndTool(EndTool const&) = delete;
    EndTool& operator=(EndTool const&) = delete;

private:
    ChildProcess& m_process;
};
}

const QString SQLRunFB::defaultToolPath = QStringLiteral("/opt/firebird/bin/isql");

SQLRunFB::SQLRunFB()
{
    toolPath = defaultToolPath;
}

bool SQLRunFB::fail(QString const& place, int line, QString const& text)
{
    isError = true;
    errorText = QStringLiteral("Error! In '%1'. Text: %2")
                    .arg(QLatin1Char('\'') + place + QStringLiteral("', line:") + QString::number(line), text);
    return false;
}

bool SQLRunFB::execScript(QString const& scriptFile, QString const& resultFile, QString const& database)
{
    AMB_FN("Ambrisk/SQLRun/SQLRunFB");
    statementsFailed = false;
    try {
        QTextCodec* codec = QTextCodec::codecForName("cp1251");
        if (!codec)
            ExceptionText::raise(fn, __LINE__, QStringLiteral("no text codec cp1251"));

        QFile script(scriptFile);
        if (!script.open(QIODevice::ReadOnly | QIODevice::Text))
            return fail(fn, LineScriptOpen, script.errorString() + QStringLiteral(" File name:") + scriptFile);
        script.close();

        // The header with the administrator password goes to the tool's standard input and is
        // never written to a file; the tool then reads the script itself, so every failed
        // statement names its place in the script.
        const QFileInfo scriptInfo(scriptFile);
        QByteArray header;
        const QString lines[] = {
            QStringLiteral("SET NAMES WIN1251;\n"),
            QStringLiteral("CONNECT '") + quotedLiteral(database) + QStringLiteral("' USER 'SYSDBA' PASSWORD '")
                + quotedLiteral(Credentials::sysdbaPassword()) + QStringLiteral("';\n"),
            QStringLiteral("COMMIT WORK;\n"),
        };
        for (const QString& line : lines)
            header += codec->fromUnicode(line + QLatin1Char('\n'));
        header += "INPUT '" + QFile::encodeName(quotedLiteral(scriptInfo.fileName())) + "';\n";

        const QStringList args{QStringLiteral("-q"), QStringLiteral("-ch"), QStringLiteral("win1251"),
                               QStringLiteral("-o"), resultFile,           QStringLiteral("-m"),
                               QStringLiteral("-m2")};
        const qint64 resultBefore = QFileInfo(resultFile).size();
        process.setWorkingDirectory(scriptInfo.absolutePath());
        process.setEndsWithParent(true);
        const EndTool endTool(process);
        process.start(toolPath, args);
        if (!process.waitForStarted(StartTimeoutMs))
            return fail(fn, LineToolStart,
                        process.errorString()
                            + QStringLiteral(" %1 %2").arg(toolPath, args.join(QLatin1Char(' '))));
        process.write(header);
        process.closeWriteChannel();
        if (!process.waitForFinished(FinishTimeoutMs)) {
            const QString error = process.errorString();
            process.killGroup();
            return fail(fn, LineToolFinish, error);
        }

        // The tool already writes WIN1251 (-ch win1251): its bytes go to the file unchanged.
        const QByteArray output = process.readAllStandardOutput();
        const QByteArray reported = readFrom(resultFile, resultBefore) + output;
        if (!output.isEmpty()) {
            QFile result(resultFile);
            if (result.open(QIODevice::Append | QIODevice::Text)) {
                result.write(output + '\n');
                result.close();
            } else {
                // The tool did run: the caller goes on without its output.
                fail(fn, LineResultAppend, result.errorString() + QStringLiteral(" File name:") + resultFile);
            }
        }

        if (process.exitStatus() != QProcess::NormalExit)
            return fail(fn, LineToolFailed, QStringLiteral("%1 ended abnormally: %2").arg(toolPath, process.errorString()));
        if (process.exitCode() != 0 && !reportsScriptPlace(reported))
            return fail(fn, LineToolFailed,
                        QStringLiteral("%1 ended with exit code %2 before the script ran: %3")
                            .arg(toolPath, QString::number(process.exitCode()),
                                 codec->toUnicode(reported).simplified()));
        // A statement that lost its connection did not run, and nothing after it did.
        const QString lost = connectionLost(codec->toUnicode(reported));
        if (!lost.isEmpty())
            return fail(fn, LineConnectionLost,
                        QStringLiteral("%1 lost its connection to the base, the script did not run to its end: %2")
                            .arg(toolPath, lost));
        statementsFailed = process.exitCode() != 0;
        return true;
    } catch (std::exception const& e) {
        isError = true;
        errorText = QString::fromUtf8(e.what());
        return false;
    }
}
