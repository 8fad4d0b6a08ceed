// QFIREBIRD calls that get no answer in time: a statement that outlasts the connection's "StallTimeout" is
// cancelled and the connection stays usable; a link that stops carrying anything (a proxy that stalls with its
// sockets open) has its connection cut a grace period later, together with the other connection of its
// "StallGroup"; without a limit nothing is cut, and a call stuck in its send on a dead link holds up the watch of
// no other connection. An open bounded by "ConnectTimeout" gives up on a host that does not answer. The program's
// stop, from another thread, cancels the call in progress or else the next one, and only that one; on a dead link
// it cuts the call with its group. A statement that waits for another transaction's lock past the limit is told
// by the server's monitoring tables, and is left to the server's own lock time-out.
#include "deadport.h"
#include "fbconnection.h"
#include "tcpproxy.h"

#include <QElapsedTimer>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {
const char schema[] = R"(
CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, S VARCHAR(40));
INSERT INTO T VALUES (1, 'один');
COMMIT;
)";

const int graceMs = 10000;

// Statement `sql` on `c`, timed; its error when it failed.
qint64 timedExec(QSqlDatabase& c, QString const& sql, QSqlError* error)
{
    QElapsedTimer timer;
    timer.start();
    QSqlQuery q(c);
    const bool ok = q.exec(sql);
    *error = ok ? QSqlError() : q.lastError();
    return timer.elapsed();
}

QString rowOne(QSqlDatabase& c)
{
    QSqlQuery q(c);
    return q.exec(QStringLiteral("SELECT S FROM T WHERE ID = 1")) && q.next() ? q.value(0).toString() : QString();
}

const QString longLoop = QStringLiteral("EXECUTE BLOCK AS DECLARE I BIGINT = 0; BEGIN WHILE (I < 4000000000) DO "
                                        "I = I + 1; END");
}

class TestQFirebirdWatch : public QObject
{
    Q_OBJECT
    std::unique_ptr<FbTestDb> m_base;

private slots:
    void init()
    {
        FB_REQUIRE_SERVER();
        m_base.reset(new FbTestDb(QStringList(), QStringLiteral("watch")));
        QVERIFY2(m_base->isValid(), qPrintable(m_base->error()));
        QString out;
        QVERIFY2(m_base->runSql(QString::fromUtf8(schema), &out), qPrintable(out));
    }
    void cleanup() { m_base.reset(); }

    // The server works on, the answer is late: the call is cancelled on the server and the connection goes on.
    void longStatementIsCancelled()
    {
        FbConnection c(*m_base);
        QVERIFY(c.db().open());
        c.db().driver()->setProperty("StallTimeout", 2);
        QSqlError error;
        const qint64 elapsed = timedExec(c.db(), longLoop, &error);
        QVERIFY2(elapsed >= 1500 && elapsed < graceMs, qPrintable(QString::number(elapsed)));
        QVERIFY2(error.databaseText().contains(QStringLiteral("operation was cancelled")), qPrintable(error.text()));
        // The server is asked first whether the statement waits for a lock, which may take part of a second.
        QVERIFY2(error.driverText().contains(
                     QRegularExpression(QStringLiteral("no answer from the server for [23] s, the call was cancelled"))),
                 qPrintable(error.text()));
        QCOMPARE(error.type(), QSqlError::TransactionError);
        QVERIFY(c.db().isOpen());
        QCOMPARE(rowOne(c.db()), QStringLiteral("один"));
        // Without a limit the same statement is not cut short.
        c.db().driver()->setProperty("StallTimeout", 0);
        QSqlQuery quick(c.db());
        QVERIFY2(quick.exec(QStringLiteral("EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (I < 3000000) DO "
                                           "I = I + 1; END")),
                 qPrintable(quick.lastError().text()));
    }

