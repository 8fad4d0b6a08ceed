// The log writer: time-stamped lines appended to dated files, one process-wide lock.
#pragma once

#include <QObject>
#include <QString>
#include <QtGlobal>

// Each instance holds its own level, folder and file name, but all instances read and write them,
// and append to files, under one process-wide read-write lock.
class Log : public QObject
{
    Q_OBJECT
public:
    explicit Log(QObject* parent = nullptr);

    void copy(Log const& other);

    QString logFileName() const;
    QString logPath() const;
    int logLevel() const;
    void setLogPath(QString const& path);
    void setLogLevel(int level);

    // Writes one stamped line to the given file, apart from any instance's folder and name.
    static void addToFile(QString const& fileName, QString const& text);
    // Writes every Qt message except info messages to one d_-prefixed dated file in <app>/logs,
    // named on first use.
    static void messageHandler(QtMsgType type, QMessageLogContext const& context, QString const& msg);

public slots:
    void setLogFileName(QString logFileName);
    void reset();
    void add(QString msg);
    // Writes only when the level is above 9, with a "(DD): " prefix.
    void debug(QString msg);

private:
    static QString stamp();
    static void writeLocked(QString const& fileName, QString const& line);

    int m_logLevel = 0;
    QString m_logPath;
    QString m_logFileName;
};
