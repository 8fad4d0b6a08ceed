// Reads SIGINT and SIGTERM in a thread of its own. The Firebird client library catches both
// for itself, which would leave the program unstoppable but by SIGKILL; and a main thread busy
// with long work (an SQL update, an export, the installer) must not keep a stop unheard.
#pragma once

#include "Ambrisk/log.h"

#include <QMutex>
#include <QObject>
#include <QString>

#include <thread>

class SignalWatch : public QObject
{
    Q_OBJECT
public:
    // Blocks the two signals in the calling thread and every thread started after it: build it
    // in main before anything else starts a thread.
    explicit SignalWatch(QObject* parent = nullptr);
    ~SignalWatch() override;

    // The log the stop lines go to. Until one is set they go to standard error, and a request
    // that came before is written to the log once it is set; a null log keeps writing into the
    // file the previous one writes now, for while its owner is being destroyed.
    void setLog(Log* log);

signals:
    // The first SIGINT or SIGTERM; emitted in the watching thread, so receivers in the main
    // thread get it when their event loop is next free. A second one ends the process at once.
    void stopRequested(int signalNumber);

private:
    void watch();
    void report(QString const& text);

    int m_signalFd = -1;
    int m_wakeFd = -1;
    QMutex m_logMutex;
    Log* m_log = nullptr;
    Log m_ownLog;
    QString m_unlogged;
    std::thread m_thread;
};
