// A property of a connection's driver set for as long as the object lives, then set back: the transaction
// parameters of a kind of read or write, or how the driver gives a kind of value.
#pragma once

#include <QByteArray>
#include <QSqlDatabase>
#include <QVariant>

class QSqlDriver;

class ScopedDriverProperty
{
public:
    ScopedDriverProperty(QSqlDatabase const& db, QByteArray const& name, QVariant const& value);
    ~ScopedDriverProperty();
    ScopedDriverProperty(ScopedDriverProperty const&) = delete;
    ScopedDriverProperty& operator=(ScopedDriverProperty const&) = delete;

private:
    QSqlDriver* m_driver;
    QByteArray m_name;
    QVariant m_previous;
};
