// Hostile HTTP against the running server program: a table of malformed, oversized, stalled and dropped requests,
// each answered as the replication service defines or closed unanswered, after each of which the next good request
// is served; then 64 clients for a minute mixing good and hostile requests, every good one answered correctly while
// the program's memory stays bounded and its threads and open files come back to their resting level.
#include "demochain.h"
#include "rawhttp.h"

#include "Replication/Network/Client/replsimplenetworkclient.h"
#include "fbtestdb.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QRegularExpression>
#include <QScopedPointer>
#include <QtEndian>
#include <QtTest>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace {
// A stream that inflates to 64 MiB, under a size prefix that lies.
QByteArray bomb(quint32 declared)
{
    static const QByteArray stream = qCompress(QByteArray(64 * 1024 * 1024, '{'), 9);
    QByteArray body = stream;
    qToBigEndian(declared, body.data());
    return body;
}

// One hostile request and how the program must meet it.
struct Shot
{
    const char* name;
    QByteArray request;
    Then then;
    // 0: the connection ends without a byte.
    int status;
    // The whole plain answer (after uncompressing a compressed one) must match it.
    QString body;
    bool compressed;
    // When the program ends the connection, from the last byte sent.
    int minCloseMs;
    int maxCloseMs;
};

// An answer, or the end of the connection, comes at once; a request that reaches a controller first opens its
// database connections, which a busy machine may slow down; a stalled request waits for the idle time (3 s).
const int promptMs = 5000;
const int databaseMs = 20000;
const int idleMinMs = 2000;
const int idleMaxMs = 10000;

