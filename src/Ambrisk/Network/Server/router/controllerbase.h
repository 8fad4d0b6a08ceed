// Runs one command of a request: `controll` leaves the answer text for the router.
#pragma once

#include "Ambrisk/log.h"

#include <QObject>
#include <QString>

class ControllerBase : public QObject
{
    Q_OBJECT
public:
    explicit ControllerBase(QObject* parent = nullptr);

    // Preparation before the command runs.
    virtual void init();
    // Runs the command; the base only prepares. Exceptions pass to the caller.
    virtual void controll();

    QString command;
    QString request;
    QString answer;
    Log log;
};
