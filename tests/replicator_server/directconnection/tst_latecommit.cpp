// A copy by time stamp against a transaction that commits late: a row written before another one that is copied
// first still reaches the other side once its transaction commits, in both directions, as the administrator (the
// copy waits for it) and as a login that cannot see the other logins' transactions (the copy reads again below its
// mark); a transaction older than the late-commit window is named in the log and does not hold the copy back.
#include "replicatortest.h"

#include "testaccounts.h"

#include <QCoreApplication>
#include <QScopedPointer>
#include <QThread>

class TestLateCommit : public QObject
{
    Q_OBJECT

    QScopedPointer<TestBase> m_server;
    QScopedPointer<TestBase> m_kasa;
    QScopedPointer<TestLogFile> m_log;
    TestAccounts m_accounts{QStringLiteral("LC")};
    const QString m_password = QStringLiteral("Lc-%1").arg(QCoreApplication::applicationPid());
    int m_serial = 0;
    QString m_local;
    QString m_remote;

    QString login() const { return m_accounts.name(QStringLiteral("copy")); }

    // Fresh tables of this case on both sides, open to the test login.
    void createTables()
    {
        ++m_serial;
        m_local = QStringLiteral("lc_l%1").arg(m_serial);
        m_remote = QStringLiteral("lc_r%1").arg(m_serial);
        const QString columns = QStringLiteral("(id integer not null primary key, price integer, ts timestamp)");
        PROBE_EXEC(m_server->probe, QStringLiteral("create table ") + m_local + columns);
        PROBE_EXEC(m_kasa->probe, QStringLiteral("create table ") + m_remote + columns);
        PROBE_EXEC(m_server->probe, QStringLiteral("grant all on %1 to user %2").arg(m_local, login()));
        PROBE_EXEC(m_kasa->probe, QStringLiteral("grant all on %1 to user %2").arg(m_remote, login()));
    }

    sDataBase description(TestBase const& base, bool asLogin) const
    {
        sDataBase db = base.db.description();
        if (asLogin) {
            db.userName = login();
            db.userPassword = m_password;
        }
        return db;
    }

    // One copy step by TS in a replicator of its own, as one run does it; the source side reads as the test login
    // when `asLogin`.
    s_res copy(int direction, bool asLogin, sSettings const& settings = sSettings())
    {
        TestReplicator replicator(*m_log, settings);
        return copyWith(replicator, direction, asLogin);
    }

    s_res copyWith(TestReplicator& replicator, int direction, bool asLogin)
    {
        replicator.runPlace = QStringLiteral("copy");
        if (replicator.server.dataBase.databaseName.isEmpty()
            && (!replicator.server.Init(description(*m_server, asLogin && direction == 1), m_log->log, 500,
                                        QStringLiteral("SRV"))
                || !replicator.client.Init(description(*m_kasa, asLogin && direction == 0), m_log->log, 500,
                                           QStringLiteral("db1")))) {
            s_res failed;
            failed.errorCount = -1;
            return failed;
        }
        return direction == 1 ? replicator.fromServerToClient(m_local, m_remote, QString(), 1, QStringLiteral("TS"),
                                                              QStringLiteral("ID"), QString(), QString(), QString())
                              : replicator.fromClientToServer(m_local, m_remote, QString(), 1, QStringLiteral("TS"),
                                                              QStringLiteral("ID"), QString(), QString(), QString());
    }

    TestBase& source(int direction) { return direction == 1 ? *m_server : *m_kasa; }
    QStringList destinationRows(int direction)
    {
        return (direction == 1 ? m_kasa : m_server)
            ->probe.rows(QStringLiteral("select id, price from %1 order by id")
                             .arg(direction == 1 ? m_remote : m_local));
    }

private slots:
    void initTestCase()
    {
        FB_REQUIRE_SERVER();
        TEST_BASE(m_server, "server", "lcsrv");
        TEST_BASE(m_kasa, "kasa", "lck");
        m_accounts.removeAll();
        FbServiceUser user;
        user.userName = login().toStdString();
        user.password = m_password.toStdString();
        TestAccounts::admin()->addUser(user);
        PROBE_EXEC(m_server->probe, QStringLiteral("grant all on t_rep_errors to user ") + login());
    }

