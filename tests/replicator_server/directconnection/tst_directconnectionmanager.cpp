// Which bases the direct-connection manager starts a thread for, where their logs go, that each thread makes its
// first run on its own timer, and that the threads end with the manager.
#include "replicator_server/directconnection/directconnectionmanager.h"

#include "peertest.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {
// "[+]<rep|slv>:<sync type>:<user>:<port>"; a leading "+" marks a base that gets a peer.
sDataBase baseOf(QString const& spec)
{
    // Strips an optional leading "+" and splits the rest on ":". For example, "+rep:TCP:RS:5001"
    // gives ["rep", "TCP", "RS", "5001"], so port 5001, user RS and sync type TCP. An empty field
    // such as "rep::B:5001" gives an empty sync type. A spec needs all four fields, or
    // `parts.at(3)` fails.
    const QStringList parts = spec.mid(spec.startsWith(QLatin1Char('+')) ? 1 : 0).split(QLatin1Char(':'));
    sDataBase db = missingBase(parts.at(3).toInt(), parts.at(2), parts.at(1));
    // Only "slv" gives type 1; any other list name gives 0 and goes to the rep bases.
    db.type = parts.at(0) == QLatin1String("slv") ? 1 : 0;
    return db;
}
}

class TestDirectConnectionManager : public QObject
{
    Q_OBJECT

private slots:
    // Each row holds three things: the base specs, the expected log folder of each peer in the
    // manager's peer order, and every folder below the log directory once the manager has started.
    // As the rows expect, lowercase "tcp" and an empty user start no peer, while "TCP", "local"
    // and an empty sync type do.
    void initBase_data()
    {
        QTest::addColumn<QStringList>("bases");
        QTest::addColumn<QStringList>("peerFolders");
        QTest::addColumn<QStringList>("folders");

        // These folders are expected even with no bases at all, so every row's folder list
        // contains them.
        const QStringList empty{QStringLiteral("local"), QStringLiteral("slv"), QStringLiteral("slv/local")};
        QTest::newRow("no bases") << QStringList() << QStringList() << empty;
        QTest::newRow("tcp") << QStringList{QStringLiteral("rep:tcp:RS:5001")} << QStringList() << empty;
        const QStringList rep{QStringLiteral("local"), QStringLiteral("local/5001"), QStringLiteral("slv"),
                              QStringLiteral("slv/local")};
        QTest::newRow("TCP") << QStringList{QStringLiteral("+rep:TCP:RS:5001")}
                             << QStringList{QStringLiteral("local/5001")} << rep;
        QTest::newRow("local") << QStringList{QStringLiteral("+rep:local:RS:5001")}
                               << QStringList{QStringLiteral("local/5001")} << rep;
        QTest::newRow("slv local") << QStringList{QStringLiteral("+slv:local:RSSLV:5002")}
                                   << QStringList{QStringLiteral("slv/local/5002")}
                                   << empty + QStringList{QStringLiteral("slv/local/5002")};
        QTest::newRow("slv tcp") << QStringList{QStringLiteral("slv:tcp:RSSLV:5002")} << QStringList() << empty;
        QTest::newRow("empty user") << QStringList{QStringLiteral("rep:local::5001"), QStringLiteral("slv:TCP::5002")}
                                    << QStringList() << empty;
        // Rep bases before slv bases; two bases of one list and port share their log folder.
        QTest::newRow("both lists, a shared port")
            << QStringList{QStringLiteral("+slv:local:A:5003"), QStringLiteral("+rep::B:5001"),
                           QStringLiteral("+slv:TCP:C:5003"), QStringLiteral("rep:tcp:D:5004")}
            << QStringList{QStringLiteral("local/5001"), QStringLiteral("slv/local/5003"),
                           QStringLiteral("slv/local/5003")}
            << QStringList{QStringLiteral("local"), QStringLiteral("local/5001"), QStringLiteral("slv"),
                           QStringLiteral("slv/local"), QStringLiteral("slv/local/5003")};
    }

