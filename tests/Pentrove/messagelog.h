// Collects what the code writes to Qt's message log while the object lives, one line per
// message: "info: <text>" or "debug: <text>".
#pragma once

#include <QStringList>
#include <QtGlobal>

class MessageLog
{
public:
    MessageLog();
    ~MessageLog();
    MessageLog(MessageLog const&) = delete;
    MessageLog& operator=(MessageLog const&) = delete;

    QStringList lines() const;
    // The lines so far, and forgets them.
    QStringList take();
    // Whether the lines are exactly as many as `expected` and each starts with its
    // counterpart; a failure is described in `why`.
    bool matches(QStringList const& expected, QString* why) const;

private:
    static void record(QtMsgType type, QMessageLogContext const& context, QString const& text);

    QtMessageHandler m_previous;
};

// Fails the test unless the log holds exactly these lines (each given by its start), then
// forgets them.
#define EXPECT_LOG(log, ...)                                                                  \
    do {                                                                                      \
        QString why__;                                                                        \
        const bool matched__ = (log).matches(QStringList __VA_ARGS__, &why__);                \
        QVERIFY2(matched__, qPrintable(why__));                                               \
        (log).take();                                                                         \
    } while (0)
