// The bound of a read by time stamp on a real base: the start of the oldest read-write transaction still open,
// never more than the late-commit window back; a login that cannot see an older transaction of another login is
// told to read again below its mark instead.
#include "Replication/ReplSql/tsreadbound.h"

#include "fbconnection.h"
#include "fbtestdb.h"
#include "testaccounts.h"

#include <QCoreApplication>
#include <QScopedPointer>
#include <QSqlQuery>
#include <QThread>
#include <QtTest>

namespace {
const int window = 600;

// The start of the transaction that `connection` holds, as the bound gives it (to the millisecond).
QDateTime heldStart(FbConnection& connection)
{
    QSqlQuery query(connection.db());
    if (!query.exec(QStringLiteral("select mon$timestamp from mon$transactions where mon$transaction_id = "
                                   "current_transaction"))
        || !query.next())
        return QDateTime();
    return query.value(0).toDateTime();
}
}

class TestTsReadBound : public QObject
{
    Q_OBJECT

    QScopedPointer<FbTestDb> m_base;
    TestAccounts m_accounts{QStringLiteral("LC")};
    const QString m_password = QStringLiteral("Lc-%1").arg(QCoreApplication::applicationPid());

    QString login() const { return m_accounts.name(QStringLiteral("till")); }

private slots:
    void initTestCase()
    {
        FB_REQUIRE_SERVER();
        m_base.reset(new FbTestDb(QStringList(), QStringLiteral("tsbound")));
        QVERIFY2(m_base->isValid(), qPrintable(m_base->error()));
        m_accounts.removeAll();
        FbServiceUser user;
        user.userName = login().toStdString();
        user.password = m_password.toStdString();
        TestAccounts::admin()->addUser(user);
        FbConnection setup(*m_base);
        const QString failed = setup.exec({QStringLiteral("create table lc (id integer, ts timestamp)"),
                                           QStringLiteral("grant all on lc to ") + login()});
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
    }

    void cleanupTestCase()
    {
        m_base.reset();
        m_accounts.removeAll();
    }

    void bound_data()
    {
        QTest::addColumn<bool>("asAdministrator");
        QTest::addColumn<QString>("held"); // "": nothing, "write", "read only"
        QTest::addColumn<bool>("heldByAdministrator");
        QTest::addColumn<QString>("until"); // "own start", "held start"
        QTest::addColumn<QString>("lookBack"); // "none", "seen before"

        QTest::newRow("administrator, nothing open: its own start")
            << true << "" << true << "own start" << "none";
        QTest::newRow("administrator, a write open: its start") << true << "write" << true << "held start" << "none";
        QTest::newRow("administrator, a read-only transaction does not count")
            << true << "read only" << true << "own start" << "none";
        QTest::newRow("other login, nothing open: its own start") << false << "" << true << "own start" << "none";
        QTest::newRow("other login, an older write of its own user: its start")
            << false << "write" << false << "held start" << "none";
        QTest::newRow("other login, an older write of another login: not held, read again from one seen before it")
            << false << "write" << true << "own start" << "seen before";
    }

