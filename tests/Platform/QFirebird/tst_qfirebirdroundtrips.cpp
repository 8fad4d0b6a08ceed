// What a QFIREBIRD connection costs its link: the round trips the driver counts against those a proxy sees on the
// wire, connections of one key over one attachment with transactions of their own, one transaction kept for the
// statements run outside an explicit one, and hosts probed side by side for whether they take a connection.
#include "deadport.h"
#include "fbconnection.h"
#include "tcpproxy.h"

#include <QElapsedTimer>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpServer>
#include <QtTest>

#include <functional>
#include <memory>

namespace {
const char schema[] = R"(
CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, S VARCHAR(40));
INSERT INTO T VALUES (1, 'один');
CREATE TABLE TS_ROWS (TS TIMESTAMP);
INSERT INTO TS_ROWS VALUES ('2024-05-01 10:00:00');
INSERT INTO TS_ROWS VALUES ('2024-05-02 10:00:00.123');
SET TERM ^ ;
CREATE PROCEDURE NEXT_ID RETURNS (ID INTEGER) AS BEGIN SELECT MAX(ID) + 1 FROM T INTO :ID; END^
SET TERM ; ^
COMMIT;
)";

const QString readCommitted = QStringLiteral("TAM=amRead, TIL=ilReadCommitted, TLR=lrNoWait, TFF=0");

qint64 counted(QSqlDatabase& db, char const* key)
{
    return driverCalls(db, QLatin1String(key));
}

QVariant firstValue(QSqlDatabase& db, QString const& sql)
{
    QSqlQuery q(db);
    return q.exec(sql) && q.next() ? q.value(0) : QVariant();
}

int rows(QSqlDatabase& db)
{
    return firstValue(db, QStringLiteral("SELECT COUNT(*) FROM T")).toInt();
}

qlonglong connectionOf(QSqlDatabase& db)
{
    return firstValue(db, QStringLiteral("SELECT CURRENT_CONNECTION FROM RDB$DATABASE")).toLongLong();
}

qlonglong transactionOf(QSqlDatabase& db)
{
    return firstValue(db, QStringLiteral("SELECT CURRENT_TRANSACTION FROM RDB$DATABASE")).toLongLong();
}

using Work = std::function<bool(QSqlDatabase&)>;
}
Q_DECLARE_METATYPE(Work)

class TestQFirebirdRoundTrips : public QObject
{
    Q_OBJECT
    std::unique_ptr<FbTestDb> m_base;

private slots:
    void init()
    {
        FB_REQUIRE_SERVER();
        m_base.reset(new FbTestDb(QStringList(), QStringLiteral("roundtrips")));
        QVERIFY2(m_base->isValid(), qPrintable(m_base->error()));
        QString out;
        QVERIFY2(m_base->runSql(QString::fromUtf8(schema), &out), qPrintable(out));
    }
    void cleanup() { m_base.reset(); }

