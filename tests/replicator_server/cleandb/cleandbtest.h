// Shared pieces of the cleaning tests: the fixture base, a cleaner login of the test run's own,
// and what a base holds after cleaning.
#pragma once

#include "Ambrisk/log.h"
#include "Ambrisk/sdatabase.h"

#include "fbtestdb.h"

#include <QDate>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

namespace CleanTest {
// The cut-off date the fixture is made for.
QDate endDate();
// The schema of a central base and the fixture rows.
QStringList fixtureFiles();
// "<table> <id>: 1", or ": -" for a live row, for every row of goods, docgoods, docrec and
// documents, table by table and by id.
QStringList isDelTable(FbTestDb const& db);
// The table of the fixture once its cleaning is finished.
QStringList cleanedTable();
// The progress records by step; `texts` receives the stored texts.
QMap<int, QJsonObject> progress(FbTestDb const& db, QMap<int, QString>* texts = nullptr);
QList<int> finishedSteps(FbTestDb const& db);
// Flags on data still in use (a rest, a new document) and, once step 3 is finished, flagged
// document-goods lines inside live document lines: each as "<table> <id>".
QStringList damage(FbTestDb const& db);
// The lines of the log's current file, without their time stamps.
QStringList logLines(Log const& log);
}

// A login for one test run, removed again at its end, so that runs neither share nor change the
// system's own cleaning account.
class CleanerAccount
{
public:
    CleanerAccount();
    // Removes the login when create() made it.
    ~CleanerAccount();
    CleanerAccount(CleanerAccount const&) = delete;
    CleanerAccount& operator=(CleanerAccount const&) = delete;

    // Also removes the logins that ended runs left behind.
    bool create(QString* error);
    // What cleaning needs of a base, for this login.
    QString grants() const;
    // The base as this login.
    sDataBase description(FbTestDb const& db) const;

    QString login;
    QString password;

private:
    bool created = false;
};