    void init()
    {
        m_log.reset(new TestLogFile);
        createTables();
    }

    void cleanupTestCase()
    {
        m_server.reset();
        m_kasa.reset();
        m_accounts.removeAll();
    }

    void lateCommit_data()
    {
        QTest::addColumn<int>("direction");
        QTest::addColumn<bool>("asLogin");
        QTest::addColumn<bool>("commitsBeforeTheRun");
        QTest::addColumn<QStringList>("afterFirstRun");

        const QStringList first{"20|1"};
        // A login that cannot see A copies B at once and reads A's row again below its mark once A commits.
        const QStringList notHeld{"20|1", "22|7"};
        const QStringList all{"20|1", "21|5", "22|7"};
        QTest::newRow("server to till, open over a run") << 1 << false << false << first;
        QTest::newRow("till to server, open over a run") << 0 << false << false << first;
        QTest::newRow("server to till, blind login, open over a run") << 1 << true << false << notHeld;
        QTest::newRow("till to server, blind login, open over a run") << 0 << true << false << notHeld;
        QTest::newRow("server to till, committed before the run") << 1 << false << true << all;
        QTest::newRow("till to server, committed before the run") << 0 << false << true << all;
        QTest::newRow("till to server, blind login, committed before the run") << 0 << true << true << all;
    }

    // A writes row 21 and stays open while B writes row 22 later and commits; the run copies what it may, A
    // commits, the next run copies the rest.
    void lateCommit()
    {
        QFETCH(int, direction);
        QFETCH(bool, asLogin);
        QFETCH(bool, commitsBeforeTheRun);
        QFETCH(QStringList, afterFirstRun);
        const QString table = direction == 1 ? m_local : m_remote;
        FbConnection& probe = source(direction).probe;
        PROBE_EXEC(probe, QStringLiteral("insert into %1 values (20, 1, dateadd(-1 hour to current_timestamp))")
                              .arg(table));
        QCOMPARE(copy(direction, asLogin).errorCount, 0);
        QCOMPARE(destinationRows(direction), QStringList{"20|1"});

        FbConnection a(source(direction).db);
        const QString held = a.hold({QStringLiteral("insert into %1 values (21, 5, current_timestamp)").arg(table)});
        QVERIFY2(held.isEmpty(), qPrintable(held));
        // B's stamp comes later than A's.
        QThread::msleep(20);
        PROBE_EXEC(probe, QStringLiteral("insert into %1 values (22, 7, current_timestamp)").arg(table));
        if (commitsBeforeTheRun)
            QCOMPARE(a.commit(), QString());

        QCOMPARE(copy(direction, asLogin).errorCount, 0);
        const QStringList first = destinationRows(direction);
        if (!commitsBeforeTheRun)
            QCOMPARE(a.commit(), QString());
        QCOMPARE(copy(direction, asLogin).errorCount, 0);

        QCOMPARE(destinationRows(direction), (QStringList{"20|1", "21|5", "22|7"}));
        QCOMPARE(first, afterFirstRun);
        QCOMPARE(m_server->probe.value(QStringLiteral("select count(*) from t_rep_errors")), QStringLiteral("0"));
    }

