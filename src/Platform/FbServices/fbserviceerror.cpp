#include "Platform/FbServices/fbserviceerror.h"

#include <utility>

FbServiceError::FbServiceError(std::string text, bool stalled)
    : m_text(std::move(text))
    , m_stalled(stalled)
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
    return FbServiceError(text);
}