    // Each call the driver counts as a round trip is one request and answer on the wire, and every one on the wire
    // is counted: freeing and allocating statements travel with the next call, a cursor's run with its first fetch
    // or else the call after it, the describes with the prepare.
    void roundTripsAreThoseOnTheWire_data()
    {
        QTest::addColumn<Work>("work");
        QTest::addColumn<int>("roundTrips");
        QTest::newRow("a read in a transaction") << Work([](QSqlDatabase& db) {
            return db.transaction() && rows(db) == 1 && db.commit();
        }) << 4;
        QTest::newRow("one prepared insert run three times") << Work([](QSqlDatabase& db) {
            QSqlQuery q(db);
            bool ok = db.transaction() && q.prepare(QStringLiteral("INSERT INTO T VALUES (?, 'x')"));
            for (int id = 2; id <= 4; ++id) {
                q.addBindValue(id);
                ok = ok && q.exec();
            }
            return ok && db.commit();
        }) << 6;
        QTest::newRow("a cursor closed before its first fetch") << Work([](QSqlDatabase& db) {
            QSqlQuery q(db);
            const bool ok = db.transaction() && q.exec(QStringLiteral("SELECT S FROM T"));
            q.finish();
            return ok && db.commit();
        }) << 3;
        QTest::newRow("a read outside a transaction") << Work([](QSqlDatabase& db) { return rows(db) == 1; }) << 4;
        QTest::newRow("a procedure's one row") << Work([](QSqlDatabase& db) {
            return db.transaction() && firstValue(db, QStringLiteral("EXECUTE PROCEDURE NEXT_ID")).toInt() == 2
                && db.commit();
        }) << 4;
        QTest::newRow("one value at once") << Work([](QSqlDatabase& db) {
            QVariantMap answer;
            return db.transaction()
                && QMetaObject::invokeMethod(db.driver(), "valueAtOnce", Qt::DirectConnection,
                                             Q_RETURN_ARG(QVariantMap, answer),
                                             Q_ARG(QString, QStringLiteral("SELECT S FROM T WHERE ID = ?")),
                                             Q_ARG(QStringList, QStringList{QStringLiteral("1")}), Q_ARG(bool, false))
                && answer.value(QStringLiteral("value")) == QStringLiteral("один") && db.commit();
        }) << 3;
        QTest::newRow("a statement at once") << Work([](QSqlDatabase& db) {
            QVariantMap answer;
            return db.transaction()
                && QMetaObject::invokeMethod(db.driver(), "executeAtOnce", Qt::DirectConnection,
                                             Q_RETURN_ARG(QVariantMap, answer),
                                             Q_ARG(QString, QStringLiteral("UPDATE T SET S = 'два'")))
                && answer.isEmpty() && db.commit();
        }) << 3;
        QTest::newRow("rows a statement changed") << Work([](QSqlDatabase& db) {
            QSqlQuery q(db);
            return db.transaction() && q.exec(QStringLiteral("UPDATE T SET S = 'два'")) && q.numRowsAffected() == 1
                && db.commit();
        }) << 5;
    }

    void roundTripsAreThoseOnTheWire()
    {
        QFETCH(Work, work);
        QFETCH(int, roundTrips);
        TcpProxy proxy(FbTestDb::host(), 3050);
        QVERIFY(proxy.start());
        // A link of some length: the server's answer to a packet the client sent without waiting cannot come back
        // before the client's next request has gone.
        proxy.setDelays(3, 3);
        FbConnection c(m_base->path(), FbTestDb::user(), FbTestDb::password(), proxy.firebirdHost());
        QVERIFY2(c.open(), qPrintable(c.db().lastError().text()));
        QCOMPARE(counted(c.db(), "attachments"), qint64(1));
        const qint64 wire = proxy.exchanges();
        const qint64 driver = counted(c.db(), "roundTrips");
        QVERIFY(work(c.db()));
        // A statement freed at the end goes without waiting for its answer, with the next call: one that asks
        // the server for something closes the count.
        QVariantMap ignored;
        QVERIFY(QMetaObject::invokeMethod(c.db().driver(), "activeTransactions", Qt::DirectConnection,
                                          Q_RETURN_ARG(QVariantMap, ignored)));
        QCOMPARE(counted(c.db(), "roundTrips") - driver, qint64(roundTrips + 1));
        QCOMPARE(proxy.exchanges() - wire, qint64(roundTrips + 1));
    }

    // Connections of one key share an attachment, each with transactions of its own; it goes with the last of
    // them, and one whose login or options differ attaches on its own.
    void connectionsOfOneKeyShareAnAttachment()
    {
        FbConnection probe(*m_base);
        QVERIFY(probe.open());
        FbConnection writer(*m_base);
        FbConnection reader(*m_base, QStringLiteral("CHARSET=WIN1251"), readCommitted);
        FbConnection other(*m_base, QStringLiteral("CHARSET=UTF8"));
        for (FbConnection* c : {&writer, &reader, &other})
            c->db().driver()->setProperty("SharedAttachment", QStringLiteral("key"));
        QVERIFY(writer.open() && reader.open() && other.open());
        const qlonglong shared = connectionOf(writer.db());
        QCOMPARE(connectionOf(reader.db()), shared);
        QVERIFY(connectionOf(other.db()) != shared);
        QCOMPARE(counted(reader.db(), "attachments"), qint64(0));

        QVERIFY(writer.db().transaction());
        QSqlQuery insert(writer.db());
        QVERIFY(insert.exec(QStringLiteral("INSERT INTO T VALUES (2, 'два')")));
        QCOMPARE(rows(reader.db()), 1);
        QVERIFY(writer.db().commit());
        QCOMPARE(rows(reader.db()), 2);

        const QString attachments = QStringLiteral("SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = %1")
                                        .arg(shared);
        writer.db().close();
        QCOMPARE(rows(reader.db()), 2);
        QCOMPARE(probe.value(attachments), QStringLiteral("1"));
        reader.db().close();
        QCOMPARE(probe.value(attachments), QStringLiteral("0"));
    }

