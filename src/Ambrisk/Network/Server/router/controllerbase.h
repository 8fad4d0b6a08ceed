// Runs one command of a request: `controll` leaves the answer text for the router, and for a command
// that failed the status to answer with.
#pragma once

#include "Ambrisk/Network/Server/requestmemorybudget.h"
#include "Ambrisk/log.h"

#include <QObject>
#include <QString>

class ControllerBase : public QObject
{
    Q_OBJECT
public:
    // Bytes an answer holds at its peak for each character of its text: the rows as JSON values,
    // the JSON text, the answer text and its UTF-8 form.
    static constexpr int answerBytesPerCharacter = 6;

    explicit ControllerBase(QObject* parent = nullptr);

    // Preparation before the command runs.
    virtual void init();
    // Runs the command; the base only prepares. Exceptions pass to the caller.
    virtual void controll();

    // Takes what `characters` of answer text will hold from `answerMemory`; false when the budget cannot
    // hold them, `failedStatus` then 503 and `failure` saying why. Without `answerMemory`, always true.
    bool holdAnswer(qint64 characters);

    QString command;
    QString request;
    QString answer;
    Log log;
    // Set when the command failed: the HTTP status of the answer (whose text then says why) and the
    // reason for the service log; 0 when it did not fail.
    int failedStatus = 0;
    QString failure;
    // The request's share of the process's memory budget, held until the answer is sent; set by the router.
    RequestMemoryBudget::Share* answerMemory = nullptr;
};
