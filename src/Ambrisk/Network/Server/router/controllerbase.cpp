#include "Ambrisk/Network/Server/router/controllerbase.h"

ControllerBase::ControllerBase(QObject* parent) : QObject(parent) {}

void ControllerBase::init() {}

void ControllerBase::controll()
{
    init();
}
