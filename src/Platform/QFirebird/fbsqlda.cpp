#include "fbsqlda.h"

#include <cstdlib>

namespace {
constexpr int initialRoom = 16;

int align8(int n)
{
    return (n + 7) & ~7;
}
}

FbSqlda::FbSqlda()
{
    reserve(initialRoom);
}

FbSqlda::~FbSqlda()
{
    std::free(m_da);
}

void FbSqlda::reserve(int n)
{
    if (m_da != nullptr && m_da->sqln >= n)
        return;
    std::free(m_da);
    m_da = static_cast<XSQLDA*>(std::calloc(1, XSQLDA_LENGTH(n)));
    m_da->version = SQLDA_VERSION1;
    m_da->sqln = ISC_SHORT(n);
}

void FbSqlda::allocate()
{
    int size = 0;
    for (int i = 0; i < m_da->sqld; ++i) {
        XSQLVAR& var = m_da->sqlvar[i];
        const int type = var.sqltype & ~1;
        const int dataSize = type == SQL_VARYING ? var.sqllen + 2 : var.sqllen;
        size = align8(size + qMax(dataSize, 1)) + 8;   // data, then its null flag
    }
    m_buffer = QByteArray(size, '\0');
    char* p = m_buffer.data();
    for (int i = 0; i < m_da->sqld; ++i) {
        XSQLVAR& var = m_da->sqlvar[i];
        const int type = var.sqltype & ~1;
        const int dataSize = type == SQL_VARYING ? var.sqllen + 2 : var.sqllen;
        var.sqltype = ISC_SHORT(type | 1);
        var.sqldata = p;
        p = m_buffer.data() + align8(int(p - m_buffer.data()) + qMax(dataSize, 1));
        var.sqlind = reinterpret_cast<ISC_SHORT*>(p);
        p += 8;
    }
}

void FbSqlda::clear()
{
    m_da->sqld = 0;
    m_buffer.clear();
}
