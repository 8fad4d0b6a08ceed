#include "Ambrisk/SQLRun/sqlrun.h"
#include "Ambrisk/SQLRun/sqlrunfb.h"
#include "Ambrisk/credentials.h"
#include "fbtestdb.h"
#include "parentsignals.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QtTest>

namespace {
QByteArray cp1251(QString const& text)
{
    return QTextCodec::codecForName("Windows-1251")->fromUnicode(text);
}

QString fromCp1251(QByteArray const& bytes)
{
    return QTextCodec::codecForName("Windows-1251")->toUnicode(bytes);
}

void writeFile(QString const& path, QByteArray const& data)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(file.errorString()));
    QCOMPARE(file.write(data), qint64(data.size()));
}

QByteArray readFile(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString errorPrefix(int line)
{
    return QStringLiteral("Error! In ''../../src/Ambrisk/SQLRun/SQLRunFB::execScript', line:%1'. Text: ").arg(line);
}

QStringList toolArgs(QString const& wrapped, QString const& result)
{
    return {QStringLiteral("-q"), QStringLiteral("-ch"), QStringLiteral("win1251"), QStringLiteral("-i"), wrapped,
            QStringLiteral("-o"), result, QStringLiteral("-m"), QStringLiteral("-m2")};
}
}

class TestSQLRun : public QObject
{
    Q_OBJECT

    QTemporaryDir m_toolDir;
    QString m_tool;

