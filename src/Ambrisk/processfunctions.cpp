#include "Ambrisk/processfunctions.h"

#include "Ambrisk/childprocess.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <sys/resource.h>

namespace {
// The kernel keeps a process name (comm) to this many characters; pgrep matches only that.
const int commLength = 15;
const int toolTimeoutMs = 30000;

// pgrep takes an extended regular expression; a name is matched literally.
QString literalPattern(QString const& name)
{
    static const QString special = QStringLiteral(".[\\()*+?{|^$");
    QString out;
    for (const QChar c : name) {
        if (special.contains(c))
            out += QLatin1Char('\\');
        out += c;
    }
    return out;
}

// The file name of the program a process was started as (argv[0]); longer than comm.
QString startedAs(QString const& pid)
{
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!cmdline.open(QIODevice::ReadOnly))
        return QString();
    const QByteArray args = cmdline.readAll();
    return QFileInfo(QString::fromLocal8Bit(args.left(args.indexOf('\0')))).fileName();
}

// A process that has ended but is not yet reaped by its parent (state Z, or X while it goes)
// runs nothing. One whose state cannot be read is taken as the tool reported it.
bool hasEnded(QString const& pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid.isEmpty() || !stat.open(QIODevice::ReadOnly))
        return false;
    // "pid (comm) state ...": the name may hold blanks and parentheses, the state follows the last ')'.
    const QByteArray text = stat.readAll();
    const int close = text.lastIndexOf(')');
    const QByteArray state = close < 0 ? QByteArray() : text.mid(close + 2, 1);
    return state == "Z" || state == "X";
}
}

QString currentProcessName()
{
    const QString file = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    const int dot = file.lastIndexOf(QLatin1Char('.'));
    return dot >= 1 ? file.left(dot) : file;
}

int getProcessIdsByProcessName(QString const& processName, QStringList& pids)
{
    pids.clear();
    // -x: the whole name must match, so a longer name that merely contains ours does not.
    ChildProcess pgrep;
    pgrep.start(QStringLiteral("pgrep"), {QStringLiteral("-x"), literalPattern(processName.left(commLength))});
    if (!pgrep.waitForFinished(toolTimeoutMs)) {
        pgrep.terminate();
        if (!pgrep.waitForFinished(toolTimeoutMs))
            pgrep.kill();
    }
    QByteArray out = pgrep.readAllStandardOutput();
    if (out.isEmpty())
        return 0;
    if (out.endsWith('\n'))
        out.chop(1);
    const int nul = out.indexOf('\0');
    if (nul >= 0)
        out.truncate(nul);
    pids = QString::fromUtf8(out).split(QLatin1Char('\n'));
    for (int i = pids.size() - 1; i >= 0; --i) {
        // A comm of full length may be a cut of a longer name: confirm by the name it was started as.
        if (hasEnded(pids.at(i)) || (processName.size() >= commLength && startedAs(pids.at(i)) != processName))
            pids.removeAt(i);
    }
    return pids.size();
}

bool isAnotherCopyApplicationRun()
{
    // The full file name, as the kernel names the process; the name without its extension
    // would not match exactly.
    QStringList pids;
    return getProcessIdsByProcessName(QFileInfo(QCoreApplication::applicationFilePath()).fileName(), pids) >= 2;
}

bool killAllProcess(QString const& processName)
{
    auto* killall = new ChildProcess;
    QObject::connect(killall, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), killall,
                     &QObject::deleteLater);
    killall->start(QStringLiteral("killall"), {QStringLiteral("-ABRT"), processName});
    return true;
}

void addProcessToAutoruns(QString const& name, QString const& path)
{
    const QString command = path + QLatin1Char('/') + name;
    const QString dir =
        QStandardPaths::standardLocations(QStandardPaths::ConfigLocation).value(0) + QStringLiteral("/autostart");
    QDir().mkpath(dir);
    QFile file(dir + QStringLiteral("/Autorun") + name + QStringLiteral(".desktop"));
    if (file.exists() || !file.open(QIODevice::WriteOnly))
        return;
    const QString entry = QStringLiteral("[Desktop Entry]\nType=Application\nExec=") + command +
                          QStringLiteral("\nHidden=false\nNoDisplay=false\nX-GNOME-Autostart-enabled=true\nName[en_GB]=") +
                          name + QStringLiteral("\nName=") + name + QStringLiteral("\nComment[en_GB]=") + name +
                          QStringLiteral("\nComment=") + name + QStringLiteral("\n");
    file.write(entry.toUtf8());
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                        QFileDevice::ExeGroup | QFileDevice::ExeOther);
    file.close();
}

bool isProcessRun(std::string)
{
    return false;
}

QString raiseOpenFileLimit()
{
    const auto text = [](rlim_t value) {
        return value == RLIM_INFINITY ? QStringLiteral("unlimited") : QString::number(quint64(value));
    };
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0)
        return QStringLiteral("Open files: limit not readable: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    const rlim_t soft = files.rlim_cur;
    if (soft == files.rlim_max)
        return QStringLiteral("Open files: soft limit %1, hard limit %2").arg(text(soft), text(files.rlim_max));
    files.rlim_cur = files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0)
        return QStringLiteral("Open files: soft limit %1, hard limit %2; not raised: %3")
            .arg(text(soft), text(files.rlim_max), QString::fromLocal8Bit(std::strerror(errno)));
    return QStringLiteral("Open files: soft limit %1 raised to the hard limit %2").arg(text(soft), text(files.rlim_max));
}
