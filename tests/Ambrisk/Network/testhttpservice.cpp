/*
 * Builds the test HTTP service and its parts. TestHttpService wires a TestServerManager thread, a
 * TestServer and a Log in a temporary directory; start() runs the manager and waits on the
 * ListenLatch until it listens. Each admitted socket gets a TestPeerConnection, whose router is a
 * TestRouter. Static atomic counters let tests see, from their own thread, how many connections
 * exist or were made, how many finished a held-up ending and how many slow requests are still
 * sleeping.
 */
#include "testhttpservice.h"

#include "Ambrisk/Network/convertation.h"
#include "Ambrisk/exceptiontext.h"

#include <QFile>
#include <QJsonObject>
#include <QStringList>
#include <QThread>

#include <stdexcept>

QAtomicInt TestPeerConnection::heldToTheEnd;
QAtomicInt TestPeerConnection::alive;
QAtomicInt TestPeerConnection::created;
QAtomicInt TestRouter::holding;

void TestController::controll()
{
    SqlControllerBase::controll();
    // The base's answer is replaced by JSON built from the command and the request text parsed as
    // JSON, so the answer echoes what the router uncompressed.
    answer = Convertation::jsonObjectToString(
        QJsonObject{{QStringLiteral("line"), command},
                    {QStringLiteral("request"), Convertation::jsonObjectFromString(request)}});
}

void TestRouter::route()
{
    HttpRouterBase::route();
    const SharedPointerEx<StartLineRequest> line = request.startLineRequest();
    // Empty segments are skipped, so "/plain/hello" and "//plain//hello" both give plain and
    // hello; one or three segments throw.
    const QStringList parts = line->path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.size() != 2)
        throw std::runtime_error("REQUEST_QUERY_HAS_BAD_FORMAT");
    const QString group = parts.at(0);
    const QString command = parts.at(1);

    if (group == QLatin1String("plain")) {
        if (command == QLatin1String("slow")) {
            // holding counts the request only while it sleeps for id milliseconds. The request
            // then answers "slow N" through the branch below.
            holding.ref();
            QThread::msleep(line->query().value(QStringLiteral("id")).toULongLong());
            holding.deref();
        }
        if (command == QLatin1String("echo"))
            response.body = request.body;
        else if (command != QLatin1String("empty")) {
            const QString id = line->query().value(QStringLiteral("id")).toString();
            // Example: plain/hello?id=7 answers "hello 7"; plain/hello with no id answers "hello".
            response.body = (id.isEmpty() ? command : command + QLatin1Char(' ') + id).toUtf8();
        }
        return;
    }
    if (group != QLatin1String("r_s"))
        throw std::runtime_error("unknown group");

    TestController controller;
    controller.command = command;
    // The r_s body arrives in qCompress form; the answer goes back in the same form at level 9.
    controller.request = QString::fromUtf8(qUncompress(request.body));
    controller.controll();
    QJsonObject answer = Convertation::jsonObjectFromString(controller.answer);
    answer.insert(QStringLiteral("start_line"), line->value());
    answer.insert(QStringLiteral("content_length"), request.headers.value(QStringLiteral("Content-Length")).toString());
    response.body = qCompress(Convertation::jsonObjectToString(answer).toUtf8(), 9);
}

TestPeerConnection::TestPeerConnection()
{
    alive.ref();
    created.ref();
}

TestPeerConnection::~TestPeerConnection()
{
    // quit() and wait() run before the count drops, so alive reaching zero means no connection is
    // still running.
    quit();
    wait();
    alive.deref();
}

std::unique_ptr<HttpRouterBase> TestPeerConnection::createRouter()
{
    return std::make_unique<TestRouter>();
}

void TestPeerConnection::onFinished()
{
    HttpTcpPeerConnectionBase::onFinished();
    const QSharedPointer<TcpServerBase> server = tcpServerBase();
    const int hold = server ? server->paramsValue(QStringLiteral("hold_ms")).toInt() : 0;
    // heldToTheEnd grows only after the whole sleep has passed. A stop that does not wait for
    // finishing leaves the count short.
    if (hold > 0) {
        msleep(ulong(hold));
        heldToTheEnd.ref();
    }
}

void TestServer::incomingConnection(qintptr socketDescriptor)
{
    AMB_FN("tests/Ambrisk/Network/TestServer");
    try {
        // A socket that is not admitted is given no connection object.
        if (!admitted(socketDescriptor))
            return;
        acceptConnection(QSharedPointer<TestPeerConnection>::create(), socketDescriptor);
    } catch (std::exception const& e) {
        addToLog(ExceptionText::caught(fn, e));
    }
}

TestServerManager::~TestServerManager()
{
    requestInterruption();
    quit();
    wait();
}

void TestServerManager::run()
{
    AMB_FN("tests/Ambrisk/Network/TestServerManager");
    try {
        HttpTcpServerManagerBase::run();
    } catch (std::exception const& e) {
        // The thread returns here without serving.
        runError = QString::fromUtf8(e.what());
        addToLog(ExceptionText::caught(fn, e));
        return;
    }
    // serve() runs only when the base run left the server listening.
    if (spTcpServerBase()->isListening())
        serve();
}

TestHttpService::TestHttpService(QMap<QString, QVariant> params)
    : log(QSharedPointer<Log>::create()), manager(QSharedPointer<TestServerManager>::create()),
      server(QSharedPointer<TestServer>::create()), listening(manager.data())
{
    log->setLogPath(logDir.path());
    manager->setSpLog(log);
    manager->setSpHttpTcpServerBase(server);
    // Port 0 lets the system pick a free port, which port() then reports.
    if (!params.contains(QStringLiteral("port")))
        params.insert(QStringLiteral("port"), 0);
    for (auto it = params.cbegin(); it != params.cend(); ++it)
        manager->setParam(it.key(), it.value());
    // The server and the manager each hold the other, and all parameters are in place before
    // start() runs the thread.
    server->setSpTcpServerManagerBase(manager);
}

TestHttpService::~TestHttpService()
{
    // The same stop sequence as TestServerManager's destructor, done here while the log and the
    // server members are still alive.
    manager->requestInterruption();
    manager->quit();
    manager->wait();
}

bool TestHttpService::start(int waitMs)
{
    manager->start();
    // Returns false if the manager has not begun listening within waitMs milliseconds.
    return listening.wait(waitMs);
}

quint16 TestHttpService::port() const
{
    return server->serverPort();
}

QString TestHttpService::logText() const
{
    QFile file(log->logPath() + QLatin1Char('/') + log->logFileName());
    // A log that cannot be opened, for example one not yet written, gives an empty string.
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}
