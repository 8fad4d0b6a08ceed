// Stands in for the server program in the guard's tests. With GUARD_STANDIN_EXIT set it ends
// at once: with that exit status, or by the signal whose number follows a '-'. Without it,
// it runs until a signal ends it.
#include <csignal>
#include <cstdlib>
#include <unistd.h>

int main()
{
    if (char const* end = std::getenv("GUARD_STANDIN_EXIT")) {
        const int n = std::atoi(end);
        if (n < 0) {
            std::signal(-n, SIG_DFL);
            std::raise(-n);
        }
        return n;
    }
    for (;;)
        ::pause();
}
