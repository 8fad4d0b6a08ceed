/*
 * `controll` only runs `init`, and `holdAnswer` charges an answer's estimated peak memory to the
 * request's share before the answer is built.
 */
#include "Ambrisk/Network/Server/router/controllerbase.h"

ControllerBase::ControllerBase(QObject* parent) : QObject(parent) {}

void ControllerBase::init() {}

void ControllerBase::controll()
{
    init();
}

bool ControllerBase::holdAnswer(qint64 characters)
{
    // Example: 1000 characters take 6000 bytes of the budget.
    const qint64 bytes = characters * answerBytesPerCharacter;
    if (answerMemory == nullptr || answerMemory->grow(bytes))
        return true;
    // 503 marks the refusal as a lack of room now, not a fault of the request.
    failedStatus = 503;
    failure = QStringLiteral("the answer needs more than the memory budget has left: this request holds %1 bytes "
                             "and would take %2 more, all requests hold %3 of the %4 bytes allowed")
                  .arg(answerMemory->size())
                  .arg(bytes)
                  .arg(RequestMemoryBudget::inUse())
                  .arg(RequestMemoryBudget::limit());
    return false;
}
