// sqlServer against a real server base: run logs and the resume point, deletion of old logs and
// errors, the client bookkeeping and the look-up of a client by its MAC addresses, and failures that
// are reported and leave no transaction open.
#include "Replication/ReplSql/sqlserver.h"

#include "fbconnection.h"
#include "fbtestdb.h"
#include "replsqltest.h"

#include <QMap>
#include <QScopedPointer>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QtTest>

#include <functional>

namespace {
using MacRows = QMap<int, QString>;

// id, mac, is_turned_off of the client rows every MAC case starts from.
struct ClientRow
{
    int id;
    const char* mac;
    int turnedOff;
};
const ClientRow clientRows[] = {
    {1, "AA:01 AA:02", 0}, {2, "BB:01", 1},       {3, "BB:01 BB:02", 0}, {4, "", 0},
    {5, "CCx01 CC_02", 0}, {6, "DD'01", 0}, {7, "GG\\01", 0},
};

MacRows initialMacs()
{
    MacRows macs;
    for (const ClientRow& row : clientRows)
        macs.insert(row.id, QString::fromLatin1(row.mac));
    return macs;
}

QString clientTable(int type)
{
    return type == 0 ? QStringLiteral("t_rep_kasses") : QStringLiteral("t_slv_dbs");
}

QString logTable(int type)
{
    return type == 0 ? QStringLiteral("t_rep_logs") : QStringLiteral("t_slv_logs");
}

QString errorTable(int type)
{
    return type == 0 ? QStringLiteral("t_rep_errors") : QStringLiteral("t_slv_errors");
}
}

class TestSqlServer : public QObject
{
    Q_OBJECT

    QScopedPointer<FbTestDb> m_db;
    TestObserver m_observer;
    int m_role = 0;

    QString nextRole() { return QStringLiteral("s%1").arg(++m_role); }

    bool run(QString const& sql)
    {
        QString out;
        const bool ok = m_db->runSql(sql + QStringLiteral("\nCOMMIT;\n"), &out);
        if (!ok)
            qWarning("%s", qPrintable(out));
        return ok;
    }

    MacRows macs(int type)
    {
        MacRows result;
        for (const QJsonValue& row : m_observer.rows(QStringLiteral("select id, mac from %1").arg(clientTable(type))))
            result.insert(row.toObject().value(QLatin1String("ID")).toString().toInt(),
                          row.toObject().value(QLatin1String("MAC")).toString());
        return result;
    }

    QStringList recordVersions(int type)
    {
        return m_observer.column(QStringLiteral("select rdb$record_version v from %1 order by id").arg(clientTable(type)),
                                 QStringLiteral("V"));
    }

private slots:
    void initTestCase()
    {
        FB_REQUIRE_SERVER();
        m_db.reset(new FbTestDb(FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("srv")));
        QVERIFY2(m_db->isValid(), qPrintable(m_db->error()));
        QVERIFY(m_observer.open(m_db->description(), QStringLiteral("observer")));
    }

    void init()
    {
        QString sql;
        for (int type : {0, 1}) {
            sql += QStringLiteral("DELETE FROM %1;\nDELETE FROM %2;\nDELETE FROM %3;\n")
                       .arg(logTable(type), errorTable(type), clientTable(type));
            for (const ClientRow& row : clientRows)
                sql += QStringLiteral("INSERT INTO %1 (id, mac, is_turned_off) VALUES (%2, '%3', %4);\n")
                           .arg(clientTable(type))
                           .arg(row.id)
                           .arg(QString::fromLatin1(row.mac).replace(QLatin1Char('\''), QStringLiteral("''")))
                           .arg(row.turnedOff);
        }
        QVERIFY(run(sql));
    }

    void cleanupTestCase()
    {
        m_observer.close();
        m_db.reset();
    }

    void runLogs_data()
    {
        QTest::addColumn<int>("type");
        QTest::newRow("rep base") << 0;
        QTest::newRow("slv base") << 1;
    }

