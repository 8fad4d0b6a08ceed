// Receipts of a till made in one statement, for the tests of their way to the central base.
#pragma once

#include <QString>

// Receipts first..first + count - 1 (their ids on the till), each with `lines` lines (ids receipt * 100 + 1 on)
// and the sum 99.38; their numbers are `number` and the id.
inline QString tillReceiptsSql(qint64 first, int count, int lines, QString const& number = QStringLiteral("R"))
{
    return QStringLiteral("execute block as declare i bigint = %1; declare l int; begin "
                          "while (i < %1 + %2) do begin "
                          "insert into t_documents (document_id, typedoc_id, doc_num, doc_sum) "
                          "values (:i, 1, '%4' || :i, 99.38); "
                          "l = 1; while (l <= %3) do begin "
                          "insert into t_doc_rec (docrec_id, document_id, nomen_id, kilk, price) "
                          "values (:i * 100 + :l, :i, :l, 1, 2.00); l = l + 1; end "
                          "i = i + 1; end end")
        .arg(first)
        .arg(count)
        .arg(lines)
        .arg(number);
}
