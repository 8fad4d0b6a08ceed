/*
 * Captures Qt log messages in one mutex-guarded list that every MessageLog object shares. The
 * constructor empties the list and installs record, keeping the previous handler for the
 * destructor to restore. Messages are only collected, not passed on.
 */
#include "messagelog.h"

#include <QMutex>

namespace {
QMutex mutex;
QStringList captured;
}

MessageLog::MessageLog()
{
    // Drops lines left from an earlier log, so a new one starts empty.
    take();
    m_previous = qInstallMessageHandler(&MessageLog::record);
}

MessageLog::~MessageLog()
{
    qInstallMessageHandler(m_previous);
}

QStringList MessageLog::lines() const
{
    QMutexLocker locker(&mutex);
    return captured;
}

QStringList MessageLog::take()
{
    QMutexLocker locker(&mutex);
    QStringList lines;
    lines.swap(captured);
    return lines;
}

bool MessageLog::matches(QStringList const& expected, QString* why) const
{
    const QStringList actual = lines();
    bool same = actual.size() == expected.size();
    for (int i = 0; same && i < actual.size(); ++i)
        same = actual.at(i).startsWith(expected.at(i));
    if (!same)
        *why = QStringLiteral("log lines:\n  %1\nexpected lines starting with:\n  %2")
                   .arg(actual.join(QStringLiteral("\n  ")), expected.join(QStringLiteral("\n  ")));
    return same;
}

void MessageLog::record(QtMsgType type, QMessageLogContext const&, QString const& text)
{
    // Indexed by QtMsgType: QtDebugMsg is 0 and QtInfoMsg is 4, so an info message becomes "info:
    // <text>".
    static const char* const names[] = {"debug", "warning", "critical", "fatal", "info"};
    QMutexLocker locker(&mutex);
    captured.append(QString::fromLatin1(names[type]) + QStringLiteral(": ") + text);
}
