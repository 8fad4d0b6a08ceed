// The driver property "Transaction" ("TAM=amRead, TIL=ilReadCommitted, TLR=lrNoWait, TFF=0")
// turned into a Firebird transaction parameter block.
#pragma once

#include <QByteArray>
#include <QString>

class FbTransactionOptions
{
public:
    // Empty text gives read-write, concurrency, wait. False with `error` set when the text
    // holds an unknown key or value, a repeated key or an item without "=".
    static bool parse(QString const& text, QByteArray* tpb, QString* error);
};
