#include "fbtestdb.h"

#include "Ambrisk/credentials.h"

#include <QAtomicInt>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QTextCodec>

#include <unistd.h>

namespace {
QAtomicInt counter;

QTextCodec* cp1251()
{
    return QTextCodec::codecForName("Windows-1251");
}

QString quoted(QString s)
{
    return QLatin1Char('\'') + s.replace(QLatin1Char('\''), QStringLiteral("''")) + QLatin1Char('\'');
}
}

QString FbTestDb::password()
{
    const QByteArray env = qgetenv("FERROLT_TEST_SYSDBA_PASSWORD");
    return env.isEmpty() ? Credentials::sysdbaPassword() : QString::fromUtf8(env);
}

QString FbTestDb::isqlPath()
{
    const QByteArray env = qgetenv("FERROLT_TEST_ISQL");
    return env.isEmpty() ? QStringLiteral("/usr/bin/isql-fb") : QString::fromUtf8(env);
}

QString FbTestDb::databaseDir()
{
    const QByteArray env = qgetenv("FERROLT_TEST_DB_DIR");
    return env.isEmpty() ? QStringLiteral("/var/lib/ferrolt-test") : QString::fromUtf8(env);
}

QString FbTestDb::schemaFile(QString const& name)
{
    return QStringLiteral(FERROLT_SOURCE_DIR "/schema/") + name;
}

QString FbTestDb::unreachableReason()
{
    QTcpSocket socket;
    socket.connectToHost(host(), 3050);
    if (!socket.waitForConnected(3000))
        return QStringLiteral("127.0.0.1:3050: %1 (run scripts/test.sh, which starts it)").arg(socket.errorString());
    if (!QFile::exists(isqlPath()))
        return QStringLiteral("%1 is missing").arg(isqlPath());
    return QString();
}

QStringList FbTestDb::schemaFiles(QString const& family)
{
    const QDir dir(schemaFile(family));
    QStringList files;
    for (const QString& name : dir.entryList({QStringLiteral("*.sql")}, QDir::Files, QDir::Name))
        files << dir.filePath(name);
    return files;
}

bool FbTestDb::serverReachable()
{
    return unreachableReason().isEmpty();
}

bool FbTestDb::runIsql(QStringList const& args, QByteArray const& input, QString* output)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ISC_USER"), user());
    env.insert(QStringLiteral("ISC_PASSWORD"), password());
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(isqlPath(), args);
    if (!p.waitForStarted(30000)) {
        if (output)
            *output = p.errorString();
        return false;
    }
    p.write(input);
    p.closeWriteChannel();
    const bool finished = p.waitForFinished(600000);
    // isql talks WIN1251 here (-ch WIN1251); plain ASCII otherwise.
    const QString out = cp1251()->toUnicode(p.readAll());
    if (output)
        *output = out;
    // isql answers 0 even for some failures without -b; also look for its error marker.
    return finished && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0
        && !out.contains(QStringLiteral("Statement failed"));
}

FbTestDb::FbTestDb(QStringList const& sqlFiles, QString const& tag)
{
    m_path = QStringLiteral("%1/%2_%3_%4_%5.fdb")
                 .arg(databaseDir(), tag)
                 .arg(::getpid())
                 .arg(counter.fetchAndAddRelaxed(1))
                 .arg(QRandomGenerator::global()->generate() % 1000000);
    const QString create = QStringLiteral("SET SQL DIALECT 3;\nCREATE DATABASE %1 USER %2 PASSWORD %3 "
                                          "PAGE_SIZE 8192 DEFAULT CHARACTER SET WIN1251;\nCOMMIT;\n")
                               .arg(quoted(connectString()), quoted(user()), quoted(password()));
    QString out;
    if (!runIsql({QStringLiteral("-q"), QStringLiteral("-b")}, create.toUtf8(), &out)) {
        m_error = QStringLiteral("create %1 failed: %2").arg(m_path, out);
        return;
    }
    m_valid = true;
    for (const QString& file : sqlFiles) {
        if (!runSqlFile(file, &out)) {
            m_error = QStringLiteral("loading %1 into %2 failed: %3").arg(file, m_path, out);
            m_valid = false;
            return;
        }
    }
}

FbTestDb::~FbTestDb()
{
    drop();
}

QString FbTestDb::connectString() const
{
    return host() + QLatin1Char(':') + m_path;
}

sDataBase FbTestDb::description(int port, int type) const
{
    sDataBase db;
    db.port = port;
    db.type = type;
    db.syncType = QStringLiteral("local");
    db.driverName = QStringLiteral("QFIREBIRD");
    db.hostName = host();
    db.databaseName = m_path;
    db.userName = user();
    db.userPassword = password();
    return db;
}

bool FbTestDb::runSql(QString const& sql, QString* output) const
{
    // isql drops non-ASCII bytes read from a pipe, so the text goes through a file.
    QTemporaryFile file(QDir::tempPath() + QStringLiteral("/ferrolt_sql_XXXXXX.sql"));
    if (!file.open()) {
        if (output)
            *output = file.errorString();
        return false;
    }
    file.write(cp1251()->fromUnicode(sql));
    file.close();
    return runSqlFile(file.fileName(), output);
}

bool FbTestDb::runSqlFile(QString const& file, QString* output) const
{
    return runIsql({QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("-ch"), QStringLiteral("WIN1251"),
                    QStringLiteral("-i"), file, connectString()},
                   QByteArray(), output);
}

bool FbTestDb::drop()
{
    if (m_path.isEmpty())
        return true;
    QString out;
    bool ok = runIsql({QStringLiteral("-q"), connectString()}, "DROP DATABASE;\n", &out);
    if (!ok) {
        // Still attached somewhere (a test that leaked a connection): unlink the file; the
        // server frees it when the last attachment ends.
        ok = QFile::remove(m_path) || !QFile::exists(m_path);
    }
    m_path.clear();
    m_valid = false;
    return ok;
}