    // A scenario row and a step row opened and closed; the resume point is the newest row.
    void runLogs()
    {
        QFETCH(int, type);

        TestLogFile logFile;
        sqlServer server;
        QVERIFY(server.Init(m_db->description(5001, type), logFile.log, 500, nextRole()));
        QSignalSpy spy(&server, &sqlBase::lastErrorChanged);

        // An empty log gives no resume point: the out-values stay, Begin and End are written.
        int kasaId = -1, scenarioId = -2, stepId = -3;
        logFile.clear();
        server.getLastStep(kasaId, scenarioId, stepId);
        QCOMPARE(QList<int>({kasaId, scenarioId, stepId}), QList<int>({-1, -2, -3}));
        QCOMPARE(logFile.lines(),
                 QStringList({"   Begin: sqlServer::getLastStep()", "   End: sqlServer::getLastStep()"}));

        server.kasa_id = 5;
        server.scenario_id = 3;
        const int scenarioLog = server.insLogs(0);
        const int stepLog = server.insLogs(7);
        QVERIFY(scenarioLog > 0);
        QVERIFY(stepLog > scenarioLog);
        QVERIFY(server.updLogs(stepLog, 2));
        QVERIFY(server.updLogs(0, 9));

        const QString client = type == 0 ? QStringLiteral("rep_kassa_id") : QStringLiteral("slv_db_id");
        const QJsonArray rows = m_observer.rows(
            QStringLiteral("select id, %1 as client, scenario_id, step_id, status, error_count, "
                           "iif(finish_ts is null, 0, 1) as finished, "
                           "iif(abs(datediff(second from start_ts to current_timestamp)) < 60, 1, 0) as started_now "
                           "from %2 order by id")
                .arg(client, logTable(type)));
        const QJsonArray expected{
            QJsonObject{{"ID", QString::number(scenarioLog)}, {"CLIENT", "5"}, {"SCENARIO_ID", "3"}, {"STEP_ID", "0"},
                        {"STATUS", "0"}, {"ERROR_COUNT", "0"}, {"FINISHED", "0"}, {"STARTED_NOW", "1"}},
            QJsonObject{{"ID", QString::number(stepLog)}, {"CLIENT", "5"}, {"SCENARIO_ID", "3"}, {"STEP_ID", "7"},
                        {"STATUS", "1"}, {"ERROR_COUNT", "2"}, {"FINISHED", "1"}, {"STARTED_NOW", "1"}}};
        QCOMPARE(rows, expected);
        QCOMPARE(m_observer.value(QStringLiteral("select count(*) from %1").arg(logTable(1 - type))), QStringLiteral("0"));

        logFile.clear();
        server.getLastStep(kasaId, scenarioId, stepId);
        QCOMPARE(QList<int>({kasaId, scenarioId, stepId}), QList<int>({5, 3, 7}));
        QCOMPARE(logFile.lines(), QStringList({"   Begin: sqlServer::getLastStep()", "       LastKasaId:     5",
                                               "       LastScenarioId: 3", "       LastStepId:     7",
                                               "   End: sqlServer::getLastStep()"}));
        QCOMPARE(spy.count(), 0);
        QCOMPARE(m_observer.openTransactions(), 0);

        // Each statement was prepared once for the four writes, and again after the object let them go.
        const qint64 prepared = driverCalls(server.writeDB, QStringLiteral("prepares"));
        server.insLogs(7);
        server.updLogs(0, 0);
        QCOMPARE(driverCalls(server.writeDB, QStringLiteral("prepares")), prepared);
        server.dropPrepared();
        server.insLogs(7);
        QCOMPARE(driverCalls(server.writeDB, QStringLiteral("prepares")), prepared + 1);
    }

