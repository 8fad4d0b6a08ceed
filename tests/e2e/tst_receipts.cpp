// The server program carries the receipts of the demo's tills to its rep base while the rep base fails under it:
// an administrator deletes the program's attachment there in the middle of an import, or the link to it stops
// carrying anything, sockets open, and either comes back or the program is stopped by SIGTERM. Each time the
// import is given up and booked, the run goes on to the second till (or the program ends within its grace), and
// after a restart one run brings every receipt once: 3,000 receipts of five lines, more than six batches.
#include "demochain.h"

#include "fbtestdb.h"
#include "tcpproxy.h"
#include "tillreceipts.h"

#include <QSettings>
#include <QtTest>

#include <csignal>

namespace {
const int waitMs = 180000;
const int backlog = 3000;
// The demo's own receipts come before these.
const int firstId = 100000;

// Deletes, as an administrator does, the attachments of the rep base that import receipts now or did last: the
// program's, or what the server keeps of one whose link was cut.
QString deleteImportingAttachments(FbConnection& rep)
{
    return rep.exec({QStringLiteral("delete from mon$attachments where mon$attachment_id in (select "
                                    "mon$attachment_id from mon$statements where mon$sql_text containing "
                                    "'kas_sync_imp_document_v3')")});
}
}

class TestReceipts : public QObject
{
    Q_OBJECT

    // Waits for the end of the program's next run over the tills: its "SLEEPING" line.
    static bool nextRunEnded(DemoChain const& chain, int* seen)
    {
        const QString peerLogs = QStringLiteral("local/%1").arg(chain.port());
        const bool ended = DemoChain::waitFor(
            [&] { return chain.logLines(peerLogs).filter(QStringLiteral("SLEEPING")).size() > *seen; }, waitMs);
        *seen = chain.logLines(peerLogs).filter(QStringLiteral("SLEEPING")).size();
        return ended;
    }

    static QString receiptsOfTill1AtTheCentre(FbConnection& rep)
    {
        return rep.value(QStringLiteral("select count(*) || '|' || count(distinct kassa_doc_id) from documents "
                                        "where kassa_id = 1 and kassa_doc_id >= %1")
                             .arg(firstId));
    }

    static QString due(QString const& till)
    {
        FbConnection probe(till);
        return probe.value(QStringLiteral("select count(*) from t_documents where store_doc_id is null and "
                                          "coalesce(is_from_store, 0) = 0"));
    }

    // A chain whose till 1 has the backlog due and till 2 twenty receipts; the program started once till 1's
    // import is under way.
    static bool startImporting(DemoChain& chain, FbConnection& rep)
    {
        FbConnection till1(chain.base(QStringLiteral("kasa1")));
        FbConnection till2(chain.base(QStringLiteral("kasa2")));
        if (!till1.exec({tillReceiptsSql(firstId, backlog, 5)}).isEmpty()
            || !till2.exec({tillReceiptsSql(firstId, 20, 2)}).isEmpty() || !chain.start())
            return false;
        return DemoChain::waitFor(
            [&] { return receiptsOfTill1AtTheCentre(rep).section(QLatin1Char('|'), 0, 0).toInt() >= 300; }, waitMs);
    }

    // The run went on to till 2, whose receipts all went; till 1's import was booked with `booked` and left
    // nothing twice.
    static void wentOnToTill2(DemoChain const& chain, FbConnection& rep, QRegularExpression const& booked)
    {
        QCOMPARE(due(chain.base(QStringLiteral("kasa2"))), QStringLiteral("0"));
        const QString atCentre = receiptsOfTill1AtTheCentre(rep);
        QCOMPARE(atCentre.section(QLatin1Char('|'), 0, 0), atCentre.section(QLatin1Char('|'), 1, 1));
        QVERIFY2(atCentre.section(QLatin1Char('|'), 0, 0).toInt() < backlog, qPrintable(atCentre));
        const QStringList errors =
            rep.rows(QStringLiteral("select err_message from t_rep_errors where rep_kassa_id = 1"));
        QVERIFY2(!errors.filter(booked).isEmpty(), qPrintable(errors.join(QLatin1Char('\n'))));
        QCOMPARE(rep.value(QStringLiteral("select is_active from t_rep_kasses where id = 1")), QStringLiteral("1"));
    }

