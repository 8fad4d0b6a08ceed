// A fresh Firebird database on the local test server, made from SQL files and dropped
// again when the object goes away.
#pragma once

#include "Ambrisk/sdatabase.h"

#include <QString>
#include <QStringList>
#include <QtTest>

class FbTestDb
{
public:
    // Creates "<tag>_<unique>.fdb" in WIN1251 and runs each SQL file into it.
    explicit FbTestDb(QStringList const& sqlFiles = QStringList(), QString const& tag = QStringLiteral("t"));
    ~FbTestDb();
    FbTestDb(FbTestDb const&) = delete;
    FbTestDb& operator=(FbTestDb const&) = delete;

    bool isValid() const { return m_valid; }
    QString error() const { return m_error; }

    QString path() const { return m_path; }               // file path on the server
    QString connectString() const;                         // "127.0.0.1:/path"
    static QString host() { return QStringLiteral("127.0.0.1"); }
    static QString user() { return QStringLiteral("SYSDBA"); }
    static QString password();

    // A QFIREBIRD description of this database as SYSDBA.
    sDataBase description(int port = 5001, int type = 0) const;

    // Runs SQL text through isql against this database; stops at the first error.
    bool runSql(QString const& sql, QString* output = nullptr) const;
    bool runSqlFile(QString const& file, QString* output = nullptr) const;

    // Drops the database now (the destructor does it otherwise).
    bool drop();

    static QString isqlPath();
    static QString databaseDir();
    static QString schemaFile(QString const& name);   // a file of the project's schema/ folder
    // Every *.sql of schema/<family> ("server": rep/slv base, "kasa": till base) in name order.
    static QStringList schemaFiles(QString const& family);
    static bool serverReachable();
    // Empty when the server answers; otherwise the reason.
    static QString unreachableReason();

private:
    static bool runIsql(QStringList const& args, QByteArray const& input, QString* output);

    QString m_path;
    QString m_error;
    bool m_valid = false;
};

// Fails under CI=true, skips otherwise, when the test server cannot be reached.
#define FB_REQUIRE_SERVER()                                                                   \
    do {                                                                                      \
        const QString reason__ = FbTestDb::unreachableReason();                               \
        if (!reason__.isEmpty()) {                                                            \
            if (qgetenv("CI") == "true")                                                      \
                QFAIL(qPrintable(QStringLiteral("Firebird test server is required: ") + reason__)); \
            QSKIP(qPrintable(QStringLiteral("Firebird test server not reachable: ") + reason__)); \
        }                                                                                     \
    } while (0)

// Creates `var` from SQL files and fails the test when that does not work.
#define FB_TEST_DB(var, ...)                                                                  \
    FB_REQUIRE_SERVER();                                                                      \
    FbTestDb var(__VA_ARGS__);                                                                \
    QVERIFY2(var.isValid(), qPrintable(var.error()))
