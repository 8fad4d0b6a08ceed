// The shop database client: row mapping from a table, then settings, goods and connections
// on a real base of the reference schema.
#include "replicator_server/horoshop/dbclient.h"

#include "fbconnection.h"
#include "fbtestdb.h"
#include "shoptest.h"
#include "testaccounts.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QSqlField>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

namespace {

// The field names row() gives, in order; each values list in product_data must have an entry for
// every one of these eleven columns, in this order.
const QStringList columns{QStringLiteral("ONOMEN_ID"),   QStringLiteral("OCODE"),     QStringLiteral("OFULL_NAME"),
                          QStringLiteral("OOUT_PRICE"),  QStringLiteral("OBARCODES_CNT"), QStringLiteral("OCATALOG"),
                          QStringLiteral("OSTATUS"),     QStringLiteral("OWAREHOUSE"), QStringLiteral("OREST"),
                          QStringLiteral("OMAKER_NAME"), QStringLiteral("ODISPLAY")};

// Builds a record typed by each value, the way a query row would arrive: a null QVariant gives a
// field holding null, which is how the null cases reach DBClient::product.
QSqlRecord row(QVariantList const& values)
{
    QSqlRecord record;
    for (int i = 0; i < columns.size(); ++i) {
        QSqlField field(columns[i], values[i].type());
        field.setValue(values[i]);
        record.append(field);
    }
    return record;
}

// Invalid JSON or JSON that is not an object yields an empty object.
QJsonObject object(QByteArray const& text)
{
    return QJsonDocument::fromJson(text).object();
}

}

