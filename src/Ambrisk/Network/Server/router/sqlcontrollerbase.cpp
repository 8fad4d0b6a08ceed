/*
 * Only the constructor, passing the parent to ControllerBase.
 */
#include "Ambrisk/Network/Server/router/sqlcontrollerbase.h"

SqlControllerBase::SqlControllerBase(QObject* parent) : ControllerBase(parent) {}
