// Failure of a service-manager call or a request refused before it is sent, with
// Firebird's full status text.
#pragma once

#include <ibase.h>

#include <exception>
#include <string>

class FbServiceError : public std::exception
{
public:
    explicit FbServiceError(std::string text);
    // "<call> failed: <every message of the status vector, separated by "; ">".
    static FbServiceError fromStatus(char const* call, ISC_STATUS const* status);

    char const* what() const noexcept override { return m_text.c_str(); }

private:
    std::string m_text;
};