    // An attachment that is gone fails all its connections; one that opens again attaches afresh.
    void aLostSharedAttachmentIsNotJoinedAgain()
    {
        FbConnection admin(*m_base);
        FbConnection first(*m_base);
        FbConnection second(*m_base);
        for (FbConnection* c : {&first, &second})
            c->db().driver()->setProperty("SharedAttachment", QStringLiteral("key"));
        QVERIFY(admin.open() && first.open() && second.open());
        const qlonglong shared = connectionOf(first.db());
        QVERIFY(admin.exec({QStringLiteral("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = %1").arg(shared)})
                    .isEmpty());
        QCOMPARE(rows(first.db()), 0);
        QVERIFY(!first.db().isOpen());
        QVERIFY2(first.db().open(), qPrintable(first.db().lastError().text()));
        QVERIFY(connectionOf(first.db()) != shared);
        QCOMPARE(rows(first.db()), 1);
        QCOMPARE(rows(second.db()), 0);
        QVERIFY(!second.db().isOpen());
    }

    // Each connection of a lost attachment tells why it was lost, also one the program closed before it met the
    // loss itself.
    void aLostSharedAttachmentTellsEachWhy()
    {
        FbConnection admin(*m_base);
        FbConnection first(*m_base);
        FbConnection second(*m_base);
        for (FbConnection* c : {&first, &second})
            c->db().driver()->setProperty("SharedAttachment", QStringLiteral("why"));
        QVERIFY(admin.open() && first.open() && second.open());
        QVERIFY(admin.exec({QStringLiteral("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = %1")
                                .arg(connectionOf(first.db()))})
                    .isEmpty());
        QCOMPARE(rows(first.db()), 0);
        second.db().close();
        for (FbConnection* c : {&first, &second}) {
            QVERIFY(!c->db().transaction());
            QVERIFY2(c->db().lastError().text().contains(QStringLiteral("connection shutdown")),
                     qPrintable(c->db().lastError().text()));
        }
    }

    // Once a call finds its attachment dropped by the server, what is still open on it, under this connection and
    // under another one sharing it, is let go on this side: a server that dropped the attachment may keep its link
    // open and leave what is sent on it without any answer (the proxy here keeps the link so).
    void aDroppedAttachmentIsLetGoOnThisSide()
    {
        TcpProxy proxy(FbTestDb::host(), 3050);
        QVERIFY(proxy.start());
        proxy.setPassesTargetCloses(false);
        FbConnection admin(*m_base);
        FbConnection first(m_base->path(), FbTestDb::user(), FbTestDb::password(), proxy.firebirdHost());
        FbConnection second(m_base->path(), FbTestDb::user(), FbTestDb::password(), proxy.firebirdHost());
        for (FbConnection* c : {&first, &second}) {
            c->db().driver()->setProperty("SharedAttachment", QStringLiteral("dropped"));
            // Bounds the wait where a call does go on the link.
            c->db().driver()->setProperty("StallTimeout", 1);
        }
        QVERIFY(admin.open() && first.open() && second.open());
        const qlonglong id = connectionOf(first.db());
        // A written row and a cursor left open on one, a read on the other.
        QVERIFY(first.db().transaction());
        QSqlQuery write(first.db());
        QVERIFY(write.exec(QStringLiteral("UPDATE T SET S = 'два'")));
        QSqlQuery cursor(first.db());
        QVERIFY(cursor.exec(QStringLiteral("SELECT S FROM TS_ROWS CROSS JOIN T")) && cursor.next());
        QVERIFY(second.db().transaction());
        QCOMPARE(rows(second.db()), 1);
        QVERIFY(admin.exec({QStringLiteral("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = %1").arg(id)})
                    .isEmpty());
        const QString gone = QStringLiteral("SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = %1").arg(id);
        for (int i = 0; i < 100 && admin.value(gone) != QStringLiteral("0"); ++i)
            QTest::qWait(50);
        QCOMPARE(admin.value(gone), QStringLiteral("0"));

        // The call that meets the loss is the last one sent on the link: the ends of both connections fail on this
        // side.
        const qint64 sent = proxy.exchanges();
        QSqlQuery read(first.db());
        QVERIFY(!read.exec(QStringLiteral("SELECT COUNT(*) FROM T")));
        QVERIFY(!first.db().isOpen());
        QVERIFY(!second.db().commit());
        second.db().close();
        QVERIFY(!second.db().isOpen());
        QCOMPARE(proxy.exchanges() - sent, qint64(1));
        QCOMPARE(admin.value(QStringLiteral("SELECT S FROM T WHERE ID = 1")), QStringLiteral("один"));
    }

