// Applies the SQL and program updates that a rep base lists and books their outcome in the base.
#pragma once

#include "Ambrisk/log.h"
#include "Ambrisk/sdatabase.h"
#include "Replication/ReplSql/sqlbase.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTextStream>
#include <QTime>

#include <functional>

class UpdaterSQL : public QObject
{
    Q_OBJECT
public:
    // One message group of the SQL tool's run log.
    struct RunLogRow
    {
        QString errorLine;     // the group's lines joined by a line feed
        int messageType = 0;   // 1: a duplicate or an object that already exists
    };

    explicit UpdaterSQL(QObject* parent = nullptr);

    // Opens the rep base (the result) and, in mode 1, the base's local kasa database.
    bool init(sDataBase const& db, Log const& log, int const& mode);
    // Reads the first row of tu_ftp_ini; false when the query fails or the table is empty.
    bool readFtpConf();
    // Runs every due update; the number that ran successfully, or -1.
    int runAllUpdates();
    // Runs one update from its archive and books it.
    bool runUpdate(QString const& zipFile, int const& id, int const& type);

    // Every failed statement of the tool's output ends with a line naming its place "in file".
    static QList<RunLogRow> parseRunLog(QTextStream& in);

    sDataBase dataBase;
    QString ftpHost;
    QString ftpLogin;
    QString ftpPass;
    QString ftpFirstDir;
    QString ftpAbsoluteDir;
    int ftpPort = 0;
    Log log;
    sqlBase sqlDB;
    int mode = 0;
    sqlBase sqlKasaDB;
    QList<int> kasaUpdateIds;

    // Where the updates, update.ini, the installer and the local kasa databases live; the
    // program's own folder unless a test points it elsewhere.
    QString applicationDir;
    // The database server's SQL tool that runs the scripts.
    QString toolPath;
    // Local time of day, which decides the second daily run.
    std::function<QTime()> timeOfDay;

private:
    QString updatesDir() const;
    QString unpackDir(QString const& updateDir) const;
    void removeLeftovers();
    QString kasaDBFile() const;
    void logError(QString const& fn, int line, QString const& text);
    bool isInsideArchiveDir(QString const& fileName) const;
    bool bookRun(int id, int type);
    bool bookRunLog(int id, QString const& runLog);
    void startInstaller(int id, QString const& updateIni);
};
