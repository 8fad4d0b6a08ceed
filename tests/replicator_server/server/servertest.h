// What the server program's tests share: files, log lines, free ports, an application folder
// with a copy of the program, the program run as a process, and plain HTTP exchanges with a
// replication service.
#pragma once

#include "Ambrisk/sdatabase.h"

#include <QByteArray>
#include <QHostAddress>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace ServerTest {

void writeFile(QString const& path, QByteArray const& data);
QByteArray readFile(QString const& path);
// Lines of every "*.log" file directly in `dir`, in name order, without their time stamps.
QStringList logLines(QString const& dir);
// A ZIP archive of one file.
bool makeArchive(QString const& path, QString const& name, QByteArray const& data);
// A port nothing listens on right now.
int freePort();
// "BasesCount" and a group "ServerBase%1" per base: Port, SyncType, DriverName, HostName,
// DatabaseName, UserName, UserPassword, AllowedPeers (a key whose text is empty is left out).
QByteArray basesText(QList<sDataBase> const& bases);

// The answer body of a request to a replication service; empty when none came. A client
// address given is the local address the request is sent from.
QByteArray exchange(int port, QByteArray const& method, QByteArray const& path, QByteArray const& body = QByteArray(),
                    QHostAddress const& from = QHostAddress());
// The JSON object that /r_s/from_sql answers for a query, as text.
QString fromSql(int port, QString const& query);

// A temporary application folder.
class AppFolder
{
public:
    AppFolder();
    QString path() const { return m_dir.path(); }
    QString file(QString const& name) const { return m_dir.filePath(name); }
    QString logs(QString const& sub = QString()) const;
    // Copies the program of build/bin under `name`, with its libraries and sqldrivers.
    bool copyProgram(QString const& name) const;

private:
    QTemporaryDir m_dir;
};

// A copy of the program in its own folder, under a name no other test runs.
class Program
{
public:
    explicit Program(QString const& tag);
    ~Program();

    // A null slv text: no slv_srv.ini.
    void write(QByteArray const& rep, QByteArray const& slv);
    // Started as an operator would, without the tests' plug-in path: the driver must be found
    // beside the program. Its standard error goes to the test's unless kept for reading.
    void start(QProcess& process, bool keepErrors = false);
    QString mainLog() const;

    AppFolder app;
    QString name;
    bool copied = false;
    QProcess first;
    QProcess second;
};

} // namespace ServerTest