class TestDBClient : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // init() points this log at a new file for each test function, so readLog() sees only that
    // function's lines.
    Log log;
    TestAccounts m_accounts{QStringLiteral("SH")};
    // The pid makes the password differ from one run to the next.
    const QString m_password = QStringLiteral("Sh-%1").arg(QCoreApplication::applicationPid());

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        log.setLogPath(dir.path());
    }

    // Drops every login made through m_accounts, including the one changeOpenDuringAnExport adds.
    void cleanupTestCase() { m_accounts.removeAll(); }

    void init()
    {
        // All data rows of one function share this file.
        log.setLogFileName(QString::fromLatin1(QTest::currentTestFunction()) + QStringLiteral(".log"));
    }

    // Expected mappings: ONOMEN_ID becomes the text article and OCODE the display article; a
    // nonempty OSTATUS replaces residues with presence; an empty OCATALOG or OWAREHOUSE drops
    // parent or warehouse; OREST becomes a number, as when "2.500" gives 2.5.
    void product_data()
    {
        QTest::addColumn<QVariantList>("values");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("in stock")
            << QVariantList{101, "A-101", "Чай", "12.50", "4820000000017", "Напитки", "", "Склад 1", "2.500", "Фабрика", 1}
            << QByteArray(R"({"article":"101","article_for_display":"A-101","title":"Чай","price":"12.50","gtin":"4820000000017",)"
                          R"("parent":"Напитки","residues":[{"warehouse":"Склад 1","quantity":2.5}],"brand":"Фабрика","display_in_showcase":1})");
        // A nonempty status wins here: OREST 4.0 and the warehouse are dropped and no residues
        // array is sent, while the barcode text passes through unchanged.
        QTest::newRow("presence instead of residues")
            << QVariantList{7, "B", "Сок", "3", "1;2", "Соки", "Под заказ", "Склад 1", 4.0, "М", 0}
            << QByteArray(R"({"article":"7","article_for_display":"B","title":"Сок","price":"3","gtin":"1;2","parent":"Соки",)"
                          R"("presence":"Под заказ","brand":"М","display_in_showcase":0})");
        // An empty catalogue gives no parent key, an empty warehouse gives a residue with a
        // quantity only, and a null rest counts as 0.
        QTest::newRow("no catalogue, no warehouse, null rest")
            << QVariantList{8, "C", "Хлеб", "1", "", "", "", "", QVariant(), "", 1}
            << QByteArray(R"({"article":"8","article_for_display":"C","title":"Хлеб","price":"1","gtin":"",)"
                          R"("residues":[{"quantity":0}],"brand":"","display_in_showcase":1})");
        // With every column null, every key except parent and presence is still present, holding
        // empty texts and zeros.
        QTest::newRow("nulls")
            << QVariantList{QVariant(), QVariant(), QVariant(), QVariant(), QVariant(), QVariant(), QVariant(), QVariant(),
                            QVariant(), QVariant(), QVariant()}
            << QByteArray(R"({"article":"","article_for_display":"","title":"","price":"","gtin":"",)"
                          R"("residues":[{"quantity":0}],"brand":"","display_in_showcase":0})");
        // Non-numeric texts in rest and display fall back to 0 instead of failing the row.
        QTest::newRow("texts that are no numbers")
            << QVariantList{1, "", "", "", "", "", "", "", "много", "", "да"}
            << QByteArray(R"({"article":"1","article_for_display":"","title":"","price":"","gtin":"",)"
                          R"("residues":[{"quantity":0}],"brand":"","display_in_showcase":0})");
    }

    void product()
    {
        QFETCH(QVariantList, values);
        QFETCH(QByteArray, expected);
        // QJsonObject equality ignores key order, so only the keys and values are checked; a key
        // that is present but empty differs from a missing one.
        QCOMPARE(DBClient::product(row(values)), object(expected));
    }

    // Settings with the prefix only, the goods of the procedure in its order, the last id of
    // the goods with a catalogue, and the stamp written through the writing connection.
    void readsSettingsAndGoods()
    {
        FB_TEST_DB(db, FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("shopdb"));
        QString out;
        QVERIFY2(db.runSql(shopSql(QStringLiteral("goods")) +
                               "INSERT INTO t_inetshops_cfg (param_name, param_value) VALUES ('horoshop_url', 'https://shop.example');\n"
                               "INSERT INTO t_inetshops_cfg (param_name, param_value) VALUES ('horoshop_password', 'Пароль');\n"
                               "INSERT INTO t_inetshops_cfg (param_name, param_value) VALUES ('horoshop_', 'bare');\n"
                               "INSERT INTO t_inetshops_cfg (param_name, param_value) VALUES ('horoshop_job_timeout', NULL);\n"
                               "INSERT INTO t_inetshops_cfg (param_name, param_value) VALUES ('prom_url', 'other');\n"
                               "INSERT INTO t_inetshops_cfg (param_name, param_value) VALUES ('HOROSHOP_user', 'upper');\n"
                               "COMMIT;\n",
                           &out),
                 qPrintable(out));
        DBClient client;
        // Init returns 1 on success and 0 on failure; the third argument is passed empty.
        QCOMPARE(client.Init(db.description(), log, QString()), 1);
        QVERIFY(client.isConnected());
        // Only names that start with lower-case horoshop_ are returned, with the prefix cut off:
        // 'horoshop_' becomes the empty key, a NULL value becomes an empty string, and prom_url
        // and HOROSHOP_user are left out.
        QCOMPARE(client.getConfig(), object("{\"url\":\"https://shop.example\",\"password\":\"Пароль\",\"\":\"bare\",\"job_timeout\":\"\"}"));

        // ts() must fall between this moment and the end of the read, with 1 ms of slack below.
        const QDateTime before = QDateTime::currentDateTime();
        const QJsonArray products = client.getNomens();
        QVERIFY(client.ts() >= before.addMSecs(-1) && client.ts() <= QDateTime::currentDateTime());
        // The order follows the goods SQL; article 5 has a status, so presence replaces its
        // residues, and article 9 has no catalogue or warehouse.
        const QJsonArray expected = QJsonDocument::fromJson(
            R"([{"article":"3","article_for_display":"C-3","title":"Кофе «Утро»","price":"250.00","gtin":"4820000000031",)"
            R"("parent":"Кофе","residues":[{"warehouse":"Склад 1","quantity":7.5}],"brand":"Обжарка","display_in_showcase":1},)"
            R"({"article":"5","article_for_display":"S-5","title":"Сахар","price":"40.10","gtin":"4820000000055","parent":"Бакалея",)"
            R"("presence":"Нет в наличии","brand":"Сахарный завод","display_in_showcase":0},)"
            R"({"article":"9","article_for_display":"T-9","title":"Чай","price":"99.99","gtin":"",)"
            R"("residues":[{"quantity":2}],"brand":"","display_in_showcase":1}])").array();
        QCOMPARE(products, expected);
        // Goods 3 and 5 have a catalogue and 9 does not, so the last id is 5, not 9.
        QCOMPARE(client.lastId(), 5);

        // setTS writes last_id and export_ts as one row through the writing connection; the check
        // matches both, with ts to the millisecond in the text form runSql prints.
        client.setTS();
        QVERIFY2(db.runSql(QStringLiteral("SELECT 'STAMP', last_id, export_ts FROM t_horoshop_export_log;\n"), &out), qPrintable(out));
        QVERIFY2(out.contains(QRegularExpression(QStringLiteral("STAMP\\s+5\\s+") +
                                                 client.ts().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")))),
                 qPrintable(out));
        // Goods exported before the stamp are not read again.
        QCOMPARE(client.getNomens(), QJsonArray());
        // The empty second read leaves lastId at 5 instead of resetting it.
        QCOMPARE(client.lastId(), 5);
        const QString written = readLog(log);
        QVERIFY2(written.contains(QLatin1String("Horoshop: Connect to base - OK")), qPrintable(written));
        // The configured password must not appear in the log.
        QVERIFY2(!written.contains(QStringLiteral("Пароль")), qPrintable(written));
    }

    void changeOpenDuringAnExport_data()
    {
        QTest::addColumn<bool>("asLogin");
        QTest::newRow("as the administrator") << false;
        // It cannot see the administrator's open transaction.
        QTest::newRow("as a login that sees only its own transactions") << true;
    }

    // A change whose transaction is open while an export reads goes with the next export.
    void changeOpenDuringAnExport()
    {
        QFETCH(bool, asLogin);
        FB_TEST_DB(db, FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("shoplate"));
        QString out;
        QVERIFY2(db.runSql(shopSql(QStringLiteral("goods")), &out), qPrintable(out));
        sDataBase description = db.description();
        // For the login case, a non-administrator account is created once and granted all rights
        // on the new base, and the client then connects as that account.
        if (asLogin) {
            const QString login = m_accounts.name(QStringLiteral("shop"));
            if (!TestAccounts::serverLogins().contains(login)) {
                FbServiceUser user;
                user.userName = login.toStdString();
                user.password = m_password.toStdString();
                TestAccounts::admin()->addUser(user);
            }
            // owner connects with the base's own description in order to grant rights to the
            // login.
            FbConnection owner(db);
            QCOMPARE(owner.exec({TestAccounts::grantAllSql(login)}), QString());
            description.userName = login;
            description.userPassword = m_password;
        }
        DBClient client;
        QCOMPARE(client.Init(description, log, QString()), 1);
        // The first export takes all three goods, and setTS stamps them.
        QCOMPARE(client.getNomens().size(), 3);
        client.setTS();
        FbConnection late(db);
        // hold runs the update in a transaction it leaves open, so good 3's change is invisible to
        // other transactions until commit.
        const QString held = late.hold(
            {QStringLiteral("update t_horoshop_goods set out_price = 1, changed_at = current_timestamp where "
                            "nomen_id = 3")});
        QVERIFY2(held.isEmpty(), qPrintable(held));
        // The pause makes good 3's changed_at strictly earlier than good 5's, so good 3's change
        // time lies before the export that misses it.
        QThread::msleep(20);
        FbConnection other(db);
        QCOMPARE(other.exec({QStringLiteral("update t_horoshop_goods set out_price = 2, changed_at = "
                                            "current_timestamp where nomen_id = 5")}),
                 QString());

        // Sees only good 5, committed at price 2, because good 3's transaction is still open.
        const QJsonArray during = client.getNomens();
        client.setTS();
        // The commit comes after the stamp, while good 3's changed_at is older than that stamp,
        // yet the next read must still return it.
        QCOMPARE(late.commit(), QString());
        const QJsonArray after = client.getNomens();

        QCOMPARE(during.size(), 1);
        QCOMPARE(during.first().toObject().value(QStringLiteral("price")).toString(), QStringLiteral("2.00"));
        QStringList prices;
        for (const QJsonValue& product : after)
            prices << product.toObject().value(QStringLiteral("article")).toString() + QLatin1Char('=')
                    + product.toObject().value(QStringLiteral("price")).toString();
        // Checked with contains because other goods may come along too; only good 3 at its new
        // price is required.
        QVERIFY2(prices.contains(QStringLiteral("3=1.00")), qPrintable(prices.join(QLatin1Char(' '))));
    }

    // A good changed by an update that does not touch its stamp goes with the next export, as a new one does.
    void updatedGoodsGoAgain()
    {
        FB_TEST_DB(db, FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("shopupd"));
        QString out;
        QVERIFY2(db.runSql(shopSql(QStringLiteral("goods")), &out), qPrintable(out));
        DBClient client;
        QCOMPARE(client.Init(db.description(), log, QString()), 1);
        QCOMPARE(client.getNomens().size(), 3);
        client.setTS();
        FbConnection change(db);
        // The statement itself does not set changed_at; exactly one good must come back, at the
        // new price.
        QCOMPARE(change.exec({QStringLiteral("update t_horoshop_goods set out_price = 41 where nomen_id = 5")}), QString());
        const QJsonArray after = client.getNomens();
        QCOMPARE(after.size(), 1);
        QCOMPARE(after.first().toObject().value(QStringLiteral("price")).toString(), QStringLiteral("41.00"));
    }

    // A procedure that fails after two rows gives no goods at all, and the error is logged.
    void brokenReadGivesNothing()
    {
        FB_TEST_DB(db, FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("shopbrk"));
        QString out;
        QVERIFY2(db.runSql(shopSql(QStringLiteral("goods")) + shopSql(QStringLiteral("broken_nomens")), &out),
                 qPrintable(out));
        DBClient client;
        QCOMPARE(client.Init(db.description(), log, QString()), 1);
        // Rows read before the error are discarded: the result is an empty array and lastId is 0.
        QCOMPARE(client.getNomens(), QJsonArray());
        QCOMPARE(client.lastId(), 0);
        const QString written = readLog(log);
        QVERIFY2(written.contains(QLatin1String("getNomens")), qPrintable(written));
        // The error text depends on the server's wording, so either form is accepted.
        QVERIFY2(written.contains(QLatin1String("divide by zero"), Qt::CaseInsensitive) ||
                     written.contains(QLatin1String("Arithmetic"), Qt::CaseInsensitive),
                 qPrintable(written));
    }

    // The base refuses to commit the stamp: the failure is in the log, the stamp does not advance, and no
    // transaction is left open to be committed later.
    void refusedStampCommit()
    {
        FB_TEST_DB(db, FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("shopts"));
        QString out;
        // The commit trigger raises e_stamp_refused only in a transaction that inserted into the
        // export log, so setTS's commit fails while reads and the other transactions commit
        // normally.
        QVERIFY2(db.runSql(shopSql(QStringLiteral("goods")) + QStringLiteral(R"(
CREATE EXCEPTION e_stamp_refused 'stamp refused';
SET TERM ^ ;
CREATE TRIGGER export_log_poison FOR t_horoshop_export_log AFTER INSERT AS
BEGIN
    RDB$SET_CONTEXT('USER_TRANSACTION', 'REFUSE_COMMIT', '1');
END^
CREATE TRIGGER refuse_commit ON TRANSACTION COMMIT AS
BEGIN
    IF (RDB$GET_CONTEXT('USER_TRANSACTION', 'REFUSE_COMMIT') = '1') THEN EXCEPTION e_stamp_refused;
END^
SET TERM ; ^
COMMIT;
)"),
                           &out),
                 qPrintable(out));
        {
            DBClient client;
            QCOMPARE(client.Init(db.description(), log, QString()), 1);
            // getNomens still works, since its transaction inserts nothing into the export log.
            QVERIFY(!client.getNomens().isEmpty());
            client.setTS();
            QVERIFY2(readLog(log).contains(QLatin1String("stamp refused")), qPrintable(readLog(log)));
            // Counts the transactions of user attachments other than runSql's own; 0 means that,
            // while the client still exists, neither its read nor its refused write left a
            // transaction open.
            QVERIFY2(db.runSql(QStringLiteral("SELECT 'OPEN', COUNT(*) FROM mon$transactions t JOIN mon$attachments a "
                                              "ON a.mon$attachment_id = t.mon$attachment_id WHERE a.mon$system_flag = 0 "
                                              "AND t.mon$attachment_id <> CURRENT_CONNECTION;\n"),
                               &out),
                     qPrintable(out));
            QVERIFY2(out.contains(QRegularExpression(QStringLiteral("OPEN\\s+0"))), qPrintable(out));
        }
        // After the client is gone the export log is still empty, so the refused row was not
        // committed later.
        QVERIFY2(db.runSql(QStringLiteral("SELECT 'STAMPS', COUNT(*) FROM t_horoshop_export_log;\n"), &out), qPrintable(out));
        QVERIFY2(out.contains(QRegularExpression(QStringLiteral("STAMPS\\s+0"))), qPrintable(out));
    }

    // Connections end with their client: a base with the same path but a wrong password must
    // not read through the connection that an earlier client opened.
    void connectionsEndWithTheClient()
    {
        FB_TEST_DB(db, FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("shopcon"));
        const QStringList before = QSqlDatabase::connectionNames();
        {
            DBClient client;
            QCOMPARE(client.Init(db.description(), log, QString()), 1);
            // Init adds two named connections to the global list, and destroying the client
            // removes both.
            QCOMPARE(QSqlDatabase::connectionNames().size(), before.size() + 2);
        }
        QCOMPARE(QSqlDatabase::connectionNames(), before);

        // Same path and user, but a wrong password: Init must fail here, which shows it did not
        // reuse a connection from the earlier client.
        sDataBase wrong = db.description();
        wrong.userPassword = QStringLiteral("not-the-password");
        DBClient client;
        QCOMPARE(client.Init(wrong, log, QString()), 0);
        QVERIFY(!client.isConnected());
        const QStringList lines = readLog(log).split(QLatin1Char('\n'));
        QCOMPARE(lines.filter(QStringLiteral("Horoshop:")).size(), 3);  // one OK, then both errors
        // The wrong password must not appear in the error lines.
        QVERIFY(!readLog(log).contains(QLatin1String("not-the-password")));
        // A client whose Init failed returns empty results.
        QCOMPARE(client.getConfig(), QJsonObject());
        QCOMPARE(client.getNomens(), QJsonArray());
    }
};

QTEST_GUILESS_MAIN(TestDBClient)
#include "tst_dbclient.moc"
