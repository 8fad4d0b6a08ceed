// Floods and faults against the running server program, each under a resource limit set on the program's process
// alone: connections held at open-file limits of 1024 and 4096, connections whose thread cannot start under an
// address-space limit, and a stop while a peer does not read a large answer. The program never ends by itself, gives
// back every slot and descriptor, answers the next request, and stops within the guard's 10 s.
#include "demochain.h"
#include "rawhttp.h"

#include "fbtestdb.h"

#include <QDir>
#include <QFile>
#include <QScopedPointer>
#include <QSet>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {
// The program's sockets of the service port (local side), by TCP state as /proc names it ("01" established,
// "08" close-wait), with the bytes each still has to send.
struct HeldSockets
{
    int established = 0;
    int closeWait = 0;
    qint64 largestSendQueue = 0;
    int total() const { return established + closeWait; }
};

HeldSockets heldSockets(qint64 pid, int port)
{
    QSet<QByteArray> inodes;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (QString const& fd : fds.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
        char buffer[256];
        const ssize_t n = ::readlink(QFile::encodeName(fds.filePath(fd)).constData(), buffer, sizeof buffer - 1);
        if (n <= 0)
            continue;
        const QByteArray text(buffer, int(n));
        if (text.startsWith("socket:["))
            inodes.insert(text.mid(8, text.size() - 9));
    }
    HeldSockets held;
    const QByteArray local = ':' + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (QString const& table : {QStringLiteral("tcp"), QStringLiteral("tcp6")}) {
        QFile file(QStringLiteral("/proc/%1/net/%2").arg(pid).arg(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = file.readAll().split('\n');
        for (int i = 1; i < lines.size(); ++i) {
            const QList<QByteArray> f = lines.at(i).simplified().split(' ');
            if (f.size() < 10 || !f.at(1).endsWith(local) || !inodes.contains(f.at(9)))
                continue;
            if (f.at(3) == "01")
                ++held.established;
            else if (f.at(3) == "08")
                ++held.closeWait;
            else
                continue;
            held.largestSendQueue = qMax(held.largestSendQueue, f.at(4).split(':').first().toLongLong(nullptr, 16));
        }
    }
    return held;
}

// Sets the soft limit of the program's process, keeping the limits it had in `old`. The hard limit stays: raising it
// back would need a privilege a test need not have.
bool limit(qint64 pid, int resource, rlim_t soft, rlimit* old)
{
    if (::prlimit(pid_t(pid), __rlimit_resource(resource), nullptr, old) != 0)
        return false;
    const rlimit wanted{soft, old->rlim_max};
    return ::prlimit(pid_t(pid), __rlimit_resource(resource), &wanted, nullptr) == 0;
}

// Client sockets that connect at once and are closed together.
struct Clients
{
    std::vector<int> fds;
    ~Clients() { closeAll(); }
    void open(int port, int count, QByteArray const& first)
    {
        for (int i = 0; i < count; ++i) {
            const int fd = connectTo(port, 10000);
            if (fd < 0)
                continue;
            if (!first.isEmpty())
                ::send(fd, first.constData(), size_t(first.size()), MSG_NOSIGNAL);
            fds.push_back(fd);
        }
    }
    void sendAll(QByteArray const& bytes)
    {
        for (int fd : fds)
            ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    void closeAll()
    {
        for (int fd : fds)
            ::close(fd);
        fds.clear();
    }
};
}

class TestFloods : public QObject
{
    Q_OBJECT

    QScopedPointer<DemoChain> m_chain;
    qint64 m_pid = 0;

    QString serviceLog() const { return QStringLiteral("slv/tcp/%1").arg(m_chain->tcpPort()); }

    // The same process still runs; QProcess learns of its end only when asked.
    bool alive() { return !m_chain->waitForExit(10) && m_chain->pid() == m_pid; }

    QString ending() { return QStringLiteral("exit %1: %2").arg(m_chain->exitCode()).arg(m_chain->output().right(1500)); }

    // The next good request is answered by the same process.
    QString serviceAnswers()
    {
        const Exchange e = exchange(m_chain->tcpPort(), get("/mon/hello"), Then::Read, 30000);
        if (!alive())
            return QStringLiteral("the program is gone, ") + ending();
        if (e.status() != 200 || e.body() != hello)
            return QStringLiteral("mon/hello answered '%1'").arg(shown(e.bytes));
        return QString();
    }

private slots:
    void initTestCase()
    {
        FB_REQUIRE_SERVER();
        m_chain.reset(new DemoChain(QStringLiteral("ferrolt_e2e%1f").arg(QCoreApplication::applicationPid() % 100000),
                                    600));
        QVERIFY2(m_chain->isValid(), qPrintable(m_chain->error()));
        QVERIFY(m_chain->start());
        m_pid = m_chain->pid();
        const QString listening = QStringLiteral("Replication Server listen port '%1'").arg(m_chain->tcpPort());
        QVERIFY2(DemoChain::waitFor([&] { return m_chain->logLines(serviceLog()).contains(listening); }, 30000),
                 qPrintable(m_chain->output()));
        QVERIFY2(DemoChain::waitFor([&] { return m_chain->logLines().contains(QStringLiteral("Copy: OK")); }, 60000),
                 qPrintable(m_chain->output()));
    }

    void cleanupTestCase()
    {
        m_chain.reset();
    }

    // 520 connections that each sent a start line and a header line, and go on with a header line a second, at an
    // open-file limit of the program's process: the program holds what its descriptors allow, the rest wait in the
    // kernel's queue; it keeps running, and serves again once the flood is gone.
    void survivesAConnectionFlood_data()
    {
        QTest::addColumn<int>("openFiles");
        QTest::newRow("1024 open files") << 1024;
        QTest::newRow("4096 open files") << 4096;
    }

    void survivesAConnectionFlood()
    {
        QFETCH(int, openFiles);
        const int port = m_chain->tcpPort();
        rlimit old{};
        QVERIFY(limit(m_pid, RLIMIT_NOFILE, rlim_t(openFiles), &old));
        const int filesBefore = DemoChain::openFiles(m_pid);

        Clients flood;
        flood.open(port, 520, "POST /r_s/from_sql HTTP/1.1\r\nHost: flood\r\n");
        QCOMPARE(int(flood.fds.size()), 520);
        HeldSockets held;
        int peakFiles = 0;
        for (int second = 0; second < 4; ++second) {
            QThread::sleep(1);
            flood.sendAll("X-More: a\r\n");
            held = heldSockets(m_pid, port);
            peakFiles = qMax(peakFiles, DemoChain::openFiles(m_pid));
        }
        const bool running = alive();
        flood.closeAll();
        qInfo("open-file limit %d: %d connections held, %d descriptors at the most (%d before the flood)", openFiles,
              held.established, peakFiles, filesBefore);
        QVERIFY2(running, qPrintable(ending()));
        QVERIFY(held.established > 0);
        QVERIFY(held.established <= 512);
        QVERIFY2(peakFiles < openFiles, qPrintable(QString::number(peakFiles)));

        const QString answers = serviceAnswers();
        QVERIFY2(answers.isEmpty(), qPrintable(answers));
        QVERIFY(DemoChain::waitFor([&] { return heldSockets(m_pid, port).total() == 0; }, 30000));
        QVERIFY(::prlimit(pid_t(m_pid), RLIMIT_NOFILE, &old, nullptr) == 0);
    }

    // Under an address-space limit that leaves room for a few threads only, 600 silent connections: those that get
    // no thread are closed at once and counted in the log; once the peers have gone, no socket and no slot stays
    // taken, and the next request is answered.
    void closesConnectionsWithoutAThread()
    {
        const int port = m_chain->tcpPort();
        const qint64 vmKb = DemoChain::procStatus(m_pid, QStringLiteral("VmSize"));
        QVERIFY(vmKb > 0);
        rlimit old{};
        const rlim_t room = rlim_t(vmKb + 160 * 1024) * 1024;
        QVERIFY(limit(m_pid, RLIMIT_AS, room, &old));

        Clients silent;
        silent.open(port, 600, QByteArray());
        QCOMPARE(int(silent.fds.size()), 600);
        const bool counted = DemoChain::waitFor(
            [&] {
                return !m_chain->logLines(serviceLog()).filter(QStringLiteral("no thread could be started")).isEmpty()
                       || !alive();
            },
            30000);
        silent.closeAll();
        QVERIFY(::prlimit(pid_t(m_pid), RLIMIT_AS, &old, nullptr) == 0);
        QVERIFY2(alive(), qPrintable(ending()));

        HeldSockets held;
        DemoChain::waitFor(
            [&] {
                held = heldSockets(m_pid, port);
                return held.total() == 0;
            },
            15000);
        qInfo("after the peers closed: %d sockets established, %d in close-wait; thread creation errors in the "
              "program's output: %d",
              held.established, held.closeWait, m_chain->output().count(QStringLiteral("Thread creation error")));
        QVERIFY2(counted, qPrintable(m_chain->logLines(serviceLog()).mid(-20).join(QLatin1Char('\n'))));
        QVERIFY2(held.total() == 0, qPrintable(QStringLiteral("%1 established, %2 in close-wait")
                                                   .arg(held.established)
                                                   .arg(held.closeWait)));
        const QString answers = serviceAnswers();
        QVERIFY2(answers.isEmpty(), qPrintable(answers));
        qInfo("%s", qPrintable(m_chain->logLines(serviceLog()).filter(QStringLiteral("closed at once")).join('\n')));
    }

    // SIGTERM while a peer does not read a large answer: the program gives the answer a few seconds, closes the
    // connection, names it in the log and exits with status 0 well within the 10 s the guard's script gives.
    void stopsWithAStalledReader()
    {
        const int port = m_chain->tcpPort();
        QString uuids;
        for (int i = 0; i < 8; ++i)
            uuids += QStringLiteral("%1uuid_to_char(gen_uuid())").arg(i ? QStringLiteral(" || ") : QString());
        const QString query =
            QStringLiteral("select first 60000 %1 as u from rdb$types a, rdb$types b").arg(uuids);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(fd >= 0);
        // A small receive window: what the kernel takes in for the reader stays far below the answer.
        const int window = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(quint16(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QVERIFY(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
        const QByteArray request = post("/r_s/from_sql", replBody(query));
        QCOMPARE(::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL), ssize_t(request.size()));

        // The answer is being written and the peer's window is full.
        HeldSockets held;
        const bool stalled = DemoChain::waitFor(
            [&] {
                held = heldSockets(m_pid, port);
                return held.largestSendQueue > 1024 * 1024;
            },
            120000);
        QVERIFY2(stalled, qPrintable(QString::number(held.largestSendQueue)));
        QThread::sleep(1);

        const qint64 askedAt = nowMs();
        m_chain->signal(SIGTERM);
        const bool ended = m_chain->waitForExit(30000);
        const qint64 stopMs = nowMs() - askedAt;
        ::close(fd);
        qInfo("stop with a stalled reader: %s after %lld ms", ended ? "exit" : "still running", stopMs);
        QVERIFY2(ended, "still running 30 s after SIGTERM");
        QCOMPARE(m_chain->exitCode(), 0);
        QVERIFY2(stopMs < 10000, qPrintable(QString::number(stopMs)));
        QVERIFY2(!m_chain->logLines(serviceLog()).filter(QStringLiteral("closed by the stop")).isEmpty(),
                 qPrintable(m_chain->logLines(serviceLog()).mid(-10).join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(TestFloods)
#include "tst_floods.moc"
