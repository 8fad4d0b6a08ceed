/*
 * Helpers for server tests that prepare a temporary application folder, run copies of the built
 * program in it and talk HTTP to them. AppFolder owns the temporary directory, and Program copies
 * the binary, its lib*.so.1 files and sql drivers into it under a per-process name. Program then
 * writes rep_srv.ini and, when asked, slv_srv.ini, and starts its QProcess members there. exchange
 * sends one raw HTTP/1.1 request and returns the body after the header, and fromSql wraps it with
 * compressed JSON. Program's destructor kills both processes before its members, including the
 * folder, are destroyed.
 */
#include "servertest.h"

#include "Ambrisk/Network/convertation.h"
#include "logtext.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>

#include <quazip.h>
#include <quazipfile.h>
#include <quazipnewinfo.h>

namespace ServerTest {

void writeFile(QString const& path, QByteArray const& data)
{
    // Parent folders are created first, so a path several levels deep still opens; a file that
    // fails to open is left unwritten without notice.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(data);
}

QByteArray readFile(QString const& path)
{
    QFile file(path);
    // A missing or unreadable file reads as an empty array, the same as an empty file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList logLines(QString const& dir)
{
    return logFolderLines(dir);
}

bool makeArchive(QString const& path, QString const& name, QByteArray const& data)
{
    QuaZip zip(path);
    if (!zip.open(QuaZip::mdCreate))
        return false;
    {
        // The QuaZipFile is destroyed at the end of this scope, before zip.close().
        QuaZipFile file(&zip);
        if (!file.open(QIODevice::WriteOnly, QuaZipNewInfo(name)))
            return false;
        file.write(data);
    }
    zip.close();
    return zip.getZipError() == UNZ_OK;
}

int freePort()
{
    QTcpServer probe;
    // Port 0 lets the system pick one; the probe stops listening when it is destroyed on return,
    // and a failed listen yields 0.
    probe.listen(QHostAddress::Any, 0);
    return probe.serverPort();
}

QByteArray basesText(QList<sDataBase> const& bases)
{
    // Two bases give BasesCount=2, then groups [ServerBase] and [ServerBase1]; the first group has
    // no number.
    QByteArray text = "BasesCount=" + QByteArray::number(bases.size()) + '\n';
    for (int i = 0; i < bases.size(); ++i) {
        sDataBase const& base = bases.at(i);
        const QList<QPair<QString, QString>> keys{{QStringLiteral("Port"), QString::number(base.port)},
                                                   {QStringLiteral("SyncType"), base.syncType},
                                                   {QStringLiteral("DriverName"), base.driverName},
                                                   {QStringLiteral("HostName"), base.hostName},
                                                   {QStringLiteral("DatabaseName"), base.databaseName},
                                                   {QStringLiteral("UserName"), base.userName},
                                                   {QStringLiteral("UserPassword"), base.userPassword},
                                                   {QStringLiteral("AllowedPeers"), base.allowedPeers}};
        text += "[ServerBase" + (i ? QByteArray::number(i) : QByteArray()) + "]\n";
        for (auto const& key : keys) {
            // Port is always written, since a number's text is never empty.
            if (!key.second.isEmpty())
                text += (key.first + QLatin1Char('=') + key.second).toUtf8() + '\n';
        }
    }
    return text;
}

QByteArray exchange(int port, QByteArray const& method, QByteArray const& path, QByteArray const& body,
                    QHostAddress const& from)
{
    QTcpSocket socket;
    // Binding to from with port 0 makes the server see that address as the client; a failed bind
    // returns empty, like no answer.
    if (!from.isNull() && !socket.bind(from, 0))
        return QByteArray();
    socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    if (!socket.waitForConnected(3000))
        return QByteArray();
    socket.write(method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + QByteArray::number(body.size())
                 + "\r\n\r\n" + body);
    QByteArray answer;
    QElapsedTimer timer;
    timer.start();
    // Reads until the server closes the connection or 20 s pass; Content-Length is not parsed, so
    // only the server closing ends the wait early.
    while (socket.state() == QAbstractSocket::ConnectedState && timer.elapsed() < 20000) {
        socket.waitForReadyRead(100);
        answer += socket.readAll();
    }
    // Picks up bytes that arrived along with the disconnect.
    answer += socket.readAll();
    const int head = answer.indexOf("\r\n\r\n");
    // Everything after the first blank line is returned; no blank line means no complete header
    // and an empty result.
    return head < 0 ? QByteArray() : answer.mid(head + 4);
}

QString fromSql(int port, QString const& query)
{
    // The body is {"query": query} compressed at level 9, and the answer is uncompressed the same
    // way.
    const QByteArray request =
        qCompress(Convertation::jsonObjectToString(QJsonObject{{QStringLiteral("query"), query}}).toUtf8(), 9);
    return QString::fromUtf8(qUncompress(exchange(port, "POST", "/r_s/from_sql", request)));
}

AppFolder::AppFolder() = default;

QString AppFolder::logs(QString const& sub) const
{
    // logs("x") gives <folder>/logs/x and logs() gives <folder>/logs.
    return m_dir.filePath(QStringLiteral("logs")) + (sub.isEmpty() ? QString() : QLatin1Char('/') + sub);
}

bool AppFolder::copyProgram(QString const& name) const
{
    const QDir bin(QStringLiteral(FERROLT_BIN_DIR));
    // copied becomes false on any failed copy, yet every later copy is still tried because the
    // copy call sits left of &&.
    bool copied = QFile::copy(bin.filePath(QStringLiteral("ferrolt")), file(name));
    // Copies of the link names too: the program asks for libX.so.1.
    for (QString const& lib : bin.entryList({QStringLiteral("lib*.so.1")}, QDir::Files))
        copied = QFile::copy(bin.filePath(lib), file(lib)) && copied;
    // The sqldrivers folder is created before copying into it.
    QDir().mkpath(file(QStringLiteral("sqldrivers")));
    const QDir drivers(bin.filePath(QStringLiteral("sqldrivers")));
    for (QString const& driver : drivers.entryList(QDir::Files))
        copied = QFile::copy(drivers.filePath(driver), file(QStringLiteral("sqldrivers/") + driver)) && copied;
    return copied;
}

// The name joins the pid modulo 100000 and the tag: pid 1234567 with tag "a" gives ferrolt_34567a.
Program::Program(QString const& tag)
    : name(QStringLiteral("ferrolt_%1%2").arg(QCoreApplication::applicationPid() % 100000).arg(tag))
{
    copied = app.copyProgram(name);
}

Program::~Program()
{
    for (QProcess* process : {&first, &second}) {
        process->kill();
        process->waitForFinished();
    }
}

void Program::write(QByteArray const& rep, QByteArray const& slv)
{
    // An empty but non-null slv text still writes an empty slv_srv.ini.
    writeFile(app.file(QStringLiteral("rep_srv.ini")), rep);
    if (!slv.isNull())
        writeFile(app.file(QStringLiteral("slv_srv.ini")), slv);
}

void Program::start(QProcess& process, bool keepErrors)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_PLUGIN_PATH"));
    // The program is told its output file through this variable, while its standard output is
    // discarded.
    env.insert(QStringLiteral("FERROLT_OUTPUT_FILE"), app.file(QStringLiteral("out.log")));
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(app.path());
    process.setProcessChannelMode(keepErrors ? QProcess::SeparateChannels : QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    // The copy runs with the temporary folder as working directory, so paths it resolves relative
    // to that directory land there.
    process.start(app.file(name), QStringList());
}

QString Program::mainLog() const
{
    // Only log files directly in the logs folder count, joined with newlines.
    return logLines(app.logs()).join(QLatin1Char('\n'));
}

} // namespace ServerTest
