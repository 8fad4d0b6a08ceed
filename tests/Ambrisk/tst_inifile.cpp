// The programs' INI reader on real files: every value decoded as UTF-8 and the same way whether
// or not it holds a comma, and write-backs that leave every byte outside the changed keys.
#include "Ambrisk/inifile.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// The UTF-8 byte order mark, put in front of the file in half of the text() variants and in
// writeBacks.
const QByteArray utf8Bom("\xEF\xBB\xBF");

// An empty array on a missing file, so a byte comparison fails instead of stopping.
QByteArray readFile(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// True only when every byte was written.
bool writeFile(QString const& path, QByteArray const& data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}
}

class TestIniFile : public QObject
{
    Q_OBJECT
private slots:
    // Per the rows, unquoted text is trimmed and cut at ";". Text in quotes keeps blanks and ";"
    // but loses the quotes. A backslash escapes t, a backslash and a quote. A comma never changes
    // any of this, e.g. "  a,b  " gives "a,b" while "a , b" keeps its inner blanks.
    void text_data()
    {
        QTest::addColumn<QByteArray>("written");   // the bytes after "Value="
        QTest::addColumn<QString>("expected");

        QTest::newRow("ASCII") << QByteArray("s3cret") << "s3cret";
        QTest::newRow("Cyrillic") << QString("пароль").toUtf8() << "пароль";
        QTest::newRow("Cyrillic with a comma") << QString("пароль, ключ").toUtf8() << "пароль, ключ";
        QTest::newRow("Cyrillic path with a comma") << QString("/data/база,1.fdb").toUtf8() << "/data/база,1.fdb";
        QTest::newRow("blanks around a comma") << QByteArray("a , b") << "a , b";
        QTest::newRow("blanks around the value") << QByteArray("  a,b  ") << "a,b";
        QTest::newRow("quoted") << QByteArray("\"p w;d\"") << "p w;d";
        QTest::newRow("quoted with a comma") << QByteArray("\"a,b\"") << "a,b";
        // A quoted part followed by unquoted text joins the two: "x;й" keeps its semicolon, and ",
        // z" is appended unchanged.
        QTest::newRow("quoted part, then a comma") << QString("\"x;й\", z").toUtf8() << "x;й, z";
        QTest::newRow("comment") << QString("пароль ; old one").toUtf8() << "пароль";
        // The comment is cut even after a comma; the blank before ";" goes with it.
        QTest::newRow("comment after a comma") << QString("па,ро ; old one").toUtf8() << "па,ро";
        QTest::newRow("escapes, with and without a comma") << QByteArray("a\\tb\\\\c") << "a\tb\\c";
        QTest::newRow("escapes and a comma") << QByteArray("a\\tb,\\\\c") << "a\tb,\\c";
        QTest::newRow("escaped quote and a comma") << QByteArray("a\\\",b") << "a\",b";
    }

    // The value reads the same with and without a byte order mark, and with CRLF line ends.
    void text()
    {
        QFETCH(QByteArray, written);
        QFETCH(QString, expected);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("rep_srv.ini"));
        // Four files per row: without and with the byte order mark, each with LF and with CRLF.
        for (QByteArray const& start : {QByteArray(), utf8Bom}) {
            for (QByteArray const& end : {QByteArray("\n"), QByteArray("\r\n")}) {
                // Lines sit before and after Value, so a value that ran into its neighbours would
                // show in the comparisons below.
                const QByteArray data = start + "; comment" + end + "[Group]" + end + "Before=1" + end + "Value="
                                        + written + end + "After=2" + end;
                QVERIFY(writeFile(path, data));
                const IniFile ini(path);
                QVERIFY(ini.contains(QStringLiteral("Group"), QStringLiteral("Value")));
                QCOMPARE(ini.text(QStringLiteral("Group"), QStringLiteral("Value"), QStringLiteral("default")), expected);
                // After follows Value, so reading it as 2 shows that Value's line end, LF or CRLF,
                // was recognised.
                QCOMPARE(ini.intValue(QStringLiteral("Group"), QStringLiteral("After"), 0), 2);
                // Reading must never write: the file keeps its exact bytes.
                QCOMPARE(readFile(path), data);
            }
        }
    }

    // Only the changed keys' lines differ afterwards: comments, other values, the byte order
    // mark, CRLF and repeated groups stay as they were.
    void writeBacks()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("kasa_dbs.ini"));
        // CleanDB appears twice, and its first block holds Version twice, once with blanks around
        // "=".
        const QByteArray before = utf8Bom + QString("; написано вручную\r\n"
                                                "[CleanDB]\r\n"
                                                "Version = 3\r\n"
                                                "Note=база, вторая\r\n"
                                                "Version=4\r\n"
                                                "\r\n"
                                                "[Other]\r\n"
                                                "Flag=1\r\n"
                                                "Old=x\r\n"
                                                "[CleanDB]\r\n"
                                                "Tail=пусто\r\n").toUtf8();
        QVERIFY(writeFile(path, before));

        IniFile ini(path);
        // Of the duplicates, the last Version line is the one read: 4, not 3.
        QCOMPARE(ini.intValue(QStringLiteral("CleanDB"), QStringLiteral("Version"), 0), 4);
        // Only that last line changes; "Version = 3" stays byte for byte.
        ini.setValue(QStringLiteral("CleanDB"), QStringLiteral("Version"), QStringLiteral("7"));
        // A new key of a repeated group goes at the end of the group's last block, after Tail.
        ini.setValue(QStringLiteral("CleanDB"), QStringLiteral("Added"), QString("новое"));
        // A new group is appended after a blank line, with CRLF like the lines before it.
        ini.setValue(QStringLiteral("New"), QStringLiteral("Key"), QStringLiteral("v"));
        // Only the Old line disappears; [Other] and Flag stay.
        ini.remove(QStringLiteral("Other"), QStringLiteral("Old"));
        // The change is visible before save.
        QCOMPARE(ini.intValue(QStringLiteral("CleanDB"), QStringLiteral("Version"), 0), 7);
        QVERIFY(ini.save());

        const QByteArray after = utf8Bom + QString("; написано вручную\r\n"
                                               "[CleanDB]\r\n"
                                               "Version = 3\r\n"
                                               "Note=база, вторая\r\n"
                                               "Version=7\r\n"
                                               "\r\n"
                                               "[Other]\r\n"
                                               "Flag=1\r\n"
                                               "[CleanDB]\r\n"
                                               "Tail=пусто\r\n"
                                               "Added=новое\r\n"
                                               "\r\n"
                                               "[New]\r\n"
                                               "Key=v\r\n").toUtf8();
        // Compared as bytes, so the byte order mark, CRLF, the blank line and the order of every
        // line are all checked.
        QCOMPARE(readFile(path), after);

        const IniFile reread(path);
        QCOMPARE(reread.intValue(QStringLiteral("CleanDB"), QStringLiteral("Version"), 0), 7);
        QCOMPARE(reread.text(QStringLiteral("CleanDB"), QStringLiteral("Added"), QString()), QString("новое"));
        // The comma in the untouched Note still reads back as part of one value.
        QCOMPARE(reread.text(QStringLiteral("CleanDB"), QStringLiteral("Note"), QString()), QString("база, вторая"));
        QVERIFY(!reread.contains(QStringLiteral("Other"), QStringLiteral("Old")));
    }
};

QTEST_GUILESS_MAIN(TestIniFile)
#include "tst_inifile.moc"
