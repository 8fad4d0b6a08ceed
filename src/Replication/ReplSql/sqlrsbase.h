// The SQL object that keeps the books of replication errors: ids of the current step and an error connection.
#pragma once

#include "Ambrisk/s_res.h"
#include "Replication/ReplSql/sqlbase.h"

#include <QSet>

class sqlRSBase : public sqlBase
{
    Q_OBJECT
public:
    sqlRSBase();
    ~sqlRSBase() override;

    // A connection where a write that commits on its own (an autonomous transaction inside its statement) runs in
    // one round trip, in a transaction kept open anyway; null when there is none (the server base's run-log
    // connection is one).
    virtual QSqlDatabase* ownCommitConnection() { return nullptr; }

    bool Init(sDataBase const& db, Log& log, int countToCommit, QString const& name) override;
    // 1 for scenario ids of 1 and below, otherwise skipErrorLimit.
    int skipErrorCount() override;
    // The error connection shares the link too.
    void setStallTimeout(int seconds) override;
    bool lost() const override;
    // Also books the errors that could not be booked while the error connection was lost.
    bool reopen() override;

    // Closes the open error rows of this client base, scenario and step.
    bool updErrors(int const& stepId);
    // Which client bases, scenarios and steps have open error rows, read once (a run's start); false when they
    // could not be read, and closeErrors then closes as updErrors always does.
    bool readOpenErrors();
    // updErrors(stepId) where the books may hold open rows of this client base, scenario and step: rows found
    // open by readOpenErrors, or any once this object has booked an error since, since the error procedure picks
    // the row of a booking. Elsewhere there is nothing to close and nothing is run.
    bool closeErrors(int const& stepId);
    // Records one error through the family's error procedure, in a transaction of its own.
    void insOrUpdError(QString const& remote_base, QString const& remote_user, QString const& update_query,
                       QString const& run_placeDB, QString const& err_message);
    // Counts and records the latest error of `failed`.
    void insOrUpdError(sqlBase& failed, QString const& place, s_res& res);
    // Counts and records a failure on `failed` that the caller found itself, under its own message.
    void insOrUpdError(sqlBase& failed, QString const& query, QString const& place, QString const& message,
                       s_res& res);

    int signalErrorCount = 0;
    int kasa_id = 0;
    int scenario_id = 0;
    int step_id = 0;

public slots:
    void insOrUpdErrorSlot(QSqlDatabase const& db, QString const& lastError, QString const& lastQuery);

protected:
    // The name of a bookkeeping object by base family: type 0 is a rep base, any other an slv base.
    QString byFamily(QString const& repName, QString const& slvName) const;

    bool isClient = false;
    QSqlDatabase errorDB;

private:
    // Opens the error connection the first time it is needed; whether it is open.
    bool errorConnection();

    bool errorDBOpened = false;
    bool openErrorsRead = false;
    bool bookedSinceRead = false;
    // "<client>;<scenario>;<step>" of the open rows.
    QSet<QString> openErrors;
    // An error whose booking found the error connection lost: booked once it is open again.
    struct Unbooked
    {
        QString remoteBase;
        QString remoteUser;
        QString updateQuery;
        QString runPlace;
        QString message;
    };
    QList<Unbooked> unbooked;
};
