// A controller that works on one base with batched commits.
#pragma once

#include "Ambrisk/Network/Server/router/controllerbase.h"
#include "Ambrisk/sdatabase.h"

class SqlControllerBase : public ControllerBase
{
    Q_OBJECT
public:
    explicit SqlControllerBase(QObject* parent = nullptr);

    sDataBase dataBase;
    int countToCommit = 0;
};
