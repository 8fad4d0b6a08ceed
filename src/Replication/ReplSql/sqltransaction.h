// A transaction on one connection that ends with its scope: rolled back unless it was committed.
#pragma once

#include <QSqlDatabase>
#include <QSqlError>

class sqlTransaction
{
public:
    // Begins a transaction on `db`, which must outlive the guard. With `begin` false it holds none: the statements
    // then run in the transaction the connection keeps for them (the driver's "KeepTransaction"), and commit()
    // answers true.
    explicit sqlTransaction(QSqlDatabase& db, bool begin = true);
    ~sqlTransaction();
    sqlTransaction(sqlTransaction const&) = delete;
    sqlTransaction& operator=(sqlTransaction const&) = delete;

    // A commit that fails is rolled back at once, so no transaction stays open on the connection;
    // error() then holds why it failed. Either way the guard holds no transaction afterwards.
    bool commit();
    void rollback();
    // The next transaction of a batched write, after a commit or a rollback. False when the connection did not
    // begin one: statements would then run and commit one by one, so the caller runs none and reports error().
    bool begin();
    bool isOpen() const { return m_open; }
    QSqlError error() const;

private:
    QSqlDatabase& m_db;
    bool m_open = false;
    bool m_kept = false;
    QSqlError m_error;
};
