// Which peers a service talks to: the list's parser and matcher, the rate of the refusal
// lines, and a service on real sockets that admits, refuses and will not start.
#include "testhttpservice.h"

#include "Ambrisk/Network/Server/peerfilter.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QtTest>

namespace {
// hello asks the test service for its plain handler with id=1; helloAnswer is the whole answer the
// tests expect for an admitted peer, so a byte comparison tells admitted from refused.
const QByteArray hello("GET /plain/hello?id=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
const QByteArray helloAnswer("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 7\r\n\r\nhello 1");

struct Exchange
{
    // A refused peer still connects at the TCP level but gets no bytes, so connected and answer
    // are kept apart.
    bool connected = false;
    QByteArray answer; // everything received until the server closed
};

// Sends a request from the local address `from` to `to` and reads until the server closes.
Exchange exchangeFrom(QHostAddress const& from, QHostAddress const& to, quint16 port)
{
    Exchange result;
    QTcpSocket socket;
    if (!socket.bind(from, 0))
        return result;
    socket.connectToHost(to, port);
    result.connected = socket.waitForConnected(5000);
    if (!result.connected)
        return result;
    socket.write(hello);
    socket.waitForBytesWritten(5000);
    QElapsedTimer timer;
    timer.start();
    // Polls in 50 ms steps until the server closes or 5 s pass; the readAll after the loop
    // collects bytes that came with the close.
    while (socket.state() == QAbstractSocket::ConnectedState && timer.elapsed() < 5000) {
        socket.waitForReadyRead(50);
        result.answer += socket.readAll();
    }
    result.answer += socket.readAll();
    return result;
}

// The exact refusal line, ending in a newline, so counting it in the log finds whole lines only.
QString refusalLine(QString const& peer, quint16 port)
{
    return QStringLiteral("refused peer %1: not in AllowedPeers of port %2\n").arg(peer).arg(port);
}

// The warning names port 0, while refusal lines carry service.port().
const QString openWarning = QStringLiteral("AllowedPeers of port 0 is empty: the service accepts SQL from any address");
}

class TestPeerFilter : public QObject
{
    Q_OBJECT

private slots:
    void matches_data()
    {
        QTest::addColumn<QString>("list");
        QTest::addColumn<QStringList>("admitted");
        QTest::addColumn<QStringList>("refused");

        QTest::newRow("empty admits all") << " " << QStringList{"127.0.0.1", "::1", "203.0.113.9"} << QStringList{};
        QTest::newRow("addresses and ranges, blanks around")
            << " 127.0.0.1 , 10.0.0.0/8,192.168.5.0/24 "
            << QStringList{"127.0.0.1", "::ffff:127.0.0.1", "10.255.1.2", "192.168.5.77", "::ffff:10.0.0.1"}
            << QStringList{"127.0.0.2", "11.0.0.1", "192.168.6.1", "::1", "::127.0.0.1"};
        // /12 ends inside the second byte: 16 is 0001 0000, and the first four bits 0001 must
        // match, so 172.16 to 172.31 are in, while 172.15 and 172.32 are out.
        QTest::newRow("prefix inside a byte")
            << "172.16.0.0/12" << QStringList{"172.16.0.0", "172.31.255.255"} << QStringList{"172.32.0.0", "172.15.255.255"};
        QTest::newRow("IPv6 address and range") << "::1, fd00::/64" << QStringList{"::1", "fd00::2", "fd00::ffff:1"}
                                                << QStringList{"fd00:0:0:1::2", "127.0.0.1", "::2"};
        // 96 bits of the ::ffff: prefix plus 8 bits make /104, which is every 127.x.x.x peer.
        QTest::newRow("IPv4-mapped range holds IPv4 peers") << "::ffff:127.0.0.0/104"
                                                            << QStringList{"127.0.0.9", "::ffff:127.1.2.3"}
                                                            << QStringList{"128.0.0.1", "::1"};
        QTest::newRow("every IPv4 address") << "0.0.0.0/0" << QStringList{"1.2.3.4", "::ffff:127.0.0.2"}
                                            << QStringList{"::1", "fd00::2"};
        QTest::newRow("every address") << "::/0" << QStringList{"1.2.3.4", "::1"} << QStringList{};
    }

