// A copy by time stamp against transactions that commit late: a row written before another one that is copied
// first still reaches the other side once its transaction commits, in both directions, as the administrator and as
// a login that cannot see the other logins' transactions, also when it is written again before the next run, when
// an autonomous transaction wrote it, when its transaction was in limbo for a while, when the read again fails,
// meets the row cap, the program's memory is gone or where the copy stands could not be kept, and no newer row of
// the destination is written over; a transaction older than the late-commit window is named in the log and does
// not hold the copy back.
#include "replicatortest.h"

#include "testaccounts.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScopedPointer>
#include <QSqlDriver>
#include <QSqlQuery>
#include <QThread>

#include <functional>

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
    s_res copy(int direction, bool asLogin, sSettings const& settings = sSettings(),
               std::function<void(TestReplicator&)> const& prepare = nullptr, QString const& selectQuery = QString())
    {
        TestReplicator replicator(*m_log, settings);
        return copyWith(replicator, direction, asLogin, prepare, selectQuery);
    }

    s_res copyWith(TestReplicator& replicator, int direction, bool asLogin,
                   std::function<void(TestReplicator&)> const& prepare = nullptr,
                   QString const& selectQuery = QString())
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
        if (prepare)
            prepare(replicator);
        return direction == 1 ? replicator.fromServerToClient(m_local, m_remote, selectQuery, 1, QStringLiteral("TS"),
                                                              QStringLiteral("ID"), QString(), QString(), QString())
                              : replicator.fromClientToServer(m_local, m_remote, selectQuery, 1, QStringLiteral("TS"),
                                                              QStringLiteral("ID"), QString(), QString(), QString());
    }

    TestBase& source(int direction) { return direction == 1 ? *m_server : *m_kasa; }
    TestBase& destination(int direction) { return direction == 1 ? *m_kasa : *m_server; }
    QString sourceTable(int direction) const { return direction == 1 ? m_local : m_remote; }
    QString destinationTable(int direction) const { return direction == 1 ? m_remote : m_local; }
    QStringList destinationRows(int direction)
    {
        return destination(direction).probe.rows(
            QStringLiteral("select id, price from %1 order by id").arg(destinationTable(direction)));
    }
    QString errors() { return m_server->probe.value(QStringLiteral("select count(*) from t_rep_errors")); }
    // The errors booked and the log, for a failure's message.
    QString errorTexts()
    {
        return m_server->probe.rows(QStringLiteral("select err_message from t_rep_errors")).join(QLatin1Char('\n'))
            + m_log->lines().join(QLatin1Char('\n'));
    }

    // A row stamped by the source's clock now, in a transaction of `connection` that stays open.
    static QString holdRow(FbConnection& connection, QString const& table, int id, int price)
    {
        return connection.hold({QStringLiteral("insert into %1 values (%2, %3, current_timestamp)")
                                    .arg(table, QString::number(id), QString::number(price))});
    }
    // Rows stamped by the source's clock now, committed; the stamp comes later than any before.
    void writeRows(FbConnection& connection, QString const& table, QList<int> const& ids)
    {
        QThread::msleep(20);
        for (const int id : ids)
            PROBE_EXEC(connection, QStringLiteral("insert into %1 values (%2, 1, current_timestamp)")
                                       .arg(table, QString::number(id)));
    }

    // gfix on a test base as SYSDBA, its password in the environment; empty when it ran, else what it said.
    static QString gfix(FbTestDb const& base, QStringList const& arguments)
    {
        QProcess tool;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ISC_USER"), FbTestDb::user());
        environment.insert(QStringLiteral("ISC_PASSWORD"), FbTestDb::password());
        tool.setProcessEnvironment(environment);
        tool.setProcessChannelMode(QProcess::MergedChannels);
        tool.start(QStringLiteral("gfix"), arguments + QStringList{base.connectString()});
        if (!tool.waitForFinished(60000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0)
            return QStringLiteral("gfix failed: ") + QString::fromLocal8Bit(tool.readAll()) + tool.errorString();
        return QString();
    }

    // Whatever a case leaves in limbo on its bases is rolled back when it ends: the shared server keeps none.
    struct LimboRolledBack
    {
        QList<FbTestDb const*> bases;
        ~LimboRolledBack()
        {
            for (FbTestDb const* base : bases)
                gfix(*base, {QStringLiteral("-rollback"), QStringLiteral("all")});
        }
    };

    // Row 20 is copied; then the client of a two-phase commit (limbowriter) writes row 21 on the source and waits,
    // and row 22 is written later. The number of the client's transaction, or what went wrong.
    QString startLimboWriter(QProcess& writer, int direction, bool asLogin)
    {
        writeRows(source(direction).probe, sourceTable(direction), {20});
        if (copy(direction, asLogin).errorCount != 0)
            return errorTexts();
        QThread::msleep(20);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ISC_USER"), FbTestDb::user());
        environment.insert(QStringLiteral("ISC_PASSWORD"), FbTestDb::password());
        writer.setProcessEnvironment(environment);
        writer.start(QStringLiteral(LIMBO_WRITER),
                     {source(direction).db.connectString(),
                      QStringLiteral("insert into %1 values (21, 5, current_timestamp)").arg(sourceTable(direction))});
        if (!writer.waitForReadyRead(60000))
            return QString::fromLocal8Bit(writer.readAllStandardError()) + writer.errorString();
        const QString number = QString::fromLatin1(writer.readLine()).trimmed();
        writeRows(source(direction).probe, sourceTable(direction), {22});
        return number;
    }

    // The row that keeps where the copy of this case stands; the copy's step is the replicator's 0.
    QString stateRow(int direction) const
    {
        return QStringLiteral("client_id = 0 and scenario_id = 0 and step_id = 0 and copy_name = '%1 -> %2'")
            .arg(sourceTable(direction), destinationTable(direction));
    }

    // The run log of a step open as in a run, so that where a copy stands is saved over the run-log connection, in
    // the transaction it keeps for the till: the row's id, 0 when that did not happen.
    static int openRunLog(TestReplicator& replicator)
    {
        if (!replicator.server.pairLogWrites())
            return 0;
        // The client, scenario and step of the copies here.
        replicator.server.kasa_id = 0;
        replicator.server.scenario_id = 0;
        const int step = replicator.server.insLogs(1);
        return replicator.server.ownCommitConnection() != nullptr ? step : 0;
    }

    static void addDirections(bool withAdministrator)
    {
        QTest::addColumn<int>("direction");
        QTest::addColumn<bool>("asLogin");
        QTest::newRow("server to till, login") << 1 << true;
        QTest::newRow("till to server, login") << 0 << true;
        if (withAdministrator) {
            QTest::newRow("server to till, administrator") << 1 << false;
            QTest::newRow("till to server, administrator") << 0 << false;
        }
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
        PROBE_EXEC(m_server->probe, TestAccounts::grantAllSql(login()));
    }

    void init()
    {
        m_log.reset(new TestLogFile);
        createTables();
        PROBE_EXEC(m_server->probe, QStringLiteral("delete from t_rep_errors"));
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

        // No copy waits for A: B goes at once, A's row once A has committed.
        const QStringList notHeld{"20|1", "22|7"};
        const QStringList all{"20|1", "21|5", "22|7"};
        QTest::newRow("server to till, open over a run") << 1 << false << false << notHeld;
        QTest::newRow("till to server, open over a run") << 0 << false << false << notHeld;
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
        const QString table = sourceTable(direction);
        FbConnection& probe = source(direction).probe;
        PROBE_EXEC(probe, QStringLiteral("insert into %1 values (20, 1, dateadd(-1 hour to current_timestamp))")
                              .arg(table));
        QCOMPARE(copy(direction, asLogin).errorCount, 0);
        QCOMPARE(destinationRows(direction), QStringList{"20|1"});

        FbConnection a(source(direction).db);
        const QString held = holdRow(a, table, 21, 5);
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
        QCOMPARE(errors(), QStringLiteral("0"));
    }

    void lateRowWrittenAgain_data()
    {
        QTest::addColumn<int>("direction");
        QTest::addColumn<bool>("asLogin");
        QTest::addColumn<bool>("retained");
        QTest::newRow("server to till, login, updated by another transaction") << 1 << true << false;
        QTest::newRow("till to server, login, updated by another transaction") << 0 << true << false;
        QTest::newRow("till to server, administrator, updated by another transaction") << 0 << false << false;
        QTest::newRow("server to till, login, changed in its retained context") << 1 << true << true;
        QTest::newRow("till to server, login, changed in its retained context") << 0 << true << true;
    }

    // A's row 21 commits late and is written again before the next run without its stamp moving (the till stamps
    // a sale on insert only; a front end changes it after COMMIT RETAIN): its last writer is another transaction
    // than A, which began after the last read, and the row still arrives, as last written.
    void lateRowWrittenAgain()
    {
        QFETCH(int, direction);
        QFETCH(bool, asLogin);
        QFETCH(bool, retained);
        const QString table = sourceTable(direction);
        FbConnection& probe = source(direction).probe;
        writeRows(probe, table, {20});
        QCOMPARE(copy(direction, asLogin).errorCount, 0);

        FbConnection a(source(direction).db);
        QThread::msleep(20);
        QCOMPARE(holdRow(a, table, 21, 5), QString());
        writeRows(probe, table, {22});
        QCOMPARE(copy(direction, asLogin).errorCount, 0);
        const QString change = QStringLiteral("update %1 set price = 9 where id = 21").arg(table);
        if (retained) {
            QSqlQuery context(a.db());
            QVERIFY(context.exec(QStringLiteral("commit retain")));
            QVERIFY(context.exec(change));
            context.finish();
            QCOMPARE(a.commit(), QString());
        } else {
            QCOMPARE(a.commit(), QString());
            PROBE_EXEC(probe, change);
        }
        QCOMPARE(copy(direction, asLogin).errorCount, 0);

        QCOMPARE(destinationRows(direction), (QStringList{"20|1", "21|9", "22|1"}));
        QVERIFY2(errors() == QLatin1String("0"), qPrintable(errorTexts()));
    }

    void autonomousTransaction_data() { addDirections(false); }

    // A cashier statement begins before a run, waits for a lock, and then writes sale 21 in an autonomous
    // transaction, which begins after the run's read but stamps the sale with the statement's start, before sale
    // 22 that the run copied. The sale arrives with the next run.
    void autonomousTransaction()
    {
        QFETCH(int, direction);
        QFETCH(bool, asLogin);
        const QString table = sourceTable(direction);
        FbConnection& probe = source(direction).probe;
        const QString lock = QStringLiteral("lc_lock%1").arg(m_serial);
        PROBE_EXEC(probe, QStringLiteral("create table %1 (id integer)").arg(lock));
        PROBE_EXEC(probe, QStringLiteral("insert into %1 values (1)").arg(lock));
        writeRows(probe, table, {20});
        QCOMPARE(copy(direction, asLogin).errorCount, 0);

        FbConnection holder(source(direction).db);
        QCOMPARE(holder.hold({QStringLiteral("update %1 set id = 1").arg(lock)}), QString());
        FbTestDb const& base = source(direction).db;
        QString cashierFailed;
        QScopedPointer<QThread> cashier(QThread::create([&] {
            FbConnection connection(base);
            cashierFailed = connection.exec(
                {QStringLiteral("execute block as begin update %1 set id = 2; in autonomous transaction do insert into %2 "
                                "values (21, 5, current_timestamp); end")
                     .arg(lock, table)});
        }));
        cashier->start();
        // The statement has begun and waits for the held row.
        const QString waiting = QStringLiteral("select count(*) from mon$statements where mon$state = 1 and "
                                               "mon$sql_text containing 'autonomous' and mon$attachment_id <> "
                                               "current_connection");
        for (int tried = 0; tried < 600 && probe.value(waiting) != QLatin1String("1"); ++tried)
            QThread::msleep(50);
        QCOMPARE(probe.value(waiting), QStringLiteral("1"));
        writeRows(probe, table, {22});
        QCOMPARE(copy(direction, asLogin).errorCount, 0);
        holder.rollback();
        QVERIFY(cashier->wait(60000));
        QCOMPARE(cashierFailed, QString());
        QCOMPARE(source(direction).probe.value(QStringLiteral("select count(*) from %1 where id = 21 and ts < (select "
                                                              "ts from %1 where id = 22)")
                                                   .arg(table)),
                 QStringLiteral("1"));
        QCOMPARE(copy(direction, asLogin).errorCount, 0);

        QCOMPARE(destinationRows(direction), (QStringList{"20|1", "21|5", "22|1"}));
        QVERIFY2(errors() == QLatin1String("0"), qPrintable(errorTexts()));
    }

    void olderState_data()
    {
        QTest::addColumn<int>("direction");
        QTest::addColumn<bool>("asLogin");
        QTest::addColumn<bool>("saveHeld");
        QTest::addColumn<bool>("runLog");
        QTest::newRow("till to server, login, its save met a held row") << 0 << true << true << false;
        QTest::newRow("server to till, login, its save met a held row") << 1 << true << true << false;
        QTest::newRow("till to server, administrator, its save met a held row") << 0 << false << true << false;
        QTest::newRow("till to server, login, an earlier run of the copy saved after it") << 0 << true << false << false;
        QTest::newRow("server to till, login, an earlier run of the copy saved after it") << 1 << true << false << false;
        QTest::newRow("till to server, its save met a held row, saved with the run log") << 0 << true << true << true;
        QTest::newRow("server to till, its save met a held row, saved with the run log") << 1 << false << true << true;
        QTest::newRow("server to till, an earlier run of the copy saved after it, saved with the run log")
            << 1 << false << false << true;
    }

    // The run that copies B cannot keep where it stands, so the next run finds the state of the run before, which
    // listed another open transaction and not A: A's row still arrives. Either the save of that run waits for a row
    // that another transaction holds and gives up, or the state of an earlier run of the same copy is saved after
    // it.
    void olderState()
    {
        QFETCH(int, direction);
        QFETCH(bool, asLogin);
        QFETCH(bool, saveHeld);
        QFETCH(bool, runLog);
        const QString table = sourceTable(direction);
        FbConnection& probe = source(direction).probe;
        const auto withRunLog = [runLog](TestReplicator& replicator) {
            if (runLog)
                QVERIFY(openRunLog(replicator) != 0);
        };
        // A cashier's transaction open over every run.
        FbConnection idle(source(direction).db);
        QCOMPARE(holdRow(idle, table, 19, 1), QString());
        writeRows(probe, table, {20});
        QCOMPARE(copy(direction, asLogin, sSettings(), withRunLog).errorCount, 0);
        // Saved on its own: no commit of the run log's transaction was needed.
        QCOMPARE(m_server->probe.value(QStringLiteral("select count(*) from t_rep_ts_reads where ") + stateRow(direction)),
                 QStringLiteral("1"));
        PROBE_EXEC(m_server->probe, QStringLiteral("insert into t_rep_ts_reads select -1, scenario_id, step_id, "
                                                   "copy_name, bases, source_created, read_at, next_transaction, "
                                                   "active, oldest_active, late_from, oldest_since, read_from from "
                                                   "t_rep_ts_reads where %1")
                                        .arg(stateRow(direction)));

        FbConnection a(source(direction).db);
        QThread::msleep(20);
        QCOMPARE(holdRow(a, table, 21, 5), QString());
        writeRows(probe, table, {22});
        if (saveHeld) {
            FbConnection holder(m_server->db);
            QCOMPARE(holder.hold({QStringLiteral("update t_rep_ts_reads set bases = bases where ") + stateRow(direction)}),
                     QString());
            // The save gives up waiting for the held row after a second.
            int step = 0;
            const auto shortWait = [&step, runLog](TestReplicator& replicator) {
                replicator.server.writeDB.driver()->setProperty("Transaction",
                                                                "TAM=amWrite, TIL=ilConcurrency, TLR=lrWait, TLT=1");
                if (runLog)
                    QVERIFY((step = openRunLog(replicator)) != 0);
            };
            TestReplicator replicator(*m_log, sSettings());
            QCOMPARE(copyWith(replicator, direction, asLogin, shortWait).errorCount, 1);
            holder.rollback();
            if (runLog) {
                // The run log's transaction outlives the save that failed in it.
                QVERIFY(replicator.server.updLogs(step, 1));
                replicator.server.commitLogs();
                QCOMPARE(m_server->probe.value(
                             QStringLiteral("select status || ' ' || error_count from t_rep_logs where id = %1").arg(step)),
                         QStringLiteral("1 1"));
            }
            const QStringList kept = m_log->linesStartingWith(QStringLiteral("       ERROR! Where the copy of "));
            QCOMPARE(kept.size(), 1);
            QVERIFY2(kept.first().contains(QStringLiteral("could not be kept in t_rep_ts_reads")), qPrintable(kept.first()));
            PROBE_EXEC(m_server->probe, QStringLiteral("delete from t_rep_errors"));
        } else {
            QCOMPARE(copy(direction, asLogin, sSettings(), withRunLog).errorCount, 0);
            PROBE_EXEC(m_server->probe, QStringLiteral("delete from t_rep_ts_reads where ") + stateRow(direction),
                       QStringLiteral("update t_rep_ts_reads set client_id = 0 where ")
                           + QString(stateRow(direction)).replace(QLatin1String("client_id = 0"),
                                                                  QLatin1String("client_id = -1")));
        }
        QCOMPARE(destinationRows(direction), (QStringList{"20|1", "22|1"}));
        QCOMPARE(a.commit(), QString());
        QCOMPARE(copy(direction, asLogin, sSettings(), withRunLog).errorCount, 0);
        idle.rollback();

        QCOMPARE(destinationRows(direction), (QStringList{"20|1", "21|5", "22|1"}));
        QVERIFY2(errors() == QLatin1String("0"), qPrintable(errorTexts()));
    }

    void transactionInLimbo_data() { addDirections(false); }

    // A two-phase transaction writes row 21 and is listed at a run that copies row 22; its client prepares it and
    // ends, so it stays in limbo. The next runs read past its row, name it once a run and copy the rows committed
    // since; once it is committed, its row arrives.
    void transactionInLimbo()
    {
        QFETCH(int, direction);
        QFETCH(bool, asLogin);
        const QString table = sourceTable(direction);
        FbConnection& probe = source(direction).probe;
        LimboRolledBack rolledBack{{&source(direction).db}};
        QProcess writer;
        const QString number = startLimboWriter(writer, direction, asLogin);
        QVERIFY2(number.toLongLong() > 0, qPrintable(number));
        QCOMPARE(copy(direction, asLogin).errorCount, 0);
        writer.write("prepare\nend\n");
        QVERIFY(writer.waitForFinished(60000));
        QVERIFY2(writer.readAllStandardOutput().contains("prepared"), qPrintable(writer.readAllStandardError()));
        // The server has seen the client go: its transaction is in limbo now.
        const QString attached = QStringLiteral("select count(*) from mon$attachments where mon$remote_process "
                                                "containing 'limbowriter'");
        for (int tried = 0; tried < 600 && probe.value(attached) != QLatin1String("0"); ++tried)
            QThread::msleep(50);
        QCOMPARE(probe.value(attached), QStringLiteral("0"));

        writeRows(probe, table, {23});
        QCOMPARE(copy(direction, asLogin).errorCount, 0);
        QVERIFY2(errors() == QLatin1String("0"), qPrintable(errorTexts()));
        QCOMPARE(destinationRows(direction), (QStringList{"20|1", "22|1", "23|1"}));
        const QStringList named =
            m_log->linesStartingWith(QStringLiteral("WARNING! Transaction %1 on ").arg(number));
        QCOMPARE(named.size(), 1);
        QVERIFY2(named.first().contains(QStringLiteral(" is in limbo")), qPrintable(named.first()));

        QCOMPARE(gfix(source(direction).db, {QStringLiteral("-commit"), number}), QString());
        QCOMPARE(copy(direction, asLogin).errorCount, 0);
        QCOMPARE(destinationRows(direction), (QStringList{"20|1", "21|5", "22|1", "23|1"}));
        QVERIFY2(errors() == QLatin1String("0"), qPrintable(errorTexts()));
    }

    void preparedTransactionStillHeld_data() { addDirections(false); }

    // A two-phase transaction writes row 21 and is prepared, and its client holds it over a run: the run cannot
    // tell which transactions are in limbo, says so and copies what committed meanwhile, without waiting for that
    // transaction; once its client commits it, row 21 arrives.
    void preparedTransactionStillHeld()
    {
        QFETCH(int, direction);
        QFETCH(bool, asLogin);
        FbConnection& probe = source(direction).probe;
        LimboRolledBack rolledBack{{&source(direction).db}};
        QProcess writer;
        const QString number = startLimboWriter(writer, direction, asLogin);
        QVERIFY2(number.toLongLong() > 0, qPrintable(number));
        writer.write("prepare\n");
        QVERIFY2(writer.waitForReadyRead(60000) && writer.readLine().startsWith("prepared"),
                 qPrintable(writer.readAllStandardError()));
        QCOMPARE(copy(direction, asLogin).errorCount, 0);
        QCOMPARE(destinationRows(direction), (QStringList{"20|1", "22|1"}));
        // The cancelled question left the server a transaction on the copy's attachment: the attachment is gone all
        // the same.
        QCOMPARE(probe.value(QStringLiteral("select count(*) from mon$attachments where trim(mon$user) = '%1'")
                                 .arg(login().toUpper())),
                 QStringLiteral("0"));

        writer.write("commit\n");
        QVERIFY(writer.waitForFinished(60000));
        QVERIFY2(writer.readAllStandardOutput().contains("committed"), qPrintable(writer.readAllStandardError()));
        QCOMPARE(copy(direction, asLogin).errorCount, 0);
        QCOMPARE(destinationRows(direction), (QStringList{"20|1", "21|5", "22|1"}));
        QVERIFY2(errors() == QLatin1String("0"), qPrintable(errorTexts()));
        QCOMPARE(m_log->linesStartingWith(QStringLiteral("WARNING! The transactions in limbo on ")).size(), 1);
    }

    void storedQuery_data()
    {
        QTest::addColumn<QString>("selectQuery");
        QTest::newRow("its time stamp of an aliased table") << "select g.id, g.price, g.ts ts from %1 g where g.id > 0";
        QTest::newRow("its where, the table unaliased") << "select id, price, ts from %1 where id > 0";
        // The row versions of a join have no one table: every row of the window goes again.
        QTest::newRow("a join, its time stamp unqualified")
            << "select a.id, a.price, ts from %1 a join lc_tags t on t.tag_id = a.id";
    }

    // A step's own query reads again the rows of its table's transactions, as the time stamp names that table.
    void storedQuery()
    {
        QFETCH(QString, selectQuery);
        const QString query = selectQuery.arg(m_remote);
        PROBE_EXEC(m_kasa->probe, QStringLiteral("recreate table lc_tags (tag_id integer)"),
                   QStringLiteral("grant all on lc_tags to user ") + login());
        PROBE_EXEC(m_kasa->probe, QStringLiteral("insert into lc_tags select 70 from rdb$database union all select 71 "
                                                 "from rdb$database union all select 72 from rdb$database"));
        FbConnection a(m_kasa->db);
        writeRows(m_kasa->probe, m_remote, {70});
        QCOMPARE(copy(0, true, sSettings(), nullptr, query).errorCount, 0);
        QThread::msleep(20);
        QCOMPARE(holdRow(a, m_remote, 71, 5), QString());
        writeRows(m_kasa->probe, m_remote, {72});
        QCOMPARE(copy(0, true, sSettings(), nullptr, query).errorCount, 0);
        QCOMPARE(a.commit(), QString());
        QCOMPARE(copy(0, true, sSettings(), nullptr, query).errorCount, 0);

        QCOMPARE(destinationRows(0), (QStringList{"70|1", "71|5", "72|1"}));
        QVERIFY2(errors() == QLatin1String("0"), qPrintable(errorTexts()));
    }

    void cashierTransactionsOneAfterAnother_data() { addDirections(true); }

    // The till's common case: a cashier transaction A writes sale 8 and stays open; sale 9 commits and a run
    // copies it; the cashier's next transaction C begins and writes sale 10 before A commits, C commits after it.
    // Every run after that finds sale 8, however many transactions were open at each.
    void cashierTransactionsOneAfterAnother()
    {
        QFETCH(int, direction);
        QFETCH(bool, asLogin);
        const QString table = sourceTable(direction);
        FbConnection cashier(source(direction).db);
        FbConnection next(source(direction).db);
        writeRows(source(direction).probe, table, {7});
        QCOMPARE(copy(direction, asLogin).errorCount, 0);

        QThread::msleep(20);
        QCOMPARE(holdRow(cashier, table, 8, 5), QString());
        writeRows(source(direction).probe, table, {9});
        QCOMPARE(copy(direction, asLogin).errorCount, 0);
        QThread::msleep(20);
        QCOMPARE(holdRow(next, table, 10, 5), QString());
        QCOMPARE(copy(direction, asLogin).errorCount, 0);
        QCOMPARE(cashier.commit(), QString());
        QCOMPARE(copy(direction, asLogin).errorCount, 0);
        QCOMPARE(next.commit(), QString());
        for (int run = 0; run < 3; ++run)
            QCOMPARE(copy(direction, asLogin).errorCount, 0);

        QCOMPARE(destinationRows(direction), (QStringList{"7|1", "8|5", "9|1", "10|5"}));
        QCOMPARE(errors(), QStringLiteral("0"));
    }

    void readAgainThatFailsIsDoneAgain_data() { addDirections(false); }

    // The write of a row that committed late meets a row the destination holds: the run books the error, and a
    // later run, once the row is free, writes the source's value.
    void readAgainThatFailsIsDoneAgain()
    {
        QFETCH(int, direction);
        QFETCH(bool, asLogin);
        const QString table = sourceTable(direction);
        writeRows(source(direction).probe, table, {30});
        QCOMPARE(copy(direction, asLogin).errorCount, 0);
        QCOMPARE(destinationRows(direction), QStringList{"30|1"});

        FbConnection a(source(direction).db);
        QThread::msleep(20);
        QCOMPARE(a.hold({QStringLiteral("update %1 set price = 5, ts = current_timestamp where id = 30").arg(table)}),
                 QString());
        writeRows(source(direction).probe, table, {31});
        QCOMPARE(copy(direction, asLogin).errorCount, 0);
        QCOMPARE(a.commit(), QString());

        FbConnection holder(destination(direction).db);
        QCOMPARE(holder.hold({QStringLiteral("update %1 set price = 2 where id = 30").arg(destinationTable(direction))}),
                 QString());
        // The destination's write gives up waiting for the held row after a second.
        const auto shortWait = [direction](TestReplicator& replicator) {
            sqlBase& to = direction == 1 ? static_cast<sqlBase&>(replicator.client) : replicator.server;
            to.writeDB.driver()->setProperty("Transaction", "TAM=amWrite, TIL=ilConcurrency, TLR=lrWait, TLT=1");
        };
        QCOMPARE(copy(direction, asLogin, sSettings(), shortWait).errorCount, 0);
        holder.rollback();
        QVERIFY2(errors() != QLatin1String("0"), qPrintable(errorTexts()));
        QCOMPARE(destinationRows(direction), (QStringList{"30|1", "31|1"}));
        QCOMPARE(copy(direction, asLogin).errorCount, 0);
        QCOMPARE(copy(direction, asLogin).errorCount, 0);

        QCOMPARE(destinationRows(direction), (QStringList{"30|5", "31|1"}));
    }

    void readAgainOverTheRowCap_data() { addDirections(true); }

    // More rows committed late than one read takes: the read again goes on from the last one it took.
    void readAgainOverTheRowCap()
    {
        QFETCH(int, direction);
        QFETCH(bool, asLogin);
        const QString table = sourceTable(direction);
        const auto capOfFive = [](TestReplicator& replicator) { replicator.setMaxRecords(5); };
        writeRows(source(direction).probe, table, {1});
        QCOMPARE(copy(direction, asLogin, sSettings(), capOfFive).errorCount, 0);

        FbConnection a(source(direction).db);
        QThread::msleep(20);
        QStringList inserts;
        for (int id = 101; id <= 112; ++id)
            inserts << QStringLiteral("insert into %1 values (%2, 5, dateadd(%3 millisecond to current_timestamp))")
                           .arg(table)
                           .arg(id)
                           .arg(id - 100);
        QCOMPARE(a.hold(inserts), QString());
        writeRows(source(direction).probe, table, {200});
        QCOMPARE(copy(direction, asLogin, sSettings(), capOfFive).errorCount, 0);
        QCOMPARE(a.commit(), QString());
        QCOMPARE(copy(direction, asLogin, sSettings(), capOfFive).errorCount, 0);

        QCOMPARE(destination(direction).probe.value(
                     QStringLiteral("select count(*) from %1 where id between 101 and 112 and price = 5")
                         .arg(destinationTable(direction))),
                 QStringLiteral("12"));
        QVERIFY2(errors() == "0", qPrintable(errorTexts()));
    }

    void newerRowOfTheDestinationStays_data()
    {
        QTest::addColumn<int>("direction");
        QTest::addColumn<bool>("asLogin");
        QTest::addColumn<bool>("rowAfterTheOpenOne");
        QTest::newRow("till to server, login") << 0 << true << false;
        QTest::newRow("till to server, administrator") << 0 << false << false;
        QTest::newRow("server to till, login") << 1 << true << false;
        QTest::newRow("till to server, login, the row written while the other is open") << 0 << true << true;
        QTest::newRow("server to till, login, the row written while the other is open") << 1 << true << true;
    }

    // A row copied to the other side and changed there with a newer stamp stays as it is there while another
    // login's transaction is open on the source, run after run.
    void newerRowOfTheDestinationStays()
    {
        QFETCH(int, direction);
        QFETCH(bool, asLogin);
        QFETCH(bool, rowAfterTheOpenOne);
        const QString table = sourceTable(direction);
        FbConnection other(source(direction).db);
        writeRows(source(direction).probe, table, {40});
        if (rowAfterTheOpenOne) {
            QCOMPARE(copy(direction, asLogin).errorCount, 0);
            QCOMPARE(holdRow(other, table, 41, 1), QString());
            writeRows(source(direction).probe, table, {42});
        }
        QCOMPARE(copy(direction, asLogin).errorCount, 0);
        if (!rowAfterTheOpenOne)
            QCOMPARE(holdRow(other, table, 41, 1), QString());
        QThread::msleep(20);
        PROBE_EXEC(destination(direction).probe,
                   QStringLiteral("update %1 set price = 9, ts = current_timestamp where id = %2")
                       .arg(destinationTable(direction), rowAfterTheOpenOne ? "42" : "40"));
        for (int run = 0; run < 3; ++run)
            QCOMPARE(copy(direction, asLogin).errorCount, 0);
        other.rollback();

        QCOMPARE(destination(direction).probe.value(QStringLiteral("select price from %1 where id = %2")
                                                        .arg(destinationTable(direction),
                                                             rowAfterTheOpenOne ? "42" : "40")),
                 QStringLiteral("9"));
    }

    void markOfTheDestination_data()
    {
        QTest::addColumn<int>("direction");
        QTest::addColumn<QString>("since");
        QTest::addColumn<bool>("scanned");
        for (const int direction : {1, 0}) {
            const QString way =
                direction == 1 ? QStringLiteral("server to till, ") : QStringLiteral("till to server, ");
            const auto row = [&](char const* since, bool scanned) {
                QTest::newRow(qPrintable(way + QLatin1String(since))) << direction << QString::fromLatin1(since)
                                                                      << scanned;
            };
            row("nothing", false);
            row("the last read cut", true);
            row("its newest rows deleted on the destination", true);
            row("a newer row written on the destination", false);
            row("a table without read_from", true);
        }
    }

    // The destination's mark comes from the rows on from where the last whole read went on, which the index on the
    // stamp finds, and is the same as a read of the whole table gives; the whole table is read where no whole read
    // was kept, the table keeps no read_from, or no row is left on from it: deleted rows then come again.
    void markOfTheDestination()
    {
        QFETCH(int, direction);
        QFETCH(QString, since);
        QFETCH(bool, scanned);
        const QString table = sourceTable(direction);
        const int rows = 300;
        PROBE_EXEC(destination(direction).probe,
                   QStringLiteral("create index %1_ts on %1 (ts)").arg(destinationTable(direction)));
        PROBE_EXEC(source(direction).probe,
                   QStringLiteral("execute block as declare i integer = 1; begin while (i <= %2) do begin insert "
                                  "into %1 values (:i, 1, dateadd(:i millisecond to dateadd(-1 hour to "
                                  "current_timestamp))); i = i + 1; end end")
                       .arg(table)
                       .arg(rows));
        // The first copy has no mark; the second goes on from one.
        for (int run = 0; run < 2; ++run)
            QCOMPARE(copy(direction, false).errorCount, 0);
        const auto capOfFive = [](TestReplicator& replicator) { replicator.setMaxRecords(5); };
        std::function<void(TestReplicator&)> cap;
        int expected = rows;
        if (since == QLatin1String("the last read cut")) {
            writeRows(source(direction).probe, table, {301, 302, 303, 304, 305, 306, 307});
            QCOMPARE(copy(direction, false, sSettings(), capOfFive).errorCount, 0);
            cap = capOfFive;
            expected = 307;
        } else if (since == QLatin1String("its newest rows deleted on the destination")) {
            PROBE_EXEC(destination(direction).probe,
                       QStringLiteral("delete from %1 where id > 250").arg(destinationTable(direction)));
        } else if (since == QLatin1String("a newer row written on the destination")) {
            PROBE_EXEC(destination(direction).probe,
                       QStringLiteral("insert into %1 values (1000, 9, current_timestamp)").arg(destinationTable(direction)));
            expected = rows + 1;
        } else if (since == QLatin1String("a table without read_from")) {
            PROBE_EXEC(m_server->probe, QStringLiteral("alter table t_rep_ts_reads drop read_from"));
        }

        const QString newest = destination(direction).probe.value(
            QStringLiteral("select cast(max(ts) as varchar(30)) from %1").arg(destinationTable(direction)));
        TestReplicator replicator(*m_log, sSettings());
        QString attachment;
        qint64 before = 0;
        FbConnection& probe = destination(direction).probe;
        const QString seqReads = QStringLiteral("select r.mon$record_seq_reads from mon$attachments a join "
                                                "mon$record_stats r on r.mon$stat_id = a.mon$stat_id where "
                                                "a.mon$attachment_id = %1");
        m_log->clear();
        const s_res result = copyWith(replicator, direction, false, [&](TestReplicator& copier) {
            if (cap)
                cap(copier);
            QSqlQuery query(direction == 1 ? copier.client.readDB : copier.server.readDB);
            if (query.exec(QStringLiteral("select current_connection from rdb$database")) && query.next())
                attachment = query.value(0).toString();
            before = probe.value(seqReads.arg(attachment)).toLongLong();
        });
        const qint64 read = probe.value(seqReads.arg(attachment)).toLongLong() - before;
        if (since == QLatin1String("a table without read_from"))
            PROBE_EXEC(m_server->probe, QStringLiteral("alter table t_rep_ts_reads add read_from varchar(30)"));
        QVERIFY2(result.errorCount == 0, qPrintable(errorTexts()));
        QVERIFY2(!attachment.isEmpty(), "the copy's attachment to the destination is not known");
        QVERIFY2(scanned ? read >= 250 : read < 50, qPrintable(QString::number(read)));
        // The mark the copy went on from is the destination's newest stamp before it.
        QCOMPARE(m_log->linesStartingWith(QStringLiteral("       End: sqlBase::tableTS: ")),
                 QStringList{QStringLiteral("       End: sqlBase::tableTS: %1, isInserting:0").arg(newest)});
        for (int run = 0; run < 2; ++run)
            QCOMPARE(copy(direction, false, sSettings(), cap).errorCount, 0);
        QCOMPARE(probe.value(QStringLiteral("select count(*) from %1").arg(destinationTable(direction))),
                 QString::number(expected));
        QVERIFY2(errors() == QLatin1String("0"), qPrintable(errorTexts()));
    }

    void rowAtTheMark_data()
    {
        QTest::addColumn<int>("direction");
        QTest::addColumn<QString>("since");
        QTest::addColumn<int>("copied");
        QTest::addColumn<QStringList>("rows");
        const QStringList three{"1|1", "2|1", "3|1"};
        for (const int direction : {1, 0}) {
            const QString way =
                direction == 1 ? QStringLiteral("server to till, ") : QStringLiteral("till to server, ");
            QTest::newRow(qPrintable(way + QStringLiteral("nothing"))) << direction << "nothing" << 0 << three;
            QTest::newRow(qPrintable(way + QStringLiteral("the row at the mark changed, its stamp kept")))
                << direction << "changed" << 1 << QStringList{"1|1", "2|1", "3|9"};
            QTest::newRow(qPrintable(way + QStringLiteral("a row of the mark's stamp committed late")))
                << direction << "late" << 1 << (three + QStringList{"4|5"});
            QTest::newRow(qPrintable(way + QStringLiteral("the last read cut")))
                << direction << "cut" << 3 << QStringList{"1|1", "2|1", "3|1", "4|1", "5|1", "6|1", "7|1", "8|1",
                                                          "9|1", "10|1"};
        }
    }

    // After a whole read the row at the mark comes again only when it was written since; after a cut one, every
    // row at the mark comes again.
    void rowAtTheMark()
    {
        QFETCH(int, direction);
        QFETCH(QString, since);
        QFETCH(int, copied);
        QFETCH(QStringList, rows);
        const QString table = sourceTable(direction);
        FbConnection& probe = source(direction).probe;
        const QString insert = QStringLiteral("insert into %1 values (%2, 1, dateadd(%2 millisecond to dateadd(-1 hour "
                                              "to cast('now' as timestamp))))");
        for (const int id : {1, 2, 3})
            PROBE_EXEC(probe, insert.arg(table).arg(id));
        for (int run = 0; run < 2; ++run)
            QCOMPARE(copy(direction, false).errorCount, 0);
        const auto capOfFive = [](TestReplicator& replicator) { replicator.setMaxRecords(5); };
        std::function<void(TestReplicator&)> cap;
        if (since == QLatin1String("changed")) {
            PROBE_EXEC(probe, QStringLiteral("update %1 set price = 9 where id = 3").arg(table));
        } else if (since == QLatin1String("late")) {
            FbConnection a(source(direction).db);
            QCOMPARE(a.hold({QStringLiteral("insert into %1 select 4, 5, ts from %1 where id = 3").arg(table)}),
                     QString());
            QCOMPARE(copy(direction, false).errorCount, 0);
            QCOMPARE(a.commit(), QString());
        } else if (since == QLatin1String("cut")) {
            cap = capOfFive;
            for (int id = 4; id <= 10; ++id)
                PROBE_EXEC(probe, insert.arg(table).arg(id));
            QCOMPARE(copy(direction, false, sSettings(), cap).errorCount, 0);
        }

        const s_res result = copy(direction, false, sSettings(), cap);
        QVERIFY2(result.errorCount == 0, qPrintable(errorTexts()));
        QCOMPARE(result.recordCount, copied);
        QCOMPARE(destinationRows(direction), rows);
    }

    void commitRetainHoldsNothingBack_data() { addDirections(true); }

    // A front end that commits with RETAIN keeps its first start in the monitoring tables while each commit gives
    // it a new transaction number: what it committed goes with the next run, and it is never named as open too
    // long.
    void commitRetainHoldsNothingBack()
    {
        QFETCH(int, direction);
        QFETCH(bool, asLogin);
        const QString table = sourceTable(direction);
        sSettings settings;
        settings.lateCommitWindow = 1;
        FbConnection frontEnd(source(direction).db);
        QCOMPARE(frontEnd.hold({QStringLiteral("insert into %1 values (50, 1, current_timestamp)").arg(table),
                                QStringLiteral("commit retain")}),
                 QString());
        QCOMPARE(copy(direction, asLogin, settings).errorCount, 0);
        // The front end's first start lies further back than the window before every later run.
        QThread::msleep(1500);
        for (int id = 51; id <= 52; ++id) {
            QSqlQuery retained(frontEnd.db());
            QVERIFY(retained.exec(QStringLiteral("insert into %1 values (%2, 1, current_timestamp)").arg(table).arg(id)));
            QVERIFY(retained.exec(QStringLiteral("commit retain")));
            QCOMPARE(copy(direction, asLogin, settings).errorCount, 0);
            QCOMPARE(destinationRows(direction).size(), id - 49);
        }
        frontEnd.rollback();
        QCOMPARE(m_log->linesStartingWith(QStringLiteral("WARNING! Transaction ")), QStringList());
    }

    void restoredSource_data()
    {
        QTest::addColumn<int>("direction");
        QTest::newRow("till to server") << 0;
        QTest::newRow("server to till") << 1;
    }

    // A source base restored from a backup numbers its transactions anew: the rows of a transaction that was open
    // at the last read before the restore are read again all the same.
    void restoredSource()
    {
        QFETCH(int, direction);
        const QString table = sourceTable(direction);
        writeRows(source(direction).probe, table, {60});
        QCOMPARE(copy(direction, true).errorCount, 0);
        {
            FbConnection a(source(direction).db);
            QThread::msleep(20);
            QCOMPARE(holdRow(a, table, 61, 5), QString());
            writeRows(source(direction).probe, table, {62});
            QCOMPARE(copy(direction, true).errorCount, 0);
            QCOMPARE(a.commit(), QString());
        }
        source(direction).probe.db().close();
        const QString backup = m_log->log.logPath() + QStringLiteral("/source.fbk");
        const QString base = source(direction).db.connectString();
        for (const QStringList& gbak : {QStringList{"-b", base, backup}, QStringList{"-rep", backup, base}}) {
            QProcess tool;
            tool.setProcessChannelMode(QProcess::MergedChannels);
            tool.start(QStringLiteral("gbak"), QStringList{"-user", FbTestDb::user(), "-password",
                                                           FbTestDb::password()} + gbak);
            QVERIFY(tool.waitForFinished(120000));
            QVERIFY2(tool.exitCode() == 0, tool.readAll().constData());
        }
        QVERIFY(source(direction).probe.value(QStringLiteral("select max(rdb$record_version) from ") + table).toLongLong()
                < 20);

        QCOMPARE(copy(direction, true).errorCount, 0);
        QCOMPARE(destinationRows(direction), (QStringList{"60|1", "61|5", "62|1"}));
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

    void olderThanTheWindow_data() { addDirections(true); }

    // A transaction seen open for longer than the window does not hold the copy back; it is named once a run.
    void olderThanTheWindow()
    {
        QFETCH(int, direction);
        QFETCH(bool, asLogin);
        const QString table = sourceTable(direction);
        sSettings settings;
        settings.lateCommitWindow = 1;
        FbConnection a(source(direction).db);
        const QString held = holdRow(a, table, 21, 5);
        QVERIFY2(held.isEmpty(), qPrintable(held));
        QCOMPARE(copy(direction, asLogin, settings).errorCount, 0);
        // A is seen open longer than the window of one second before the next run, whatever the load.
        QThread::msleep(1500);
        PROBE_EXEC(source(direction).probe,
                   QStringLiteral("insert into %1 values (22, 7, current_timestamp)").arg(table));

        TestReplicator replicator(*m_log, settings);
        QCOMPARE(copyWith(replicator, direction, asLogin).errorCount, 0);
        QCOMPARE(copyWith(replicator, direction, asLogin).errorCount, 0);
        a.rollback();

        QCOMPARE(destinationRows(direction), QStringList{"22|7"});
        const QStringList named = m_log->linesStartingWith(QStringLiteral("WARNING! Transaction "));
        QCOMPARE(named.size(), 1);
        QVERIFY2(named.first().contains(QStringLiteral("LateCommitWindow (1 s)")), qPrintable(named.first()));
        QVERIFY2(named.first().contains(asLogin ? QStringLiteral("not seen by ") + login()
                                                : QStringLiteral("(SYSDBA, ")),
                 qPrintable(named.first()));
    }
};

QTEST_GUILESS_MAIN(TestLateCommit)
#include "tst_latecommit.moc"
