#include "parentsignals.h"

#include <QFile>

ParentSignals::ParentSignals()
{
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, &m_mask);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGHUP, &ignore, &m_hup);
    sigaction(SIGQUIT, &ignore, &m_quit);
}

ParentSignals::~ParentSignals()
{
    sigaction(SIGQUIT, &m_quit, nullptr);
    sigaction(SIGHUP, &m_hup, nullptr);
    pthread_sigmask(SIG_SETMASK, &m_mask, nullptr);
}

QByteArray signalMasks(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return QByteArray();
    QByteArray masks;
    for (QByteArray const& line : status.readAll().split('\n')) {
        if (line.startsWith("SigBlk:") || line.startsWith("SigIgn:"))
            masks += line + '\n';
    }
    return masks;
}

QString recordSignalMasks(QString const& file)
{
    return QStringLiteral("grep -E '^Sig(Blk|Ign):' /proc/self/status > '%1'").arg(file);
}

const QByteArray defaultSignalMasks = "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n";

bool processRuns(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const int end = text.lastIndexOf(')');
    return end > 0 && text.mid(end + 2, 1) != "Z";
}