    void matches()
    {
        QFETCH(QString, list);
        QFETCH(QStringList, admitted);
        QFETCH(QStringList, refused);
        PeerFilter filter;
        QString error;
        QVERIFY2(filter.parse(list, &error), qPrintable(error));
        // Only a blank list admits all; a list such as ::/0 admits everything yet still counts as
        // a list.
        QCOMPARE(filter.admitsAll(), list.trimmed().isEmpty());
        for (QString const& peer : admitted)
            QVERIFY2(filter.admits(QHostAddress(peer)), qPrintable(peer));
        for (QString const& peer : refused)
            QVERIFY2(!filter.admits(QHostAddress(peer)), qPrintable(peer));
    }

    // Each bad entry follows a good one, so parsing fails on the second entry and the error names
    // that entry alone. The rows include a leading zero, a zone id and a blank in place of a
    // comma.
    void refusesMalformedEntries_data()
    {
        QTest::addColumn<QString>("list");
        QTest::addColumn<QString>("error");

        const QString notAddress = QStringLiteral("'%1' is not an IPv4 or IPv6 address or range");
        for (char const* entry : {"10.0.0.300", "10.0.0", "10.0.0.1.2", "010.0.0.1", "localhost", "10.0.0.0/8/8",
                                  "/8", "fe80::1%eth0", "1::2::3", "127.0.0.1 10.0.0.1", "::ffff:300.0.0.1"})
            QTest::newRow(entry) << QStringLiteral("127.0.0.1, %1").arg(entry) << notAddress.arg(entry);
        QTest::newRow("IPv4 prefix too long") << "10.0.0.0/33" << "'10.0.0.0/33': the prefix length must be 0 to 32";
        QTest::newRow("IPv6 prefix too long") << "::/129" << "'::/129': the prefix length must be 0 to 128";
        // A missing or signed prefix is reported as out of range, like /33.
        QTest::newRow("prefix missing") << "10.0.0.0/" << "'10.0.0.0/': the prefix length must be 0 to 32";
        QTest::newRow("prefix with a sign") << "10.0.0.0/+8" << "'10.0.0.0/+8': the prefix length must be 0 to 32";
        // Host bits after the prefix are refused, not masked off.
        QTest::newRow("bits after the prefix") << "10.1.2.3/8"
                                               << "'10.1.2.3/8': the address has bits set after its /8 prefix";
        QTest::newRow("IPv6 bits after the prefix") << "fd00::1/64"
                                                    << "'fd00::1/64': the address has bits set after its /64 prefix";
        // An empty entry between commas, or after a trailing comma, is refused without naming an
        // entry.
        QTest::newRow("empty entry") << "127.0.0.1,,10.0.0.0/8" << "an entry is empty";
        QTest::newRow("trailing comma") << "127.0.0.1," << "an entry is empty";
    }

    void refusesMalformedEntries()
    {
        QFETCH(QString, list);
        QFETCH(QString, error);
        PeerFilter filter;
        QString given;
        // A good list is parsed first, so the failed parse that follows can be shown to leave it
        // in force.
        QVERIFY(filter.parse(QStringLiteral("192.0.2.1"), &given));
        QVERIFY(!filter.parse(list, &given));
        QCOMPARE(given, error);
        // The earlier list stands.
        QVERIFY(filter.admits(QHostAddress("192.0.2.1")));
        QVERIFY(!filter.admits(QHostAddress("127.0.0.1")));
    }

    void logsEachPeerOnceAMinute()
    {
        RefusalLog refusals;
        const QHostAddress a(QStringLiteral("::ffff:127.0.0.2"));
        const QHostAddress b(QStringLiteral("fd00::9"));
        QCOMPARE(refusals.refused(a, 5001, 1000), QStringList{"refused peer 127.0.0.2: not in AllowedPeers of port 5001"});
        QCOMPARE(refusals.refused(a, 5001, 1001), QStringList());
        QCOMPARE(refusals.refused(QHostAddress("127.0.0.2"), 5001, 2000), QStringList());
        QCOMPARE(refusals.refused(b, 5001, 2000), QStringList{"refused peer fd00::9: not in AllowedPeers of port 5001"});
        QCOMPARE(refusals.refused(a, 5001, 60999), QStringList());
        QCOMPARE(refusals.refused(a, 5001, 61000), QStringList{"refused peer 127.0.0.2: not in AllowedPeers of port 5001"});
        QCOMPARE(refusals.refused(b, 5001, 61000), QStringList());
    }

