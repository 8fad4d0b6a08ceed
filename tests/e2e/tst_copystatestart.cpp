// A central base made before the program kept where its copies by time stamp stand: the program, started on it,
// makes the table with the rights of the base's login and says so, and the base replicates without an error row;
// without the administrator's password it says once, at start, what to run, and the copies still run. A table made
// before the copies kept their destination's mark gains the column at start.
#include "demochain.h"

#include "Ambrisk/credentials.h"
#include "fbtestdb.h"

#include <QFile>
#include <QtTest>

#include <csignal>

namespace {
const int waitMs = 120000;
const int exitMs = 30000;

bool saleCopied(FbConnection& rep, int id)
{
    return rep.value(QStringLiteral("select count(*) from kassa_sales where kassa_id = 1 and sale_id = %1").arg(id))
        == QLatin1String("1");
}

bool appendToIni(QString const& path, QByteArray const& text)
{
    QFile ini(path);
    return ini.open(QIODevice::Append) && ini.write(text) == text.size();
}
}

class TestCopyStateStart : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { FB_REQUIRE_SERVER(); }

    void madeAtStart_data()
    {
        QTest::addColumn<bool>("withAdministrator");
        QTest::newRow("the administrator's password known") << true;
        QTest::newRow("a wrong administrator's password") << false;
    }

    void madeAtStart()
    {
        QFETCH(bool, withAdministrator);
        DemoChain chain(QStringLiteral("ferrolt_e2e%1t").arg(QCoreApplication::applicationPid() % 100000), 1);
        QVERIFY2(chain.isValid(), qPrintable(chain.error()));
        FbConnection rep(chain.base(QStringLiteral("rep")));
        FbConnection till(chain.base(QStringLiteral("kasa1")));
        QCOMPARE(rep.exec({QStringLiteral("drop table t_rep_ts_reads")}), QString());
        if (!withAdministrator)
            QVERIFY(appendToIni(chain.runDir() + QStringLiteral("/rep_srv.ini"),
                                "\n[Credentials]\nSysdbaPassword=not-the-administrators\n"));
        const auto copied = [&rep](int id) { return saleCopied(rep, id); };

        QCOMPARE(till.exec({DemoChain::saleInsertSql(3001)}), QString());
        QVERIFY(chain.start());
        QVERIFY2(DemoChain::waitFor([&] { return copied(3001); }, waitMs), qPrintable(chain.output()));
        // A run that began after the first one ended.
        QCOMPARE(till.exec({DemoChain::saleInsertSql(3002)}), QString());
        QVERIFY2(DemoChain::waitFor([&] { return copied(3002); }, waitMs), qPrintable(chain.output()));
        chain.signal(SIGTERM);
        QVERIFY(chain.waitForExit(exitMs));

        const QStringList made = chain.logLines().filter(QStringLiteral("t_rep_ts_reads"));
        if (withAdministrator) {
            QVERIFY2(rep.value(QStringLiteral("select count(*) from t_rep_errors")) == QLatin1String("0"),
                     qPrintable(rep.rows(QStringLiteral("select err_message from t_rep_errors")).join(QLatin1Char('\n'))));
            QCOMPARE(made.size(), 1);
            QVERIFY2(made.first().startsWith(QStringLiteral("Made t_rep_ts_reads on 127.0.0.1:")), qPrintable(made.first()));
            QVERIFY2(made.first().endsWith(QStringLiteral(", for RS")), qPrintable(made.first()));
            // Kept by the copies, which log in as RS.
            QVERIFY(rep.value(QStringLiteral("select count(*) from t_rep_ts_reads where copy_name starting with "
                                             "'t_sales'"))
                        .toInt()
                    >= 1);
            return;
        }
        QCOMPARE(made.size(), 1);
        QVERIFY2(made.first().startsWith(QStringLiteral("ERROR! 127.0.0.1:")), qPrintable(made.first()));
        QVERIFY2(made.first().contains(QStringLiteral(" lacks t_rep_ts_reads")), qPrintable(made.first()));
        QCOMPARE(rep.value(QStringLiteral("select count(*) from rdb$relations where rdb$relation_name = "
                                          "'T_REP_TS_READS'")),
                 QStringLiteral("0"));
        // What the line says to run makes the table, and the copies as RS can keep where they stand in it.
        const QString run = made.first().section(QStringLiteral("Run on it as SYSDBA: "), 1);
        QStringList statements = run.split(QStringLiteral("; "));
        QCOMPARE(statements.takeLast(), QStringLiteral("commit;"));
        QCOMPARE(statements.size(), 2);
        for (const QString& statement : statements)
            QCOMPARE(rep.exec({statement}), QString());
        FbConnection copier(chain.base(QStringLiteral("rep")), QStringLiteral("RS"),
                            Credentials::value(QString::fromLatin1(Credentials::RsPassword)));
        QCOMPARE(copier.exec({QStringLiteral("update or insert into t_rep_ts_reads (client_id, scenario_id, step_id, "
                                             "copy_name) values (1, 1, 4, 'x') matching (client_id, scenario_id, "
                                             "step_id, copy_name)"),
                              QStringLiteral("update or insert into t_rep_ts_reads (client_id, scenario_id, step_id, "
                                             "copy_name) values (1, 1, 4, 'x') matching (client_id, scenario_id, "
                                             "step_id, copy_name)")}),
                 QString());
    }

    // A table made before it kept the destination's mark gains the column at start, and the copies keep it there.
    void columnAddedAtStart()
    {
        DemoChain chain(QStringLiteral("ferrolt_e2e%1c").arg(QCoreApplication::applicationPid() % 100000), 1);
        QVERIFY2(chain.isValid(), qPrintable(chain.error()));
        FbConnection rep(chain.base(QStringLiteral("rep")));
        FbConnection till(chain.base(QStringLiteral("kasa1")));
        QCOMPARE(rep.exec({QStringLiteral("alter table t_rep_ts_reads drop read_from")}), QString());
        const auto copied = [&rep](int id) { return saleCopied(rep, id); };
        QVERIFY(chain.start());
        QCOMPARE(till.exec({DemoChain::saleInsertSql(3001)}), QString());
        QVERIFY2(DemoChain::waitFor([&] { return copied(3001); }, waitMs), qPrintable(chain.output()));
        QCOMPARE(till.exec({DemoChain::saleInsertSql(3002)}), QString());
        QVERIFY2(DemoChain::waitFor([&] { return copied(3002); }, waitMs), qPrintable(chain.output()));
        chain.signal(SIGTERM);
        QVERIFY(chain.waitForExit(exitMs));

        const QStringList added = chain.logLines().filter(QStringLiteral("read_from"));
        QCOMPARE(added.size(), 1);
        QVERIFY2(added.first().startsWith(QStringLiteral("Added read_from to t_rep_ts_reads on 127.0.0.1:")),
                 qPrintable(added.first()));
        QVERIFY(rep.value(QStringLiteral("select count(*) from t_rep_ts_reads where copy_name starting with 't_sales' "
                                         "and read_from is not null"))
                    .toInt()
                >= 1);
        QVERIFY2(rep.value(QStringLiteral("select count(*) from t_rep_errors")) == QLatin1String("0"),
                 qPrintable(rep.rows(QStringLiteral("select err_message from t_rep_errors")).join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(TestCopyStateStart)
#include "tst_copystatestart.moc"