    // Paired, a close waits to be committed with the next opening or commitLogs, and the object's end commits what
    // waits; an opening is seen at once, so a step's row shows while the step runs. The openings of one client base
    // begin no transaction of their own, and none stays open after commitLogs.
    void pairedLogWrites()
    {
        TestLogFile logFile;
        QScopedPointer<sqlServer> server(new sqlServer);
        QVERIFY(server->Init(m_db->description(), logFile.log, 500, nextRole()));
        QVERIFY(server->pairLogWrites());
        QSignalSpy spy(server.data(), &sqlBase::lastErrorChanged);
        const auto open = [this] {
            return m_observer.column(QStringLiteral("select step_id from t_rep_logs where finish_ts is null order by id"),
                                     QStringLiteral("STEP_ID"));
        };
        const auto transactions = [this] {
            return m_observer.column(QStringLiteral("select t.mon$transaction_id t from mon$transactions t join "
                                                    "mon$attachments a on a.mon$attachment_id = t.mon$attachment_id "
                                                    "where a.mon$system_flag = 0 and "
                                                    "t.mon$attachment_id <> current_connection"),
                                     QStringLiteral("T"));
        };
        server->kasa_id = 5;
        server->scenario_id = 3;
        const int scenario = server->insLogs(0);
        QCOMPARE(open(), QStringList{"0"});
        const QStringList held = transactions();
        QCOMPARE(held.size(), 1);
        const int first = server->insLogs(1);
        QCOMPARE(open(), (QStringList{"0", "1"}));
        server->updLogs(first, 0);
        QCOMPARE(open(), (QStringList{"0", "1"}));
        const int second = server->insLogs(2);
        QCOMPARE(open(), (QStringList{"0", "2"}));
        server->updLogs(second, 1);
        server->updLogs(scenario, 1);
        QCOMPARE(open(), (QStringList{"0", "2"}));
        QCOMPARE(transactions(), held);
        server->commitLogs();
        QCOMPARE(open(), QStringList());
        QCOMPARE(transactions(), QStringList());
        const int last = server->insLogs(7);
        server->updLogs(last, 0);
        QCOMPARE(open(), QStringList{"7"});
        // More closes than go with one opening go all the same, each with its own count.
        QList<int> steps;
        for (int step = 1; step <= 3; ++step)
            steps << server->insLogs(step);
        QCOMPARE(open(), (QStringList{"1", "2", "3"}));
        for (int i = 0; i < steps.size(); ++i)
            server->updLogs(steps.at(i), 10 + i);
        const int next = server->insLogs(4);
        QVERIFY(next != 0);
        QCOMPARE(open(), QStringList{"4"});
        QCOMPARE(m_observer.column(QStringLiteral("select step_id || '|' || error_count r from t_rep_logs "
                                                  "where id in (%1, %2, %3) order by id")
                                       .arg(steps.at(0))
                                       .arg(steps.at(1))
                                       .arg(steps.at(2)),
                                   QStringLiteral("R")),
                 (QStringList{"1|10", "2|11", "3|12"}));
        server->updLogs(next, 0);
        server.reset();
        QCOMPARE(open(), QStringList());
        QCOMPARE(spy.count(), 0);
        QCOMPARE(m_observer.value(QStringLiteral("select count(*) from t_rep_logs where status = 1")),
                 QStringLiteral("8"));
    }

    // The connections of one attachment lost together are opened again together, over one attachment again, and
    // a close that waited in the transaction the lost attachment took is written again.
    void closesThatWaitedAreWrittenAgainOnceTheLinkIsBack()
    {
        TestLogFile logFile;
        sqlServer server;
        server.sharesAttachment = true;
        QVERIFY(server.Init(m_db->description(), logFile.log, 500, nextRole()));
        QVERIFY(server.pairLogWrites());
        const auto attachment = [&server] {
            QSqlQuery query(server.readDB);
            return query.exec(QStringLiteral("select current_connection from rdb$database")) && query.next()
                ? query.value(0).toLongLong()
                : qlonglong(-1);
        };
        server.kasa_id = 6;
        server.scenario_id = 3;
        const int step = server.insLogs(1);
        QVERIFY(step != 0);
        server.updLogs(step, 2);
        const qlonglong lost = attachment();
        FbConnection admin(*m_db);
        QCOMPARE(admin.exec({QStringLiteral("delete from mon$attachments where mon$attachment_id = %1").arg(lost)}),
                 QString());
        server.commitLogs();
        QVERIFY(server.lost());
        QVERIFY(server.reopen());
        QVERIFY(!server.lost());
        const qlonglong again = attachment();
        QVERIFY(again > 0 && again != lost);
        QCOMPARE(admin.value(QStringLiteral("select count(*) from mon$attachments where mon$attachment_id > %1 and "
                                            "mon$attachment_id != current_connection and mon$remote_pid = (select mon$remote_pid from mon$attachments where "
                                            "mon$attachment_id = %2)")
                                 .arg(lost)
                                 .arg(again)),
                 QStringLiteral("1"));
        server.commitLogs();
        QCOMPARE(m_observer.value(QStringLiteral("select status || ' ' || error_count from t_rep_logs where id = %1")
                                      .arg(step)),
                 QStringLiteral("1 2"));
    }

    void delOldData_data()
    {
        QTest::addColumn<int>("type");
        QTest::newRow("rep base") << 0;
        QTest::newRow("slv base") << 1;
    }