    // A flood from many addresses writes at most so many lines a minute, and counts the rest.
    void boundsLinesFromManyPeers()
    {
        RefusalLog refusals;
        const int extra = 44;
        int lines = 0;
        for (int i = 0; i < RefusalLog::maxAddresses + extra; ++i)
            lines += refusals.refused(QHostAddress(quint32(0x0a000000 + i)), 5001, 1000 + i).size();
        QCOMPARE(lines, RefusalLog::maxAddresses);
        QCOMPARE(refusals.refused(QHostAddress("10.0.0.1"), 5001, 30000), QStringList());
        // A minute after the first, the table has room again; the count comes with the next line.
        QCOMPARE(refusals.refused(QHostAddress("10.1.0.0"), 5001, 2000 + RefusalLog::intervalMs),
                 (QStringList{"refused peer 10.1.0.0: not in AllowedPeers of port 5001",
                              QStringLiteral("refused %1 more connections from other peers not in AllowedPeers of port 5001")
                                  .arg(extra)}));
    }

    // On real sockets: the service listens on all addresses, so IPv4 peers arrive as
    // IPv4-mapped IPv6 addresses. A refused peer is closed unread, with no connection made.
    void admitsOrRefusesPeers_data()
    {
        QTest::addColumn<QString>("list");
        QTest::addColumn<QString>("from");
        QTest::addColumn<bool>("admitted");

        QTest::newRow("loopback admits itself") << "127.0.0.1" << "127.0.0.1" << true;
        QTest::newRow("loopback only refuses another local address") << "127.0.0.1" << "127.0.0.2" << false;
        QTest::newRow("range admits") << "10.0.0.0/8, 127.0.0.0/30" << "127.0.0.2" << true;
        QTest::newRow("range refuses outside") << "10.0.0.0/8, 127.0.0.0/30" << "127.0.0.5" << false;
        QTest::newRow("127.0.0.1 outside the list") << "192.0.2.0/24" << "127.0.0.1" << false;
        QTest::newRow("IPv6 loopback admitted") << "::1" << "::1" << true;
        QTest::newRow("IPv6 loopback not in an IPv4 list") << "127.0.0.0/8" << "::1" << false;
        QTest::newRow("mapped range") << "::ffff:127.0.0.0/104" << "127.0.0.3" << true;
    }

    void admitsOrRefusesPeers()
    {
        QFETCH(QString, list);
        QFETCH(QString, from);
        QFETCH(bool, admitted);

        TestHttpService service({{"allowed_peers", list}});
        QVERIFY(service.start());
        const QHostAddress source(from);
        // The target is the loopback of the source's own family, since a socket bound to ::1
        // cannot reach 127.0.0.1.
        const QHostAddress target(source.protocol() == QAbstractSocket::IPv6Protocol ? QHostAddress::LocalHostIPv6
                                                                                     : QHostAddress::LocalHost);
        // TestPeerConnection::created counts connection objects; its difference shows a refused
        // peer is turned away before any is made.
        const int createdBefore = TestPeerConnection::created.loadAcquire();
        const Exchange result = exchangeFrom(source, target, service.port());
        QVERIFY(result.connected);
        QCOMPARE(result.answer, admitted ? helloAnswer : QByteArray());
        QCOMPARE(TestPeerConnection::created.loadAcquire() - createdBefore, admitted ? 1 : 0);
        // One refusal line per refused peer, matched in plain IPv4 form although the peer arrived
        // mapped.
        QCOMPARE(service.logText().count(refusalLine(from, service.port())), admitted ? 0 : 1);
        QVERIFY(!service.logText().contains("AllowedPeers of port 0 is empty"));
        // Waits until the server has dropped every connection it holds.
        QTRY_COMPARE(service.server->baseConnectionCount(), 0);
    }

