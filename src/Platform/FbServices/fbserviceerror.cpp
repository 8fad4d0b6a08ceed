#include "Platform/FbServices/fbserviceerror.h"

#include <utility>

FbServiceError::FbServiceError(std::string text, bool stalled, bool conflict)
    : m_text(std::move(text))
    , m_stalled(stalled)
    , m_conflict(conflict)
{
}

FbServiceError FbServiceError::fromStatus(char const* call, ISC_STATUS const* status)
{
    std::string text = std::string(call) + " failed: ";
    char line[1024];
    ISC_STATUS const* cursor = status;
    bool first = true;
    while (fb_interpret(line, sizeof line, &cursor) > 0) {
        if (!first)
            text += "; ";
        text += line;
        first = false;
    }
    // Codes come in pairs with their argument kind; only a code argument is compared.
    bool conflict = false;
    for (ISC_STATUS const* item = status; *item != isc_arg_end; item += 2) {
        if (item[0] == isc_arg_gds
            && (item[1] == isc_deadlock || item[1] == isc_update_conflict || item[1] == isc_lock_conflict))
            conflict = true;
        if (item[0] == isc_arg_cstring)
            ++item;
    }
    return FbServiceError(text, false, conflict);
}
