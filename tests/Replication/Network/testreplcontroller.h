// Controller that the tests and the benchmark plug into the replication router for "r_s" and
// "tools": counts its runs and answers what it was given.
#pragma once

#include "Ambrisk/Network/Server/router/sqlcontrollerbase.h"

#include <QAtomicInt>

class ReplServerManagerBase;

class TestReplController : public SqlControllerBase
{
    Q_OBJECT
public:
    // An empty request text gets an empty answer, as with the service's own controllers.
    // Command "params" answers the settings it received, "fail" throws, any other answers
    // {"line": command, "request": request text}; "slow" does so after slowMs.
    void controll() override;

    static constexpr int slowMs = 800;
    // Runs of `controll` in this process.
    static QAtomicInt runs;
    // Runs of "slow" that have not answered yet.
    static QAtomicInt holding;
    // Makes the service answer "r_s" and "tools" with this controller.
    static void install(ReplServerManagerBase& service);
};
