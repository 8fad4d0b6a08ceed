/*
 * Checks the FB_TEST_DB helper. Inside its block it makes a database file at db.path(). runSql
 * runs a script, can return its output text, and returns false on a failing statement. Leaving the
 * block deletes the file.
 */
#include "fbtestdb.h"

#include <QFile>
#include <QtTest>

class TestFbTestDb : public QObject
{
    Q_OBJECT
private slots:
    void createsLoadsAndDrops()
    {
        QString path;
        {
            FB_TEST_DB(db, QStringList(), QStringLiteral("smoke"));
            path = db.path();
            QVERIFY(QFile::exists(path));
            QString out;
            QVERIFY2(db.runSql(QStringLiteral("CREATE TABLE t (s VARCHAR(10));\nCOMMIT;\n"
                                              "INSERT INTO t VALUES ('Привет');\nCOMMIT;\n"
                                              "SELECT s, CHARACTER_LENGTH(s) FROM t;\n"),
                               &out),
                     qPrintable(out));
            QVERIFY2(out.contains(QStringLiteral("Привет")), qPrintable(out));
            // The six Cyrillic letters are twelve bytes in UTF-8, so "6" shows that the length
            // counts characters.
            QVERIFY2(out.contains(QLatin1String("6")), qPrintable(out));
            QVERIFY(!db.runSql(QStringLiteral("SELECT * FROM missing_table;\n")));
        }
        QVERIFY(!QFile::exists(path));
    }
};

QTEST_GUILESS_MAIN(TestFbTestDb)
#include "tst_fbtestdb.moc"
