#include "quellmar/process.h"

#include <QProcess>

int getProcessIdsByProcessName(QString const& processName, QStringList& pids)
{
    pids.clear();

    // Exact name: a pattern would also take the guard or an installer for the server.
    QProcess pgrep;
    pgrep.start(QStringLiteral("pgrep"), {QStringLiteral("-x"), processName});
    if (!pgrep.waitForFinished(30000)) {
        pgrep.kill();
        pgrep.waitForFinished(30000);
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
    return pids.size();
}
