// One bounded portion of the cleaning of a rep base: seven resumable steps that flag old data as deleted.
#pragma once

#include "Ambrisk/log.h"
#include "Ambrisk/sdatabase.h"
#include "Replication/ReplSql/sqlbase.h"

#include <QDate>
#include <QJsonObject>
#include <QObject>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

class CleanDBWorker : public QObject
{
    Q_OBJECT
public:
    explicit CleanDBWorker(Log const& log, QObject* parent = nullptr);

    // Opens the connections to `db` and runs the steps in order; true only when every step is
    // finished and nothing is left to take back.
    bool doClean(sDataBase const& db, QDate const& endDate);

    // Seams of the batch size; production keeps the defaults.
    void setRowsPerBatch(int rows);
    void setBatchesPerCall(int batches);

    // The cursor of a batch: the id in `field` of its last row, or of the row before it when the
    // last one has none; 0 for no rows.
    static qint64 lastId(QJsonObject const& json, QString const& field);

public slots:
    void insOrUpdError(QSqlDatabase const& db, QString const& lastError, QString const& lastQuery);

private:
    struct Step;
    struct Update
    {
        QString sql;
        int fromField = 0;
    };

    // False when the record could not be read; a missing or unparsable record reads as empty.
    bool logFromId(int const& id, QJsonObject& record);
    bool logToDB(QJsonObject const& record, int const& id);
    bool goodsIdByDate(QDate const& date, qint64& goodsId);

    bool prepeareCleanGoods(int const& stepId);
    bool prepeareCleanDocrecs(int const& stepId);
    bool unCleanByDocrecs(int const& stepId);
    bool unCleanDocrecs(int const& stepId);
    bool unCleanGoods(int const& stepId);
    bool checkUnCleanSteps();
    bool prepeareCleanDocuments(int const& stepId);
    bool prepeareCleanEmptyDocuments(int const& stepId);

    // The frame every step shares: its record, then batches after the stored cursor.
    bool progressForEndDate();
    bool runStep(Step const& step);
    // The step's statements over the rows of a batch, row by row. A row that a statement refuses is
    // logged with its id and the server's text and keeps its other statements undone; the rest go on.
    // `counted`: the rows whose counting statement ran. False when the batch cannot be stored: a
    // statement does not prepare or a commit fails.
    bool updateRows(Step const& step, QJsonObject const& rows, qint64& counted);
    // Whether a walk of step 4 that found nothing in this call may finish it.
    bool unCleanDocrecsDone(bool& done);
    // The first id in `field` that `sql` finds, 0 for none; false when the query failed.
    bool firstId(QString const& sql, QString const& field, qint64& id);
    // Runs a select with bound values into record JSON; false on any error or without rows read.
    bool selectRows(QString const& sql, QStringList const& values, QJsonObject& json);
    // The isFinished value of a record, 0 when it is missing or not a number.
    static int isFinished(QJsonObject const& record);
    static QString now();

    Log log;
    sqlBase srvDB;
    QDate endDate;
    int errorCount = 0;
    int rowsPerBatch = 30000;
    int batchesPerCall = 5;
};
