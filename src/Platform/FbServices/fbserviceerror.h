// Failure of a service-manager call or a request refused before it is sent, with
// Firebird's full status text.
#pragma once

#include <ibase.h>

#include <exception>
#include <string>

class FbServiceError : public std::exception
{
public:
    explicit FbServiceError(std::string text, bool stalled = false, bool conflict = false);
    // "<call> failed: <every message of the status vector, separated by "; ">".
    static FbServiceError fromStatus(char const* call, ISC_STATUS const* status);

    char const* what() const noexcept override { return m_text.c_str(); }
    // The server did not answer within the stall limit and the attachment was given up.
    bool stalled() const { return m_stalled; }
    // Another writer of the security database held the record (deadlock, update conflict): the
    // same call may work when tried again.
    bool conflict() const { return m_conflict; }

private:
    std::string m_text;
    bool m_stalled = false;
    bool m_conflict = false;
};