    // Statements outside an explicit transaction, and their prepares, share the kept one: read-committed, it sees
    // what others committed since the statement before. An explicit transaction runs beside it; turned off, it ends.
    void keptTransactionServesTheStatementsOutsideOne()
    {
        FbConnection writer(*m_base);
        FbConnection probe(*m_base);
        FbConnection reader(*m_base, QStringLiteral("CHARSET=WIN1251"), readCommitted);
        reader.db().driver()->setProperty("KeepTransaction", true);
        QVERIFY(writer.open() && probe.open() && reader.open());
        const qint64 begun = counted(reader.db(), "transactions");
        const qlonglong kept = transactionOf(reader.db());
        QCOMPARE(rows(reader.db()), 1);
        QVERIFY(writer.exec({QStringLiteral("INSERT INTO T VALUES (2, 'два')")}).isEmpty());
        QCOMPARE(rows(reader.db()), 2);
        QCOMPARE(transactionOf(reader.db()), kept);
        QCOMPARE(counted(reader.db(), "transactions") - begun, qint64(1));

        QVERIFY(reader.db().transaction());
        QVERIFY(transactionOf(reader.db()) != kept);
        QVERIFY(reader.db().commit());
        const QString listed =
            QStringLiteral("SELECT COUNT(*) FROM MON$TRANSACTIONS WHERE MON$TRANSACTION_ID = %1").arg(kept);
        QCOMPARE(probe.value(listed), QStringLiteral("1"));
        reader.db().driver()->setProperty("KeepTransaction", false);
        QCOMPARE(probe.value(listed), QStringLiteral("0"));
        QVERIFY(transactionOf(reader.db()) != kept);
    }

    // Statements under other parameters: read-only read-committed ones (a read that passes over records in limbo)
    // share a transaction kept beside the first, which ends with it; any other runs in one of its own each time.
    void otherParametersKeepTheirOwnOrNone()
    {
        FbConnection probe(*m_base);
        FbConnection reader(*m_base, QStringLiteral("CHARSET=WIN1251"), readCommitted);
        QSqlDriver* driver = reader.db().driver();
        driver->setProperty("KeepTransaction", true);
        QVERIFY(probe.open() && reader.open());
        const QString passingLimbo = QStringLiteral("TAM=amRead, TIL=ilReadCommitted, TLR=lrNoWait, TFF=1");
        const QString snapshot = QStringLiteral("TAM=amRead, TIL=ilConcurrency, TLR=lrNoWait");
        const qlonglong kept = transactionOf(reader.db());
        driver->setProperty("Transaction", passingLimbo);
        const qlonglong beside = transactionOf(reader.db());
        QVERIFY(beside != kept);
        QCOMPARE(transactionOf(reader.db()), beside);
        driver->setProperty("Transaction", snapshot);
        const qlonglong own = transactionOf(reader.db());
        QVERIFY(own != kept && own != beside);
        QVERIFY(transactionOf(reader.db()) != own);
        driver->setProperty("Transaction", readCommitted);
        QCOMPARE(transactionOf(reader.db()), kept);
        driver->setProperty("Transaction", passingLimbo);
        QCOMPARE(transactionOf(reader.db()), beside);
        const QString listed = QStringLiteral("SELECT COUNT(*) FROM MON$TRANSACTIONS WHERE MON$TRANSACTION_ID IN (%1, %2)")
                                   .arg(kept)
                                   .arg(beside);
        QCOMPARE(probe.value(listed), QStringLiteral("2"));
        driver->setProperty("KeepTransaction", false);
        QCOMPARE(probe.value(listed), QStringLiteral("0"));
    }

