// The server program stopped by SIGTERM, twenty times, while 64 clients send requests to its HTTP service and its
// direct peer copies 40,000 goods rows to the tills: every time it exits with status 0 within 10 s, no client gets a
// torn or wrong answer, the copy ends at a commit, and after the last stop one run brings the tills row for row.
#include "demochain.h"
#include "rawhttp.h"

#include "fbtestdb.h"

#include <QMutex>
#include <QScopedPointer>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <random>
#include <thread>
#include <vector>

namespace {
const int rounds = 20;
const int clientCount = 64;
const int rows = 40000;
const int exitMs = 10000;
const int loadMs = 1000;

// What the clients met in one round.
struct Tally
{
    std::atomic<qint64> answered{0};
    // Answered after the stop was asked for: requests in flight that the stop let finish.
    std::atomic<qint64> answeredInStop{0};
    // Connected, then closed without a byte: not yet accepted when the service stopped.
    std::atomic<qint64> unanswered{0};
    std::atomic<qint64> refused{0};
    // Answered 503 because the service was stopping; before the stop that is wrong.
    std::atomic<qint64> refusedAsStopping{0};
    // Anything but the complete right answer: a torn or a wrong one.
    std::atomic<qint64> wrong{0};
    QMutex lock;
    QStringList problems;
};

// Clients that send good requests until told to stop.
class Load
{
public:
    Load(int port, int round, Tally& tally) : m_tally(tally)
    {
        for (int i = 0; i < clientCount; ++i)
            m_clients.emplace_back([this, port, round, i] { client(port, qint64(round * clientCount + i + 1)); });
    }

    ~Load() { stop(); }

    void markStop() { m_stopAskedAt = nowMs(); }

    void stop()
    {
        m_done = true;
        for (std::thread& client : m_clients)
            if (client.joinable())
                client.join();
    }

private:
    void client(int port, qint64 id)
    {
        std::mt19937 random{quint32(id)};
        qint64 serial = 0;
        while (!m_done) {
            const bool query = random() % 2 == 0;
            const qint64 number = id * 100000000 + ++serial;
            const Exchange e = exchange(port, goodRequest(query, number), Then::Read, 30000);
            if (!e.connected) {
                m_tally.refused++;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            } else if (e.bytes.isEmpty()) {
                m_tally.unanswered++;
            } else if (m_stopAskedAt >= 0 && refusedAsStopping(e)) {
                m_tally.refusedAsStopping++;
            } else if (const QString wrong = wrongAnswer(e, query, number); !wrong.isEmpty()) {
                m_tally.wrong++;
                QMutexLocker locker(&m_tally.lock);
                if (m_tally.problems.size() < 20)
                    m_tally.problems << wrong;
            } else {
                m_tally.answered++;
                if (m_stopAskedAt >= 0)
                    m_tally.answeredInStop++;
            }
        }
    }

    Tally& m_tally;
    std::atomic<bool> m_done{false};
    std::atomic<qint64> m_stopAskedAt{-1};
    std::vector<std::thread> m_clients;
};
}

class TestStopUnderLoad : public QObject
{
    Q_OBJECT

    QScopedPointer<DemoChain> m_chain;
    QVector<qint64> m_exitTimes;
    qint64 m_answered = 0;
    qint64 m_answeredInStop = 0;

    QString peerLogs() const { return QStringLiteral("local/%1").arg(m_chain->port()); }
    QString serviceLogs() const { return QStringLiteral("slv/tcp/%1").arg(m_chain->tcpPort()); }

    // SIGTERM; the time until the program ended, or -1 when it still ran after 30 s (then it is killed).
    qint64 stopProgram()
    {
        const qint64 askedAt = nowMs();
        m_chain->signal(SIGTERM);
        if (!m_chain->waitForExit(30000)) {
            m_chain->kill();
            return -1;
        }
        return nowMs() - askedAt;
    }

private slots:
    void initTestCase()
    {
        FB_REQUIRE_SERVER();
        // A long pause: each start makes exactly one run.
        m_chain.reset(new DemoChain(QStringLiteral("ferrolt_e2e%1s").arg(QCoreApplication::applicationPid() % 100000),
                                    600));
        QVERIFY2(m_chain->isValid(), qPrintable(m_chain->error()));
        FbConnection rep(m_chain->base(QStringLiteral("rep")));
        QCOMPARE(rep.exec({DemoChain::addGoodsSql(rows, QStringLiteral("Stop"))}), QString());
    }

    void cleanupTestCase()
    {
        if (!m_exitTimes.isEmpty()) {
            QVector<qint64> sorted = m_exitTimes;
            std::sort(sorted.begin(), sorted.end());
            QStringList times;
            for (qint64 ms : m_exitTimes)
                times << QString::number(ms);
            qInfo("%d stops under load: exit after %lld ms at the least, %lld median, %lld at the most (%s); "
                  "%lld requests answered, %lld of them after the stop was asked for",
                  int(m_exitTimes.size()), sorted.first(), sorted.at(sorted.size() / 2), sorted.last(),
                  qPrintable(times.join(QLatin1Char(' '))), m_answered, m_answeredInStop);
        }
        m_chain.reset();
    }