QVector<Shot> const& shots()
{
    static const QVector<Shot> all = [] {
        QByteArray binary;
        for (int c = 0; c < 256; ++c)
            binary += char(c);
        QByteArray headers = "GET /mon/hello HTTP/1.1\r\n";
        for (int i = 0; i < 70; ++i)
            headers += "X-Filler-" + QByteArray::number(i) + ": " + QByteArray(1000, 'x') + "\r\n";
        const QByteArray length = "POST /r_s/from_sql HTTP/1.1\r\nContent-Length: ";
        return QVector<Shot>{
            {"garbage start line", "HELLO THERE\r\n\r\n", Then::Read, 400, "^malformed start line\n$", false, 0, promptMs},
            {"binary junk", binary + "\r\n\r\n", Then::Read, 400, "^malformed start line\n$", false, 0, promptMs},
            {"start line over 8 KiB", get("/mon/" + QByteArray(9000, 'h')), Then::Read, 414,
             "^start line longer than 8192 bytes\n$", false, 0, promptMs},
            {"header block over 64 KiB", headers + "\r\n", Then::Read, 431,
             "^header block larger than 65536 bytes\n$", false, 0, promptMs},
            {"huge Content-Length, little sent", length + "99999999999999\r\n\r\nabc", Then::Read, 413,
             "^body larger than \\d+ bytes\n$", false, 0,
             promptMs},
            {"negative Content-Length", length + "-5\r\n\r\nabc", Then::Read, 400, "^bad Content-Length\n$", false, 0, promptMs},
            {"Content-Length not a number", length + "0x10\r\n\r\nabc", Then::Read, 400,
             "^bad Content-Length\n$", false, 0, promptMs},
            {"header line without colon", "GET /mon/hello HTTP/1.1\r\nno colon here\r\n\r\n", Then::Read, 400,
             "^malformed header line\n$",
             false, 0, promptMs},
            {"bare LF line ends", "GET /mon/hello HTTP/1.1\nHost: x\n\n\r\n\r\n", Then::Read, 400,
             "^malformed start line\n$", false, 0,
             promptMs},
            {"body shorter than declared, sending side ended", length + "100\r\n\r\nabc", Then::HalfClose, 0, "^$",
             false, 0, promptMs},
            {"half a request, then silence", "GET /mon/hel", Then::Read, 0, "^$", false, idleMinMs, idleMaxMs},
            {"body shorter than declared, then silence", length + "100\r\n\r\nabc", Then::Read, 0, "^$", false,
             idleMinMs, idleMaxMs},
            {"connection without a byte, then silence", QByteArray(), Then::Read, 0, "^$", false, idleMinMs, idleMaxMs},
            {"connection dropped without a byte", QByteArray(), Then::Close, 0, "^$", false, 0, 0},
            {"connection reset in mid-body", length + "5000\r\n\r\n" + QByteArray(1000, 'b'), Then::Reset, 0, "^$",
             false, 0, 0},
            {"unknown method", "DELETE /mon/hello HTTP/1.1\r\n\r\n", Then::Read, 400, "^method not served\n$", false, 0, promptMs},
            {"chunked body", "POST /r_s/from_sql HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
             Then::Read, 411, "^a request body with Transfer-Encoding is not read; send it with Content-Length\n$", false, 0, promptMs},
            {"unknown group", get("/admin/hello"), Then::Read, 200, "^ERROR$", true, 0, promptMs},
            {"percent-encoded climb out of the path", get("/mon/%2e%2e/%2e%2e/etc/passwd"), Then::Read, 400,
             "^REQUEST_QUERY_HAS_BAD_FORMAT\n$", false,
             0, promptMs},
            {"percent-encoded path", get("/%6Don/h%65llo"), Then::Read, 200, "^Hello! I work now!$", false, 0,
             promptMs},
            {"replication command with an uncompressed body",
             post("/r_s/from_sql", "{\"query\":\"select 1 from rdb$database\"}"), Then::Read, 413,
             "^compressed body refused: declared size \\d+ bytes over the limit of \\d+\n$", false, 0,
             promptMs},
            {"compression bomb under a small size prefix", post("/r_s/from_sql", bomb(16)), Then::Read, 400,
             "^compressed body refused: stream longer than the declared 16 bytes\n$",
             false, 0, promptMs},
            {"compression bomb under a huge size prefix", post("/r_s/from_sql", bomb(0xFFFFFFFFu)), Then::Read, 413,
             "^compressed body refused: declared size 4294967295 bytes over the limit of \\d+\n$", false, 0, promptMs},
            {"statement without a body", "POST /r_s/exec_sql HTTP/1.1\r\nContent-Length: 0\r\n\r\n", Then::Read, 400,
             "^REQUEST_BODY_IS_EMPTY\n$", false, 0, promptMs},
            {"tools command with broken JSON", post("/tools/select_query", qCompress("{\"query\": \"select", 9)),
             Then::Read, 400, "^\\{\"lastError\":\"the request is not a JSON object[^\"]*\",\"result\":0\\}$", true, 0,
             databaseMs},
            {"replication query that fails", post("/r_s/from_sql", replBody("select no_such_column from rdb$database")),
             Then::Read, 422, "^\\{\"lastError\":\"[^\"]*NO_SUCH_COLUMN[^\"]*\"\\}$", true, 0, databaseMs},
            {"tools query that fails", post("/tools/select_query", replBody("select no_such_column from rdb$database")),
             Then::Read, 422, "\"lastError\":\"[^\"]*NO_SUCH_COLUMN.*\"result\":0\\}$", true, 0, databaseMs},
        };
    }();
    return all;
}

// Why an exchange does not meet its shot; empty when it does.
QString mismatch(Shot const& shot, Exchange const& e)
{
    if (!e.connected)
        return QStringLiteral("not connected");
    if (shot.then == Then::Close || shot.then == Then::Reset)
        return QString();
    if (!e.closed)
        return QStringLiteral("the program kept the connection; got %1 bytes").arg(e.bytes.size());
    if (e.closedAfterMs < shot.minCloseMs || e.closedAfterMs > shot.maxCloseMs)
        return QStringLiteral("closed after %1 ms, expected %2..%3")
            .arg(e.closedAfterMs)
            .arg(shot.minCloseMs)
            .arg(shot.maxCloseMs);
    const int status = e.status();
    if (status != shot.status)
        return QStringLiteral("status %1, expected %2: %3").arg(status).arg(shot.status).arg(shown(e.bytes));
    QByteArray body = e.body();
    if (shot.compressed) {
        // Exactly what compressing its plain text gives: a body that does not uncompress fails here too.
        body = qUncompress(e.body());
        if (qCompress(body, 9) != e.body())
            return QStringLiteral("body not compressed: %1").arg(QString::fromLatin1(e.body().left(100).toHex()));
    }
    if (!QRegularExpression(shot.body).match(QString::fromUtf8(body)).hasMatch())
        return QStringLiteral("body '%1' does not match '%2'").arg(QString::fromUtf8(body.left(300)), shot.body);
    return QString();
}