    // The link stops carrying anything, both ways, its sockets open: a cancel cannot reach the server, so the call
    // is cut on this side after the grace period, with the other connection of its group; both open again once the
    // link is back.
    void deadLinkIsCutWithItsGroup()
    {
        TcpProxy proxy(FbTestDb::host(), 3050);
        QVERIFY(proxy.start());
        FbConnection reader(*m_base);
        FbConnection writer(*m_base);
        FbConnection other(*m_base);
        for (FbConnection* c : {&reader, &writer, &other}) {
            c->db().setHostName(proxy.firebirdHost());
            QVERIFY2(c->db().open(), qPrintable(c->db().lastError().text()));
            c->db().driver()->setProperty("StallTimeout", 2);
        }
        reader.db().driver()->setProperty("StallGroup", QStringLiteral("till 1"));
        writer.db().driver()->setProperty("StallGroup", QStringLiteral("till 1"));
        QCOMPARE(rowOne(reader.db()), QStringLiteral("один"));
        QVERIFY(writer.db().transaction());

        proxy.setStalled(true);
        QSqlError error;
        qint64 elapsed = timedExec(reader.db(), QStringLiteral("SELECT COUNT(*) FROM T"), &error);
        QVERIFY2(elapsed >= 2000 + graceMs - 1000 && elapsed < 2000 + graceMs + 10000,
                 qPrintable(QString::number(elapsed)));
        QVERIFY2(error.driverText().contains(QStringLiteral("the connection was cut")), qPrintable(error.text()));
        QVERIFY(!reader.db().isOpen());
        // The writer of the same group was cut with it: its next call fails at once and says why.
        elapsed = timedExec(writer.db(), QStringLiteral("UPDATE T SET S = 'x' WHERE ID = 1"), &error);
        QVERIFY2(elapsed < 1000, qPrintable(QString::number(elapsed)));
        QVERIFY2(error.driverText().contains(QStringLiteral("cut with another one to the same server")),
                 qPrintable(error.text()));
        QVERIFY(!writer.db().isOpen());
        // A connection of no group is left alone.
        QVERIFY(other.db().isOpen());

        proxy.setStalled(false);
        QVERIFY(reader.db().open());
        QVERIFY(writer.db().open());
        QCOMPARE(rowOne(writer.db()), QStringLiteral("один"));
        QCOMPARE(rowOne(other.db()), QStringLiteral("один"));
    }

    // Till 1's link dies while a call sends more than the socket buffers hold, so the call waits in its send; till
    // 2's link dies under a small call. The cancel of till 1's call must not hold up the watch of till 2: both
    // calls fail, each with its connection cut, within the limit and the grace period.
    void cancelOfACallStuckInItsSendHoldsUpNoOther()
    {
        QString out;
        QVERIFY2(m_base->runSql(QStringLiteral("CREATE TABLE B (ID INTEGER, D BLOB SUB_TYPE BINARY);\nCOMMIT;\n"), &out),
                 qPrintable(out));
        const int limit = 2;
        TcpProxy proxy1(FbTestDb::host(), 3050);
        TcpProxy proxy2(FbTestDb::host(), 3050);
        QVERIFY(proxy1.start() && proxy2.start());

        // Till 2 in a thread of its own: its call waits as long as the watch lets it.
        std::atomic<int> till2State{0};   // 1: open, 2: call ended
        QString till2Error;
        qint64 till2Ms = -1;
        std::unique_ptr<QThread> till2(QThread::create([&] {
            FbConnection c(*m_base);
            c.db().setHostName(proxy2.firebirdHost());
            if (!c.db().open())
                return;
            c.db().driver()->setProperty("StallTimeout", limit);
            c.db().driver()->setProperty("StallGroup", QStringLiteral("till 2"));
            till2State = 1;
            while (!proxy2.isStalled())
                QThread::msleep(10);
            QSqlError error;
            till2Ms = timedExec(c.db(), QStringLiteral("SELECT COUNT(*) FROM T"), &error);
            till2Error = error.text();
            till2State = 2;
        }));
        till2->start();
        FbConnection c(*m_base);
        c.db().setHostName(proxy1.firebirdHost());
        QVERIFY(c.db().open());
        c.db().driver()->setProperty("StallTimeout", limit);
        c.db().driver()->setProperty("StallGroup", QStringLiteral("till 1"));
        QTRY_COMPARE_WITH_TIMEOUT(till2State.load(), 1, 30000);

        QSqlQuery insert(c.db());
        QVERIFY(insert.prepare(QStringLiteral("INSERT INTO B (ID, D) VALUES (1, ?)")));
        insert.addBindValue(QByteArray(48 * 1024 * 1024, 'x'));
        // Both links die once a megabyte of the value went through.
        QElapsedTimer timer;
        const qint64 sentBefore = proxy1.bytesToTarget();
        std::atomic<bool> ended{false};
        std::thread cutter([&] {
            while (proxy1.bytesToTarget() < sentBefore + 1024 * 1024 && !ended)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            timer.start();
            proxy1.setStalled(true);
            proxy2.setStalled(true);
        });
        const bool written = insert.exec();
        ended = true;
        cutter.join();
        const qint64 till1Ms = timer.elapsed();
        const qint64 bound = (limit + graceMs / 1000 + 10) * 1000;
        // Till 2's call has had as long as till 1's.
        QTRY_VERIFY_WITH_TIMEOUT(till2State.load() == 2, int(qMax<qint64>(1000, bound - timer.elapsed())));
        proxy1.setStalled(false);
        proxy2.setStalled(false);
        till2->wait();

        QVERIFY(!written);
        QVERIFY2(till1Ms < bound, qPrintable(QString::number(till1Ms)));
        QVERIFY2(insert.lastError().driverText().contains(QStringLiteral("the connection was cut")),
                 qPrintable(insert.lastError().text()));
        QVERIFY2(till2Ms >= 0 && till2Ms < bound, qPrintable(QString::number(till2Ms)));
        QVERIFY2(till2Error.contains(QStringLiteral("the connection was cut")), qPrintable(till2Error));
    }

