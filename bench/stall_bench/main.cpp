// A till whose link dies in the middle of a copy: the demo chain with 20,000 more goods, the server program run on
// it as a process, its first till reached through a test proxy. Once the till holds 2,000 of the rows the proxy
// stops forwarding both ways and keeps its sockets open. Measured: the seconds from the stall until the run goes on
// to the second till and until it ends, each bounded by the cap given as the first argument (default 600 s). With
// "attach" as the second argument also how long an attach through a stalled link and to a host that drops packets
// waits (at most 300 s), without a connect time-out and with the program's default.
#include "demochain.h"

#include "benchkit.h"
#include "deadport.h"
#include "fbconnection.h"
#include "fbtestdb.h"
#include "tcpproxy.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QThread>

namespace {
const int addedRows = 20000;
const int stallAtRows = 2000;
const int pollMs = 100;

QString seconds(qint64 ms, int capSeconds)
{
    return ms < 0 ? QStringLiteral("> %1 s (still waiting at the cap)").arg(capSeconds)
                  : QStringLiteral("%1 s").arg(ms / 1000.0, 0, 'f', 1);
}

// Milliseconds until `check` holds, -1 when the cap passed first.
qint64 timeUntil(std::function<bool()> const& check, int capSeconds)
{
    QElapsedTimer timer;
    timer.start();
    while (!check()) {
        if (timer.elapsed() > capSeconds * 1000LL)
            return -1;
        QThread::msleep(pollMs);
    }
    return timer.elapsed();
}

// An attach to `path` through a stalled proxy, or (`dropped`) to a port that drops connection attempts, in a
// thread of its own, with the driver's "ConnectTimeout" (0: none); the milliseconds it took (-1: still waiting at
// the cap) and its outcome.
qint64 stalledAttach(QString const& path, int capSeconds, QString* outcome, bool dropped = false, int connectTimeout = 0)
{
    TcpProxy proxy(FbTestDb::host(), 3050);
    DeadPort dead;
    if (!proxy.start() || !dead.isValid()) {
        *outcome = QStringLiteral("proxy did not start");
        return 0;
    }
    proxy.setStalled(true);
    QAtomicInt done;
    QElapsedTimer timer;
    timer.start();
    QThread* attach = QThread::create([&] {
        {
            FbConnection c(path, FbTestDb::user(), FbTestDb::password(),
                           dropped ? dead.firebirdHost() : proxy.firebirdHost());
            if (connectTimeout > 0)
                c.db().driver()->setProperty("ConnectTimeout", connectTimeout);
            *outcome = c.open() ? QStringLiteral("opened") : c.db().lastError().text().simplified();
        }
        done.storeRelease(1);
    });
    attach->start();
    const qint64 ms = timeUntil([&] { return done.loadAcquire() != 0; }, capSeconds);
    proxy.setStalled(false);
    attach->wait();
    delete attach;
    return ms;
}
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int cap = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 600;
    if (cap <= 0)
        return fail(QStringLiteral("the cap is a number of seconds"));
    if (!FbTestDb::serverReachable())
        return fail(FbTestDb::unreachableReason());

    DemoChain chain(QStringLiteral("ferrolt_stallb"), 600);
    if (!chain.isValid())
        return fail(chain.error());
    TcpProxy proxy(FbTestDb::host(), 3050);
    if (!proxy.start())
        return fail(QStringLiteral("proxy did not start"));
    FbConnection rep(chain.base(QStringLiteral("rep")));
    FbConnection kasa1(chain.base(QStringLiteral("kasa1")));
    QString failed = rep.exec({DemoChain::addGoodsSql(addedRows, QStringLiteral("Goods")),
                               QStringLiteral("update t_rep_kasses set connection_string = '%1:%2' where id = 1")
                                   .arg(proxy.firebirdHost(), chain.base(QStringLiteral("kasa1")))});
    if (!failed.isEmpty())
        return fail(failed);

    if (!chain.start())
        return fail(QStringLiteral("the program did not start"));
    const QString copied = QStringLiteral("select count(*) from t_goods");
    if (timeUntil([&] { return kasa1.value(copied).toInt() >= stallAtRows; }, 120) < 0)
        return fail(QStringLiteral("the first till did not get its rows: ") + chain.output());
    proxy.setStalled(true);
    const QString held = kasa1.value(copied);
    const QString peerLogs = QStringLiteral("local/%1").arg(chain.port());
    const int before = chain.logLines(peerLogs).size();
    QElapsedTimer sinceStall;
    sinceStall.start();
    qint64 toSecond = -1;
    const qint64 toEnd = timeUntil(
        [&] {
            const QStringList lines = chain.logLines(peerLogs).mid(before);
            if (toSecond < 0 && !lines.filter(QStringLiteral("CONNECT TO DB: 2 (")).isEmpty())
                toSecond = sinceStall.elapsed();
            return !lines.filter(QStringLiteral("SLEEPING")).isEmpty();
        },
        cap);
    const QStringList stalledRun = chain.logLines(peerLogs).mid(before);
    proxy.setStalled(false);

    out() << QStringLiteral("first till stalled with %1 of %2 goods rows").arg(held).arg(addedRows + 12) << Qt::endl;
    out() << QStringLiteral("from the stall to the second till's connect: %1").arg(seconds(toSecond, cap)) << Qt::endl;
    out() << QStringLiteral("from the stall to the end of the run:        %1").arg(seconds(toEnd, cap)) << Qt::endl;
    for (QString const& line : stalledRun.filter(QStringLiteral("Description:")).mid(0, 4))
        out() << "  " << line << Qt::endl;
    if (argc > 2 && QByteArray(argv[2]) == "attach") {
        // What one unreachable till costs a run: its attach, without a limit and with the program's default.
        for (const int limit : {0, 15}) {
            for (const bool dropped : {false, true}) {
                QString outcome;
                const qint64 attachMs = stalledAttach(chain.base(QStringLiteral("kasa2")), 300, &outcome, dropped, limit);
                out() << QStringLiteral("attach %1 ConnectTimeout %2: %3 (%4)")
                             .arg(dropped ? QStringLiteral("to a host that drops packets,")
                                          : QStringLiteral("through a stalled link,       "))
                             .arg(limit, 2)
                             .arg(seconds(attachMs, 300), outcome)
                      << Qt::endl;
            }
        }
    }
    chain.kill();
    return 0;
}