    void notATimeIsNotBounded_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QStringList>("values");
        QTest::newRow("version text") << "varchar(10)" << QStringList{"v1", "v3", "v4", "v5"};
        // A date reads the mark's whole day again at every run; a time-stamp bound on it is refused by the server.
        QTest::newRow("date") << "date" << QStringList{"2026-01-01", "2026-01-03", "2026-01-04", "2026-01-05"};
    }

    // A copy by a version text or a date has no clock to bound: an open transaction holds none of its rows back,
    // neither on the first copy nor on the next ones.
    void notATimeIsNotBounded()
    {
        QFETCH(QString, type);
        QFETCH(QStringList, values);
        const QString local = m_local + QStringLiteral("v");
        const QString remote = m_remote + QStringLiteral("v");
        PROBE_EXEC(m_server->probe, QStringLiteral("create table %1 (id integer not null primary key, ts %2)")
                                        .arg(local, type));
        PROBE_EXEC(m_kasa->probe, QStringLiteral("create table %1 (id integer not null primary key, ts %2)")
                                      .arg(remote, type));
        PROBE_EXEC(m_server->probe, QStringLiteral("insert into %1 values (1, '%2')").arg(local, values.at(0)),
                   QStringLiteral("insert into %1 values (3, '%2')").arg(local, values.at(1)));
        FbConnection a(m_server->db);
        const QString held = a.hold({QStringLiteral("insert into %1 values (21, 5, current_timestamp)").arg(m_local)});
        QVERIFY2(held.isEmpty(), qPrintable(held));

        for (int i = 2; i < values.size(); ++i) {
            PROBE_EXEC(m_server->probe, QStringLiteral("insert into %1 values (%2, '%3')")
                                            .arg(local, QString::number(i + 2), values.at(i)));
            TestReplicator replicator(*m_log);
            QVERIFY(replicator.server.Init(m_server->db.description(), m_log->log, 500, QStringLiteral("SRV")));
            QVERIFY(replicator.client.Init(m_kasa->db.description(), m_log->log, 500, QStringLiteral("db1")));
            replicator.runPlace = QStringLiteral("copy");
            QCOMPARE(replicator
                         .fromServerToClient(local, remote, QString(), 1, QStringLiteral("TS"), QStringLiteral("ID"),
                                             QString(), QString(), QString())
                         .errorCount,
                     0);
            QCOMPARE(m_kasa->probe.value(QStringLiteral("select max(ts) from %1").arg(remote)), values.at(i));
        }
        a.rollback();
    }

    void olderThanTheWindow_data()
    {
        QTest::addColumn<int>("direction");
        QTest::addColumn<bool>("asLogin");
        QTest::addColumn<QString>("warning");

        QTest::newRow("server to till") << 1 << false << "WARNING! Transaction ";
        QTest::newRow("till to server") << 0 << false << "WARNING! Transaction ";
        QTest::newRow("server to till, blind login") << 1 << true << "WARNING! " + login() + " on ";
        QTest::newRow("till to server, blind login") << 0 << true << "WARNING! " + login() + " on ";
    }

    // A transaction open longer than the window does not hold the copy back; it is named once a run.
    void olderThanTheWindow()
    {
        QFETCH(int, direction);
        QFETCH(bool, asLogin);
        QFETCH(QString, warning);
        const QString table = direction == 1 ? m_local : m_remote;
        FbConnection a(source(direction).db);
        const QString held = a.hold({QStringLiteral("insert into %1 values (21, 5, current_timestamp)").arg(table)});
        QVERIFY2(held.isEmpty(), qPrintable(held));
        sSettings settings;
        settings.lateCommitWindow = 1;
        // A is older than the window of one second before B writes, and B older than it before the run: the
        // waits only make the ages greater under load.
        QThread::msleep(1500);
        PROBE_EXEC(source(direction).probe,
                   QStringLiteral("insert into %1 values (22, 7, current_timestamp)").arg(table));
        QThread::msleep(1500);

        TestReplicator replicator(*m_log, settings);
        QCOMPARE(copyWith(replicator, direction, asLogin).errorCount, 0);
        QCOMPARE(copyWith(replicator, direction, asLogin).errorCount, 0);
        a.rollback();

        QCOMPARE(destinationRows(direction), QStringList{"22|7"});
        const QStringList named = m_log->linesStartingWith(warning);
        QCOMPARE(named.size(), 1);
        QVERIFY2(named.first().contains(QStringLiteral("LateCommitWindow (1 s)")), qPrintable(named.first()));
    }
};

QTEST_GUILESS_MAIN(TestLateCommit)
#include "tst_latecommit.moc"
