#include "Ambrisk/SQLRun/sqlrun.h"
#include "Ambrisk/SQLRun/sqlrunfb.h"
#include "Ambrisk/credentials.h"
#include "fbconnection.h"
#include "fbtestdb.h"
#include "parentsignals.h"

#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QThread>
#include <QtTest>

#include <functional>
#include <memory>

namespace {
// Scripts and tool output are WIN1251 bytes, matching the -ch win1251 argument the runner passes.
QByteArray cp1251(QString const& text)
{
    return QTextCodec::codecForName("Windows-1251")->fromUnicode(text);
}

QString fromCp1251(QByteArray const& bytes)
{
    return QTextCodec::codecForName("Windows-1251")->toUnicode(bytes);
}

// A failed check here records the failure and returns from this helper only; the calling test goes
// on.
void writeFile(QString const& path, QByteArray const& data)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(file.errorString()));
    QCOMPARE(file.write(data), qint64(data.size()));
}

// A missing file reads as empty, so a check on a record the tool never wrote fails on its content.
QByteArray readFile(QString const& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The head of the runner's error text; each failure row gives the line number this text must name,
// which pins the check that failed.
QString errorPrefix(int line)
{
    return QStringLiteral("Error! In ''../../src/Ambrisk/SQLRun/SQLRunFB::execScript', line:%1'. Text: ").arg(line);
}

// The exact arguments the runner passes, with the result file after -o.
QStringList toolArgs(QString const& result)
{
    return {QStringLiteral("-q"), QStringLiteral("-ch"), QStringLiteral("win1251"), QStringLiteral("-o"), result,
            QStringLiteral("-m"), QStringLiteral("-m2")};
}

// No file below `dir` holds `secret`.
void checkNoSecret(QString const& dir, QByteArray const& secret)
{
    // Also visits hidden and system files and subfolders, so a leftover temporary file holding the
    // password is found.
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        QVERIFY2(!readFile(it.next()).contains(secret), qPrintable(it.filePath()));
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
        // its arguments, its signal masks, its folder and what it reads on standard input,
        // prints the file "stdout" and ends with the code in the file "exit" (else 0).
        m_tool = m_toolDir.filePath(QStringLiteral("fake-isql"));
        // QString::arg fills only %1 and %2, so the shell's own '%s' passes through. The cat of
        // standard input runs before the scripted output, so the runner's input is captured whole.
        writeFile(m_tool, QStringLiteral("#!/bin/sh\n"
                                         "dir='%1'\n"
                                         "printf '%s\\n' \"$@\" > \"$dir/call.args\"\n"
                                         "%2\n"
                                         "pwd -P > \"$dir/call.dir\"\n"
                                         "cat > \"$dir/call.input\"\n"
                                         "[ -f \"$dir/stdout\" ] && cat \"$dir/stdout\"\n"
                                         "[ -f \"$dir/exit\" ] && exit \"$(cat \"$dir/exit\")\"\n"
                                         "exit 0\n")
                              .arg(m_toolDir.path(), recordSignalMasks(record(QStringLiteral("call.signals"))))
                              .toUtf8());
        // Owner-only permissions, with the execute bit so the runner can start it.
        QVERIFY(QFile::setPermissions(m_tool, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    void init()
    {
        // Clears the records before each test, so a missing call.args later shows the tool was not
        // started.
        for (const char* name : {"call.args", "call.signals", "call.dir", "call.input", "stdout", "exit"})
            QFile::remove(record(QLatin1String(name)));
    }

    // Keeps a password set by one test from reaching the next.
    void cleanup() { Credentials::reset(); }

    // The real tool on the real server: WIN1251 text arrives byte for byte, a failing
    // statement neither stops the script nor fails the run, and no password is left behind.
    void runsScriptOnServer()
    {
        FB_TEST_DB(db, QStringList(), QStringLiteral("sqlrun"));
        QVERIFY2(QFileInfo(SQLRunFB::defaultToolPath).isExecutable(),
                 qPrintable(SQLRunFB::defaultToolPath + QStringLiteral(" is missing (scripts/test.sh links it)")));
        // The runner takes the SYSDBA password from Credentials, not from the description.
        Credentials::set(QString::fromLatin1(Credentials::SysdbaPassword), FbTestDb::password());

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString script = dir.filePath(QStringLiteral("md_upd.sql"));
        const QString result = dir.filePath(QStringLiteral("5001.log"));
        const QStringList names{QStringLiteral("Молоко «Весёлый молочник» 3,2%"),
                                QStringLiteral("Хлеб ржаной; ЁёЪъ №5 — после ошибки")};
        // A good insert, an insert into a missing table, then a second good insert. Both rows must
        // be stored and exactly one statement must fail.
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
        // The wrong login proves the tool connects as SYSDBA with the password from Credentials.
        description.userName = QStringLiteral("NOBODY");
        description.userPassword = QStringLiteral("wrong");
        SQLRun run(description, nullptr);
        QCOMPARE(run.sqlRun->toolPath, QStringLiteral("/opt/firebird/bin/isql"));
        // execScript succeeds and isError stays false although a statement failed; only
        // statementsFailed reports it.
        QVERIFY2(run.sqlRun->execScript(script, result, db.connectString()), qPrintable(run.sqlRun->errorText));
        QVERIFY2(!run.sqlRun->isError, qPrintable(run.sqlRun->errorText));
        QVERIFY(run.sqlRun->statementsFailed);

        const QString output = fromCp1251(readFile(result));
        QVERIFY2(output.contains(QLatin1String("MISSING_TABLE")) && output.contains(QLatin1String("Table unknown")),
                 qPrintable(output));
        for (const QString& name : names)
            QVERIFY2(output.contains(name), qPrintable(output));

        QString rows;
        // Casting to OCTETS makes the stored bytes print as hex, so comparing with the hex of the
        // cp1251 bytes shows no recoding on the way.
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

        // Each failed statement names its place in the script itself.
        QVERIFY2(output.contains(QLatin1String("At line 4 in file md_upd.sql")), qPrintable(output));
        // Only the script and the result remain, so no temporary file is left behind.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
                 QStringList({QStringLiteral("5001.log"), QStringLiteral("md_upd.sql")}));
        checkNoSecret(dir.path(), cp1251(FbTestDb::password()));
    }

    void toolCannotConnect_data()
    {
        QTest::addColumn<QString>("fault");
        // Each row breaks the connection in one way and names words the tool prints for it.
        QTest::addColumn<QString>("reason");   // the tool's own words in the error text

        QTest::newRow("administrator password differs from the server's") << "password" << "user name and password";
        QTest::newRow("base does not exist") << "no base" << "I/O error";
        QTest::newRow("base shut down") << "shut down" << "shutdown";
    }

    // The real tool that cannot connect runs nothing: the run fails with the tool's own message
    // (never the password), so that the caller books nothing.
    void toolCannotConnect()
    {
        QFETCH(QString, fault);
        QFETCH(QString, reason);

        FB_TEST_DB(db, QStringList(), QStringLiteral("sqlrunconn"));
        Credentials::set(QString::fromLatin1(Credentials::SysdbaPassword),
                         fault == QLatin1String("password") ? QStringLiteral("not-the-server-password")
                                                            : FbTestDb::password());
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString script = dir.filePath(QStringLiteral("md_upd.sql"));
        writeFile(script, "CREATE TABLE conn_probe (id INTEGER);\nCOMMIT;\n");
        // "no base" points the tool at a file name that does not exist.
        const QString target = fault == QLatin1String("no base") ? db.connectString() + QStringLiteral(".missing")
                                                                  : db.connectString();
        // Runs gfix with FbTestDb's login in the environment; success means a normal exit with
        // code 0 within 60 s.
        const auto gfix = [&](QStringList const& args) {
            QProcess tool;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("ISC_USER"), FbTestDb::user());
            env.insert(QStringLiteral("ISC_PASSWORD"), FbTestDb::password());
            tool.setProcessEnvironment(env);
            tool.setProcessChannelMode(QProcess::MergedChannels);
            tool.start(QStringLiteral("/usr/bin/gfix"), args + QStringList{db.connectString()});
            return tool.waitForFinished(60000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
        };
        // If a check fails while the base is shut down, the destructor brings it back online for
        // the tests that follow.
        struct Online
        {
            std::function<void()> bringBack;
            ~Online()
            {
                if (bringBack)
                    bringBack();
            }
        } online;
        if (fault == QLatin1String("shut down")) {
            // Shuts the base down fully at once, with no grace period.
            QVERIFY(gfix({QStringLiteral("-shut"), QStringLiteral("full"), QStringLiteral("-force"), QStringLiteral("0")}));
            online.bringBack = [&] { gfix({QStringLiteral("-online"), QStringLiteral("normal")}); };
        }
        SQLRun run(db.description(5001), nullptr);
        QVERIFY(!run.sqlRun->execScript(script, dir.filePath(QStringLiteral("5001.log")), target));
        QVERIFY(run.sqlRun->isError);
        // Nothing ran, so no statement counts as failed.
        QVERIFY(!run.sqlRun->statementsFailed);
        // All three causes give the same error head.
        QVERIFY2(run.sqlRun->errorText.startsWith(errorPrefix(84)) && run.sqlRun->errorText.contains(reason),
                 qPrintable(run.sqlRun->errorText));
        QVERIFY(!run.sqlRun->errorText.contains(Credentials::sysdbaPassword()));
        // Reset here, since gfix and runSql below use FbTestDb's own login.
        Credentials::reset();
        if (online.bringBack) {
            // Brings the base back with a checked result, then clears bringBack so the destructor
            // does not repeat it.
            QVERIFY(gfix({QStringLiteral("-online"), QStringLiteral("normal")}));
            online.bringBack = nullptr;
        }
        QString tables;
        QVERIFY(db.runSql(QStringLiteral("SELECT COUNT(*) FROM rdb$relations WHERE rdb$relation_name = 'CONN_PROBE';\n"),
                          &tables));
        // A count of 0 shows the probe table was never made.
        QVERIFY2(tables.contains(QRegularExpression(QStringLiteral("\\b0\\b"))), qPrintable(tables));
    }

    // The real tool whose connection the server ends while the script runs: every statement from there on
    // fails, and the run fails with the tool's words, so that the caller does not book a script that did not run.
    void connectionLostInTheScript()
    {
        FB_TEST_DB(db, QStringList(), QStringLiteral("sqlruncut"));
        Credentials::set(QString::fromLatin1(Credentials::SysdbaPassword), FbTestDb::password());
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString script = dir.filePath(QStringLiteral("md_upd.sql"));
        // The EXECUTE BLOCK loops for 60 s, giving the watcher time to cut the attachment; the
        // CREATE TABLE after it must never run.
        writeFile(script, "SET TERM ^ ;\n"
                          "EXECUTE BLOCK AS DECLARE t0 TIMESTAMP; BEGIN t0 = CAST('NOW' AS TIMESTAMP); "
                          "WHILE (DATEDIFF(SECOND FROM t0 TO CAST('NOW' AS TIMESTAMP)) < 60) DO t0 = t0; END^\n"
                          "SET TERM ; ^\n"
                          "CREATE TABLE after_cut (id INTEGER);\n"
                          "COMMIT;\n");
        // Ends the tool's attachment once the server shows its first statement running.
        bool cut = false;
        // Polls every 100 ms, up to 600 times, through its own admin connection for another
        // attachment running an EXECUTE BLOCK statement in state 1. It then deletes that
        // attachment's row, which ends it; cut becomes true when exec returns an empty list.
        std::unique_ptr<QThread> server(QThread::create([&db, &cut] {
            FbConnection admin(db);
            const QString running = QStringLiteral(
                "from mon$attachments a where a.mon$attachment_id <> current_connection and exists (select 1 from "
                "mon$statements s where s.mon$attachment_id = a.mon$attachment_id and s.mon$state = 1 and "
                "s.mon$sql_text starting 'EXECUTE BLOCK')");
            for (int tries = 0; tries < 600 && !cut; ++tries) {
                if (admin.value(QStringLiteral("select count(*) ") + running) == QLatin1String("1"))
                    cut = admin.exec({QStringLiteral("delete ") + running}).isEmpty();
                else
                    QThread::msleep(100);
            }
        }));
        server->start();
        SQLRun run(db.description(5001), nullptr);
        const bool ran = run.sqlRun->execScript(script, dir.filePath(QStringLiteral("5001.log")), db.connectString());
        // 90 s covers the watcher's 60 s of polling.
        QVERIFY(server->wait(90000));
        QVERIFY(cut);

        QVERIFY(!ran);
        QVERIFY(run.sqlRun->isError);
        QVERIFY(!run.sqlRun->statementsFailed);
        // A different error head from a failed connection. SQLSTATE class 08 is a connection
        // error, as the standard defines it.
        QVERIFY2(run.sqlRun->errorText.startsWith(errorPrefix(86))
                     && run.sqlRun->errorText.contains(QLatin1String("SQLSTATE = 08"))
                     && run.sqlRun->errorText.contains(QLatin1String("connection shutdown")),
                 qPrintable(run.sqlRun->errorText));
        QVERIFY(!run.sqlRun->errorText.contains(Credentials::sysdbaPassword()));
        // A new connection confirms AFTER_CUT was never created.
        FbConnection probe(db);
        QCOMPARE(probe.value(QStringLiteral("select count(*) from rdb$relations where rdb$relation_name = 'AFTER_CUT'")),
                 QStringLiteral("0"));
    }

    // A quote in the password is doubled inside the CONNECT string: pa'ss becomes pa''ss.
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

    // The exact header on the tool's standard input and command line, the folder it runs in,
    // and what lands in the result file; no file ever holds the password. The tool starts with the default signal mask and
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
        // The result file already holds text, so the tool's output must be appended, not written
        // over it.
        writeFile(result, "written by the tool\n");
        if (!toolOutput.isEmpty())
            writeFile(record(QStringLiteral("stdout")), toolOutput);
        if (!password.isEmpty())
            Credentials::set(QString::fromLatin1(Credentials::SysdbaPassword), password);

        // The description's port and login do not appear in the tool's input.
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

        QCOMPARE(readFile(record(QStringLiteral("call.args"))),
                 toolArgs(result).join(QLatin1Char('\n')).toUtf8() + '\n');
        // The tool runs in the script's folder, which lets INPUT name the script without a path.
        QCOMPARE(readFile(record(QStringLiteral("call.dir"))), QDir(dir.path()).canonicalPath().toUtf8() + '\n');
        // Only this header reaches the tool's standard input; the script itself is read through
        // INPUT.
        QCOMPARE(readFile(record(QStringLiteral("call.input"))),
                 "SET NAMES WIN1251;\n\nCONNECT 'db-host:/data/base.fdb' USER 'SYSDBA' PASSWORD '" + passwordInScript
                     + "';\n\nCOMMIT WORK;\n\nINPUT 'md_upd.sql';\n");
        QVERIFY(!run.sqlRun->statementsFailed);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
                 QStringList({QStringLiteral("md_upd.sql"), QStringLiteral("run.log")}));
        // The tool's standard output follows the earlier text, with a newline after it.
        QCOMPARE(readFile(result), "written by the tool\n" + (toolOutput.isEmpty() ? QByteArray() : toolOutput + '\n'));
    }

    // "result cannot be appended" returns true, because the tool ran, but sets an error. "tool
    // fails before the script" exits 1 with a connect error and returns false, its output folded
    // onto one line. "statements of the script fail" also exits 1, but its output names a line of
    // md_upd.sql, so it returns true with no error and statementsFailed set. "other driver"
    // returns false with no error and never starts the tool.
    void failures_data()
    {
        QTest::addColumn<QString>("driver");
        QTest::addColumn<bool>("scriptExists");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("toolOutput");
        QTest::addColumn<bool>("toolExists");
        QTest::addColumn<bool>("resultDirExists");
        QTest::addColumn<bool>("expected");
        QTest::addColumn<int>("line");
        QTest::addColumn<QString>("textEnd");
        QTest::addColumn<bool>("statementsFailed");

        const QByteArray connectFailed("Statement failed, SQLSTATE = 28000\n"
                                       "Your user name and password are not defined.\n");
        const QByteArray statementFailed("Statement failed, SQLSTATE = 42S02\n-Table unknown\n"
                                         "At line 3 in file md_upd.sql\n");
        QTest::newRow("other driver") << "QIBASE" << true << 0 << QByteArray() << true << true << false << 0 << ""
                                      << false;
        QTest::newRow("script missing") << "QFIREBIRD" << false << 0 << QByteArray() << true << true << false << 33
                                        << "No such file or directory File name:%script" << false;
        QTest::newRow("tool missing") << "QFIREBIRD" << true << 0 << QByteArray() << false << true << false << 69
                                      << " %tool -q -ch win1251 -o %result -m -m2" << false;
        QTest::newRow("result cannot be appended") << "QFIREBIRD" << true << 0 << QByteArray("tool output\n") << true
                                                   << false << true << 92
                                                   << "No such file or directory File name:%result" << false;
        QTest::newRow("tool fails before the script") << "QFIREBIRD" << true << 1 << connectFailed << true << true
                                                      << false << 84
                                                      << " ended with exit code 1 before the script ran: Statement "
                                                         "failed, SQLSTATE = 28000 Your user name and password are "
                                                         "not defined."
                                                      << false;
        QTest::newRow("statements of the script fail") << "QFIREBIRD" << true << 1 << statementFailed << true << true
                                                       << true << 0 << "" << true;
    }

    // Each failure gives its text and result; the error stays set through a later good run.
    void failures()
    {
        QFETCH(QString, driver);
        QFETCH(bool, scriptExists);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, toolOutput);
        QFETCH(bool, toolExists);
        QFETCH(bool, resultDirExists);
        QFETCH(bool, expected);
        QFETCH(int, line);
        QFETCH(QString, textEnd);
        QFETCH(bool, statementsFailed);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString script = dir.filePath(QStringLiteral("md_upd.sql"));
        // The gone folder does not exist, so the result cannot be written.
        const QString result = dir.filePath(resultDirExists ? QStringLiteral("5001.log") : QStringLiteral("gone/5001.log"));
        const QString tool = toolExists ? m_tool : dir.filePath(QStringLiteral("no-such-isql"));
        if (scriptExists)
            writeFile(script, "SELECT 1 FROM RDB$DATABASE;\n");
        writeFile(record(QStringLiteral("stdout")), toolOutput);
        // Every row scripts an exit code, and zero is an exit code too.
        writeFile(record(QStringLiteral("exit")), QByteArray::number(exitCode));

        sDataBase description;
        description.port = 5001;
        description.driverName = driver;
        SQLRun run(description, nullptr);
        run.sqlRun->toolPath = tool;
        QCOMPARE(run.sqlRun->execScript(script, result, QStringLiteral("127.0.0.1:/db.fdb")), expected);
        QCOMPARE(run.sqlRun->isError, line != 0);
        QCOMPARE(run.sqlRun->statementsFailed, statementsFailed);
        const QString text = run.sqlRun->errorText;
        if (line == 0) {
            QVERIFY(text.isEmpty());
        } else {
            QVERIFY2(text.startsWith(errorPrefix(line)), qPrintable(text));
            // Swaps the placeholders for this row's paths.
            textEnd.replace(QLatin1String("%script"), script)
                .replace(QLatin1String("%result"), result)
                .replace(QLatin1String("%tool"), tool);
            QVERIFY2(text.endsWith(textEnd), qPrintable(text));
        }
        // The tool starts only when the script and the tool exist and the driver is QFIREBIRD.
        QCOMPARE(QFile::exists(record(QStringLiteral("call.args"))), scriptExists && toolExists && driver == "QFIREBIRD");

        // A later good run on the same runner clears nothing but the failed statements.
        QFile::remove(record(QStringLiteral("exit")));
        // A second run on the same runner with a good script. isError and errorText keep the first
        // failure while statementsFailed is cleared, and under QIBASE it returns false again.
        const QString good = dir.filePath(QStringLiteral("good.sql"));
        writeFile(good, "SELECT 1 FROM RDB$DATABASE;\n");
        run.sqlRun->toolPath = m_tool;
        QCOMPARE(run.sqlRun->execScript(good, dir.filePath(QStringLiteral("good.log")), QStringLiteral("127.0.0.1:/db.fdb")),
                 driver == QLatin1String("QFIREBIRD"));
        QCOMPARE(run.sqlRun->isError, line != 0);
        QCOMPARE(run.sqlRun->errorText, text);
        QVERIFY(!run.sqlRun->statementsFailed);
    }
};

QTEST_GUILESS_MAIN(TestSQLRun)
#include "tst_sqlrun.moc"
