// The demo chain that scripts/demo.sh makes (a rep base, two tills, the local kasa etalon, a run folder with
// the programs and their INI files), made in a folder of the test server with free ports, and the server program
// run from it as a process; probe connections to its bases.
#pragma once

#include "fbconnection.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>

class DemoChain
{
public:
    // Runs demo.sh --prepare; the program is renamed to `program` (the name decides its single-instance check,
    // so each test gives its own; "ferrolt" keeps the demo's), `sleepTime` is SleepTime of rep_srv.ini.
    DemoChain(QString const& program, int sleepTime);
    ~DemoChain();
    DemoChain(DemoChain const&) = delete;
    DemoChain& operator=(DemoChain const&) = delete;

    bool isValid() const { return m_error.isEmpty(); }
    QString error() const { return m_error; }

    QString runDir() const { return m_runDir; }
    QString program() const { return m_program; }
    int port() const { return m_port; }
    int tcpPort() const { return m_tcpPort; }
    // "rep", "kasa1", "kasa2" (the db folder) or "local" (the rep base's local kasa in the run folder).
    QString base(QString const& name) const;

    // Started as an operator would, from its folder, without the tests' plug-in path; its process output file
    // lies in the run folder, not in /var/log.
    bool start();
    qint64 pid() const { return m_process.processId(); }
    bool isRunning() const { return m_process.state() == QProcess::Running; }
    // SIGKILL, then reaped.
    void kill();
    void signal(int signalNumber);
    // Waits at most `ms` for the program to end; false while it still runs.
    bool waitForExit(int ms);
    // The exit status of the ended program, or -1 when a signal ended it.
    int exitCode() const;
    // What the program wrote to its standard channels.
    QString output();
    QProcessEnvironment environment() const;

    // The lines of every "*.log" file in logs/<sub> (logs itself for an empty sub), in file name order.
    QStringList logLines(QString const& sub = QString()) const;
    // The text of every "*.log" file below logs.
    QString allLogs() const;

    // Polls `check` every 200 ms until it holds or `ms` have passed.
    static bool waitFor(std::function<bool()> const& check, int ms);
    // A number of /proc/<pid>/status ("VmRSS" in kB, "Threads"); -1 when not readable.
    static qint64 procStatus(qint64 pid, QString const& key);
    static int openFiles(qint64 pid);
    static int freePort();

    // An insert of sale `id` of till 1 (its cashier OLENA), stamped by the till's clock.
    static QString saleInsertSql(int id);
    // An EXECUTE BLOCK adding `rows` goods to the rep base after the demo's own: ids from 1001, names `name` and the
    // number, each time stamp a millisecond after the one before and the last one a millisecond before the base's
    // clock (a copy by time stamp takes no row stamped after that clock). For tills that hold no goods yet.
    static QString addGoodsSql(int rows, QString const& name);
    // Waits until both tills hold the rep base's goods row for row; the rep base's rows, and in `late` a till that
    // did not catch up.
    QStringList waitForGoodsOnTills(int ms, QString* late) const;

private:
    QTemporaryDir m_dir;
    QString m_runDir;
    QString m_program;
    int m_port = 0;
    int m_tcpPort = 0;
    QString m_error;
    QProcess m_process;
    QByteArray m_output;
};