    QString record(QString const& name) const { return m_toolDir.filePath(name); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_toolDir.isValid());
        // Stands in for isql where a test must see exactly how the tool is called: it keeps
        // its arguments, its signal masks, the input file's mode and bytes, and prints the file
        // "stdout".
        m_tool = m_toolDir.filePath(QStringLiteral("fake-isql"));
        writeFile(m_tool, QStringLiteral("#!/bin/sh\n"
                                         "dir='%1'\n"
                                         "printf '%s\\n' \"$@\" > \"$dir/call.args\"\n"
                                         "%2\n"
                                         "prev=''\n"
                                         "for a in \"$@\"; do [ \"$prev\" = -i ] && in=\"$a\"; prev=\"$a\"; done\n"
                                         "stat -c %a \"$in\" > \"$dir/call.mode\"\n"
                                         "cp \"$in\" \"$dir/call.input\"\n"
                                         "[ -f \"$dir/stdout\" ] && cat \"$dir/stdout\"\n"
                                         "exit 0\n")
                              .arg(m_toolDir.path(), recordSignalMasks(record(QStringLiteral("call.signals"))))
                              .toUtf8());
        QVERIFY(QFile::setPermissions(m_tool, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    void init()
    {
        for (const char* name : {"call.args", "call.signals", "call.mode", "call.input", "stdout"})
            QFile::remove(record(QLatin1String(name)));
    }

    void cleanup() { Credentials::reset(); }

    // The real tool on the real server: WIN1251 text arrives byte for byte, a failing
    // statement neither stops the script nor fails the run, and no password is left behind.
    void runsScriptOnServer()
    {
        FB_TEST_DB(db, QStringList(), QStringLiteral("sqlrun"));
        QVERIFY2(QFileInfo(SQLRunFB::defaultToolPath).isExecutable(),
                 qPrintable(SQLRunFB::defaultToolPath + QStringLiteral(" is missing (scripts/test.sh links it)")));
        Credentials::set(QString::fromLatin1(Credentials::SysdbaPassword), FbTestDb::password());

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString script = dir.filePath(QStringLiteral("md_upd.sql"));
        const QString result = dir.filePath(QStringLiteral("5001.log"));
        const QStringList names{QStringLiteral("Молоко «Весёлый молочник» 3,2%"),
                                QStringLiteral("Хлеб ржаной; ЁёЪъ №5 — после ошибки")};
        writeFile(script, cp1251(QStringLiteral("CREATE TABLE goods (id INTEGER NOT NULL, name VARCHAR(60));\n"
                                                "COMMIT;\n"
                                                "INSERT INTO goods VALUES (1, '%1');\n"
                                                "INSERT INTO missing_table VALUES (1);\n"
                                                "INSERT INTO goods VALUES (2, '%2');\n"
                                                "COMMIT;\n"
                                                "SELECT id, name FROM goods ORDER BY id;\n")
                                     .arg(names[0], names[1])));

        // The description's own login is not the one the tool uses.
        sDataBase description = db.description(5001);
        description.userName = QStringLiteral("NOBODY");
        description.userPassword = QStringLiteral("wrong");
        SQLRun run(description, nullptr);
        QCOMPARE(run.sqlRun->toolPath, QStringLiteral("/opt/firebird/bin/isql"));
        QVERIFY2(run.sqlRun->execScript(script, result, db.connectString()), qPrintable(run.sqlRun->errorText));
        QVERIFY2(!run.sqlRun->isError, qPrintable(run.sqlRun->errorText));

        const QString output = fromCp1251(readFile(result));
        QVERIFY2(output.contains(QLatin1String("MISSING_TABLE")) && output.contains(QLatin1String("Table unknown")),
                 qPrintable(output));
        for (const QString& name : names)
            QVERIFY2(output.contains(name), qPrintable(output));

        QString rows;
        QVERIFY2(db.runSql(QStringLiteral("SELECT id, CAST(name AS VARCHAR(60) CHARACTER SET OCTETS) FROM goods ORDER BY id;\n"),
                           &rows),
                 qPrintable(rows));
        const QRegularExpression row(QStringLiteral("^\\s*(\\d+)\\s+([0-9A-F]+)\\s*$"), QRegularExpression::MultilineOption);
        QStringList stored;
        for (auto it = row.globalMatch(rows); it.hasNext();) {
            const auto m = it.next();
            stored << m.captured(1) + QLatin1Char(' ') + m.captured(2);
        }
        QCOMPARE(stored, QStringList({QStringLiteral("1 ") + QString::fromLatin1(cp1251(names[0]).toHex().toUpper()),
                                      QStringLiteral("2 ") + QString::fromLatin1(cp1251(names[1]).toHex().toUpper())}));

        QVERIFY(!QFile::exists(script + QStringLiteral("5001")));
        const QByteArray password = cp1251(FbTestDb::password());
        const auto files = QDir(dir.path()).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
        for (const QFileInfo& file : files)
            QVERIFY2(!readFile(file.filePath()).contains(password), qPrintable(file.filePath()));
    }

    void wrapsScriptForTool_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QByteArray>("toolOutput");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QByteArray>("passwordInScript");

        QTest::newRow("cp1251 script, tool prints")
            << cp1251(QStringLiteral("INSERT INTO t VALUES ('Привет, №1 «ёлка»');\n-- комментарий\n"))
            << cp1251(QStringLiteral("вывод инструмента\n")) << QStringLiteral("pa'ss") << QByteArray("pa''ss");
        QTest::newRow("empty script, tool silent") << QByteArray() << QByteArray() << QString() << QByteArray("trobanexil");
    }

    // The exact wrapped script and command line, the script's mode while the tool reads it,
    // and what lands in the result file. The tool starts with the default signal mask and
    // dispositions although the server program blocks SIGTERM.
    void wrapsScriptForTool()
    {
        QFETCH(QByteArray, script);
        QFETCH(QByteArray, toolOutput);
        QFETCH(QString, password);
        QFETCH(QByteArray, passwordInScript);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString scriptFile = dir.filePath(QStringLiteral("md_upd.sql"));
        const QString result = dir.filePath(QStringLiteral("run.log"));
        writeFile(scriptFile, script);
        writeFile(result, "written by the tool\n");
        if (!toolOutput.isEmpty())
            writeFile(record(QStringLiteral("stdout")), toolOutput);
        if (!password.isEmpty())
            Credentials::set(QString::fromLatin1(Credentials::SysdbaPassword), password);

        sDataBase description;
        description.port = 5003;
        description.driverName = QStringLiteral("QFIREBIRD");
        description.userName = QStringLiteral("nobody");
        description.userPassword = QStringLiteral("secret");
        SQLRun run(description, nullptr);
        run.sqlRun->toolPath = m_tool;
        {
            ParentSignals parent;
            QVERIFY2(run.sqlRun->execScript(scriptFile, result, QStringLiteral("db-host:/data/base.fdb")),
                     qPrintable(run.sqlRun->errorText));
        }
        QVERIFY(!run.sqlRun->isError);
        QCOMPARE(readFile(record(QStringLiteral("call.signals"))), defaultSignalMasks);

        const QString wrapped = scriptFile + QStringLiteral("5003");
        QCOMPARE(readFile(record(QStringLiteral("call.args"))),
                 toolArgs(wrapped, result).join(QLatin1Char('\n')).toUtf8() + '\n');
        QCOMPARE(readFile(record(QStringLiteral("call.mode"))), QByteArray("600\n"));
        QCOMPARE(readFile(record(QStringLiteral("call.input"))),
                 "SET NAMES WIN1251;\n\nCONNECT 'db-host:/data/base.fdb' USER 'SYSDBA' PASSWORD '" + passwordInScript
                     + "';\n\nCOMMIT WORK;\n\n" + script + '\n');
        QVERIFY(!QFile::exists(wrapped));
        QCOMPARE(readFile(result), "written by the tool\n" + (toolOutput.isEmpty() ? QByteArray() : toolOutput + '\n'));
    }

    void failures_data()
    {
        QTest::addColumn<QString>("driver");
        QTest::addColumn<bool>("scriptExists");
        QTest::addColumn<bool>("wrappedBlocked");
        QTest::addColumn<bool>("toolExists");
        QTest::addColumn<bool>("resultDirExists");
        QTest::addColumn<bool>("expected");
        QTest::addColumn<int>("line");
        QTest::addColumn<QString>("textEnd");

        QTest::newRow("other driver") << "QIBASE" << true << false << true << true << false << 0 << "";
        QTest::newRow("script missing") << "QFIREBIRD" << false << false << true << true << false << 33
                                        << "No such file or directory File name:%script";
        QTest::newRow("wrapped script cannot be made") << "QFIREBIRD" << true << true << true << true << false << 46
                                                       << " File name:%wrapped";
        QTest::newRow("tool missing") << "QFIREBIRD" << true << false << false << true << false << 69
                                      << " %tool -q -ch win1251 -i %wrapped -o %result -m -m2";
        QTest::newRow("result cannot be appended") << "QFIREBIRD" << true << false << true << false << true << 92
                                                   << "No such file or directory File name:%result";
    }

    // Each failure gives its text and result; the error stays set through a later good run.
    void failures()
    {
        QFETCH(QString, driver);
        QFETCH(bool, scriptExists);
        QFETCH(bool, wrappedBlocked);
        QFETCH(bool, toolExists);
        QFETCH(bool, resultDirExists);
        QFETCH(bool, expected);
        QFETCH(int, line);
        QFETCH(QString, textEnd);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString script = dir.filePath(QStringLiteral("md_upd.sql"));
        const QString wrapped = script + QStringLiteral("5001");
        const QString result = dir.filePath(resultDirExists ? QStringLiteral("5001.log") : QStringLiteral("gone/5001.log"));
        const QString tool = toolExists ? m_tool : dir.filePath(QStringLiteral("no-such-isql"));
        if (scriptExists)
            writeFile(script, "SELECT 1 FROM RDB$DATABASE;\n");
        if (wrappedBlocked)
            QVERIFY(QDir().mkdir(wrapped));
        writeFile(record(QStringLiteral("stdout")), "tool output\n");

        sDataBase description;
        description.port = 5001;
        description.driverName = driver;
        SQLRun run(description, nullptr);
        run.sqlRun->toolPath = tool;
        QCOMPARE(run.sqlRun->execScript(script, result, QStringLiteral("127.0.0.1:/db.fdb")), expected);
        QCOMPARE(run.sqlRun->isError, line != 0);
        const QString text = run.sqlRun->errorText;
        if (line == 0) {
            QVERIFY(text.isEmpty());
        } else {
            QVERIFY2(text.startsWith(errorPrefix(line)), qPrintable(text));
            textEnd.replace(QLatin1String("%script"), script)
                .replace(QLatin1String("%wrapped"), wrapped)
                .replace(QLatin1String("%result"), result)
                .replace(QLatin1String("%tool"), tool);
            QVERIFY2(text.endsWith(textEnd), qPrintable(text));
        }
        QCOMPARE(QFile::exists(record(QStringLiteral("call.args"))), expected);
        QCOMPARE(QFileInfo(wrapped).isDir(), wrappedBlocked);
        QCOMPARE(QFileInfo(wrapped).isFile(), false);

        // A later good run on the same runner clears nothing.
        const QString good = dir.filePath(QStringLiteral("good.sql"));
        writeFile(good, "SELECT 1 FROM RDB$DATABASE;\n");
        run.sqlRun->toolPath = m_tool;
        QCOMPARE(run.sqlRun->execScript(good, dir.filePath(QStringLiteral("good.log")), QStringLiteral("127.0.0.1:/db.fdb")),
                 driver == QLatin1String("QFIREBIRD"));
        QCOMPARE(run.sqlRun->isError, line != 0);
        QCOMPARE(run.sqlRun->errorText, text);
    }
};

QTEST_GUILESS_MAIN(TestSQLRun)
#include "tst_sqlrun.moc"
