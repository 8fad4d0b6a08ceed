// QFIREBIRD connections: loading, connect options, the "Transaction" property, transaction
// parameters against concurrent connections, a killed attachment, and several threads.
#include "fbconnection.h"

#include <QElapsedTimer>
#include <QSemaphore>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QtTest>

#include <memory>

namespace {
// This is the schema each test starts from. It has one table holding a single row, ID 1 with
// Cyrillic text, which tests read back to check character set conversion. It also has a role
// granted to SYSDBA for the ROLE connect option.
const char schema[] = R"(
CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, S VARCHAR(40));
CREATE ROLE KASSIR;
GRANT KASSIR TO SYSDBA;
INSERT INTO T VALUES (1, 'один');
COMMIT;
)";

// Returns the number of rows in T, or -1 when the query fails, a value no real count can take.
int count(QSqlDatabase& db)
{
    QSqlQuery q(db);
    return q.exec(QStringLiteral("SELECT COUNT(*) FROM T")) && q.next() ? q.value(0).toInt() : -1;
}

// Returns the text of row 1, or a null QString when the query fails or the row is missing.
QString textOfRow1(QSqlDatabase& db)
{
    QSqlQuery q(db);
    return q.exec(QStringLiteral("SELECT S FROM T WHERE ID = 1")) && q.next() ? q.value(0).toString() : QString();
}
}

// Each test function works on a database that init sets up and cleanup drops, through m_base.
class TestQFirebirdConnection : public QObject
{
    Q_OBJECT
    std::unique_ptr<FbTestDb> m_base;

private slots:
    // QtTest calls init before each test function, so each test begins with exactly the schema's
    // single row.
    void init()
    {
        FB_REQUIRE_SERVER();
        m_base.reset(new FbTestDb(QStringList(), QStringLiteral("connection")));
        QVERIFY2(m_base->isValid(), qPrintable(m_base->error()));
        QString out;
        // When the schema does not load, runSql's output becomes the failure message.
        QVERIFY2(m_base->runSql(QString::fromUtf8(schema), &out), qPrintable(out));
    }
    // Resetting the pointer destroys the FbTestDb before the next init makes another.
    void cleanup() { m_base.reset(); }

    void pluginLoads()
    {
        QVERIFY(QSqlDatabase::isDriverAvailable(QStringLiteral("QFIREBIRD")));
        // Making a connection does not open it, as the last check shows; the driver's features can
        // be read before any open.
        FbConnection c(*m_base);
        QSqlDriver* driver = c.db().driver();
        QVERIFY(driver->hasFeature(QSqlDriver::Transactions));
        QVERIFY(driver->hasFeature(QSqlDriver::PreparedQueries));
        QVERIFY(driver->hasFeature(QSqlDriver::BatchOperations));
        // QuerySize is not reported, so callers cannot take a SELECT's row count from size().
        QVERIFY(!driver->hasFeature(QSqlDriver::QuerySize));
        QVERIFY(!c.db().isOpen());
    }

    void connectOptions_data()
    {
        QTest::addColumn<QString>("options");
        QTest::addColumn<bool>("opens");
        QTest::addColumn<QString>("warning");
        QTest::addColumn<QString>("role");
        // Options are KEY=VALUE pairs separated by semicolons, with blanks and case ignored. role
        // is the expected CURRENT_ROLE, which is NONE when no ROLE is given.
        QTest::newRow("charset") << "CHARSET=WIN1251" << true << "" << "NONE";
        QTest::newRow("charset and role, blanks and case") << " charset = utf8 ; ROLE=KASSIR " << true << "" << "KASSIR";
        // An unknown option does not stop the open, but it must print exactly this warning.
        QTest::newRow("unknown option warns") << "CHARSET=WIN1251;CONNECT_TIMEOUT=5" << true
                                              << "QFIREBIRD: unknown connect option \"CONNECT_TIMEOUT=5\" ignored" << "NONE";
        // An unknown character set stops the open with a connection error that names the set.
        QTest::newRow("unknown character set") << "CHARSET=KLINGON" << false << "" << "";
    }