    // Log rows by their start, closed error rows by their stamp; open errors stay however old.
    void delOldData()
    {
        QFETCH(int, type);

        const int day = 24 * 60;
        // marker, minutes before now: a log row stays while it started less than 12 hours ago.
        const QList<QPair<int, int>> logs{{1, 12 * 60 + 2}, {2, 12 * 60 - 2}, {3, 0}, {4, 30 * day}};
        // marker, status, minutes before now: a closed error row stays for 14 days, an open one for good.
        const QList<QList<int>> errors{
            {1, 0, 15 * day}, {2, 1, 365 * day}, {3, 0, 14 * day - 2}, {4, 2, 20 * day}, {5, 0, 14 * day + 2}};
        QString sql;
        for (int t : {0, 1}) {
            const QString client = t == 0 ? QStringLiteral("rep_kassa_id") : QStringLiteral("slv_db_id");
            for (const auto& log : logs)
                sql += QStringLiteral("INSERT INTO %1 (%2, start_ts) VALUES (%3, DATEADD(-%4 MINUTE TO CURRENT_TIMESTAMP));\n")
                           .arg(logTable(t), client)
                           .arg(log.first)
                           .arg(log.second);
            for (const auto& error : errors)
                sql += QStringLiteral("INSERT INTO %1 (%2, status, ts) VALUES (%3, %4, DATEADD(-%5 MINUTE TO CURRENT_TIMESTAMP));\n")
                           .arg(errorTable(t), client)
                           .arg(error[0])
                           .arg(error[1])
                           .arg(error[2]);
        }
        QVERIFY(run(sql));

        TestLogFile logFile;
        sqlServer server;
        QVERIFY(server.Init(m_db->description(5001, type), logFile.log, 500, nextRole()));
        QSignalSpy spy(&server, &sqlBase::lastErrorChanged);
        logFile.clear();
        QCOMPARE(server.delOldData(), 0);
        QCOMPARE(spy.count(), 0);
        QCOMPARE(logFile.lines(), QStringList({"   sqlServer::delOldData: START", "   CLEAN OLD LOGS", "   OK",
                                               "   CLEAN OLD ERRORS", "   sqlServer::delOldData: OK"}));

        const auto markers = [&](QString const& table, int t) {
            return m_observer.column(QStringLiteral("select %1 m from %2 order by 1")
                                         .arg(t == 0 ? QStringLiteral("rep_kassa_id") : QStringLiteral("slv_db_id"), table),
                                     QStringLiteral("M"));
        };
        QCOMPARE(markers(logTable(type), type), QStringList({"2", "3"}));
        QCOMPARE(markers(errorTable(type), type), QStringList({"2", "3", "4"}));
        // The other family's rows are not touched.
        QCOMPARE(markers(logTable(1 - type), 1 - type), QStringList({"1", "2", "3", "4"}));
        QCOMPARE(markers(errorTable(1 - type), 1 - type), QStringList({"1", "2", "3", "4", "5"}));
        QCOMPARE(m_observer.openTransactions(), 0);
    }

    void kasaSetActive_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("id");
        QTest::addColumn<int>("flag");
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::addColumn<bool>("touched");
        // The row's value as the caller read it: empty when it tells none; whether a statement ran.
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("statement");