    // A value asked at once comes in one call in the kept transaction, its parameters converted by the server; what
    // the server refuses as it stands (no row, more than one, a name it does not know) is told as refused, and where
    // the connection has no transaction to run it in it is not tried.
    void valueAtOnce_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QStringList>("params");
        QTest::addColumn<bool>("timestamp");
        QTest::addColumn<QString>("answer");

        QTest::newRow("text, a number parameter given as text")
            << "SELECT S FROM T WHERE ID = ?" << QStringList{"1"} << false << "value=один";
        QTest::newRow("a number comes as text") << "SELECT MAX(ID) + 1 FROM T" << QStringList() << false << "value=2";
        QTest::newRow("a time stamp parameter, the value as text")
            << "SELECT CAST(MAX(TS) AS VARCHAR(30)) FROM TS_ROWS WHERE TS >= ?" << QStringList{"2024-01-01 00:00:00"}
            << false << "value=2024-05-02 10:00:00.1230";
        QTest::newRow("a time stamp") << "SELECT MAX(TS) FROM TS_ROWS" << QStringList() << true
                                      << "value=2024-05-02T10:00:00.123";
        QTest::newRow("NULL") << "SELECT MAX(TS) FROM TS_ROWS WHERE TS > ?" << QStringList{"2030-01-01"} << false
                              << "";
        QTest::newRow("a NULL parameter") << "SELECT CAST(? AS VARCHAR(10)) FROM RDB$DATABASE" << QStringList{QString()}
                                          << false << "";
        QTest::newRow("an empty parameter, not NULL")
            << "SELECT CAST(? AS VARCHAR(10)) FROM RDB$DATABASE" << QStringList{QLatin1String("")} << false << "value=";
        QTest::newRow("no row") << "SELECT S FROM T WHERE ID = 7" << QStringList() << false << "refused";
        QTest::newRow("more than one row") << "SELECT TS FROM TS_ROWS" << QStringList() << true << "refused";
        QTest::newRow("an unknown table") << "SELECT 1 FROM NO_SUCH" << QStringList() << false << "refused";
        QTest::newRow("two columns") << "SELECT ID, S FROM T" << QStringList() << false << "refused";
        QTest::newRow("no kept transaction") << "SELECT S FROM T" << QStringList() << false << "unsupported";
    }

    void valueAtOnce()
    {
        QFETCH(QString, sql);
        QFETCH(QStringList, params);
        QFETCH(bool, timestamp);
        QFETCH(QString, answer);
        FbConnection reader(*m_base, QStringLiteral("CHARSET=WIN1251"), readCommitted);
        QSqlDriver* driver = reader.db().driver();
        driver->setProperty("KeepTransaction", answer != QLatin1String("unsupported"));
        QVERIFY(reader.open());
        QVariantMap got;
        const qint64 before = counted(reader.db(), "roundTrips");
        QVERIFY(QMetaObject::invokeMethod(driver, "valueAtOnce", Qt::DirectConnection, Q_RETURN_ARG(QVariantMap, got),
                                          Q_ARG(QString, sql), Q_ARG(QStringList, params), Q_ARG(bool, timestamp)));
        QString text;
        if (got.contains(QStringLiteral("value"))) {
            const QVariant value = got.value(QStringLiteral("value"));
            text = QStringLiteral("value=")
                + (timestamp ? value.toDateTime().toString(Qt::ISODateWithMs) : value.toString());
            QCOMPARE(value.type(), timestamp ? QVariant::DateTime : QVariant::String);
        } else if (got.value(QStringLiteral("refused")).toBool()) {
            text = QStringLiteral("refused");
            QVERIFY(!got.value(QStringLiteral("error")).toString().isEmpty());
        } else if (got.value(QStringLiteral("unsupported")).toBool()) {
            text = QStringLiteral("unsupported");
        } else {
            QVERIFY2(!got.contains(QStringLiteral("error")), qPrintable(got.value(QStringLiteral("error")).toString()));
        }
        QCOMPARE(text, answer);
        // The kept transaction's start, then the one call.
        if (answer != QLatin1String("unsupported"))
            QCOMPARE(counted(reader.db(), "roundTrips") - before, qint64(2));
        QVERIFY(reader.db().isOpen());
    }

    // A statement run at once changes what it would prepared; one the server refuses as it stands is told as
    // refused, having changed nothing, while one held up by another transaction's lock is the transaction's failure,
    // not a refusal (it must not be run again); outside a transaction it is not tried.
    void executeAtOnce_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QStringList>("params");
        QTest::addColumn<bool>("inTransaction");
        QTest::addColumn<bool>("heldByAnother");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("afterwards");

        const QStringList none;
        QTest::newRow("runs") << "UPDATE T SET S = 'два' WHERE ID = 1" << none << true << false << "" << "два";
        QTest::newRow("with parameters") << "UPDATE T SET S = ? WHERE ID = ?" << QStringList{"два", "1"} << true
                                         << false << "" << "два";
        QTest::newRow("a NULL parameter") << "UPDATE T SET S = COALESCE(CAST(? AS VARCHAR(10)), 'пусто') WHERE ID = ?"
                                          << QStringList{QString(), "1"} << true << false << "" << "пусто";
        QTest::newRow("an unknown column") << "UPDATE T SET NO_SUCH = 'два'" << none << true << false << "refused"
                                           << "один";
        QTest::newRow("a row another transaction holds")
            << "UPDATE T SET S = 'два' WHERE ID = 1" << none << true << true << "failed" << "три";
        QTest::newRow("outside a transaction")
            << "UPDATE T SET S = 'два' WHERE ID = 1" << none << false << false << "unsupported" << "один";
    }

    void executeAtOnce()
    {
        QFETCH(QString, sql);
        QFETCH(QStringList, params);
        QFETCH(bool, inTransaction);
        QFETCH(bool, heldByAnother);
        QFETCH(QString, answer);
        QFETCH(QString, afterwards);
        FbConnection holder(*m_base);
        FbConnection writer(*m_base, QStringLiteral("CHARSET=WIN1251"),
                            QStringLiteral("TAM=amWrite, TIL=ilReadCommitted, TLR=lrNoWait"));
        QVERIFY(holder.open() && writer.open());
        if (heldByAnother) {
            QVERIFY(holder.db().transaction());
            QSqlQuery hold(holder.db());
            QVERIFY(hold.exec(QStringLiteral("UPDATE T SET S = 'три' WHERE ID = 1")));
        }
        QVERIFY(!inTransaction || writer.db().transaction());
        QVariantMap got;
        if (params.isEmpty())
            QVERIFY(QMetaObject::invokeMethod(writer.db().driver(), "executeAtOnce", Qt::DirectConnection,
                                              Q_RETURN_ARG(QVariantMap, got), Q_ARG(QString, sql)));
        else
            QVERIFY(QMetaObject::invokeMethod(writer.db().driver(), "executeAtOnce", Qt::DirectConnection,
                                              Q_RETURN_ARG(QVariantMap, got), Q_ARG(QString, sql),
                                              Q_ARG(QStringList, params)));
        QString text;
        if (got.value(QStringLiteral("unsupported")).toBool())
            text = QStringLiteral("unsupported");
        else if (got.contains(QStringLiteral("error")))
            text = got.value(QStringLiteral("refused")).toBool() ? QStringLiteral("refused") : QStringLiteral("failed");
        QCOMPARE(text, answer);
        if (inTransaction)
            QVERIFY(writer.db().commit());
        if (heldByAnother)
            QVERIFY(holder.db().commit());
        QCOMPARE(holder.value(QStringLiteral("SELECT S FROM T WHERE ID = 1")), afterwards);
        QVERIFY(writer.db().isOpen());
    }

    // An attachment deleted on the server under a call sent at once: the call fails at once as the link's failure,
    // not as a refusal that would be tried again prepared, and the connection knows it is lost.
    void callsAtOnceOnADeletedAttachment()
    {
        FbConnection probe(*m_base);
        FbConnection c(*m_base, QStringLiteral("CHARSET=WIN1251"),
                       QStringLiteral("TAM=amWrite, TIL=ilReadCommitted, TLR=lrNoWait"));
        QVERIFY(probe.open() && c.open());
        for (const bool value : {true, false}) {
            if (!c.db().isOpen())
                QVERIFY(c.open());
            const qlonglong id = connectionOf(c.db());
            QVERIFY(c.db().transaction());
            QCOMPARE(probe.exec(QStringList{QStringLiteral("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = %1")
                                                .arg(id)}),
                     QString());
            QElapsedTimer timer;
            timer.start();
            QVariantMap got;
            if (value)
                QVERIFY(QMetaObject::invokeMethod(
                    c.db().driver(), "valueAtOnce", Qt::DirectConnection, Q_RETURN_ARG(QVariantMap, got),
                    Q_ARG(QString, QStringLiteral("SELECT CURRENT_TIMESTAMP FROM RDB$DATABASE")),
                    Q_ARG(QStringList, QStringList()), Q_ARG(bool, true)));
            else
                QVERIFY(QMetaObject::invokeMethod(c.db().driver(), "executeAtOnce", Qt::DirectConnection,
                                                  Q_RETURN_ARG(QVariantMap, got),
                                                  Q_ARG(QString, QStringLiteral("UPDATE T SET S = 'два'"))));
            QVERIFY(timer.elapsed() < 10000);
            QVERIFY(got.contains(QStringLiteral("error")));
            QVERIFY(!got.value(QStringLiteral("refused")).toBool());
            QVERIFY(!c.db().isOpen());
            QCOMPARE(probe.value(QStringLiteral("SELECT S FROM T WHERE ID = 1")), QStringLiteral("один"));
        }
    }

    // Hosts are probed side by side: those that take no connection within the time are named, a refused or a
    // working one is not. An open told that a probe found its host so fails as at the end of its time-out.
    void unreachableHostsAreFoundSideBySide()
    {
        DeadPort dead1;
        DeadPort dead2;
        QVERIFY(dead1.isValid() && dead2.isValid());
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        const QString refused = QStringLiteral("127.0.0.1/%1").arg(closed.serverPort());
        closed.close();
        FbConnection c(*m_base);
        QVERIFY(c.open());
        QStringList found;
        QVERIFY(QMetaObject::invokeMethod(
            c.db().driver(), "unreachableHosts", Qt::DirectConnection, Q_RETURN_ARG(QStringList, found),
            Q_ARG(QStringList, (QStringList{dead1.firebirdHost(), FbTestDb::host(), refused, dead2.firebirdHost()})),
            Q_ARG(int, 2)));
        QCOMPARE(found, (QStringList{dead1.firebirdHost(), dead2.firebirdHost()}));

        FbConnection toldSo(*m_base);
        toldSo.db().driver()->setProperty("ConnectTimeout", 2);
        toldSo.db().driver()->setProperty("Unreachable", true);
        QVERIFY(!toldSo.db().open());
        QCOMPARE(toldSo.db().lastError().driverText(),
                 QStringLiteral("Unable to open database: %1 took no connection within 2 s").arg(FbTestDb::host()));
        toldSo.db().driver()->setProperty("Unreachable", false);
        QVERIFY2(toldSo.db().open(), qPrintable(toldSo.db().lastError().text()));
    }
};

QTEST_GUILESS_MAIN(TestQFirebirdRoundTrips)
#include "tst_qfirebirdroundtrips.moc"
