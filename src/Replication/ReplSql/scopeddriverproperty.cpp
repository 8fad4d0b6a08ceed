/*
 * Reads the driver property before setting it and writes the old value back when the object goes;
 * an invalid connection has no driver, so both steps are left out.
 */
#include "Replication/ReplSql/scopeddriverproperty.h"

#include <QSqlDriver>

ScopedDriverProperty::ScopedDriverProperty(QSqlDatabase const& db, QByteArray const& name, QVariant const& value)
    : m_driver(db.isValid() ? db.driver() : nullptr), m_name(name)
{
    if (m_driver == nullptr)
        return;
    m_previous = m_driver->property(m_name.constData());
    m_driver->setProperty(m_name.constData(), value);
}

ScopedDriverProperty::~ScopedDriverProperty()
{
    if (m_driver != nullptr)
        m_driver->setProperty(m_name.constData(), m_previous);
}
