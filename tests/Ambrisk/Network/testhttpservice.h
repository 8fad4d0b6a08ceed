// A running HTTP service on 127.0.0.1 built from the framework's bases, with a small router and
// controller, for the tests and the benchmark.
#pragma once

#include "Ambrisk/Network/Server/httptcppeerconnectionbase.h"
#include "Ambrisk/Network/Server/httptcpserverbase.h"
#include "Ambrisk/Network/Server/httptcpservermanagerbase.h"
#include "Ambrisk/Network/Server/router/httprouterbase.h"
#include "Ambrisk/Network/Server/router/sqlcontrollerbase.h"
#include "Ambrisk/log.h"
#include "listenlatch.h"

#include <QAtomicInt>
#include <QMap>
#include <QSharedPointer>
#include <QTemporaryDir>
#include <QVariant>

// Answers with its command and the request object it was given.
class TestController : public SqlControllerBase
{
    Q_OBJECT
public:
    void controll() override;
};

// Paths of two segments: "plain/hello?id=N" answers "hello N"; "plain/echo" the body;
// "plain/empty" nothing; "plain/slow?id=N" answers "slow N" after N ms; "r_s/<command>" runs a
// TestController on the uncompressed body and answers compressed JSON that also reports the
// request line and Content-Length seen. Other paths throw.
class TestRouter : public HttpRouterBase
{
public:
    void route() override;

    // "plain/slow" requests that have not answered yet.
    static QAtomicInt holding;
};

class TestPeerConnection : public HttpTcpPeerConnectionBase
{
    Q_OBJECT
public:
    TestPeerConnection();
    ~TestPeerConnection() override;
    // Connection objects not yet freed.
    static QAtomicInt alive;
    // Connection objects ever made.
    static QAtomicInt created;
    // Connections that ran their finishing to the end after holding it up (server
    // parameter "hold_ms" of the listening server).
    static QAtomicInt heldToTheEnd;

protected:
    std::unique_ptr<HttpRouterBase> createRouter() override;
    void onFinished() override;
};

class TestServer : public HttpTcpServerBase
{
    Q_OBJECT
protected:
    void incomingConnection(qintptr socketDescriptor) override;
};

class TestServerManager : public HttpTcpServerManagerBase
{
    Q_OBJECT
public:
    ~TestServerManager() override;
    // The error text that ended `run`, readable once the thread has finished.
    QString runError;

protected:
    void run() override;
};

class TestHttpService
{
public:
    // Parameters for the manager; without "port" it listens on a free port.
    explicit TestHttpService(QMap<QString, QVariant> params = {});
    ~TestHttpService();

    // Starts the manager and waits until it listens.
    bool start(int waitMs = 5000);
    quint16 port() const;
    QString logText() const;

    QTemporaryDir logDir;
    QSharedPointer<Log> log;
    QSharedPointer<TestServerManager> manager;
    QSharedPointer<TestServer> server;
    ListenLatch listening;
};
