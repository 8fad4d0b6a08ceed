#include "Replication/ReplSql/sqltransaction.h"

sqlTransaction::sqlTransaction(QSqlDatabase& db, bool begin) : m_db(db), m_kept(!begin)
{
    if (begin)
        this->begin();
}

sqlTransaction::~sqlTransaction()
{
    rollback();
}

bool sqlTransaction::begin()
{
    m_open = m_db.transaction();
    m_error = m_open ? QSqlError() : m_db.lastError();
    if (!m_open && !m_error.isValid())
        m_error = QSqlError(QStringLiteral("No transaction could begin"), QString(), QSqlError::TransactionError);
    return m_open;
}

bool sqlTransaction::commit()
{
    if (m_kept)
        return true;
    m_open = false;
    if (m_db.commit())
        return true;
    // Firebird keeps a transaction whose commit failed: only a rollback ends it.
    m_error = m_db.lastError();
    m_db.rollback();
    return false;
}

void sqlTransaction::rollback()
{
    if (!m_open)
        return;
    m_open = false;
    m_db.rollback();
}

QSqlError sqlTransaction::error() const
{
    return m_error;
}