    void stopsCleanlyUnderLoad_data()
    {
        QTest::addColumn<int>("round");
        for (int round = 1; round <= rounds; ++round)
            QTest::addRow("round %d", round) << round;
    }

    void stopsCleanlyUnderLoad()
    {
        QFETCH(int, round);
        FbConnection rep(m_chain->base(QStringLiteral("rep")));
        // Every row newer than the tills' newest: the run copies the whole table again. The rep base's stamps stay
        // behind its clock, as stamps of its own writes are.
        for (const QString& till : {QStringLiteral("kasa1"), QStringLiteral("kasa2")}) {
            FbConnection probe(m_chain->base(till));
            QCOMPARE(probe.exec({QStringLiteral("update t_goods set ts = timestamp '2000-01-01 00:00:00'")}),
                     QString());
        }
        const QString openSteps = QStringLiteral("select count(*) from t_rep_logs where status = 0");
        const int openBefore = rep.value(openSteps).toInt();

        const int peerBefore = m_chain->logLines(peerLogs()).size();
        const int serviceBefore = m_chain->logLines(serviceLogs()).size();
        const int outputBefore = m_chain->output().size();
        QVERIFY(m_chain->start());
        const QString listening = QStringLiteral("Replication Server listen port '%1'").arg(m_chain->tcpPort());
        QVERIFY2(DemoChain::waitFor(
                     [&] { return m_chain->logLines(serviceLogs()).mid(serviceBefore).contains(listening); }, 60000),
                 qPrintable(m_chain->output().mid(outputBefore)));

        Tally tally;
        Load load(m_chain->tcpPort(), round, tally);
        // The copy to the first till has committed its first rows: the stop comes in the middle of it.
        QVERIFY2(DemoChain::waitFor(
                     [&] {
                         return !m_chain->logLines(peerLogs())
                                     .mid(peerBefore)
                                     .filter(QStringLiteral("Commited:"))
                                     .isEmpty();
                     },
                     60000),
                 qPrintable(m_chain->output().mid(outputBefore)));
        QThread::msleep(loadMs);
        QVERIFY2(tally.answered > 0, qPrintable(tally.problems.join(QLatin1Char('\n'))));

        load.markStop();
        const qint64 exitAfter = stopProgram();
        load.stop();
        m_answered += tally.answered;
        m_answeredInStop += tally.answeredInStop;
        qInfo("round %d: exit after %lld ms with status %d; %lld answered (%lld after the stop was asked for), "
              "%lld closed unanswered, %lld refused, %lld refused as stopping, %lld wrong",
              round, exitAfter, m_chain->exitCode(), qint64(tally.answered), qint64(tally.answeredInStop),
              qint64(tally.unanswered), qint64(tally.refused), qint64(tally.refusedAsStopping), qint64(tally.wrong));

        const QString output = m_chain->output().mid(outputBefore);
        QVERIFY2(exitAfter >= 0, qPrintable(output.right(3000)));
        m_exitTimes << exitAfter;
        QVERIFY2(exitAfter <= exitMs, qPrintable(QString::number(exitAfter)));
        QVERIFY2(m_chain->exitCode() == 0, qPrintable(output.right(3000)));
        QVERIFY2(tally.wrong == 0, qPrintable(tally.problems.join(QLatin1Char('\n'))));
        for (char const* sign : {"terminate called", "Segmentation", "Aborted", "ASSERT", "QThread: Destroyed",
                                 "QMutex: destroying", "another thread", "different thread"})
            QVERIFY2(!output.contains(QLatin1String(sign)), qPrintable(output.right(3000)));
        // The run ended at a commit of the copy, not at its end, and left its step open in the run log.
        const QStringList peer = m_chain->logLines(peerLogs()).mid(peerBefore);
        QVERIFY2(!peer.filter(QStringLiteral("Stop requested")).isEmpty(), qPrintable(peer.join(QLatin1Char('\n'))));
        QVERIFY(rep.value(openSteps).toInt() > openBefore);
    }

    // What the stops left is whole: one run brings the tills the rep base's goods row for row.
    void tillsCatchUpAfterTheStops()
    {
        QVERIFY(m_chain->start());
        QString late;
        const QStringList expected = m_chain->waitForGoodsOnTills(180000, &late);
        QVERIFY2(late.isEmpty(), qPrintable(late + QLatin1Char('\n') + m_chain->output().right(3000)));
        QCOMPARE(expected.size(), rows + 12);
        const qint64 exitAfter = stopProgram();
        QVERIFY2(exitAfter >= 0 && exitAfter <= exitMs, qPrintable(QString::number(exitAfter)));
        QCOMPARE(m_chain->exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(TestStopUnderLoad)
#include "tst_stopunderload.moc"
