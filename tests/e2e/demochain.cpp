/*
 * Builds a throwaway copy of the demo chain in a temporary folder under the test server's database
 * directory and runs the server program from it as a child process. The constructor picks two
 * distinct free ports, runs scripts/demo.sh --prepare with them in the environment, and may rename
 * the program. Any failure is kept in m_error rather than thrown, so callers check isValid()
 * before start(). After start(), signal(), kill() and waitForExit() steer the process, while
 * output(), logLines() and allLogs() read files the program wrote into the run folder. The static
 * helpers poll conditions, read /proc and build SQL for the tests.
 */
#include "demochain.h"

#include "fbtestdb.h"
#include "logtext.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpServer>
#include <QThread>

#include <csignal>

namespace {
// Gives an empty string when the file cannot be opened, so a missing output or log file reads as
// no text rather than as an error.
QString readText(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}
}

// QTemporaryDir fills the XXXXXX suffix with a unique name, so concurrent test processes get
// separate chains.
DemoChain::DemoChain(QString const& program, int sleepTime)
    : m_dir(FbTestDb::databaseDir() + QStringLiteral("/e2e_XXXXXX")), m_program(program)
{
    // Every later step writes into this folder, so without it the constructor stops with only the
    // error set.
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no folder in %1: %2").arg(FbTestDb::databaseDir(), m_dir.errorString());
        return;
    }
    m_runDir = m_dir.filePath(QStringLiteral("run"));
    m_port = freePort();
    // freePort() releases the port once it is probed, so two calls can return the same number; the
    // loop repeats until the TCP port differs from the first one.
    do
        m_tcpPort = freePort();
    while (m_tcpPort == m_port);

    QProcess prepare;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("FERROLT_DEMO_DIR"), m_dir.path());
    env.insert(QStringLiteral("FERROLT_DEMO_PORT"), QString::number(m_port));
    env.insert(QStringLiteral("FERROLT_DEMO_TCP_PORT"), QString::number(m_tcpPort));
    env.insert(QStringLiteral("FERROLT_DEMO_SLEEP"), QString::number(sleepTime));
    // The parent of the binary folder, made absolute so the script can use it from any working
    // directory.
    env.insert(QStringLiteral("FERROLT_BUILD"), QDir(QStringLiteral(FERROLT_BIN_DIR)).absoluteFilePath(QStringLiteral("..")));
    env.insert(QStringLiteral("FERROLT_SYSDBA_PASSWORD"), FbTestDb::password());
    prepare.setProcessEnvironment(env);
    // Merged channels, so a failure message carries both the standard output and the error output
    // of the script.
    prepare.setProcessChannelMode(QProcess::MergedChannels);
    prepare.start(QStringLiteral("bash"),
                  {QStringLiteral(FERROLT_SOURCE_DIR) + QStringLiteral("/scripts/demo.sh"), QStringLiteral("--prepare")});
    // Allows five minutes for the whole preparation; a timeout, a crash or a nonzero exit code
    // each count as failure, and the script's combined output goes into the error.
    if (!prepare.waitForFinished(300000) || prepare.exitStatus() != QProcess::NormalExit || prepare.exitCode() != 0) {
        m_error = QStringLiteral("demo.sh --prepare failed: ") + QString::fromUtf8(prepare.readAll());
        return;
    }
    // The prepared run folder holds the program as run/ferrolt; any other name is given by a
    // rename, and QFile::rename does not overwrite an existing file.
    if (m_program != QLatin1String("ferrolt")
        && !QFile::rename(m_dir.filePath(QStringLiteral("run/ferrolt")), m_dir.filePath(QStringLiteral("run/")) + m_program))
        m_error = QStringLiteral("cannot name the program %1").arg(m_program);
}

// Kills a still running program before m_dir, the folder it runs from, is removed.
DemoChain::~DemoChain()
{
    kill();
}

// For "local", the path lies in the run folder under a per-port subfolder: port 40123 gives
// run/kasa_dbs/40123/kassa.fdb. Every other name maps to db/<name>.fdb, and its existence is not
// checked.
QString DemoChain::base(QString const& name) const
{
    if (name == QLatin1String("local"))
        return m_runDir + QStringLiteral("/kasa_dbs/%1/kassa.fdb").arg(m_port);
    return m_dir.filePath(QStringLiteral("db/%1.fdb").arg(name));
}

QProcessEnvironment DemoChain::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Dropping QT_PLUGIN_PATH makes the program load plug-ins as an operator's start would, not
    // from the test environment's path.
    env.remove(QStringLiteral("QT_PLUGIN_PATH"));
    env.insert(QStringLiteral("FERROLT_OUTPUT_FILE"), m_runDir + QStringLiteral("/out.log"));
    return env;
}

bool DemoChain::start()
{
    m_process.setProcessEnvironment(environment());
    m_process.setWorkingDirectory(m_runDir);
    // A file, not a pipe: nothing here reads while the tests wait, and a full pipe would stop the program.
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    // Append keeps the output of an earlier start of the same chain in the file.
    m_process.setStandardOutputFile(m_runDir + QStringLiteral("/program.out"), QIODevice::Append);
    m_process.start(m_runDir + QLatin1Char('/') + m_program, QStringList());
    // Returns false if the program has not started within 10 s, for example when the binary is
    // missing.
    return m_process.waitForStarted(10000);
}

