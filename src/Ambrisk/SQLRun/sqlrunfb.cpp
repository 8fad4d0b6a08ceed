#include "Ambrisk/SQLRun/sqlrunfb.h"

#include "Ambrisk/credentials.h"
#include "Ambrisk/exceptiontext.h"

#include <QFile>
#include <QTextCodec>

#include <cerrno>
#include <exception>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Line numbers that the error texts carry; callers and operators know the failures by them.
constexpr int LineScriptOpen = 33;
constexpr int LineWrappedOpen = 46;
constexpr int LineToolStart = 69;
constexpr int LineToolFinish = 77;
constexpr int LineResultAppend = 92;

constexpr int StartTimeoutMs = 30000;
constexpr int FinishTimeoutMs = 600000;

QString quotedLiteral(QString text)
{
    return text.replace(QLatin1Char('\''), QStringLiteral("''"));
}

// The wrapped script holds the administrator password: it is made afresh and readable by
// its owner only before anything is written into it.
QString createPrivate(QFile& file)
{
    QFile::remove(file.fileName());
    const int fd = ::open(QFile::encodeName(file.fileName()).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    if (fd < 0)
        return qt_error_string(errno);
    if (!file.open(fd, QIODevice::WriteOnly | QIODevice::Text, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return file.errorString();
    }
    return QString();
}

// Removes the wrapped script on every way out once it exists.
class RemoveOnExit
{
public:
    explicit RemoveOnExit(QString name) : m_name(std::move(name)) {}
    ~RemoveOnExit() { QFile::remove(m_name); }
    RemoveOnExit(RemoveOnExit const&) = delete;
    RemoveOnExit& operator=(RemoveOnExit const&) = delete;

private:
    QString m_name;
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
    try {
        QTextCodec* codec = QTextCodec::codecForName("cp1251");
        if (!codec)
            ExceptionText::raise(fn, __LINE__, QStringLiteral("no text codec cp1251"));

        QFile script(scriptFile);
        if (!script.open(QIODevice::ReadOnly | QIODevice::Text))
            return fail(fn, LineScriptOpen, script.errorString() + QStringLiteral(" File name:") + scriptFile);
        const QString text = codec->toUnicode(script.readAll());
        script.close();

        const QString wrappedName = scriptFile + QString::number(db.port);
        QFile wrapped(wrappedName);
        const QString createError = createPrivate(wrapped);
        if (!createError.isEmpty())
            return fail(fn, LineWrappedOpen, createError + QStringLiteral(" File name:") + wrappedName);
        // An unlinked script stays readable for a tool that still runs after a time-out.
        const RemoveOnExit removeWrapped(wrappedName);
        const QString header[] = {
            QStringLiteral("SET NAMES WIN1251;\n"),
            QStringLiteral("CONNECT '") + quotedLiteral(database) + QStringLiteral("' USER 'SYSDBA' PASSWORD '")
                + quotedLiteral(Credentials::sysdbaPassword()) + QStringLiteral("';\n"),
            QStringLiteral("COMMIT WORK;\n"),
        };
        for (const QString& line : header)
            wrapped.write(codec->fromUnicode(line + QLatin1Char('\n')));
        wrapped.write(codec->fromUnicode(text + QLatin1Char('\n')));
        wrapped.close();

        const QStringList args{QStringLiteral("-q"), QStringLiteral("-ch"), QStringLiteral("win1251"),
                               QStringLiteral("-i"), wrappedName,          QStringLiteral("-o"),
                               resultFile,           QStringLiteral("-m"), QStringLiteral("-m2")};
        process.start(toolPath, args);
        if (!process.waitForStarted(StartTimeoutMs))
            return fail(fn, LineToolStart,
                        process.errorString()
                            + QStringLiteral(" %1 %2").arg(toolPath, args.join(QLatin1Char(' '))));
        if (!process.waitForFinished(FinishTimeoutMs))
            return fail(fn, LineToolFinish, process.errorString());

        // The tool already writes WIN1251 (-ch win1251): its bytes go to the file unchanged.
        const QByteArray output = process.readAllStandardOutput();
        if (!output.isEmpty()) {
            QFile result(resultFile);
            if (!result.open(QIODevice::Append | QIODevice::Text)) {
                fail(fn, LineResultAppend, result.errorString() + QStringLiteral(" File name:") + resultFile);
                return true;
            }
            result.write(output + '\n');
            result.close();
        }
        return true;
    } catch (std::exception const& e) {
        isError = true;
        errorText = QString::fromUtf8(e.what());
        return false;
    }
}