        for (int type : {0, 1}) {
            const char* family = type == 0 ? "rep" : "slv";
            QTest::addRow("%s: set inactive", family) << type << 1 << 0 << "1" << "0" << true << "" << true;
            QTest::addRow("%s: set active", family) << type << 1 << 1 << "0" << "1" << true << "" << true;
            QTest::addRow("%s: same value writes nothing", family) << type << 1 << 1 << "1" << "1" << false << ""
                                                                   << true;
            QTest::addRow("%s: NULL stays NULL", family) << type << 1 << 1 << "IS_NULL" << "IS_NULL" << false << ""
                                                         << true;
            QTest::addRow("%s: no such client", family) << type << 99 << 0 << "1" << "1" << false << "" << true;
            QTest::addRow("%s: the caller read another value", family) << type << 1 << 1 << "0" << "1" << true << "0"
                                                                      << true;
            QTest::addRow("%s: the caller read the same value", family) << type << 1 << 1 << "1" << "1" << false
                                                                       << "1" << false;
            QTest::addRow("%s: the caller read NULL", family) << type << 1 << 0 << "IS_NULL" << "IS_NULL" << false
                                                             << "IS_NULL" << false;
        }
    }

    // is_active changes only when it really differs, in the client table of the object's family.
    void kasaSetActive()
    {
        QFETCH(int, type);
        QFETCH(int, id);
        QFETCH(int, flag);
        QFETCH(QString, before);
        QFETCH(QString, after);
        QFETCH(bool, touched);
        QFETCH(QString, stored);
        QFETCH(bool, statement);

        const QString value = before == QLatin1String("IS_NULL") ? QStringLiteral("NULL") : before;
        QVERIFY(run(QStringLiteral("UPDATE t_rep_kasses SET is_active = %1 WHERE id = 1;\n"
                                   "UPDATE t_slv_dbs SET is_active = %1 WHERE id = 1;")
                        .arg(value)));
        const QStringList versions = recordVersions(type);
        const QStringList otherVersions = recordVersions(1 - type);

        TestLogFile logFile;
        sqlServer server;
        QVERIFY(server.Init(m_db->description(5001, type), logFile.log, 500, nextRole()));
        QSignalSpy spy(&server, &sqlBase::lastErrorChanged);
        logFile.clear();
        const qint64 executed = driverCalls(server.writeDB, QStringLiteral("executes"));
        const QVariant known = stored.isEmpty()                        ? QVariant()
                               : stored == QLatin1String("IS_NULL") ? QVariant(QVariant::Int)
                                                                     : QVariant(stored.toInt());
        QCOMPARE(stored.isEmpty() ? server.kasaSetActive(id, flag) : server.kasaSetActive(id, flag, known), 0);
        QCOMPARE(driverCalls(server.writeDB, QStringLiteral("executes")) - executed, qint64(statement ? 1 : 0));
        QCOMPARE(spy.count(), 0);
        QCOMPARE(logFile.lines(), QStringList({"   sqlServer::kasaSetActive: START",
                                               QStringLiteral("   kassa_id:%1; is_active:%2").arg(id).arg(flag),
                                               "   sqlServer::kasaSetActive: OK"}));
        const QString sql = QStringLiteral("select is_active from %1 where id = 1");
        QCOMPARE(m_observer.column(sql.arg(clientTable(type)), QStringLiteral("IS_ACTIVE")), QStringList{after});
        QCOMPARE(m_observer.column(sql.arg(clientTable(1 - type)), QStringLiteral("IS_ACTIVE")), QStringList{before});
        QCOMPARE(recordVersions(type) != versions, touched);
        QCOMPARE(recordVersions(1 - type), otherVersions);
    }

    void kasaUpdTs_data()
    {
        QTest::addColumn<int>("type");
        QTest::newRow("rep base") << 0;
        QTest::newRow("slv base") << 1;
    }

    // ts takes the database's time in the family's table; an unknown id changes nothing.
    void kasaUpdTs()
    {
        QFETCH(int, type);

        TestLogFile logFile;
        sqlServer server;
        QVERIFY(server.Init(m_db->description(5001, type), logFile.log, 500, nextRole()));
        QSignalSpy spy(&server, &sqlBase::lastErrorChanged);
        logFile.clear();
        QCOMPARE(server.kasaUpdTs(2), 0);
        QCOMPARE(server.kasaUpdTs(99), 0);
        QCOMPARE(spy.count(), 0);
        QCOMPARE(logFile.lines(), QStringList({"   sqlServer::kasaUpdTs: START", "   sqlServer::kasaUpdTs: OK",
                                               "   sqlServer::kasaUpdTs: START", "   sqlServer::kasaUpdTs: OK"}));
        const QString sql = QStringLiteral(
            "select id from %1 where ts is not null and abs(datediff(second from ts to current_timestamp)) < 60");
        QCOMPARE(m_observer.column(sql.arg(clientTable(type)), QStringLiteral("ID")), QStringList{"2"});
        QCOMPARE(m_observer.column(sql.arg(clientTable(1 - type)), QStringLiteral("ID")), QStringList());
    }

    void kasaInsUpdByMac_data()
    {
        QTest::addColumn<QStringList>("list");
        QTest::addColumn<int>("id");
        QTest::addColumn<MacRows>("after");

        const MacRows same = initialMacs();
        const auto with = [&](int id, QString const& mac) {
            MacRows rows = same;
            rows.insert(id, mac);
            return rows;
        };
        QTest::newRow("one of two stored: the row learns the list") << QStringList{"AA:02"} << 1 << with(1, "AA:02");
        QTest::newRow("the stored list itself writes nothing") << QStringList{"AA:01", "AA:02"} << 1 << same;
        QTest::newRow("a new card beside a known one") << QStringList{"AA:03", "AA:01"} << 1
                                                        << with(1, "AA:03 AA:01");
        QTest::newRow("a turned-off client loses to a working one") << QStringList{"BB:01"} << 3 << with(3, "BB:01");
        QTest::newRow("unknown address") << QStringList{"FF:FF"} << 0 << same;
        QTest::newRow("empty list finds only an empty mac") << QStringList() << 4 << same;
        QTest::newRow("underscore is itself, not any character") << QStringList{"CC_01"} << 0 << same;
        QTest::newRow("underscore matches itself") << QStringList{"CC_02"} << 5 << with(5, "CC_02");
        QTest::newRow("percent is itself") << QStringList{"%"} << 0 << same;
        QTest::newRow("bar does not split the address") << QStringList{"ZZ|AA:01"} << 0 << same;
        QTest::newRow("brackets are no class") << QStringList{"[A-Z]A:01"} << 0 << same;
        QTest::newRow("escape character is itself") << QStringList{"GG\\01"} << 7 << same;
        QTest::newRow("quote in an address is matched") << QStringList{"DD'01"} << 6 << same;
        QTest::newRow("quote cannot change the statement")
            << QStringList{"x' or 1=1 or mac similar to '%"} << 0 << same;
        QTest::newRow("quoted list is written as it is") << QStringList{"DD'01", "DD'02"} << 6
                                                          << with(6, "DD'01 DD'02");
    }

    void kasaInsUpdByMac()
    {
        QFETCH(QStringList, list);
        QFETCH(int, id);
        QFETCH(MacRows, after);

        TestLogFile logFile;
        sqlServer server;
        QVERIFY(server.Init(m_db->description(5001, 0), logFile.log, 500, nextRole()));
        QSignalSpy spy(&server, &sqlBase::lastErrorChanged);
        const QStringList versions = recordVersions(0);
        logFile.clear();
        QCOMPARE(server.kasaInsUpdByMac(list), id);
        QVERIFY2(spy.isEmpty(), qPrintable(server.lastError));
        QCOMPARE(logFile.lines(),
                 QStringList({"   sqlServer::kasaInsUpdByMac: START", "   mac_list:" + list.join(QLatin1Char(' ')),
                              "   sqlServer::kasaInsUpdByMac: OK"}));
        QCOMPARE(macs(0), after);
        if (after == initialMacs())
            QCOMPARE(recordVersions(0), versions);
        QCOMPARE(macs(1), initialMacs());
    }

    // An slv base looks its clients up in t_slv_dbs.
    void kasaInsUpdByMacOfAnSlvBase()
    {
        QVERIFY(run(QStringLiteral("UPDATE t_slv_dbs SET mac = 'EE:01' WHERE id = 2;")));
        TestLogFile logFile;
        sqlServer server;
        QVERIFY(server.Init(m_db->description(5001, 1), logFile.log, 500, nextRole()));
        QCOMPARE(server.kasaInsUpdByMac({"EE:01", "EE:02"}), 2);
        QCOMPARE(macs(1).value(2), QStringLiteral("EE:01 EE:02"));
        QCOMPARE(macs(0), initialMacs());
    }

    void failuresAreReportedAndRolledBack_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<int>("reports");
        QTest::addColumn<QStringList>("lines");

        const QString pos = QStringLiteral("Error! '../../src/Replication/ReplSql/sqlServer.cpp::%1', line:");
        QTest::newRow("insLogs") << "insLogs" << 1 << QStringList{pos.arg("insLogs")};
        QTest::newRow("updLogs") << "updLogs" << 1 << QStringList{pos.arg("updLogs")};
        QTest::newRow("delOldData: both deletions fail, OK follows the first")
            << "delOldData" << 2
            << QStringList{"   sqlServer::delOldData: START", "   CLEAN OLD LOGS", pos.arg("delOldData"), "   OK",
                           "   CLEAN OLD ERRORS", pos.arg("delOldData"), "   sqlServer::delOldData: OK"};
        QTest::newRow("getLastStep: no End line") << "getLastStep" << 1
                                                 << QStringList{"   Begin: sqlServer::getLastStep()",
                                                                pos.arg("getLastStep")};
        // A failure never reads as OK.
        QTest::newRow("kasaSetActive") << "kasaSetActive" << 1
                                       << QStringList{"   sqlServer::kasaSetActive: START", "   kassa_id:1; is_active:0",
                                                      pos.arg("kasaSetActive"), "   sqlServer::kasaSetActive: FAILED"};
        QTest::newRow("kasaUpdTs") << "kasaUpdTs" << 1
                                   << QStringList{"   sqlServer::kasaUpdTs: START", pos.arg("kasaUpdTs"),
                                                  "   sqlServer::kasaUpdTs: FAILED"};
        QTest::newRow("kasaInsUpdByMac: nothing after the failed look-up")
            << "kasaInsUpdByMac" << 1
            << QStringList{"   sqlServer::kasaInsUpdByMac: START", "   mac_list:AA:01", pos.arg("kasaInsUpdByMac")};
    }

    // On a base without the bookkeeping objects every operation reports, answers its failure value
    // and ends its transactions, so that the connections of a whole run stay usable.
    void failuresAreReportedAndRolledBack()
    {
        QFETCH(QString, operation);
        QFETCH(int, reports);
        QFETCH(QStringList, lines);

        FbTestDb bare(QStringList(), QStringLiteral("bare"));
        QVERIFY2(bare.isValid(), qPrintable(bare.error()));
        TestObserver observer;
        QVERIFY(observer.open(bare.description(), QStringLiteral("observer")));
        TestLogFile logFile;
        sqlServer server;
        QVERIFY(server.Init(bare.description(), logFile.log, 500, nextRole()));
        server.kasa_id = 1;
        int kasaId = 7, scenarioId = 8, stepId = 9;
        const QMap<QString, std::function<QVariant()>> operations{
            {"insLogs", [&] { return QVariant(server.insLogs(1)); }},
            {"updLogs", [&] { return QVariant(server.updLogs(1, 1)); }},
            {"delOldData", [&] { return QVariant(server.delOldData()); }},
            {"getLastStep",
             [&] {
                 server.getLastStep(kasaId, scenarioId, stepId);
                 return QVariant(kasaId * 100 + scenarioId * 10 + stepId);
             }},
            {"kasaSetActive", [&] { return QVariant(server.kasaSetActive(1, 0)); }},
            {"kasaUpdTs", [&] { return QVariant(server.kasaUpdTs(1)); }},
            {"kasaInsUpdByMac", [&] { return QVariant(server.kasaInsUpdByMac({"AA:01"})); }},
        };
        const QMap<QString, QVariant> failureValue{{"insLogs", 0},       {"updLogs", true},   {"delOldData", 0},
                                                   {"getLastStep", 789}, {"kasaSetActive", 0}, {"kasaUpdTs", 0},
                                                   {"kasaInsUpdByMac", 0}};
        for (int round = 0; round < 2; ++round) {
            QSignalSpy spy(&server, &sqlBase::lastErrorChanged);
            logFile.clear();
            QCOMPARE(operations.value(operation)(), failureValue.value(operation));
            QCOMPARE(spy.count(), reports);
            const QStringList got = logFile.lines();
            // Each report is several lines; compare the operation's own lines and the first line of each report.
            QStringList shown;
            for (const QString& line : got)
                if (line.startsWith(QLatin1String("   ")) || line.startsWith(QLatin1String("Error! ")))
                    shown << (line.startsWith(QLatin1String("Error! ")) ? line.left(line.indexOf(QLatin1String("line:")) + 5)
                                                                        : line);
            QCOMPARE(shown, lines);
            QCOMPARE(observer.openTransactions(), 0);
        }
    }

    void fetchFailuresAreFailures_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<QStringList>("lines");

        const QString pos = QStringLiteral("Error! '../../src/Replication/ReplSql/sqlServer.cpp::%1', line:");
        const QString exception = QStringLiteral("CREATE EXCEPTION e_fetch 'failed while fetched';\nCOMMIT;\n");
        // The log row is made and its id answered before the procedure fails.
        QTest::newRow("insLogs") << "insLogs"
                                 << exception
                + QStringLiteral("CREATE TABLE made (id INTEGER);\nCOMMIT;\nSET TERM ^ ;\n"
                                 "CREATE PROCEDURE rep_log_ins_1 (ikassa_id INTEGER, iscenario_id INTEGER, "
                                 "istep_id INTEGER) RETURNS (oid INTEGER) AS BEGIN\n"
                                 "  INSERT INTO made VALUES (5);\n  oid = 5;\n  SUSPEND;\n  EXCEPTION e_fetch;\n"
                                 "END^\nSET TERM ; ^\nCOMMIT;\n")
                                 << QStringList{pos.arg("insLogs")};
        QTest::newRow("getLastStep") << "getLastStep"
                                     << exception
                + QStringLiteral("SET TERM ^ ;\nCREATE PROCEDURE rep_get_last_step RETURNS (okassa_id INTEGER, "
                                 "oscenario_id INTEGER, ostep_id INTEGER) AS BEGIN\n  EXCEPTION e_fetch;\n"
                                 "  SUSPEND;\nEND^\nSET TERM ; ^\nCOMMIT;\n")
                                     << QStringList{"   Begin: sqlServer::getLastStep()", pos.arg("getLastStep")};
        // Every row matches; the id of the second cannot be computed when it is fetched.
        QTest::newRow("kasaInsUpdByMac") << "kasaInsUpdByMac"
                                         << QStringLiteral(
                                                "CREATE TABLE t_rep_kasses (k INTEGER, mac VARCHAR(1024), "
                                                "is_turned_off SMALLINT, id COMPUTED BY (10 / (k - 2)));\n"
                                                "INSERT INTO t_rep_kasses (k, mac, is_turned_off) VALUES (1, 'AA:01', 1);\n"
                                                "INSERT INTO t_rep_kasses (k, mac, is_turned_off) VALUES (2, 'AA:01', 0);\n"
                                                "INSERT INTO t_rep_kasses (k, mac, is_turned_off) VALUES (3, 'AA:01', 0);\n"
                                                "COMMIT;\n")
                                         << QStringList{"   sqlServer::kasaInsUpdByMac: START", "   mac_list:AA:01",
                                                        pos.arg("kasaInsUpdByMac")};
    }

    // Rows that end on an error are a failed query, never a short answer: reported, rolled back, and
    // answered as the operation answers a query that did not run.
    void fetchFailuresAreFailures()
    {
        QFETCH(QString, operation);
        QFETCH(QString, fixture);
        QFETCH(QStringList, lines);

        FbTestDb base(QStringList(), QStringLiteral("fetch"));
        QVERIFY2(base.isValid(), qPrintable(base.error()));
        QString out;
        QVERIFY2(base.runSql(fixture, &out), qPrintable(out));
        TestObserver observer;
        QVERIFY(observer.open(base.description(), QStringLiteral("observer")));
        TestLogFile logFile;
        sqlServer server;
        QVERIFY(server.Init(base.description(), logFile.log, 500, nextRole()));
        logFile.clear();
        QSignalSpy spy(&server, &sqlBase::lastErrorChanged);
        int kasaId = 7, scenarioId = 8, stepId = 9;
        QVariant answer;
        if (operation == QLatin1String("insLogs")) {
            answer = server.insLogs(1);
            QCOMPARE(observer.value(QStringLiteral("select count(*) from made")), QStringLiteral("0"));
        } else if (operation == QLatin1String("getLastStep")) {
            server.getLastStep(kasaId, scenarioId, stepId);
            answer = kasaId * 100 + scenarioId * 10 + stepId;
        } else {
            answer = server.kasaInsUpdByMac({"AA:01"});
        }
        QCOMPARE(answer, QVariant(operation == QLatin1String("getLastStep") ? 789 : 0));
        QCOMPARE(spy.count(), 1);
        QVERIFY2(server.lastError.contains(QLatin1String("e_fetch"), Qt::CaseInsensitive)
                     || server.lastError.contains(QLatin1String("divide by zero"), Qt::CaseInsensitive)
                     || server.lastError.contains(QLatin1String("Arithmetic"), Qt::CaseInsensitive),
                 qPrintable(server.lastError));
        QStringList shown;
        for (const QString& line : logFile.lines())
            if (line.startsWith(QLatin1String("   ")) || line.startsWith(QLatin1String("Error! ")))
                shown << (line.startsWith(QLatin1String("Error! ")) ? line.left(line.indexOf(QLatin1String("line:")) + 5)
                                                                    : line);
        QCOMPARE(shown, lines);
        QCOMPARE(observer.openTransactions(), 0);
    }
};

QTEST_GUILESS_MAIN(TestSqlServer)
#include "tst_sqlserver.moc"
