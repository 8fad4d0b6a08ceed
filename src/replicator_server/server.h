// The server program's central object: its constructor loads the settings, refuses to run
// twice, creates the built-in users on every base, starts the managers and arms the timers
// of updates, log cleaning, timed jobs and the online-shop export.
#pragma once

#include "Ambrisk/sdatabase.h"
#include "Ambrisk/serverinitializerbase.h"
#include "Ambrisk/sgen.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QSharedPointer>
#include <QString>
#include <QTimer>
#include <QWeakPointer>

class Server : public ServerInitializerBase
{
    Q_OBJECT
public:
    // `applicationDir` holds the INI files and the logs; `outputFile` is the process output
    // file that the replication starter empties.
    Server(QString const& applicationDir, QString const& outputFile, QObject* parent = nullptr);
    ~Server() override;

    QString slvIniFileName() const;
    void setSlvIniFileName(QString const& fileName);
    // Loads one INI file: kind 0 rep_srv.ini, kind 1 slv_srv.ini.
    void loadFromIni(QString const& fileName, int const& kind);
    // Creates or updates the built-in users on the base's database server, and the cleaning's
    // own login when the program cleans the base. Each is tried again a few times while another
    // writer of the accounts (another program starting) holds its record.
    void addSystemUsers(sDataBase const& base, bool withCleaner = false);
    // Makes, where it is missing, the table in which the base's copies by time stamp keep where they stand, as
    // SYSDBA, with the rights of the base's login; says what to run when it cannot.
    void makeCopyStateTable(sDataBase const& base);
    // Adds the column a copy keeps its destination's mark in to a table made before it was kept.
    void addReadFrom(sDataBase const& base, QString const& table);

    sGen const& gen() const { return m_gen; }
    QTimer const& updateTimer() const { return m_updateTimer; }
    QTimer const& logCleaningTimer() const { return m_logCleaningTimer; }
    QTimer const& jobTimer() const { return m_jobTimer; }
    QTimer const& exportTimer() const { return m_exportTimer; }

    Log& serverLog() { return log; }

public slots:
    void init() override;
    void loadFromIni() override;
    void delOldLogFiles() override;

private slots:
    void startReplicationServer();
    void startDirectConnectionManager();
    void startCleanKasaDirectConnectionManager();
    void startCleanDBManager();
    void onTimeotRunSql();
    void onTimeotDelOldLogFiles();
    void onTimeotDoJob();
    void onTimeotSendData();

private:
    void setManager(QWeakPointer<QObject> const& manager);

    sGen m_gen;
    QList<QSharedPointer<QObject>> m_managers;
    QTimer m_updateTimer;
    QTimer m_logCleaningTimer;
    QTimer m_jobTimer;
    // Jobs already logged as having a window shorter than the job pass.
    QSet<QString> m_shortJobWindows;
    QTimer m_exportTimer;
    QString m_slvIniFile;
    QString m_applicationDir;
    QString m_outputFile;
};