    void bound()
    {
        QFETCH(bool, asAdministrator);
        QFETCH(QString, held);
        QFETCH(bool, heldByAdministrator);
        QFETCH(QString, until);
        QFETCH(QString, lookBack);

        // The process has seen a transaction on the base before the held one starts.
        {
            FbConnection earlier(*m_base);
            QVERIFY(earlier.open());
            QVERIFY(TsReadBound::of(earlier.db(), window).known);
        }
        QScopedPointer<FbConnection> holder;
        if (heldByAdministrator)
            holder.reset(new FbConnection(*m_base, QStringLiteral("CHARSET=WIN1251"),
                                          held == QLatin1String("read only")
                                              ? QStringLiteral("TAM=amRead, TIL=ilConcurrency, TLR=lrWait, TFF=0")
                                              : QString()));
        else
            holder.reset(new FbConnection(m_base->path(), login(), m_password));
        QDateTime heldAt;
        if (!held.isEmpty()) {
            const QString failed = holder->hold({held == QLatin1String("write")
                                                     ? QStringLiteral("insert into lc values (1, current_timestamp)")
                                                     : QStringLiteral("select count(*) from lc")});
            QVERIFY2(failed.isEmpty(), qPrintable(failed));
            heldAt = heldStart(*holder);
            QVERIFY(heldAt.isValid());
        }
        // The held transaction is older than the reader's by at least the clock's step.
        QThread::msleep(5);
        QScopedPointer<FbConnection> reader(asAdministrator ? new FbConnection(*m_base)
                                                            : new FbConnection(m_base->path(), login(), m_password));
        QVERIFY(reader->open());

        const TsReadBound bound = TsReadBound::of(reader->db(), window);
        holder->rollback();

        QVERIFY2(bound.known, qPrintable(bound.error));
        QCOMPARE(bound.seesAll, asAdministrator);
        QVERIFY(bound.overdue.isEmpty());
        if (until == QLatin1String("held start"))
            QCOMPARE(bound.until, heldAt);
        else
            QVERIFY2(bound.until <= bound.now && bound.until > bound.now.addSecs(-5)
                         && (!heldAt.isValid() || bound.until > heldAt),
                     qPrintable(bound.untilText()));
        if (lookBack == QLatin1String("none"))
            QVERIFY2(!bound.lookBack.isValid(), qPrintable(bound.lookBack.toString()));
        else
            QVERIFY2(bound.lookBack < heldAt && bound.lookBack > bound.now.addSecs(-window),
                     qPrintable(bound.lookBack.toString(Qt::ISODateWithMs)));
        QCOMPARE(bound.untilText(), bound.until.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")));
    }

    // A transaction open longer than the window holds the bound no further back than the window, and is named.
    void olderThanTheWindow()
    {
        FbConnection holder(*m_base);
        const QString failed = holder.hold({QStringLiteral("insert into lc values (2, current_timestamp)")});
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        QSqlQuery id(holder.db());
        QVERIFY(id.exec(QStringLiteral("select current_transaction from rdb$database")) && id.next());
        // Older than a window of one second, whatever the load.
        QThread::msleep(1500);
        FbConnection reader(*m_base);
        QVERIFY(reader.open());

        const TsReadBound bound = TsReadBound::of(reader.db(), 1);
        holder.rollback();

        QVERIFY2(bound.known, qPrintable(bound.error));
        QVERIFY(!bound.lookBack.isValid());
        QCOMPARE(bound.until, bound.now.addSecs(-1));
        QCOMPARE(bound.overdue.size(), 1);
        QVERIFY2(bound.overdue.first().startsWith(id.value(0).toString() + QStringLiteral(" (SYSDBA, ")),
                 qPrintable(bound.overdue.first()));
    }

    // On a base where this process has seen no transaction before another login's older one began, a login that
    // cannot see that one reads again from the window behind the clock, and its copies are not held back.
    void otherLoginSeesNothingBefore()
    {
        FbTestDb fresh(QStringList(), QStringLiteral("tsfresh"));
        QVERIFY2(fresh.isValid(), qPrintable(fresh.error()));
        FbConnection holder(fresh);
        const QString failed = holder.hold({QStringLiteral("create table lc (id integer)")});
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        const QDateTime heldAt = heldStart(holder);
        QThread::msleep(5);
        FbConnection reader(fresh.path(), login(), m_password);
        QVERIFY(reader.open());

        const TsReadBound bound = TsReadBound::of(reader.db(), window);
        holder.rollback();

        QVERIFY2(bound.known, qPrintable(bound.error));
        QVERIFY(bound.until > heldAt);
        QCOMPARE(bound.lookBack, bound.now.addSecs(-window));
    }

    // What a step reads again below its mark: from the bound's look-back while an unseen transaction is open, from
    // the last one once it is gone, and once on a step's first copy in a process for a login that cannot see all.
    void lookBackPerStep()
    {
        TsReadBound seesAll;
        seesAll.known = seesAll.seesAll = true;
        seesAll.windowSeconds = window;
        seesAll.now = QDateTime(QDate(2026, 12, 13), QTime(12, 0));
        seesAll.until = seesAll.now;
        TsReadBound clear = seesAll;
        clear.seesAll = false;
        TsReadBound unseen = clear;
        unseen.lookBack = clear.now.addSecs(-30);

        QVERIFY(!TsLookBack::from(QStringLiteral("step a"), seesAll).isValid());
        QCOMPARE(TsLookBack::from(QStringLiteral("step b"), clear), clear.now.addSecs(-window));
        TsLookBack::done(QStringLiteral("step b"), clear);
        QVERIFY(!TsLookBack::from(QStringLiteral("step b"), clear).isValid());

        QCOMPARE(TsLookBack::from(QStringLiteral("step b"), unseen), unseen.lookBack);
        TsLookBack::done(QStringLiteral("step b"), unseen);
        // The unseen transaction has committed: its rows may lie below the mark, once more.
        QCOMPARE(TsLookBack::from(QStringLiteral("step b"), clear), unseen.lookBack);
        QCOMPARE(TsLookBack::from(QStringLiteral("step b"), seesAll), unseen.lookBack);
        TsLookBack::done(QStringLiteral("step b"), clear);
        QVERIFY(!TsLookBack::from(QStringLiteral("step b"), clear).isValid());
        // Steps are apart.
        QCOMPARE(TsLookBack::from(QStringLiteral("step c"), clear), clear.now.addSecs(-window));
    }

    void closedConnection()
    {
        FbConnection reader(*m_base);
        const TsReadBound bound = TsReadBound::of(reader.db(), window);
        QVERIFY(!bound.known);
        QVERIFY(!bound.error.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestTsReadBound)
#include "tst_tsreadbound.moc"
