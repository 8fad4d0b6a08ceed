// Named connection set-up (DB::initSQLDatabase) and the kasa database path.
#include "Ambrisk/db.h"
#include "fbtestdb.h"

#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QtTest>

#include <memory>

namespace {
// The "Transaction" driver property that read-only QFIREBIRD connections must carry. Every other
// case expects no such property.
const char readTransaction[] = "TAM=amRead, TIL=ilReadCommitted, TLR=lrNoWait, TFF=0";

// Hexadecimal text of the thread object's pointer, lowercase and without a prefix. Each expected
// connection name ends in it.
QString threadAddress(QThread* thread)
{
    return QString::number(reinterpret_cast<quintptr>(thread), 16);
}

// The name is read first because the handle is emptied before removal. Emptying it before
// removeDatabase leaves no copy of the connection still in use.
void drop(QSqlDatabase& handle)
{
    const QString name = handle.connectionName();
    handle.close();
    handle = QSqlDatabase();
    QSqlDatabase::removeDatabase(name);
}

// Only the host, database, user and password are compared; none of the tests that use this
// description opens it. The "%1" in the database name stays as it is and reappears in the expected
// names.
sDataBase offlineBase(QString const& driver)
{
    sDataBase db;
    db.port = 5001;
    db.driverName = driver;
    db.hostName = QStringLiteral("10.0.0.7");
    db.databaseName = QStringLiteral("/data/base%1.fdb");
    db.userName = QStringLiteral("SYSDBA");
    db.userPassword = QStringLiteral("secret");
    return db;
}
}

class TestDB : public QObject
{
    Q_OBJECT
private slots:
    // Each expected name is the database name, then "_Read" when read-only, then the role. For
    // example, row two gives "/data/base%1.fdb" + "_Read" + "db17".
    void connectionSetUp_data()
    {
        QTest::addColumn<QString>("driver");
        QTest::addColumn<bool>("readOnly");
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QString>("nameBeforeThread");
        QTest::addColumn<QString>("options");
        QTest::addColumn<QVariant>("transaction");

        const QVariant none;
        const QVariant read = QString::fromLatin1(readTransaction);
        QTest::newRow("read-write, server role") << "QFIREBIRD" << false << "SRV" << "/data/base%1.fdbSRV"
                                                 << "CHARSET=WIN1251" << none;
        QTest::newRow("read-only: _Read before the role") << "QFIREBIRD" << true << "db17"
                                                          << "/data/base%1.fdb_Readdb17" << "CHARSET=WIN1251" << read;
        QTest::newRow("read-only, empty role") << "QFIREBIRD" << true << "" << "/data/base%1.fdb_Read"
                                               << "CHARSET=WIN1251" << read;
        QTest::newRow("error connection role") << "QFIREBIRD" << false << "KAS_error" << "/data/base%1.fdbKAS_error"
                                               << "CHARSET=WIN1251" << none;
        // QIBASE gets neither options nor the read transaction, even read-only.
        QTest::newRow("other driver, read-only: nothing set") << "QIBASE" << true << "UPD" << "/data/base%1.fdb_ReadUPD"
                                                              << "" << none;
        // Driver names are compared case by case, so "qfirebird" is no known driver; the handle is
        // invalid but its connection is still registered.
        QTest::newRow("no such driver, names compared exactly") << "qfirebird" << true << "CleanDB"
                                                      << "/data/base%1.fdb_ReadCleanDB" << "" << none;
    }

    // Names are database name, "_Read", role and thread address; only QFIREBIRD gets options.
    void connectionSetUp()
    {
        QFETCH(QString, driver);
        QFETCH(bool, readOnly);
        QFETCH(QString, suffix);
        QFETCH(QString, nameBeforeThread);
        QFETCH(QString, options);
        QFETCH(QVariant, transaction);

        const sDataBase base = offlineBase(driver);
        QSqlDatabase handle;
        // The handle is filled through its reference and is left closed.
        DB::initSQLDatabase(base, handle, readOnly, suffix);
        const QString name = nameBeforeThread + threadAddress(QThread::currentThread());
        QCOMPARE(handle.connectionName(), name);
        QVERIFY(QSqlDatabase::contains(name));
        QVERIFY(!handle.isOpen());
        // An invalid handle carries no connection data, so the fields are compared only when a
        // driver exists.
        if (handle.isValid()) {
            QCOMPARE(handle.hostName(), base.hostName);
            QCOMPARE(handle.databaseName(), base.databaseName);
            QCOMPARE(handle.userName(), base.userName);
            QCOMPARE(handle.password(), base.userPassword);
        } else {
            // No such driver: the handle only fails when opened.
            QVERIFY(!handle.open());
        }
        QCOMPARE(handle.connectOptions(), options);
        // The driver of an invalid handle has no such property, so it compares equal to the empty
        // QVariant of those rows.
        QCOMPARE(handle.driver()->property("Transaction"), transaction);
        drop(handle);
    }

    void emptyHostIsNotSet()
    {
        sDataBase base = offlineBase(QStringLiteral("QFIREBIRD"));
        // An empty hostName must leave the handle's host empty rather than set it to an empty
        // string.
        base.hostName.clear();
        QSqlDatabase handle;
        DB::initSQLDatabase(base, handle, false, QStringLiteral("SRV"));
        QVERIFY(handle.hostName().isEmpty());
        drop(handle);
    }