    void connectOptions()
    {
        QFETCH(QString, options);
        QFETCH(bool, opens);
        QFETCH(QString, warning);
        QFETCH(QString, role);
        // The expected warning is declared before the connection is made, so it is matched whether
        // it comes at construction or at open.
        if (!warning.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
        FbConnection c(*m_base, options);
        QCOMPARE(c.db().open(), opens);
        if (!opens) {
            QVERIFY(c.db().isOpenError());
            QCOMPARE(c.db().lastError().type(), QSqlError::ConnectionError);
            QVERIFY2(c.db().lastError().text().contains(QStringLiteral("Unsupported character set \"KLINGON\"")),
                     qPrintable(c.db().lastError().text()));
            return;
        }
        QSqlQuery q(c.db());
        QVERIFY(q.exec(QStringLiteral("SELECT TRIM(CURRENT_ROLE) FROM RDB$DATABASE")) && q.next());
        QCOMPARE(q.value(0).toString(), role);
        // Row 1's text must read back as it was written, in whichever character set the row chose.
        QCOMPARE(textOfRow1(c.db()), QStringLiteral("один"));
    }

    void badLogin()
    {
        FbConnection c(*m_base);
        // The password is replaced after the connection is set up, so the failure comes from the
        // server's login check.
        c.db().setPassword(QStringLiteral("wrong password"));
        QVERIFY(!c.db().open());
        QVERIFY(c.db().isOpenError());
        QCOMPARE(c.db().lastError().type(), QSqlError::ConnectionError);
        QVERIFY2(c.db().lastError().databaseText().contains(QStringLiteral("user name and password are not defined")),
                 qPrintable(c.db().lastError().databaseText()));
        // The server's error number reaches nativeErrorCode as decimal text.
        QCOMPARE(c.db().lastError().nativeErrorCode(), QStringLiteral("335544472"));
    }

    void malformedTransactionText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");
        // Each row gives a text the parser refuses and a part of the message that the failed open
        // must carry. The key is named in the message, with the offending value in quotes where
        // the row shows one.
        QTest::newRow("misspelt value") << "TAM=amReed" << "Transaction option TAM has an unsupported value \"amReed\"";
        QTest::newRow("unknown isolation") << "TIL=ilSerializable" << "Transaction option TIL has an unsupported value";
        QTest::newRow("missing =") << "TAM amRead" << "Transaction option \"TAM amRead\" is not of the form KEY=VALUE";
        QTest::newRow("unknown key") << "TAM=amRead, FOO=1" << "Unknown transaction option FOO";
        QTest::newRow("repeated key") << "TAM=amRead, TAM=amWrite" << "Transaction option TAM is given twice";
        QTest::newRow("flags we cannot honour") << "TFF=8" << "Transaction option TFF has an unsupported value \"8\"";
        QTest::newRow("empty value") << "TLR=" << "Transaction option TLR has an unsupported value \"\"";
        QTest::newRow("negative lock timeout") << "TLT=-1" << "Transaction option TLT has an unsupported value \"-1\"";
        QTest::newRow("lock timeout too long") << "TLT=32768" << "Transaction option TLT has an unsupported value";
        QTest::newRow("lock timeout not a number") << "TLT=60s" << "Transaction option TLT has an unsupported value";
        // TLT on its own is accepted with the default wait, but lrNoWait rules it out here.
        QTest::newRow("lock timeout without waiting") << "TLR=lrNoWait, TLT=5" << "Transaction option TLT needs TLR=lrWait";
    }

    // A "Transaction" text that cannot be honoured stops the open; it is never replaced by a default.
    void malformedTransactionText()
    {
        QFETCH(QString, text);
        QFETCH(QString, message);
        // The connect options are valid, so only the transaction text can stop the open.
        FbConnection c(*m_base, QStringLiteral("CHARSET=WIN1251"), text);
        QVERIFY(!c.db().open());
        QVERIFY(!c.db().isOpen());
        QVERIFY(c.db().isOpenError());
        QVERIFY2(c.db().lastError().text().contains(message), qPrintable(c.db().lastError().text()));
    }

