// An XSQLDA whose values and null flags live in one buffer owned by it.
#pragma once

#include <QByteArray>

#include <ibase.h>

class FbSqlda
{
public:
    FbSqlda();
    ~FbSqlda();
    FbSqlda(FbSqlda const&) = delete;
    FbSqlda& operator=(FbSqlda const&) = delete;

    XSQLDA* get() const { return m_da; }
    int count() const { return m_da->sqld; }
    XSQLVAR& operator[](int i) { return m_da->sqlvar[i]; }
    XSQLVAR const& operator[](int i) const { return m_da->sqlvar[i]; }
    // After a describe: true when Firebird has more variables than there is room for.
    bool isShort() const { return m_da->sqld > m_da->sqln; }
    // Room for n variables; what was described is lost.
    void reserve(int n);
    // Lays out the buffer for the described variables and points every sqldata and sqlind into it;
    // every variable becomes nullable, so sqlind is always meaningful.
    void allocate();
    void clear();

private:
    XSQLDA* m_da = nullptr;
    QByteArray m_buffer;
};
