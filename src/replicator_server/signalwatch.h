// Turns SIGINT and SIGTERM into a Qt signal of the main thread. The Firebird client library
// catches both for itself, which would leave the program unstoppable but by SIGKILL.
#pragma once

#include <QObject>

class QSocketNotifier;

class SignalWatch : public QObject
{
    Q_OBJECT
public:
    // Blocks the two signals in the calling thread and every thread started after it: build it
    // in main before anything else starts a thread.
    explicit SignalWatch(QObject* parent = nullptr);
    ~SignalWatch() override;

signals:
    void stopRequested(int signalNumber);

private:
    void onReadable();

    int m_fd = -1;
    int m_count = 0;
    QSocketNotifier* m_notifier = nullptr;
};
