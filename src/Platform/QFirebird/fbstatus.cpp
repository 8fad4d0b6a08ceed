#include "fbstatus.h"

#include "fbcharset.h"

#include <QStringList>

QString FbStatus::text(const ISC_STATUS* status, FbCharset const* charset)
{
    QStringList lines;
    char buffer[1024];
    const ISC_STATUS* cursor = status;
    ISC_LONG length;
    while ((length = fb_interpret(buffer, sizeof buffer, &cursor)) > 0)
        lines.append(charset != nullptr ? charset->decode(buffer, int(length))
                                        : QString::fromUtf8(buffer, int(length)));
    return lines.join(QLatin1Char('\n'));
}

QSqlError FbStatus::error(const ISC_STATUS* status, QString const& what, QSqlError::ErrorType type,
                          FbCharset const* charset)
{
    const ISC_STATUS gds = status[1];
    const ISC_LONG sqlcode = isc_sqlcode(status);
    return QSqlError(QStringLiteral("%1 (SQLCODE %2, GDS %3)").arg(what).arg(sqlcode).arg(gds), text(status, charset), type,
                     QString::number(gds));
}

namespace {
// Walks the error clusters: (isc_arg_gds, code), (string kinds, ...) up to isc_arg_end; warnings
// that follow the errors do not count.
template <typename Matches>
bool anyError(const ISC_STATUS* status, Matches matches)
{
    for (int i = 0; status[i] != isc_arg_end && status[i] != isc_arg_warning;) {
        const ISC_STATUS kind = status[i];
        if (kind == isc_arg_gds && matches(status[i + 1]))
            return true;
        i += kind == isc_arg_cstring ? 3 : 2;
    }
    return false;
}
}

bool FbStatus::isNoAnswer(const ISC_STATUS* status)
{
    return anyError(status, [](ISC_STATUS code) {
        return code == isc_connect_reject || code == isc_network_error || code == isc_net_read_err
            || code == isc_net_write_err;
    });
}

bool FbStatus::isConnectionLost(const ISC_STATUS* status)
{
    return anyError(status, [](ISC_STATUS code) {
        switch (code) {
        case isc_network_error:
        case isc_net_read_err:
        case isc_net_write_err:
        case isc_lost_db_connection:
        case isc_conn_lost:
        case isc_shutdown:
        case isc_shutinprog:
        case isc_att_shutdown:
        case isc_net_server_shutdown:
        case isc_bad_db_handle:
            return true;
        default:
            return false;
        }
    });
}

bool FbStatus::isConflictOrCancel(const ISC_STATUS* status)
{
    return anyError(status, [](ISC_STATUS code) {
        return code == isc_deadlock || code == isc_lock_conflict || code == isc_lock_timeout
            || code == isc_update_conflict || code == isc_cancelled;
    });
}

bool FbStatus::isDuplicateKey(const ISC_STATUS* status)
{
    return anyError(status, [](ISC_STATUS code) { return code == isc_unique_key_violation || code == isc_no_dup; });
}
