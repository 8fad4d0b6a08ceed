// A process the programs start: the child begins with the default signal mask and signal
// dispositions, whatever the parent blocks or ignores. The server program blocks SIGINT and
// SIGTERM in all its threads to read them itself, and a child would keep that mask through
// exec, so that neither signal could stop it or anything it starts.
#pragma once

#include <QProcess>
#include <QString>

class ChildProcess : public QProcess
{
public:
    explicit ChildProcess(QObject* parent = nullptr);

    // Starts "/bin/sh <script>" in workingDir: a script runs whether or not it has a "#!" line.
    // False, with errorString() telling why, when the script cannot be read or the shell does
    // not start; nothing runs then.
    bool startScript(QString const& script, QString const& workingDir);

    // A child started after this call gets a process group of its own and is killed when the
    // thread that started it ends, also when this process is killed: nothing it does outlives us.
    void setEndsWithParent(bool ends);
    // Kills the child's whole process group and waits until the child is gone.
    void killGroup();

protected:
    void setupChildProcess() override;

private:
    bool m_endsWithParent = false;
    qint64 m_parentPid = 0;
};