    void warnsWhenOpenToAll_data()
    {
        QTest::addColumn<QVariant>("list");
        // A missing key and a blank value both leave the service open to all.
        QTest::newRow("missing") << QVariant();
        QTest::newRow("blank") << QVariant(" \t ");
    }

    void warnsWhenOpenToAll()
    {
        QFETCH(QVariant, list);
        QMap<QString, QVariant> params;
        if (list.isValid())
            params.insert("allowed_peers", list);
        TestHttpService service(params);
        QVERIFY(service.start());
        // Two different sources are both answered, and the warning is written once at start, not
        // per peer.
        for (char const* from : {"127.0.0.1", "127.0.0.2"})
            QCOMPARE(exchangeFrom(QHostAddress(from), QHostAddress::LocalHost, service.port()).answer, helloAnswer);
        QCOMPARE(service.logText().count(openWarning), 1);
        QVERIFY(!service.logText().contains("refused peer"));
    }

    // A list that does not parse keeps the service from listening at all, never open.
    void malformedListStopsService()
    {
        // The second entry's bad prefix keeps the whole list, and with it the service, from
        // starting.
        TestHttpService service({{"allowed_peers", "127.0.0.1, 10.0.0.0/33"}});
        // The manager thread is started directly and must end within 5 s. There is no listening
        // signal and no runError: the bad list is only logged.
        service.manager->start();
        QVERIFY(service.manager->wait(5000));
        QVERIFY(!service.server->isListening());
        QCOMPARE(service.listening.count(), 0);
        QCOMPARE(service.manager->runError, QString());
        QVERIFY2(service.logText().endsWith(" AllowedPeers of port 0: '10.0.0.0/33': the prefix length must be 0 to 32; "
                                            "the service does not start\n"),
                 qPrintable(service.logText()));
        QVERIFY(!service.logText().contains(openWarning));
    }

    // A thousand refused connections from two addresses cost no connection thread and write
    // one line per address; the service still answers its peers meanwhile and afterwards.
    void floodOfRefusalsLogsOncePerPeer()
    {
        TestHttpService service({{"allowed_peers", "127.0.0.1"}});
        QVERIFY(service.start());
        const int createdBefore = TestPeerConnection::created.loadAcquire();
        const QHostAddress sources[] = {QHostAddress("127.0.0.2"), QHostAddress("127.0.0.3")};
        int closedUnanswered = 0;
        for (int i = 0; i < 1000; ++i) {
            QTcpSocket socket;
            QVERIFY(socket.bind(sources[i % 2], 0));
            socket.connectToHost(QHostAddress::LocalHost, service.port());
            QVERIFY(socket.waitForConnected(5000));
            // Waits for the close only while still connected, since the server may already have
            // closed.
            if (socket.state() == QAbstractSocket::ConnectedState)
                socket.waitForDisconnected(5000);
            // Counts sockets that read nothing and ended closed.
            closedUnanswered += socket.readAll().isEmpty() && socket.state() == QAbstractSocket::UnconnectedState;
            // Admitted exchanges at i = 0, 250, 500 and 750, plus the one after the loop, make the
            // 5 connections counted below.
            if (i % 250 == 0)
                QCOMPARE(exchangeFrom(QHostAddress::LocalHost, QHostAddress::LocalHost, service.port()).answer,
                         helloAnswer);
        }
        QCOMPARE(closedUnanswered, 1000);
        QCOMPARE(exchangeFrom(QHostAddress::LocalHost, QHostAddress::LocalHost, service.port()).answer, helloAnswer);
        QCOMPARE(TestPeerConnection::created.loadAcquire() - createdBefore, 5);
        const QString log = service.logText();
        // "refused" appears only twice in the whole log: one line per address and no count line.
        QCOMPARE(log.count("refused"), 2);
        QCOMPARE(log.count(refusalLine("127.0.0.2", service.port())), 1);
        QCOMPARE(log.count(refusalLine("127.0.0.3", service.port())), 1);
    }
};

QTEST_GUILESS_MAIN(TestPeerFilter)
#include "tst_peerfilter.moc"
