// The driver property "Transaction" ("TAM=amRead, TIL=ilReadCommitted, TLR=lrNoWait, TLT=60, TFF=0")
// turned into a Firebird transaction parameter block.
#pragma once

#include <QByteArray>
#include <QString>

class FbTransactionOptions
{
public:
    // A transaction that waits for a lock gives up after this many seconds unless TLT says otherwise.
    static constexpr int defaultLockTimeout = 60;
    static constexpr int maxLockTimeout = 32767;
    static constexpr int ignoreLimboFlag = 1;

    // Every key left out takes its default: read-write, concurrency, wait, a lock wait of at most
    // defaultLockTimeout seconds (TLT=0: no limit), no flags (TFF=0; TFF=1: the transaction reads past the
    // records of transactions in limbo instead of failing on them). False with `error` set when the text holds an
    // unknown key or value, a repeated key, an item without "=", or TLT with TLR=lrNoWait.
    // `lockTimeout` receives the seconds a lock wait may last (0: it does not wait, or without limit).
    static bool parse(QString const& text, QByteArray* tpb, int* lockTimeout, QString* error);
};