    // Two handles share a registered connection (the second opens it); the same handle again
    // removes its connection and adds it afresh, closed.
    void reuse()
    {
        // A real database: the row inserted here is read back through the read-only connection
        // further down.
        FB_TEST_DB(base, QStringList(), QStringLiteral("db"));
        QVERIFY(base.runSql(QStringLiteral("CREATE TABLE T (S VARCHAR(20));\nINSERT INTO T VALUES ('да');\nCOMMIT;\n")));
        const sDataBase desc = base.description();

        QSqlDatabase first;
        QSqlDatabase second;
        DB::initSQLDatabase(desc, first, false, QStringLiteral("SRV"));
        QVERIFY(!first.isOpen());
        // A marker on the first handle's driver shows later whether another handle shares the same
        // driver object.
        first.driver()->setProperty("marker", 1);
        // The same base, mode and role give the same name, so the registered connection is reused
        // and opened this time.
        DB::initSQLDatabase(desc, second, false, QStringLiteral("SRV"));
        QCOMPARE(second.connectionName(), first.connectionName());
        QVERIFY2(second.isOpen(), qPrintable(second.lastError().text()));
        QVERIFY(first.isOpen());
        QCOMPARE(second.driver()->property("marker"), QVariant(1));

        const QString name = first.connectionName();
        // The handle that made the connection gets a new one under the same name: the marker is
        // gone and it is closed again.
        DB::initSQLDatabase(desc, first, false, QStringLiteral("SRV"));
        QCOMPARE(first.connectionName(), name);
        QVERIFY(!first.driver()->property("marker").isValid());
        QVERIFY(!first.isOpen());
        // The other handle of the removed connection stops working.
        QVERIFY(!second.isValid());
        // Released before the drops below, so removeDatabase finds no copy still in use.
        second = QSqlDatabase();

        // The read connection of the same base and role is another one, and cannot write.
        QSqlDatabase reader;
        // Read-only adds "_Read" to the name, so this is a second connection with its own
        // transaction setting.
        DB::initSQLDatabase(desc, reader, true, QStringLiteral("SRV"));
        QVERIFY(reader.connectionName() != first.connectionName());
        QVERIFY(reader.open());
        {
            QSqlQuery q(reader);
            QVERIFY(q.exec(QStringLiteral("SELECT S FROM T")) && q.next());
            QCOMPARE(q.value(0).toString(), QStringLiteral("да"));
            // The insert fails because of the read-only transaction property, not because of the
            // SQL text.
            QVERIFY(!q.exec(QStringLiteral("INSERT INTO T VALUES ('нет')")));
            QVERIFY2(q.lastError().text().contains(QStringLiteral("read-only transaction")),
                     qPrintable(q.lastError().text()));
        }
        // Reused, it keeps what it was created with.
        QSqlDatabase again;
        // Reuse does not re-apply the set-up, yet the property set at creation is still there.
        DB::initSQLDatabase(desc, again, true, QStringLiteral("SRV"));
        QCOMPARE(again.driver()->property("Transaction").toString(), QString::fromLatin1(readTransaction));
        again = QSqlDatabase();
        drop(reader);
        drop(first);
    }

    // Two threads get two connections whose names differ only in the thread address.
    void namesByThread()
    {
        const sDataBase base = offlineBase(QStringLiteral("QFIREBIRD"));
        QSqlDatabase mine;
        DB::initSQLDatabase(base, mine, true, QStringLiteral("db3"));
        QString theirs;
        // The worker makes and drops its own connection inside its own thread, since a connection
        // belongs to the thread that created it.
        QThread* worker = QThread::create([&]() {
            QSqlDatabase handle;
            DB::initSQLDatabase(base, handle, true, QStringLiteral("db3"));
            theirs = handle.connectionName();
            drop(handle);
        });
        worker->start();
        QVERIFY(worker->wait(10000));
        const QString prefix = QStringLiteral("/data/base%1.fdb_Readdb3");
        QCOMPARE(mine.connectionName(), prefix + threadAddress(QThread::currentThread()));
        // The worker object is still alive here, so its address is the one the thread had while it
        // ran.
        QCOMPARE(theirs, prefix + threadAddress(worker));
        QVERIFY(theirs != mine.connectionName());
        delete worker;
        drop(mine);
    }

    void kasaDBFile_data()
    {
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("tail");
        // The path is root + "/kasa_dbs/" + port + "/kassa.fdb"; port 0 goes in as "0" too.
        QTest::newRow("5001") << 5001 << "/kasa_dbs/5001/kassa.fdb";
        QTest::newRow("0") << 0 << "/kasa_dbs/0/kassa.fdb";
    }

    void kasaDBFile()
    {
        QFETCH(int, port);
        QFETCH(QString, tail);
        QCOMPARE(DB::kasaDBFile(QStringLiteral("/opt/app"), port), QStringLiteral("/opt/app") + tail);
    }
};

QTEST_GUILESS_MAIN(TestDB)
#include "tst_db.moc"