    // A connection without a limit is marked from another thread, as the program's stop does: while the statement
    // runs on the server, or before it begins. That call fails as stopped and its work is rolled back; the calls
    // after it run. A mark withdrawn before any call took it stops nothing.
    void stopCancelsOneCall_data()
    {
        QTest::addColumn<QString>("when");
        QTest::newRow("while it runs on the server") << "running";
        QTest::newRow("before it begins") << "before";
        QTest::newRow("withdrawn before it begins") << "withdrawn";
    }

    void stopCancelsOneCall()
    {
        QFETCH(QString, when);
        FbConnection c(*m_base);
        QVERIFY(c.db().open());
        FbConnection monitor(*m_base);
        const QString attachment = c.value(QStringLiteral("SELECT CURRENT_CONNECTION FROM RDB$DATABASE"));
        QVERIFY(!attachment.isEmpty());
        const QString busy = QStringLiteral("EXECUTE BLOCK AS DECLARE I BIGINT = 0; BEGIN "
                                            "UPDATE T SET S = 'changed' WHERE ID = 1; "
                                            "WHILE (I < 4000000000) DO I = I + 1; END");
        QSqlDriver* driver = c.db().driver();
        auto mark = [driver](bool stopping) {
            return QMetaObject::invokeMethod(driver, "setStopping", Qt::DirectConnection, Q_ARG(bool, stopping));
        };
        QVERIFY(c.db().transaction());
        std::thread stopper;
        std::atomic<bool> ended{false};
        if (when == QLatin1String("running")) {
            // The server says when the statement runs; the mark comes from this other thread.
            stopper = std::thread([&] {
                FbConnection watch(*m_base);
                const QString running = QStringLiteral("SELECT COUNT(*) FROM MON$STATEMENTS WHERE MON$STATE = 1 "
                                                       "AND MON$ATTACHMENT_ID = %1").arg(attachment);
                while (!ended && watch.value(running) != QLatin1String("1"))
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                mark(true);
            });
        } else {
            QVERIFY(mark(true));
            if (when == QLatin1String("withdrawn"))
                QVERIFY(mark(false));
        }

        QSqlQuery q(c.db());
        const bool ran = when == QLatin1String("withdrawn")
            ? q.exec(QStringLiteral("UPDATE T SET S = 'changed' WHERE ID = 1"))
            : q.exec(busy);
        ended = true;
        if (stopper.joinable())
            stopper.join();
        if (when == QLatin1String("withdrawn")) {
            QVERIFY2(ran, qPrintable(q.lastError().text()));
            QVERIFY(c.db().commit());
            QCOMPARE(monitor.value(QStringLiteral("SELECT S FROM T WHERE ID = 1")), QStringLiteral("changed"));
            return;
        }
        QVERIFY(!ran);
        QVERIFY2(q.lastError().databaseText().contains(QStringLiteral("operation was cancelled")),
                 qPrintable(q.lastError().text()));
        QVERIFY2(q.lastError().driverText().contains(QStringLiteral("cancelled by the program's stop")),
                 qPrintable(q.lastError().text()));
        QCOMPARE(q.lastError().type(), QSqlError::TransactionError);
        // The rollback after it and the calls after that are not cancelled.
        QVERIFY2(c.db().rollback(), qPrintable(c.db().lastError().text()));
        QVERIFY(c.db().isOpen());
        QCOMPARE(rowOne(c.db()), QStringLiteral("один"));
        QCOMPARE(monitor.value(QStringLiteral("SELECT S FROM T WHERE ID = 1")), QStringLiteral("один"));
    }

