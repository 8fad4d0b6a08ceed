/*
 * Default back end: init does nothing, getUsers gives no accounts, isUserExists says no and the
 * changes are no-ops, so a subclass overrides what it supports; only the database name is stored.
 */
#include "Pentrove/servicebase.h"

ServiceBase::ServiceBase() = default;

ServiceBase::~ServiceBase() = default;

void ServiceBase::init()
{
}

QList<User> ServiceBase::getUsers()
{
    return QList<User>();
}

bool ServiceBase::isUserExists(QString const&)
{
    return false;
}

void ServiceBase::addUser(User)
{
}

void ServiceBase::removeUser(QString const&)
{
}

QString ServiceBase::databaseName() const
{
    return m_databaseName;
}

void ServiceBase::setDatabaseName(QString const& databaseName)
{
    m_databaseName = databaseName;
}