void DemoChain::kill()
{
    // processId() is 0 when no process runs, and kill(0, …) would signal the test's own process
    // group, so the state check comes first.
    if (m_process.state() == QProcess::NotRunning)
        return;
    ::kill(pid_t(m_process.processId()), SIGKILL);
    // Waiting reaps the child so its state becomes NotRunning; the wait gives up after 30 s.
    m_process.waitForFinished(30000);
}

void DemoChain::signal(int signalNumber)
{
    // Same guard as kill(): no pid 0 is ever passed to ::kill.
    if (m_process.state() != QProcess::NotRunning)
        ::kill(pid_t(m_process.processId()), signalNumber);
}

bool DemoChain::waitForExit(int ms)
{
    // Returns at once when the program has already ended; otherwise waitForFinished gives false on
    // timeout.
    return m_process.state() == QProcess::NotRunning || m_process.waitForFinished(ms);
}

int DemoChain::exitCode() const
{
    // A crash or a signal gives CrashExit, reported as -1 so it cannot be mistaken for a real exit
    // code.
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
}

QString DemoChain::output()
{
    return readText(m_runDir + QStringLiteral("/program.out"));
}

QStringList DemoChain::logLines(QString const& sub) const
{
    // With an empty sub this reads the logs folder itself.
    return logFolderLines(m_runDir + QStringLiteral("/logs/") + sub);
}

QString DemoChain::allLogs() const
{
    QString text;
    // Recursive over every subfolder; the file order is whatever QDirIterator yields, so the text
    // suits searching, not ordering.
    QDirIterator it(m_runDir + QStringLiteral("/logs"), {QStringLiteral("*.log")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        text += readText(it.next());
    return text;
}

QString DemoChain::saleInsertSql(int id)
{
    // Only the sale id varies; kassa, goods, quantity and price are fixed at 1, 1, 1 and 10.
    return QStringLiteral("insert into t_sales (sale_id, kassa_id, goods_id, quantity, price, cashier, ts) "
                          "values (%1, 1, 1, 1, 10, 'OLENA', current_timestamp)")
        .arg(id);
}

bool DemoChain::waitFor(std::function<bool()> const& check, int ms)
{
    QElapsedTimer timer;
    timer.start();
    // The check runs before any sleep, so a condition that already holds returns at once; with ms
    // = 1000 there are about five 200 ms rounds before false.
    while (!check()) {
        if (timer.elapsed() > ms)
            return false;
        // Processing events between polls keeps the test process's queued signals and timers
        // running while it waits.
        QCoreApplication::processEvents();
        QThread::msleep(200);
    }
    return true;
}

qint64 DemoChain::procStatus(qint64 pid, QString const& key)
{
    // Status lines read like "VmRSS:   1234 kB"; the text after "key:" is trimmed and its first
    // word parsed, giving 1234.
    for (QString const& line : readText(QStringLiteral("/proc/%1/status").arg(pid)).split(QLatin1Char('\n'))) {
        if (line.startsWith(key + QLatin1Char(':')))
            return line.mid(key.size() + 1).trimmed().section(QLatin1Char(' '), 0, 0).toLongLong();
    }
    // Returns -1 when the file is unreadable or has no such key.
    return -1;
}

int DemoChain::openFiles(qint64 pid)
{
    // Counts one entry per open descriptor; System includes links to sockets and pipes, which
    // point at no ordinary file.
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries |
                                                                        QDir::System).size());
}

int DemoChain::freePort()
{
    QTcpServer probe;
    // Port 0 lets the system pick a free port; the probe closes on return, so the port is not
    // reserved for the caller.
    probe.listen(QHostAddress::Any, 0);
    return probe.serverPort();
}

QString DemoChain::addGoodsSql(int rows, QString const& name)
{
    // Trace for rows = 3: i runs from 1 to 3, giving ids 1001 to 1003, and the offsets :i - 3 - 1
    // are -3, -2 and -1 ms from current_timestamp.
    return QStringLiteral("execute block as declare i integer = 1; begin while (i <= %1) do begin "
                          "insert into goods (goods_id, goods_name, goods_price, ts) values (1000 + :i, '%2 ' || :i, "
                          "1 + :i / 100.0, dateadd(:i - %1 - 1 millisecond to current_timestamp)); i = i + 1; end end")
        .arg(rows)
        .arg(name);
}

QStringList DemoChain::waitForGoodsOnTills(int ms, QString* late) const
{
    const QString goods = QStringLiteral("select goods_id, goods_name, goods_price, ts from %1 order by 1");
    FbConnection rep(base(QStringLiteral("rep")));
    const QStringList expected = rep.rows(goods.arg(QStringLiteral("goods")));
    // The tills are waited for one after the other, each with the full ms, so the total wait can
    // reach twice ms.
    for (QString const& till : {QStringLiteral("kasa1"), QStringLiteral("kasa2")}) {
        FbConnection probe(base(till));
        // Rows are compared as text lists in goods_id order, so a till matches only when every row
        // and column equals the rep base's.
        if (!waitFor([&] { return probe.rows(goods.arg(QStringLiteral("t_goods"))) == expected; }, ms)) {
            *late = till;
            break;
        }
    }
    return expected;
}

