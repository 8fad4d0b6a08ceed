// One account of the database server.
#pragma once

#include <QList>
#include <QString>

struct User
{
    QString login;
    QString password;
    int userId = 0;
    int groupId = 0;
};