    void lockWaitIsLeftToTheServersTimeout_data()
    {
        QTest::addColumn<QString>("hold");
        QTest::addColumn<QString>("write");
        QTest::addColumn<QString>("databaseText");
        QTest::newRow("row updated by a transaction still open")
            << "UPDATE T SET S = 'held' WHERE ID = 1" << "UPDATE T SET S = 'mine' WHERE ID = 1"
            << "deadlock\nupdate conflicts with concurrent update";
        QTest::newRow("key inserted by a transaction still open")
            << "INSERT INTO T VALUES (2, 'held')" << "INSERT INTO T VALUES (2, 'mine')"
            << "violation of PRIMARY or UNIQUE KEY constraint";
        QTest::newRow("row locked inside a selectable procedure")
            << "UPDATE T SET S = 'held' WHERE ID = 1" << "SELECT O FROM TOUCH_ONE"
            << "deadlock\nupdate conflicts with concurrent update";
    }

    // The limit (1 s) is shorter than the transaction's lock time-out (4 s): the server says the statement waits
    // for a lock, so it is not cancelled but fails as the server ends the wait, and the connection goes on.
    void lockWaitIsLeftToTheServersTimeout()
    {
        QFETCH(QString, hold);
        QFETCH(QString, write);
        QFETCH(QString, databaseText);
        QString out;
        QVERIFY2(m_base->runSql(QStringLiteral("SET TERM ^ ;\nCREATE PROCEDURE TOUCH_ONE RETURNS (O INTEGER) AS BEGIN "
                                               "UPDATE T SET S = 'touched' WHERE ID = 1; O = 1; SUSPEND; END^\n"
                                               "SET TERM ; ^\nCOMMIT;\n"),
                                &out),
                 qPrintable(out));
        FbConnection holder(*m_base);
        QCOMPARE(holder.hold({hold}), QString());
        FbConnection c(*m_base, QStringLiteral("CHARSET=WIN1251"), QStringLiteral("TLT=4"));
        QVERIFY(c.db().open());
        c.db().driver()->setProperty("StallTimeout", 1);
        QVERIFY(c.db().transaction());
        QSqlQuery q(c.db());
        QVERIFY(!(q.exec(write) && q.next()));
        QVERIFY2(q.lastError().databaseText().startsWith(databaseText), qPrintable(q.lastError().text()));
        QVERIFY2(!q.lastError().driverText().contains(QStringLiteral("no answer from the server")),
                 qPrintable(q.lastError().text()));
        QCOMPARE(q.lastError().type(), QSqlError::TransactionError);
        QVERIFY(c.db().rollback());
        holder.rollback();
        QVERIFY(c.db().isOpen());
        QCOMPARE(rowOne(c.db()), QStringLiteral("один"));
    }