    void initBase()
    {
        QFETCH(QStringList, bases);
        QFETCH(QStringList, peerFolders);
        QFETCH(QStringList, folders);
        FB_REQUIRE_SERVER();

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        Log serverLog;
        serverLog.setLogPath(dir.path());
        serverLog.setLogFileName(QStringLiteral("server.log"));
        // Level 3 is given to the manager's log; each peer's log is later checked to carry the
        // same level.
        serverLog.setLogLevel(3);
        sGen gen;
        // Seventy-seven is an arbitrary mark that is checked again on each peer's settings,
        // showing that the settings reach the peers.
        gen.settings.sleepTime = 77;
        QStringList expected{QStringLiteral("Start DirectConnectionManager::DirectConnectionManager()"),
                             QStringLiteral("DirectConnectionManager::start()")};
        // The manager's lines: rep bases first, each started one followed by its OK line.
        QStringList repLines;
        QStringList slvLines;
        for (const QString& spec : bases) {
            const sDataBase db = baseOf(spec);
            (db.type == 0 ? gen.repBases : gen.slvBases) << db;
            // Rep and slv lines are gathered apart and joined rep-first at the end. This matches
            // the manager's order whatever order the row lists its specs in.
            QStringList& lines = db.type == 0 ? repLines : slvLines;
            lines << QStringLiteral("DirectConnectionManager::initBase() %1:%2:%3")
                         .arg(db.databaseName, db.syncType, db.userName);
            // Only specs marked "+" expect the OK line of a started peer.
            if (spec.startsWith(QLatin1Char('+')))
                lines << QStringLiteral("DirectConnectionManager::initBase() _sp_peer->start()->OK");
        }
        expected << repLines << slvLines;

        const QString outFile = dir.filePath(QStringLiteral("ferrolt.log"));
        // Weak pointers do not keep the peers alive. Once the manager's scope ends, they show
        // whether every peer was freed along with it.
        QList<QWeakPointer<DirectConnectionPeer>> started;
        {
            DirectConnectionManager manager(gen, serverLog);
            // Every peer the manager makes writes its process output into the temporary directory
            // instead of the system's file.
            manager.setPeerSetUp([&outFile](DirectConnectionPeer& peer) { pointOutFile(peer, outFile); });
            manager.start();

            // The server log is read straight after start(). Every expected line must therefore
            // already be written by the time start() returns.
            QCOMPARE(logLines(serverLog), expected);
            QCOMPARE(foldersBelow(dir.path()), folders);
            QCOMPARE(manager.peers().size(), peerFolders.size());
            // Index i pairs the manager's peers with the row's folders, so both must follow one
            // order.
            for (int i = 0; i < peerFolders.size(); ++i) {
                DirectConnectionPeer& peer = *manager.peers().at(i);
                started << manager.peers().at(i);
                QVERIFY(peer.isRunning());
                QCOMPARE(peer.log()->logPath(), dir.filePath(peerFolders.at(i)));
                QCOMPARE(peer.log()->logLevel(), 3);
                QVERIFY(peer.log()->logFileName().endsWith(QLatin1String(".log")));
                QCOMPARE(peer.settings().sleepTime, 77);
                QVERIFY(peer.kasaDBFile().isEmpty());
            }
            // Each thread makes its first run by itself, and finds nothing that works. Threads that share a log
            // folder write one file: it is read once all of them have ended their run.
            for (const QSharedPointer<DirectConnectionPeer>& peer : manager.peers())
                QTRY_COMPARE_WITH_TIMEOUT(peer->runInterval(), 600000, 15000);
            // Logs are read only after every peer has reached the 600000 ms interval, which is 10
            // minutes and matches "SLEEPING 10min". Peers sharing a folder write one file, so it
            // is complete only once all of them have run.
            for (const QSharedPointer<DirectConnectionPeer>& peer : manager.peers()) {
                const sDataBase db = peer->dataBase();
                const QStringList lines = logLines(*peer->log());
                QCOMPARE(lines.first(), QStringLiteral("=Start DB: %1:%2").arg(db.hostName, db.databaseName));
                QVERIFY(lines.contains(QStringLiteral("Start: doRepl %1:%2").arg(db.hostName, db.databaseName)));
                QCOMPARE(lines.last(), QStringLiteral("SLEEPING 10min"));
            }
        }

        // Each pointer must be null here, because the manager's scope has ended.
        for (const QWeakPointer<DirectConnectionPeer>& peer : started)
            QVERIFY(peer.isNull());
        QCOMPARE(logLines(serverLog).last(), QStringLiteral("!!! DirectConnectionManager::~DirectConnectionManager()"));
        // Peer log file names are only known to end in ".log", so the destructor line is searched
        // in every file below the peer's folder.
        for (const QString& folder : peerFolders)
            QVERIFY(textBelow(dir.filePath(folder))
                        .contains(QLatin1String("!!! DirectConnectionPeer::~DirectConnectionPeer()")));
    }
};

QTEST_GUILESS_MAIN(TestDirectConnectionManager)
#include "tst_directconnectionmanager.moc"