    // After a stop and a start one run brings the rest of the backlog: every receipt once, every one marked.
    static void oneRunCatchesUp(DemoChain& chain, FbConnection& rep)
    {
        chain.signal(SIGTERM);
        QVERIFY(chain.waitForExit(30000));
        int runs = chain.logLines(QStringLiteral("local/%1").arg(chain.port())).filter(QStringLiteral("SLEEPING")).size();
        QVERIFY(chain.start());
        QVERIFY(nextRunEnded(chain, &runs));
        QCOMPARE(receiptsOfTill1AtTheCentre(rep), QStringLiteral("%1|%1").arg(backlog));
        QCOMPARE(due(chain.base(QStringLiteral("kasa1"))), QStringLiteral("0"));
        FbConnection till1(chain.base(QStringLiteral("kasa1")));
        QCOMPARE(till1.value(QStringLiteral("select count(*) from t_doc_rec where store_dr_id is null")),
                 QStringLiteral("0"));
        QVERIFY(chain.isRunning());
    }

private slots:
    void initTestCase() { FB_REQUIRE_SERVER(); }

    void attachmentDeletedDuringAnImport()
    {
        DemoChain chain(QStringLiteral("ferrolt_e2e%1r").arg(QCoreApplication::applicationPid() % 100000), 600);
        QVERIFY2(chain.isValid(), qPrintable(chain.error()));
        FbConnection rep(chain.base(QStringLiteral("rep")));
        QVERIFY2(startImporting(chain, rep), qPrintable(chain.output()));
        QCOMPARE(deleteImportingAttachments(rep), QString());
        int runs = 0;
        QVERIFY(nextRunEnded(chain, &runs));
        // The server either answers the next call with the shutdown or closes the link under it.
        wentOnToTill2(chain, rep,
                      QRegularExpression(QStringLiteral("connection shutdown|Error reading data from the connection")));
        oneRunCatchesUp(chain, rep);
    }

    void linkDiesDuringAnImport_data()
    {
        QTest::addColumn<bool>("stopped");
        QTest::newRow("the link comes back") << false;
        QTest::newRow("the program is stopped meanwhile") << true;
    }

    void linkDiesDuringAnImport()
    {
        QFETCH(bool, stopped);
        DemoChain chain(QStringLiteral("ferrolt_e2e%1s").arg(QCoreApplication::applicationPid() % 100000), 600);
        QVERIFY2(chain.isValid(), qPrintable(chain.error()));
        TcpProxy proxy(FbTestDb::host(), 3050);
        QVERIFY(proxy.start());
        {
            QSettings ini(chain.runDir() + QStringLiteral("/rep_srv.ini"), QSettings::IniFormat);
            ini.setValue(QStringLiteral("ServerSettings/StallTimeout"), 3);
            ini.setValue(QStringLiteral("ServerBase/HostName"), proxy.firebirdHost());
        }
        FbConnection rep(chain.base(QStringLiteral("rep")));
        QVERIFY2(startImporting(chain, rep), qPrintable(chain.output()));
        proxy.setStalled(true);
        if (stopped) {
            chain.signal(SIGTERM);
            // The 10 s that the guard's script and the demo give a stop.
            QVERIFY2(chain.waitForExit(10000), qPrintable(chain.allLogs().right(3000)));
            QCOMPARE(chain.exitCode(), 0);
            proxy.setStalled(false);
        } else {
            const QString peerLogs = QStringLiteral("local/%1").arg(chain.port());
            QVERIFY(DemoChain::waitFor(
                [&] { return !chain.logLines(peerLogs).filter(QStringLiteral("no answer from the server")).isEmpty(); },
                waitMs));
            proxy.setStalled(false);
            int runs = 0;
            QVERIFY(nextRunEnded(chain, &runs));
            wentOnToTill2(chain, rep, QRegularExpression(QStringLiteral("no answer from the server")));
        }
        QCOMPARE(deleteImportingAttachments(rep), QString());
        // Every call through the proxy costs a turn of its thread: the rest goes straight, in one run.
        {
            QSettings ini(chain.runDir() + QStringLiteral("/rep_srv.ini"), QSettings::IniFormat);
            ini.setValue(QStringLiteral("ServerBase/HostName"), FbTestDb::host());
        }
        oneRunCatchesUp(chain, rep);
    }
};

QTEST_GUILESS_MAIN(TestReceipts)
#include "tst_receipts.moc"