    // The property is read at every transaction start, also when it changes after the open.
    void propertyChangedAfterOpen()
    {
        FbConnection c(*m_base);
        QVERIFY(c.db().open());
        QSqlQuery q(c.db());
        // Without transaction(), this exec runs in a transaction the driver starts on its own, and
        // the next exec shows that the one after it picks up the changed property.
        QVERIFY(q.exec(QStringLiteral("UPDATE T SET S = 'два' WHERE ID = 1")));
        c.db().driver()->setProperty("Transaction", QStringLiteral("TAM=amRead"));
        // After the property turns read-only, the next statement's transaction refuses the write.
        QVERIFY(!q.exec(QStringLiteral("UPDATE T SET S = 'три' WHERE ID = 1")));
        QVERIFY2(q.lastError().databaseText().contains(QStringLiteral("read-only transaction")),
                 qPrintable(q.lastError().text()));
        c.db().driver()->setProperty("Transaction", QStringLiteral("TAM=amWrong"));
        // A malformed property makes transaction() fail with the parser's message. A statement
        // that needs an automatic transaction fails too, as a transaction error.
        QVERIFY(!c.db().transaction());
        QVERIFY2(c.db().lastError().text().contains(QStringLiteral("TAM has an unsupported value")),
                 qPrintable(c.db().lastError().text()));
        QVERIFY(!q.exec(QStringLiteral("SELECT 1 FROM RDB$DATABASE")));
        QCOMPARE(q.lastError().type(), QSqlError::TransactionError);
        // A null QString brings back the defaults, so writes work again.
        c.db().driver()->setProperty("Transaction", QString());
        QVERIFY(q.exec(QStringLiteral("UPDATE T SET S = 'четыре' WHERE ID = 1")));
        QCOMPARE(textOfRow1(c.db()), QStringLiteral("четыре"));
    }

    void readOnlyCannotWrite()
    {
        FbConnection c(*m_base, QStringLiteral("CHARSET=WIN1251"),
                       QStringLiteral("TAM=amRead, TIL=ilReadCommitted, TLR=lrNoWait, TFF=0"));
        QVERIFY(c.db().open());
        QCOMPARE(textOfRow1(c.db()), QStringLiteral("один"));
        QSqlQuery q(c.db());
        // Without transaction(), the statement runs in a read-only transaction, and the server
        // refuses the insert.
        QVERIFY(!q.exec(QStringLiteral("INSERT INTO T VALUES (2, 'x')")));
        QCOMPARE(q.lastError().databaseText(), QStringLiteral("attempted update during read-only transaction"));
        // An explicit transaction gets the same read-only options. The prepared update fails in
        // it, and the commit still succeeds.
        QVERIFY(c.db().transaction());
        QVERIFY(q.prepare(QStringLiteral("UPDATE T SET S = ? WHERE ID = 1")));
        q.addBindValue(QStringLiteral("нет"));
        QVERIFY(!q.exec());
        QVERIFY(q.lastError().databaseText().contains(QStringLiteral("read-only transaction")));
        QVERIFY(c.db().commit());
        // Nothing was written, so only the schema's row remains.
        QCOMPARE(count(c.db()), 1);
    }

    // What the server holds for the transaction: -1 waits without limit, 0 does not wait, else the seconds.
    void lockTimeoutReachesTheServer_data()
    {
        QTest::addColumn<QString>("transaction");
        QTest::addColumn<int>("seconds");
        // With no TLT the default of 60 seconds applies, whether there is no text at all or the
        // text only asks to wait.
        QTest::newRow("no text: 60 s") << QString() << 60;
        QTest::newRow("waiting without TLT: 60 s") << "TAM=amWrite, TIL=ilConcurrency, TLR=lrWait, TFF=0" << 60;
        QTest::newRow("TLT given") << "TLR=lrWait, TLT=7" << 7;
        QTest::newRow("TLT=0: no limit") << "TLT=0" << -1;
        QTest::newRow("read transaction does not wait") << "TAM=amRead, TIL=ilReadCommitted, TLR=lrNoWait, TFF=0" << 0;
    }