// What 64 clients met in a minute.
struct Tally
{
    std::atomic<qint64> hellos{0};
    std::atomic<qint64> queries{0};
    // Good requests the program ended without an answer, or left unanswered until the client gave up.
    std::atomic<qint64> unanswered{0};
    // Good requests answered with anything but their right answer.
    std::atomic<qint64> wrong{0};
    std::atomic<qint64> hostile{0};
    std::atomic<qint64> hostileWrong{0};
    QMutex lock;
    QStringList problems;

    void note(QString const& problem)
    {
        QMutexLocker locker(&lock);
        if (problems.size() < 20)
            problems << problem;
    }
};

// A good request: mon/hello or a from_sql whose answer carries a number only this request asked for.
void goodRequest(int port, bool query, qint64 number, Tally& tally)
{
    const Exchange e = exchange(port, ::goodRequest(query, number), Then::Read, 30000);
    (query ? tally.queries : tally.hellos)++;
    if (e.bytes.isEmpty()) {
        tally.unanswered++;
        tally.note(QStringLiteral("%1 unanswered (connected %2, closed %3)")
                       .arg(query ? QStringLiteral("select %1").arg(number) : QStringLiteral("mon/hello"))
                       .arg(e.connected)
                       .arg(e.closed));
        return;
    }
    const QString wrong = wrongAnswer(e, query, number);
    if (!wrong.isEmpty()) {
        tally.wrong++;
        tally.note(wrong);
    }
}

// Sends a header block one byte a second: far below the minimum rate, so the header block's base time ends it.
struct SlowClient
{
    qint64 closedAfterMs = -1;
    QByteArray received;

    void run(int port)
    {
        const int fd = connectTo(port, 30000);
        if (fd < 0)
            return;
        const qint64 start = nowMs();
        const QByteArray head = "GET /mon/hello HTTP/1.1\r\nX-Slow: ";
        ::send(fd, head.constData(), size_t(head.size()), MSG_NOSIGNAL);
        char buffer[4096];
        while (nowMs() - start < 120000) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 1000) > 0) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n > 0) {
                    received.append(buffer, int(n));
                    continue;
                }
                closedAfterMs = nowMs() - start;
                break;
            }
            ::send(fd, "a", 1, MSG_NOSIGNAL);
        }
        ::close(fd);
    }
};
}

class TestHostileHttp : public QObject
{
    Q_OBJECT

    QScopedPointer<DemoChain> m_chain;
    qint64 m_pid = 0;

    // The next good request of the real replication client is answered, by the same process.
    QString serviceAnswers()
    {
        Log log;
        ReplSimpleNetworkClient monitor;
        monitor.Init(log, QStringLiteral("http://127.0.0.1"), m_chain->tcpPort());
        monitor.setPathPrefix(QStringLiteral("mon/hello"));
        monitor.blockingSend(StartLineRequest::GET, QByteArray());
        const QByteArray answer = monitor.incomingData();
        if (answer != hello)
            return QStringLiteral("mon/hello answered '%1' (%2)").arg(QString::fromUtf8(answer), monitor.lastError());
        if (!m_chain->isRunning() || m_chain->pid() != m_pid)
            return QStringLiteral("the program is gone: ") + m_chain->output().right(2000);
        return QString();
    }

private slots:
    void initTestCase()
    {
        FB_REQUIRE_SERVER();
        m_chain.reset(new DemoChain(QStringLiteral("ferrolt_e2e%1h").arg(QCoreApplication::applicationPid() % 100000),
                                    600));
        QVERIFY2(m_chain->isValid(), qPrintable(m_chain->error()));
        QVERIFY(m_chain->start());
        m_pid = m_chain->pid();
        const QString listening = QStringLiteral("Replication Server listen port '%1'").arg(m_chain->tcpPort());
        const QString serviceLog = QStringLiteral("slv/tcp/%1").arg(m_chain->tcpPort());
        QVERIFY2(DemoChain::waitFor([&] { return m_chain->logLines(serviceLog).contains(listening); }, 30000),
                 qPrintable(m_chain->output()));
        // The first replication run is over, so that only the service works from here on.
        QVERIFY2(DemoChain::waitFor([&] { return m_chain->logLines().contains(QStringLiteral("Copy: OK")); }, 60000),
                 qPrintable(m_chain->output()));
    }

