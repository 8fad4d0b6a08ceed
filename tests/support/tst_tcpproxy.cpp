// The test proxy itself: bytes go through both ways in order, each direction after its own delay; a stall holds
// them with every socket open and lifting it lets them on; a close on one side reaches the other; requests answered
// in turn count one round trip each.
#include "tcpproxy.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

class TestTcpProxy : public QObject
{
    Q_OBJECT

    QTcpServer m_echo;
    QList<QTcpSocket*> m_served;
    std::unique_ptr<TcpProxy> m_proxy;

    // A client through the proxy, connected.
    std::unique_ptr<QTcpSocket> connectClient()
    {
        std::unique_ptr<QTcpSocket> client(new QTcpSocket);
        client->connectToHost(QStringLiteral("127.0.0.1"), m_proxy->port());
        if (!QTest::qWaitFor([&] { return client->state() == QAbstractSocket::ConnectedState; }, 5000))
            return nullptr;
        return client;
    }

    // Reads until `size` bytes came or `ms` passed; the echo target works meanwhile.
    static QByteArray readSome(QTcpSocket& socket, int size, int ms)
    {
        QByteArray got;
        const auto complete = [&] {
            got += socket.readAll();
            return got.size() >= size;
        };
        if (!QTest::qWaitFor(complete, ms))
            got += socket.readAll();
        return got;
    }

private slots:
    void init()
    {
        // The target echoes what it gets.
        QVERIFY(m_echo.listen(QHostAddress::LocalHost, 0));
        connect(&m_echo, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = m_echo.nextPendingConnection()) {
                m_served << s;
                connect(s, &QTcpSocket::readyRead, s, [s] { s->write(s->readAll()); });
            }
        });
        m_proxy.reset(new TcpProxy(QStringLiteral("127.0.0.1"), m_echo.serverPort()));
        QVERIFY(m_proxy->start());
    }

    void cleanup()
    {
        m_proxy.reset();
        qDeleteAll(m_served);
        m_served.clear();
        m_echo.close();
        disconnect(&m_echo, nullptr, this, nullptr);
    }

    void bytesGoBothWaysInOrder()
    {
        std::unique_ptr<QTcpSocket> client = connectClient();
        QVERIFY(client);
        QByteArray sent;
        for (int i = 0; i < 200000; ++i)
            sent += char('a' + i % 26);
        client->write(sent);
        QCOMPARE(readSome(*client, sent.size(), 10000), sent);
        QCOMPARE(m_proxy->bytesToTarget(), qint64(sent.size()));
        QCOMPARE(m_proxy->bytesToClient(), qint64(sent.size()));
        QCOMPARE(m_proxy->accepted(), 1);
    }

    void requestsAnsweredInTurnCountOneExchangeEach()
    {
        std::unique_ptr<QTcpSocket> client = connectClient();
        QVERIFY(client);
        for (const QByteArray& request : {QByteArray("one"), QByteArray("two"), QByteArray("three")}) {
            client->write(request);
            QCOMPARE(readSome(*client, request.size(), 5000), request);
        }
        QCOMPARE(m_proxy->exchanges(), qint64(3));
    }

    void eachDirectionWaitsItsDelay()
    {
        m_proxy->setDelays(150, 100);
        std::unique_ptr<QTcpSocket> client = connectClient();
        QVERIFY(client);
        QElapsedTimer timer;
        timer.start();
        client->write("ping");
        QCOMPARE(readSome(*client, 4, 5000), QByteArray("ping"));
        QVERIFY2(timer.elapsed() >= 250, qPrintable(QString::number(timer.elapsed())));
    }

    void stallHoldsBytesAndKeepsSocketsOpen()
    {
        std::unique_ptr<QTcpSocket> client = connectClient();
        QVERIFY(client);
        client->write("one");
        QCOMPARE(readSome(*client, 3, 5000), QByteArray("one"));
        m_proxy->setStalled(true);
        client->write("two");
        QCOMPARE(readSome(*client, 3, 500), QByteArray());
        QCOMPARE(client->state(), QAbstractSocket::ConnectedState);
        QCOMPARE(m_proxy->open(), 1);
        m_proxy->setStalled(false);
        QCOMPARE(readSome(*client, 3, 5000), QByteArray("two"));
    }

    void closeReachesTheOtherSide()
    {
        std::unique_ptr<QTcpSocket> client = connectClient();
        QVERIFY(client);
        client->write("x");
        QCOMPARE(readSome(*client, 1, 5000), QByteArray("x"));
        QCOMPARE(m_served.size(), 1);
        client->disconnectFromHost();
        QVERIFY(QTest::qWaitFor([this] { return m_served.first()->state() == QAbstractSocket::UnconnectedState; }, 5000));
        QVERIFY(QTest::qWaitFor([this] { return m_proxy->open() == 0; }, 5000));
    }
};

QTEST_GUILESS_MAIN(TestTcpProxy)
#include "tst_tcpproxy.moc"
