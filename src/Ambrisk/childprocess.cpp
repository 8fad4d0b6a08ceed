#include "Ambrisk/childprocess.h"

#include <QFile>
#include <QFileInfo>

#include <csignal>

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
}
