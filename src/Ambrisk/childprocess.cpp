#include "Ambrisk/childprocess.h"

#include <QFile>
#include <QFileInfo>

#include <csignal>

#include <sys/prctl.h>
#include <unistd.h>

ChildProcess::ChildProcess(QObject* parent) : QProcess(parent)
{
}

bool ChildProcess::startScript(QString const& script, QString const& workingDir)
{
    const QString path = QFileInfo(script).absoluteFilePath();
    // The shell would start and then fail on its own; the reason belongs to the caller's log.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        setErrorString(file.errorString());
        return false;
    }
    file.close();
    setWorkingDirectory(workingDir);
    start(QStringLiteral("/bin/sh"), {path});
    return waitForStarted(-1);
}

void ChildProcess::setEndsWithParent(bool ends)
{
    m_endsWithParent = ends;
    m_parentPid = ::getpid();
}

void ChildProcess::killGroup()
{
    const qint64 pid = processId();
    if (pid <= 0)
        return;
    if (m_endsWithParent)
        ::kill(-pid_t(pid), SIGKILL);
    kill();
    waitForFinished(-1);
}

// Runs in the child between fork and exec, so it makes async-signal-safe calls only.
void ChildProcess::setupChildProcess()
{
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
        if (signalNumber != SIGKILL && signalNumber != SIGSTOP)
            sigaction(signalNumber, &byDefault, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (m_endsWithParent) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before the signal was asked for.
        if (getppid() != pid_t(m_parentPid))
            _exit(127);
    }
}
