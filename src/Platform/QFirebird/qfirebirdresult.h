// One statement of a QFIREBIRD connection: prepared once, executed with values converted to the
// parameters' own types, its rows read straight from Firebird's buffers or kept for scrolling.
#pragma once

#include "fbsqlda.h"
#include "qfirebirddriver.h"

#include <QByteArray>
#include <QSqlRecord>
#include <QSqlResult>
#include <QVariant>
#include <QVector>

#include <ibase.h>

class FbCharset;

class QFirebirdResult : public QSqlResult
{
public:
    explicit QFirebirdResult(QFirebirdDriver* driver);
    ~QFirebirdResult() override;

    // The driver's transaction `transaction` is about to end: an open cursor in it closes.
    void closeCursorIn(isc_tr_handle transaction);
    // The attachment is about to go: every handle is given up.
    void releaseStatement();
    // The driver is being destroyed.
    void detachDriver() { m_driver = nullptr; }

    // Not a C handle: what the prepared statement is, for a caller that builds statements around it.
    // A QVariantMap with "statementType" (Firebird's kind in lower case: "select", "insert", "update",
    // "delete", "exec_procedure", "ddl", ...; empty before a prepare), "inputTypes" (per input parameter
    // the Firebird type a PSQL variable holding exactly its values is declared with, such as
    // "VARCHAR(60) CHARACTER SET WIN1251" or "NUMERIC(18,2)"; empty for a parameter of no declarable
    // type) and "inputLengths" (per input parameter the bytes its value takes in the input message).
    QVariant handle() const override;

protected:
    bool prepare(QString const& query) override;
    bool reset(QString const& query) override;
    bool exec() override;
    bool execBatch(bool arrayBind) override;
    QVariant data(int index) override;
    bool isNull(int index) override;
    bool fetch(int index) override;
    bool fetchFirst() override;
    bool fetchLast() override;
    int size() override;
    int numRowsAffected() override;
    QSqlRecord record() const override;
    void detachFromResultSet() override;

private:
    enum class Kind : quint8 {
        Integer, Scaled, Float, Double, Text, Bytes, Date, Time, Timestamp,
        TextBlob, BinaryBlob, Boolean, Null, Unsupported
    };
    // What one column or parameter holds, worked out once per prepare.
    struct Slot
    {
        Kind kind = Kind::Unsupported;
        int type = 0;                       // sqltype without the null flag
        int scale = 0;                      // digits after the point of a scaled number
        FbCharset const* charset = nullptr; // text and text blobs
    };

    bool prepareStatement(QString const& query, bool forRun);
    Slot describe(XSQLVAR const& var) const;
    QString declaration(int index) const;
    void buildRecord();
    bool run(QVector<QVariant> const& values);
    isc_tr_handle* runTransaction();
    bool bindValues(QVector<QVariant> const& values, isc_tr_handle* transaction);
    bool setParameter(int index, QVariant const& value, isc_tr_handle* transaction, QString* why);
    bool setText(int index, QVariant const& value, QString* why);
    bool writeBlob(QByteArray const& bytes, isc_tr_handle* transaction, ISC_QUAD* id);
    bool execute(isc_tr_handle* transaction);
    bool isCursorStatement() const;
    bool fetchRow();
    void keepCurrentRow();
    bool isKept(int row) const { return row >= m_firstKept && row < m_firstKept + m_keptCount; }
    void clearRows();
    QVariant value(int index);
    QVariant scaledValue(qint64 raw, int scale) const;
    QVariant nullValue(Slot const& slot) const;
    bool timeTexts() const { return m_driver != nullptr && m_driver->timeTexts(); }
    QVariant readBlob(ISC_QUAD const& id, Slot const& slot);
    void endCursor(bool commit);
    bool endImplicit(bool commit);
    int affectedRows();
    QString parameterLabel(int index) const;
    void fail(const ISC_STATUS* status, QString const& what, isc_tr_handle* transaction = nullptr);

    QFirebirdDriver* m_driver;
    isc_stmt_handle m_stmt = 0;
    int m_statementType = 0;
    FbSqlda m_in;
    FbSqlda m_out;
    QVector<Slot> m_params;
    QVector<Slot> m_columns;
    QSqlRecord m_record;
    // The transaction a statement outside an explicit one runs in; it commits when the
    // statement is done (for a query: when its cursor closes).
    isc_tr_handle m_implicit = 0;
    isc_tr_handle m_cursorTransaction = 0;
    bool m_cursorOpen = false;
    int m_fetched = 0;                 // rows read from the cursor so far
    // Rows kept as values: all of them when scrolling, else the single row of a procedure
    // or the last row found by fetchLast().
    QVector<QVariant> m_rows;
    int m_firstKept = 0;
    int m_keptCount = 0;
    int m_affected = -1;
    bool m_affectedKnown = false;
    QByteArray m_scratch;
};