    void lockTimeoutReachesTheServer()
    {
        QFETCH(QString, transaction);
        QFETCH(int, seconds);
        FbConnection c(*m_base, QStringLiteral("CHARSET=WIN1251"), transaction);
        QVERIFY(c.db().open());
        QSqlQuery q(c.db());
        // The SELECT runs in the transaction the driver started from the property, so the
        // monitoring row for CURRENT_TRANSACTION shows that transaction's lock timeout.
        QVERIFY(q.exec(QStringLiteral("SELECT MON$LOCK_TIMEOUT FROM MON$TRANSACTIONS "
                                      "WHERE MON$TRANSACTION_ID = CURRENT_TRANSACTION")));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), seconds);
    }

    // databaseText is matched against the start of the server's text, and driverText as a fragment
    // of the driver's own text.
    void lockWaitEndsAtTheTimeout_data()
    {
        QTest::addColumn<QString>("hold");
        QTest::addColumn<QString>("write");
        QTest::addColumn<QString>("databaseText");
        QTest::addColumn<QString>("driverText");
        // Firebird words a lock it gave up waiting for as a deadlock and an update conflict.
        QTest::newRow("row updated by a transaction still open")
            << "UPDATE T SET S = 'занято' WHERE ID = 1" << "UPDATE T SET S = 'моё' WHERE ID = 1"
            << "deadlock\nupdate conflicts with concurrent update"
            << "s for another transaction's lock (SQLCODE -913";
        // A key inserted by a transaction still open is a duplicate once the wait for it ends.
        QTest::newRow("key inserted by a transaction still open")
            << "INSERT INTO T VALUES (2, 'занято')" << "UPDATE OR INSERT INTO T VALUES (2, 'моё')"
            << "violation of PRIMARY or UNIQUE KEY constraint" << "after waiting";
    }

    // A wait that reaches its limit fails with the server's text as a failure of the transaction, which stays
    // usable.
    void lockWaitEndsAtTheTimeout()
    {
        QFETCH(QString, hold);
        QFETCH(QString, write);
        QFETCH(QString, databaseText);
        QFETCH(QString, driverText);
        // holder keeps its transaction open, so its change stays uncommitted and holds the row or
        // key until the rollback at the end.
        FbConnection holder(*m_base);
        QVERIFY(holder.db().open());
        QVERIFY(holder.db().transaction());
        QSqlQuery lock(holder.db());
        QVERIFY(lock.exec(hold));

        // TLT=3 caps the wait at three seconds; without it, the wait would run to the default 60.
        FbConnection c(*m_base, QStringLiteral("CHARSET=WIN1251"), QStringLiteral("TLT=3"));
        QVERIFY(c.db().open());
        QVERIFY(c.db().transaction());
        QSqlQuery q(c.db());
        QElapsedTimer timer;
        timer.start();
        QVERIFY(!q.exec(write));
        const qint64 elapsed = timer.elapsed();
        // The bounds around three seconds are loose to absorb timing on a busy machine, but a
        // failure that comes at once or after many seconds still fails the test.
        QVERIFY2(elapsed >= 1500 && elapsed < 10000, qPrintable(QString::number(elapsed)));
        QVERIFY2(q.lastError().databaseText().startsWith(databaseText), qPrintable(q.lastError().text()));
        QVERIFY2(q.lastError().driverText().contains(driverText), qPrintable(q.lastError().text()));
        // A lock wait that runs out is reported as a transaction error, not a statement error.
        QCOMPARE(q.lastError().type(), QSqlError::TransactionError);
        // The failed statement leaves the transaction usable: a further insert and the commit go
        // through.
        QVERIFY(q.exec(QStringLiteral("INSERT INTO T VALUES (3, 'дальше')")));
        QVERIFY(c.db().commit());
        QVERIFY(holder.db().rollback());
        // After the rollback, T holds row 1 and the newly committed row 3, whichever change the
        // holder had made.
        QCOMPARE(count(holder.db()), 2);
    }

    // The server answers a key held by an open transaction, once the wait for it runs out, with the vector of a
    // key committed long ago; what tells them apart is whether the statement waited for a lock, never how long it
    // took: a statement slow on its own that meets a committed key is a plain statement error.
    void duplicateKeyToldByTheServersLockWaits_data()
    {
        QTest::addColumn<QString>("hold");
        QTest::addColumn<QString>("write");
        QTest::addColumn<bool>("waitedBefore");
        QTest::addColumn<int>("type");
        // slowly spends about two seconds in a loop on the server and then inserts the given key,
        // so it takes as long as a lock wait without waiting for any lock.
        const QString slowly = QStringLiteral("EXECUTE BLOCK AS DECLARE t0 TIMESTAMP; BEGIN "
                                              "t0 = CAST('NOW' AS TIMESTAMP); "
                                              "WHILE (DATEDIFF(MILLISECOND FROM t0 TO CAST('NOW' AS TIMESTAMP)) < 2000) "
                                              "DO t0 = t0; INSERT INTO T VALUES (%1, 'моё'); END");
        const QString held = QStringLiteral("INSERT INTO T VALUES (2, 'занято')");
        // Each row gives what the holder keeps open (nothing when empty), the statement that meets
        // the duplicate key, whether a held key's wait comes first in the same transaction, and
        // the error type expected.
        QTest::newRow("committed key") << QString() << "INSERT INTO T VALUES (1, 'моё')" << false
                                       << int(QSqlError::StatementError);
        QTest::newRow("committed key, the statement slow on its own")
            << QString() << slowly.arg(1) << false << int(QSqlError::StatementError);
        QTest::newRow("key held until the wait ran out")
            << held << "INSERT INTO T VALUES (2, 'моё')" << false << int(QSqlError::TransactionError);
        // The earlier failed wait must not mark later statements, so the slow insert of the
        // committed key 1 stays a statement error.
        QTest::newRow("committed key after a wait in the same transaction")
            << held << slowly.arg(1) << true << int(QSqlError::StatementError);
    }

    void duplicateKeyToldByTheServersLockWaits()
    {
        QFETCH(QString, hold);
        QFETCH(QString, write);
        QFETCH(bool, waitedBefore);
        QFETCH(int, type);
        FbConnection holder(*m_base);
        QVERIFY(holder.db().open());
        QVERIFY(holder.db().transaction());
        QSqlQuery lock(holder.db());
        // An empty hold leaves the holder's transaction empty, so no key is locked.
        QVERIFY(hold.isEmpty() || lock.exec(hold));

        FbConnection c(*m_base, QStringLiteral("CHARSET=WIN1251"), QStringLiteral("TLT=3"));
        QVERIFY(c.db().open());
        QVERIFY(c.db().transaction());
        QSqlQuery q(c.db());
        if (waitedBefore) {
            // The held key's wait comes first; the committed key after it does not wait.
            QVERIFY(!q.exec(QStringLiteral("INSERT INTO T VALUES (2, 'моё')")));
            QCOMPARE(q.lastError().type(), QSqlError::TransactionError);
        }
        QVERIFY(!q.exec(write));
        // isc_unique_key_violation
        QCOMPARE(q.lastError().nativeErrorCode(), QStringLiteral("335544665"));
        QVERIFY2(q.lastError().databaseText().startsWith(QStringLiteral("violation of PRIMARY or UNIQUE KEY constraint")),
                 qPrintable(q.lastError().text()));
        // Only a duplicate met after a lock wait is a transaction error, and only then does the
        // driver's text say "after waiting".
        QCOMPARE(int(q.lastError().type()), type);
        QCOMPARE(q.lastError().driverText().contains(QStringLiteral("after waiting")),
                 type == int(QSqlError::TransactionError));
        // Either way, the transaction stays usable for a further insert and the commit.
        QVERIFY(q.exec(QStringLiteral("INSERT INTO T VALUES (3, 'дальше')")));
        QVERIFY(c.db().commit());
        QVERIFY(holder.db().rollback());
    }

    void committedKeyAfterAWaitThatWentThrough_data()
    {
        QTest::addColumn<bool>("sameStatement");
        QTest::newRow("another statement") << false;
        QTest::newRow("the same prepared statement") << true;
    }

    // A statement of the transaction waited for a key until its holder gave it up and went through; a committed
    // key met later in the same transaction, at once, is a plain statement error, not the lock of the one before.
    void committedKeyAfterAWaitThatWentThrough()
    {
        QFETCH(bool, sameStatement);
        FbConnection c(*m_base, QStringLiteral("CHARSET=WIN1251"), QStringLiteral("TLT=3"));
        QVERIFY(c.db().open());
        QVERIFY(c.db().transaction());
        QSqlQuery q(c.db());
        // The statement is prepared before the key is held. With sameStatement, the same statement
        // is run again for the committed key.
        QVERIFY(q.prepare(QStringLiteral("INSERT INTO T VALUES (?, 'моё')")));

        // The holder gives its key up once the server shows the insert waiting for it.
        QSemaphore held;
        // gaveUp tells the main thread whether the holder saw the insert waiting before it rolled
        // back, rather than rolling back after its tries ran out.
        bool gaveUp = false;
        FbTestDb const& base = *m_base;
        std::unique_ptr<QThread> holder(QThread::create([&] {
            FbConnection keeper(base);
            FbConnection monitor(base);
            // hold returns an error text that is empty on success. On failure the thread returns
            // without releasing the semaphore, so the main thread's tryAcquire times out and the
            // test fails.
            if (!keeper.hold({QStringLiteral("INSERT INTO T VALUES (2, 'занято')")}).isEmpty())
                return;
            held.release();
            // The monitor polls up to 300 times, 20 ms apart (about six seconds), for an INSERT
            // INTO T statement with MON$STATE 1.
            for (int tries = 0; tries < 300 && !gaveUp; ++tries) {
                gaveUp = monitor.value(QStringLiteral("SELECT COUNT(*) FROM MON$STATEMENTS WHERE MON$STATE = 1 AND "
                                                      "MON$SQL_TEXT STARTING 'INSERT INTO T'"))
                    == QLatin1String("1");
                if (!gaveUp)
                    QThread::msleep(20);
            }
            // Rolling back frees key 2 so the waiting insert can go through; the rollback happens
            // whether or not the wait was seen.
            keeper.rollback();
        }));
        holder->start();
        // The insert may start only once the key is held; otherwise it would not wait at all.
        QVERIFY(held.tryAcquire(1, 30000));
        q.addBindValue(2);
        // This exec blocks until the keeper rolls back, and it must then succeed.
        QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
        QVERIFY(holder->wait(30000));
        QVERIFY(gaveUp);

        QSqlQuery other(c.db());
        // Either the statement that waited or a fresh one meets key 1, so no mark of the earlier
        // wait may stick to the statement or to the transaction.
        QSqlQuery& next = sameStatement ? q : other;
        if (!sameStatement)
            QVERIFY(next.prepare(QStringLiteral("INSERT INTO T VALUES (?, 'снова')")));
        next.addBindValue(1);
        // Key 1 is committed, so the failure comes at once. Although a statement of this
        // transaction waited before, it must be a plain statement error.
        QVERIFY(!next.exec());
        QCOMPARE(next.lastError().nativeErrorCode(), QStringLiteral("335544665"));
        QCOMPARE(next.lastError().type(), QSqlError::StatementError);
        QVERIFY2(!next.lastError().driverText().contains(QStringLiteral("after waiting")),
                 qPrintable(next.lastError().text()));
        QVERIFY(c.db().commit());
    }

    void lockResolution_data()
    {
        QTest::addColumn<QString>("transaction");
        QTest::addColumn<bool>("waits");
        // TLR decides whether an update of a row held by another transaction waits or fails at
        // once.
        QTest::newRow("no wait fails at once") << "TIL=ilReadCommitted, TLR=lrNoWait" << false;
        QTest::newRow("wait waits for the holder") << "TIL=ilReadCommitted, TLR=lrWait" << true;
    }

    void lockResolution()
    {
        QFETCH(QString, transaction);
        QFETCH(bool, waits);
        FbConnection holder(*m_base);
        QVERIFY(holder.db().open());
        QVERIFY(holder.db().transaction());
        QSqlQuery lock(holder.db());
        // The holder's explicit transaction keeps row 1 changed and uncommitted until the rollback
        // below.
        QVERIFY(lock.exec(QStringLiteral("UPDATE T SET S = 'занято' WHERE ID = 1")));

        // The contender runs in a thread of its own: with lrWait it blocks until the commit.
        bool updated = false;
        QString error;
        qint64 elapsed = 0;
        FbTestDb const& base = *m_base;
        std::unique_ptr<QThread> contender(QThread::create([&]() {
            // The contender makes its own connection inside the thread and uses it only there.
            FbConnection c(base, QStringLiteral("CHARSET=WIN1251"), transaction);
            if (!c.db().open()) {
                error = c.db().lastError().text();
                return;
            }
            QElapsedTimer timer;
            timer.start();
            QSqlQuery q(c.db());
            updated = q.exec(QStringLiteral("UPDATE T SET S = 'моё' WHERE ID = 1"));
            elapsed = timer.elapsed();
            error = q.lastError().text();
        }));
        contender->start();
        // The holder keeps the row for 1.5 seconds before rolling back, so a waiting contender
        // takes at least that long, and a contender that does not wait fails well before.
        QThread::msleep(1500);
        // The holder gives up its change, so a waiting contender goes through.
        QVERIFY(holder.db().rollback());
        QVERIFY(contender->wait(30000));
        if (waits) {
            QVERIFY2(updated, qPrintable(error));
            // elapsed is checked against 1000 ms rather than 1500, because the timer starts only
            // after the thread has opened its connection.
            QVERIFY2(elapsed >= 1000, qPrintable(QString::number(elapsed)));
            // The contender's update ran without an explicit transaction, so its change is visible
            // to holder's read.
            QCOMPARE(textOfRow1(holder.db()), QStringLiteral("моё"));
        } else {
            QVERIFY(!updated);
            QVERIFY2(elapsed < 1000, qPrintable(QString::number(elapsed)));
            QVERIFY2(error.contains(QStringLiteral("update conflicts with concurrent update")), qPrintable(error));
            // A failure without waiting must not carry the driver's after-waiting text.
            QVERIFY2(!error.contains(QStringLiteral("after waiting")), qPrintable(error));
            QCOMPARE(textOfRow1(holder.db()), QStringLiteral("один"));
        }
    }

    void isolation_data()
    {
        QTest::addColumn<QString>("transaction");
        QTest::addColumn<QString>("writerTransaction");
        QTest::addColumn<bool>("writerSucceeds");
        QTest::addColumn<QString>("secondRead");
        // Each row gives the reader's transaction text, the writer's, whether the writer's update
        // goes through, and what the reader sees next within its first transaction.
        QTest::newRow("read committed sees the commit") << "TIL=ilReadCommitted" << "" << true << "новое";
        QTest::newRow("concurrency keeps its snapshot") << "TIL=ilConcurrency" << "" << true << "один";
        QTest::newRow("default is concurrency") << "" << "" << true << "один";
        // ilConsistency locks the table the reader has read. The writer, told not to wait, fails
        // at once, and the text stays unchanged.
        QTest::newRow("consistency locks the table") << "TAM=amRead, TIL=ilConsistency" << "TLR=lrNoWait" << false
                                                    << "один";
    }

    void isolation()
    {
        QFETCH(QString, transaction);
        QFETCH(QString, writerTransaction);
        QFETCH(bool, writerSucceeds);
        QFETCH(QString, secondRead);
        FbConnection reader(*m_base, QStringLiteral("CHARSET=WIN1251"), transaction);
        FbConnection writer(*m_base, QStringLiteral("CHARSET=WIN1251"), writerTransaction);
        QVERIFY(reader.db().open());
        QVERIFY(writer.db().open());
        QVERIFY(reader.db().transaction());
        // The first read runs inside the reader's explicit transaction, before the writer's
        // update.
        QCOMPARE(textOfRow1(reader.db()), QStringLiteral("один"));
        QSqlQuery w(writer.db());
        // The writer has no explicit transaction, so a successful update is committed when the
        // exec returns.
        QCOMPARE(w.exec(QStringLiteral("UPDATE T SET S = 'новое' WHERE ID = 1")), writerSucceeds);
        QCOMPARE(textOfRow1(reader.db()), secondRead);
        QVERIFY(reader.db().commit());
        // After the commit the reader reads in a new transaction and sees the writer's change, if
        // the writer succeeded.
        QCOMPARE(textOfRow1(reader.db()), writerSucceeds ? QStringLiteral("новое") : QStringLiteral("один"));
    }

    // A killed attachment: the next statement fails with Firebird's text, the connection says
    // it is closed, and it opens again.
    void lostConnection()
    {
        FbConnection victim(*m_base);
        FbConnection admin(*m_base);
        QVERIFY(victim.db().open());
        QVERIFY(admin.db().open());
        QSqlQuery id(victim.db());
        QVERIFY(id.exec(QStringLiteral("SELECT CURRENT_CONNECTION FROM RDB$DATABASE")) && id.next());
        // This is the server's id for the victim's attachment, used to delete it from the
        // monitoring table.
        const qlonglong attachment = id.value(0).toLongLong();
        QSqlQuery kept(victim.db());
        // kept is prepared before the kill, to show that a statement prepared on the lost
        // attachment fails with the same cause.
        QVERIFY(kept.prepare(QStringLiteral("SELECT COUNT(*) FROM T")));
        QVERIFY(victim.db().transaction());
        QSqlQuery pending(victim.db());
        // The pending insert stays uncommitted and is lost with the attachment, so the count after
        // reopening is 1.
        QVERIFY(pending.exec(QStringLiteral("INSERT INTO T VALUES (2, 'не дойдёт')")));

        QSqlQuery kill(admin.db());
        QVERIFY(kill.prepare(QStringLiteral("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = ?")));
        kill.addBindValue(attachment);
        // Deleting the attachment's monitoring row makes the server end that attachment, and
        // exactly one row must go.
        QVERIFY2(kill.exec(), qPrintable(kill.lastError().text()));
        QCOMPARE(kill.numRowsAffected(), 1);

        QSqlQuery next(victim.db());
        // The first statement after the kill is where the driver meets the closed attachment.
        QVERIFY(!next.exec(QStringLiteral("SELECT 1 FROM RDB$DATABASE")));
        QVERIFY2(next.lastError().databaseText().contains(QStringLiteral("connection shutdown")),
                 qPrintable(next.lastError().text()));
        // After that failure the connection reports itself closed, and its last error is a
        // connection error naming the loss.
        QVERIFY(!victim.db().isOpen());
        QCOMPARE(victim.db().lastError().type(), QSqlError::ConnectionError);
        QVERIFY2(victim.db().lastError().text().contains(QStringLiteral("Connection lost")),
                 qPrintable(victim.db().lastError().text()));
        // What fails later on the closed connection still tells why it closed.
        QVERIFY(!kept.exec());
        QVERIFY2(kept.lastError().text().contains(QStringLiteral("connection shutdown")),
                 qPrintable(kept.lastError().text()));
        // commit and transaction both fail on the closed connection, and the shutdown cause is
        // kept.
        QVERIFY(!victim.db().commit());
        QVERIFY(!victim.db().transaction());
        QVERIFY2(victim.db().lastError().text().contains(QStringLiteral("connection shutdown")),
                 qPrintable(victim.db().lastError().text()));

        // Opening again makes a new attachment. next is reused as it is, while kept must be
        // prepared again before it runs.
        QVERIFY2(victim.db().open(), qPrintable(victim.db().lastError().text()));
        QVERIFY(next.exec(QStringLiteral("SELECT 1 FROM RDB$DATABASE")) && next.next());
        QVERIFY(kept.prepare(QStringLiteral("SELECT COUNT(*) FROM T")));
        QVERIFY(kept.exec() && kept.next());
        QCOMPARE(kept.value(0).toInt(), 1);
        // Closed by the program, it no longer speaks of the old loss.
        victim.db().close();
        // After close(), the error is the plain not-open text.
        QVERIFY(!victim.db().transaction());
        QCOMPARE(victim.db().lastError().text().trimmed(), QStringLiteral("Database is not open"));
    }

    // One connection per thread, each the first to use its character set in this process.
    void threads()
    {
        // UTF8 appears twice, so two threads may start with the same character set at once.
        const QStringList charsets{"KOI8R", "UTF8", "DOS866", "ISO8859_5", "WIN1251", "UTF8"};
        // There is one slot per thread, sized before any thread starts, so each thread writes only
        // its own entry.
        QVector<QString> failures(charsets.size());
        std::vector<std::unique_ptr<QThread>> workers;
        FbTestDb const& base = *m_base;
        for (int t = 0; t < charsets.size(); ++t) {
            // t is captured by value because the loop moves on before the thread runs; everything
            // captured by reference lives until all threads are joined below.
            workers.emplace_back(QThread::create([&, t]() {
                FbConnection c(base, QStringLiteral("CHARSET=") + charsets.at(t));
                if (!c.db().open()) {
                    failures[t] = c.db().lastError().text();
                    return;
                }
                QSqlQuery q(c.db());
                if (!c.db().transaction() || !q.prepare(QStringLiteral("INSERT INTO T VALUES (?, ?)"))) {
                    failures[t] = q.lastError().text();
                    return;
                }
                for (int i = 0; i < 200; ++i) {
                    // Keys are 1000*(t+1)+i, so thread 0 writes 1000 to 1199 and thread 5 writes
                    // 6000 to 6199, and no two threads share a key.
                    q.addBindValue(1000 * (t + 1) + i);
                    q.addBindValue(QStringLiteral("поток %1 строка %2").arg(t).arg(i));
                    if (!q.exec()) {
                        failures[t] = q.lastError().text();
                        return;
                    }
                }
                if (!c.db().commit())
                    failures[t] = c.db().lastError().text();
                QSqlQuery r(c.db());
                // The last row written, ID 1000*(t+1)+199, is read back after the commit through
                // the same connection and character set.
                if (!r.exec(QStringLiteral("SELECT S FROM T WHERE ID = %1").arg(1000 * (t + 1) + 199)) || !r.next()
                    || r.value(0).toString() != QStringLiteral("поток %1 строка 199").arg(t))
                    failures[t] = QStringLiteral("read back failed: ") + r.value(0).toString();
            }));
            workers.back()->start();
        }
        for (auto& w : workers)
            QVERIFY(w->wait(60000));
        for (int t = 0; t < charsets.size(); ++t)
            QVERIFY2(failures.at(t).isEmpty(), qPrintable(charsets.at(t) + QStringLiteral(": ") + failures.at(t)));
        FbConnection c(*m_base);
        QVERIFY(c.db().open());
        // The schema's row plus 200 from each of six threads gives 1201.
        QCOMPARE(count(c.db()), 1 + 200 * charsets.size());
        // ID 3005 is thread 2's row 5, written through DOS866, and isqlValue must read it back as
        // the same characters.
        QCOMPARE(isqlValue(*m_base, QStringLiteral("S"), QStringLiteral("T WHERE ID = 3005")),
                 QStringLiteral("поток 2 строка 5"));
    }
};

QTEST_GUILESS_MAIN(TestQFirebirdConnection)
#include "tst_qfirebirdconnection.moc"
