#include "fbtransactionoptions.h"

#include <QStringList>

#include <ibase.h>

bool FbTransactionOptions::parse(QString const& text, QByteArray* tpb, int* lockTimeout, QString* error)
{
    char access = isc_tpb_write;
    QByteArray isolation(1, char(isc_tpb_concurrency));
    char lockResolution = isc_tpb_wait;
    int timeout = defaultLockTimeout;
    bool ignoreLimbo = false;
    QStringList seen;

    const QStringList items = text.split(QLatin1Char(','));
    for (const QString& rawItem : items) {
        const QString item = rawItem.trimmed();
        if (item.isEmpty())
            continue;
        const int eq = item.indexOf(QLatin1Char('='));
        if (eq < 0) {
            *error = QStringLiteral("Transaction option \"%1\" is not of the form KEY=VALUE").arg(item);
            return false;
        }
        const QString key = item.left(eq).trimmed().toUpper();
        const QString value = item.mid(eq + 1).trimmed();
        if (seen.contains(key)) {
            *error = QStringLiteral("Transaction option %1 is given twice").arg(key);
            return false;
        }
        seen.append(key);
        bool known = true;
        if (key == QLatin1String("TAM")) {
            if (value == QLatin1String("amRead"))
                access = isc_tpb_read;
            else if (value == QLatin1String("amWrite"))
                access = isc_tpb_write;
            else
                known = false;
        } else if (key == QLatin1String("TIL")) {
            if (value == QLatin1String("ilReadCommitted"))
                isolation = QByteArray() + char(isc_tpb_read_committed) + char(isc_tpb_rec_version);
            else if (value == QLatin1String("ilConcurrency"))
                isolation = QByteArray(1, char(isc_tpb_concurrency));
            else if (value == QLatin1String("ilConsistency"))
                isolation = QByteArray(1, char(isc_tpb_consistency));
            else
                known = false;
        } else if (key == QLatin1String("TLR")) {
            if (value == QLatin1String("lrWait"))
                lockResolution = isc_tpb_wait;
            else if (value == QLatin1String("lrNoWait"))
                lockResolution = isc_tpb_nowait;
            else
                known = false;
        } else if (key == QLatin1String("TLT")) {
            bool ok = false;
            timeout = value.toInt(&ok);
            known = ok && timeout >= 0 && timeout <= maxLockTimeout;
        } else if (key == QLatin1String("TFF")) {
            // Only the flag to ignore limbo is honoured; any other would be silently lost.
            bool ok = false;
            const int flags = value.toInt(&ok);
            known = ok && (flags == 0 || flags == ignoreLimboFlag);
            ignoreLimbo = known && flags == ignoreLimboFlag;
        } else {
            *error = QStringLiteral("Unknown transaction option %1 in \"%2\"").arg(key, text);
            return false;
        }
        if (!known) {
            *error = QStringLiteral("Transaction option %1 has an unsupported value \"%2\"").arg(key, value);
            return false;
        }
    }
    if (lockResolution == isc_tpb_nowait && seen.contains(QLatin1String("TLT"))) {
        *error = QStringLiteral("Transaction option TLT needs TLR=lrWait");
        return false;
    }
    *tpb = QByteArray(1, char(isc_tpb_version3)) + access + isolation + lockResolution;
    if (ignoreLimbo)
        *tpb += char(isc_tpb_ignore_limbo);
    *lockTimeout = lockResolution == isc_tpb_wait ? timeout : 0;
    if (*lockTimeout > 0) {
        // The value as a little-endian integer of four bytes, after its length.
        *tpb += char(isc_tpb_lock_timeout);
        *tpb += char(4);
        for (int shift = 0; shift < 32; shift += 8)
            *tpb += char((timeout >> shift) & 0xFF);
    }
    return true;
}