    void cleanupTestCase()
    {
        m_chain.reset();
    }

    void hostileRequest_data()
    {
        QTest::addColumn<int>("shot");
        for (int i = 0; i < shots().size(); ++i)
            QTest::newRow(shots().at(i).name) << i;
    }

    void hostileRequest()
    {
        QFETCH(int, shot);
        Shot const& s = shots().at(shot);
        const Exchange e = exchange(m_chain->tcpPort(), s.request, s.then, 30000);
        const QString why = mismatch(s, e);
        QVERIFY2(why.isEmpty(), qPrintable(why));
        const QString answers = serviceAnswers();
        QVERIFY2(answers.isEmpty(), qPrintable(answers));
    }

    void sixtyFourClientsForAMinute()
    {
        const qint64 pid = m_pid;
        const int port = m_chain->tcpPort();
        // Idle, the program runs a few threads of its own; a connection thread of the service lives as long as
        // its connection.
        const int threadSlack = 2;
        const int fileSlack = 4;
        const qint64 baseRss = DemoChain::procStatus(pid, QStringLiteral("VmRSS"));
        const qint64 baseThreads = DemoChain::procStatus(pid, QStringLiteral("Threads"));
        const int baseFiles = DemoChain::openFiles(pid);
        QVERIFY(baseRss > 0 && baseThreads > 0 && baseFiles > 0);

        Tally tally;
        std::atomic<bool> stop{false};
        std::vector<std::thread> clients;
        const qint64 startedAt = nowMs();
        SlowClient slow;
        std::thread slowThread([&] { slow.run(port); });
        for (int i = 0; i < 64; ++i) {
            clients.emplace_back([&, i] {
                std::mt19937 random(quint32(i + 1));
                qint64 serial = 0;
                while (!stop) {
                    const quint32 roll = random() % 100;
                    if (roll < 80) {
                        goodRequest(port, roll >= 60, qint64(i + 1) * 100000000 + ++serial, tally);
                        continue;
                    }
                    Shot const& shot = shots().at(int(random() % quint32(shots().size())));
                    tally.hostile++;
                    const QString why = mismatch(shot, exchange(port, shot.request, shot.then, 30000));
                    if (!why.isEmpty()) {
                        tally.hostileWrong++;
                        tally.note(QStringLiteral("%1: %2").arg(QString::fromLatin1(shot.name), why));
                    }
                }
            });
        }

        QVector<qint64> rss;
        qint64 peakThreads = 0;
        int peakFiles = 0;
        for (int second = 1; second <= 60; ++second) {
            QThread::msleep(quint64(qMax<qint64>(0, startedAt + second * 1000 - nowMs())));
            rss << DemoChain::procStatus(pid, QStringLiteral("VmRSS"));
            peakThreads = qMax(peakThreads, DemoChain::procStatus(pid, QStringLiteral("Threads")));
            peakFiles = qMax(peakFiles, DemoChain::openFiles(pid));
        }
        stop = true;
        for (std::thread& client : clients)
            client.join();
        const qint64 loadMs = nowMs() - startedAt;
        slowThread.join();

        qint64 threads = 0;
        int files = 0;
        DemoChain::waitFor(
            [&] {
                threads = DemoChain::procStatus(pid, QStringLiteral("Threads"));
                files = DemoChain::openFiles(pid);
                return threads <= baseThreads + threadSlack && files <= baseFiles + fileSlack;
            },
            10000);
        const qint64 afterRss = DemoChain::procStatus(pid, QStringLiteral("VmRSS"));
        const qint64 good = tally.hellos + tally.queries;
        qInfo("%lld good requests (%lld mon/hello, %lld from_sql) and %lld hostile in %lld ms: %.0f good/s; "
              "%lld unanswered, %lld wrong; %lld hostile met wrongly",
              good, qint64(tally.hellos), qint64(tally.queries), qint64(tally.hostile), loadMs,
              good * 1000.0 / loadMs, qint64(tally.unanswered), qint64(tally.wrong), qint64(tally.hostileWrong));
        qInfo("RSS kB: %lld before, %lld peak, %lld after; threads: %lld before, %lld peak, %lld after; "
              "open files: %d before, %d peak, %d after; slow client closed after %lld ms",
              baseRss, *std::max_element(rss.cbegin(), rss.cend()), afterRss, baseThreads, peakThreads, threads,
              baseFiles, peakFiles, files, slow.closedAfterMs);
        QStringList samples;
        for (qint64 kb : rss)
            samples << QString::number(kb / 1024);
        qInfo("RSS MB each second: %s", qPrintable(samples.join(QLatin1Char(' '))));
        const QString problems = tally.problems.join(QLatin1Char('\n'));

        QVERIFY2(good >= 1000, qPrintable(problems));
        QVERIFY2(tally.wrong == 0 && tally.hostileWrong == 0, qPrintable(problems));
        // A refused handshake on a crowded machine is the client's lot, not the program's fault, if it stays rare.
        QVERIFY2(tally.unanswered <= good / 1000, qPrintable(problems));
        QVERIFY2(slow.received.isEmpty() && slow.closedAfterMs >= 19000 && slow.closedAfterMs <= 35000,
                 qPrintable(QStringLiteral("slow client closed after %1 ms, got '%2'")
                                .arg(slow.closedAfterMs)
                                .arg(QString::fromLatin1(slow.received))));

        // Measured: about 40 MB above the resting size, reached within the first half minute and flat after it
        // (connection threads, their malloc arenas, the database client's attachments): the number of clients
        // bounds it, not the number of requests. A leak of a few kB a request would pass 128 MB within the minute.
        QVERIFY2(afterRss <= baseRss + 128 * 1024, qPrintable(samples.join(QLatin1Char(' '))));
        // Still climbing in the last 20 s would be a leak that the minute was too short to show in full.
        const qint64 middle = *std::max_element(rss.cbegin() + 20, rss.cbegin() + 40);
        const qint64 last = *std::max_element(rss.cend() - 10, rss.cend());
        QVERIFY2(last <= middle + 16 * 1024, qPrintable(samples.join(QLatin1Char(' '))));
        QVERIFY2(threads <= baseThreads + threadSlack, qPrintable(QString::number(threads)));
        QVERIFY2(files <= baseFiles + fileSlack, qPrintable(QString::number(files)));

        const QString answers = serviceAnswers();
        QVERIFY2(answers.isEmpty(), qPrintable(answers));
        Log log;
        ReplSimpleNetworkClient client;
        client.Init(log, QStringLiteral("http://127.0.0.1"), port);
        const QString goods = QStringLiteral("select goods_id, goods_name from goods order by goods_id");
        const RequestResult result = client.actionPost(QStringLiteral("from_sql"), goods);
        QVERIFY2(!client.isError(), qPrintable(client.lastError()));
        QStringList answered;
        for (QJsonValue const& record : result.jsonObject().value(QStringLiteral("Records")).toArray())
            answered << record.toObject().value(QStringLiteral("GOODS_ID")).toString() + QLatin1Char('|')
                            + record.toObject().value(QStringLiteral("GOODS_NAME")).toString();
        FbConnection rep(m_chain->base(QStringLiteral("rep")));
        QCOMPARE(answered, rep.rows(goods));
        QVERIFY(!answered.isEmpty());
    }

    void noConnectionHungAndNoCrash()
    {
        QVERIFY(m_chain->isRunning());
        QCOMPARE(m_chain->pid(), m_pid);
        for (QString const& line : m_chain->logLines(QStringLiteral("slv/tcp/%1").arg(m_chain->tcpPort()))) {
            QVERIFY2(!line.contains(QLatin1String("has not ended")), qPrintable(line));
            QVERIFY2(!line.contains(QLatin1String("not accepted")), qPrintable(line));
        }
        const QString output = m_chain->output();
        for (char const* sign : {"terminate called", "Segmentation", "Aborted", "ASSERT", "QThread: Destroyed"})
            QVERIFY2(!output.contains(QLatin1String(sign)), sign);
    }
};

QTEST_GUILESS_MAIN(TestHostileHttp)
#include "tst_hostilehttp.moc"
