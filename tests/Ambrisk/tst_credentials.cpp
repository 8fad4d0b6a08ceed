/*
 * Checks that Credentials::load takes SysdbaPassword from the [Credentials] group of an ini file,
 * keeps the default when the file, group or key is absent, and leaves the file as it was. Each row
 * writes its bytes, or nothing, to a temporary rep_srv.ini, resets the shared Credentials state,
 * loads, and reads the password both through sysdbaPassword and through value by key name. Rows
 * cover commas, blanks, quotes, Cyrillic text, a byte order mark with CRLF line ends, and an empty
 * value.
 */
#include "Ambrisk/credentials.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

class TestCredentials : public QObject
{
    Q_OBJECT
private slots:
    void loadFromIni_data()
    {
        QTest::addColumn<QByteArray>("ini");  // null: no file at all
        QTest::addColumn<QString>("expected");

        QTest::newRow("no file keeps the default") << QByteArray() << "trobanexil";
        QTest::newRow("no group keeps the default") << QByteArray("[General]\nSysdbaPassword=wrong\n") << "trobanexil";
        QTest::newRow("group without the key keeps the default")
            << QByteArray("[Credentials]\nOtherKey=x\n") << "trobanexil";
        QTest::newRow("key overrides") << QByteArray("[Main]\nPort=1\n\n[Credentials]\nSysdbaPassword=s3cret\n")
                                       << "s3cret";
        // Commas and blanks stay in the value exactly as written; the value is not split into a
        // list.
        QTest::newRow("value with a comma") << QByteArray("[Credentials]\nSysdbaPassword=a,b\n") << "a,b";
        QTest::newRow("value with a comma and blanks")
            << QByteArray("[Credentials]\nSysdbaPassword=a , b\n") << "a , b";
        QTest::newRow("quoted value with blanks and a semicolon")
            << QByteArray("[Credentials]\nSysdbaPassword=\"p w;d\"\n") << "p w;d";
        QTest::newRow("Cyrillic value") << QString("[Credentials]\nSysdbaPassword=пароль\n").toUtf8() << "пароль";
        QTest::newRow("Cyrillic value with a comma")
            << QString("[Credentials]\nSysdbaPassword=пароль, ключ\n").toUtf8() << "пароль, ключ";
        QTest::newRow("byte order mark, CRLF")
            << QByteArray("\xEF\xBB\xBF[Credentials]\r\nSysdbaPassword=\xD0\xB9\r\n") << "й";
        // An empty value still replaces the default: only a missing file, group or key keeps it.
        QTest::newRow("empty value is taken") << QByteArray("[Credentials]\nSysdbaPassword=\n") << "";
    }

    void loadFromIni()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QString, expected);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString file = dir.filePath(QStringLiteral("rep_srv.ini"));
        if (!ini.isNull()) {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(ini);
        }
        // Taken before loading so the end of the test can show the modification time did not
        // change.
        const QDateTime written = QFileInfo(file).lastModified();

        // Credentials keeps state between calls; resetting before loading stops an earlier row's
        // password from letting a default-keeping row pass, and resetting afterwards leaves later
        // rows clean.
        Credentials::reset();
        Credentials::load(file);
        QCOMPARE(Credentials::sysdbaPassword(), expected);
        QCOMPARE(Credentials::value(QString::fromLatin1(Credentials::SysdbaPassword)), expected);
        // An unknown key gives an empty string, not the default password.
        QCOMPARE(Credentials::value(QStringLiteral("NoSuchKey")), QString());
        Credentials::reset();

        // The file is read, never written: missing keys are not added to it.
        QCOMPARE(QFile::exists(file), !ini.isNull());
        if (!ini.isNull()) {
            QFile f(file);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), ini);
            // Checked on top of the bytes, since rewriting the file with identical content would
            // still change its modification time.
            QCOMPARE(QFileInfo(file).lastModified(), written);
        }
    }
};

QTEST_GUILESS_MAIN(TestCredentials)
#include "tst_credentials.moc"