    // The link dies under a call of a connection without a limit, and the program stops, marking both connections of
    // the group: the stop's cancel cannot reach the server, so the call is cut on this side, with the other
    // connection of its group.
    void stopCutsACallOnADeadLink()
    {
        TcpProxy proxy(FbTestDb::host(), 3050);
        QVERIFY(proxy.start());
        FbConnection c(*m_base);
        FbConnection other(*m_base);
        for (FbConnection* connection : {&c, &other}) {
            connection->db().setHostName(proxy.firebirdHost());
            QVERIFY2(connection->db().open(), qPrintable(connection->db().lastError().text()));
            connection->db().driver()->setProperty("StallGroup", QStringLiteral("till 1"));
        }
        QCOMPARE(rowOne(c.db()), QStringLiteral("один"));
        proxy.setStalled(true);
        // Marked before it begins, the call is the one the stop cancels.
        for (FbConnection* connection : {&c, &other})
            QVERIFY(QMetaObject::invokeMethod(connection->db().driver(), "setStopping", Qt::DirectConnection,
                                              Q_ARG(bool, true)));
        QSqlError error;
        timedExec(c.db(), QStringLiteral("SELECT COUNT(*) FROM T"), &error);
        QVERIFY2(error.driverText().contains(QStringLiteral("cancelled by the program's stop")), qPrintable(error.text()));
        QVERIFY(!c.db().isOpen());
        timedExec(other.db(), QStringLiteral("SELECT COUNT(*) FROM T"), &error);
        QVERIFY2(error.driverText().contains(QStringLiteral("cut with another one to the same server")),
                 qPrintable(error.text()));
        proxy.setStalled(false);
    }

    // A till switched off behind a link that drops packets, or a link that carries nothing from the first byte:
    // the open fails once "ConnectTimeout" has passed instead of after the client library's minutes, and says
    // why; through a link that works the same limit opens as ever.
    void openGivesUpAfterConnectTimeout_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<bool>("opens");
        QTest::newRow("connection attempts dropped") << "dead port" << false;
        QTest::newRow("link stalled from the first byte") << "stalled proxy" << false;
        QTest::newRow("link that works") << "proxy" << true;
    }

    void openGivesUpAfterConnectTimeout()
    {
        QFETCH(QString, link);
        QFETCH(bool, opens);
        const int connectTimeout = 2;
        DeadPort dead;
        QVERIFY(dead.isValid());
        TcpProxy proxy(FbTestDb::host(), 3050);
        QVERIFY(proxy.start());
        proxy.setStalled(link == QLatin1String("stalled proxy"));
        FbConnection c(*m_base);
        c.db().setHostName(link == QLatin1String("dead port") ? dead.firebirdHost() : proxy.firebirdHost());
        c.db().driver()->setProperty("ConnectTimeout", connectTimeout);

        QElapsedTimer timer;
        timer.start();
        const bool opened = c.db().open();
        const qint64 elapsed = timer.elapsed();
        QCOMPARE(opened, opens);
        if (opens) {
            QCOMPARE(rowOne(c.db()), QStringLiteral("один"));
            return;
        }
        // Without the limit these opens wait minutes; ten seconds more than the limit stand for a loaded machine.
        QVERIFY2(elapsed >= connectTimeout * 1000 - 500 && elapsed < (connectTimeout + 10) * 1000,
                 qPrintable(QString::number(elapsed)));
        QCOMPARE(c.db().lastError().type(), QSqlError::ConnectionError);
        // Each says what happened: no connection taken, or a connection taken and no answer.
        const QString why = link == QLatin1String("dead port")
            ? QStringLiteral("%1 took no connection within 2 s").arg(dead.firebirdHost())
            : QStringLiteral("%1 did not answer within 2 s").arg(proxy.firebirdHost());
        QVERIFY2(c.db().lastError().driverText().contains(why), qPrintable(c.db().lastError().text()));
        QVERIFY2(!c.db().lastError().text().contains(QStringLiteral("rejected")), qPrintable(c.db().lastError().text()));
        QVERIFY(!c.db().isOpen());
    }
};

QTEST_GUILESS_MAIN(TestQFirebirdWatch)
#include "tst_qfirebirdwatch.moc"
