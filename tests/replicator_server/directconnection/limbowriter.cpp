// A client of a two-phase commit that ends between its two phases: it runs a statement in a transaction of its own
// on the database given (the login from ISC_USER and ISC_PASSWORD), prints the transaction's number, and once a
// line comes on its standard input prepares the transaction and prints "prepared". Then it holds the prepared
// transaction until the next line: "commit" commits it, anything else ends the program without committing or
// detaching, and the server keeps the transaction in limbo until gfix resolves it.
#include <ibase.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {
int failed(ISC_STATUS const* status, char const* what)
{
    std::fprintf(stderr, "%s:", what);
    char text[512];
    const ISC_STATUS* cursor = status;
    while (fb_interpret(text, sizeof text, &cursor) > 0)
        std::fprintf(stderr, " %s", text);
    std::fprintf(stderr, "\n");
    return 1;
}
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: limbowriter <database> <statement>\n");
        return 2;
    }
    ISC_STATUS_ARRAY status;
    isc_db_handle db = 0;
    if (isc_attach_database(status, 0, argv[1], &db, 0, nullptr))
        return failed(status, "attach");
    isc_tr_handle transaction = 0;
    if (isc_start_transaction(status, &transaction, 1, &db, 0, nullptr))
        return failed(status, "start");
    if (isc_dsql_execute_immediate(status, &db, &transaction, 0, argv[2], SQL_DIALECT_V6, nullptr))
        return failed(status, "statement");
    const ISC_SCHAR item = isc_info_tra_id;
    ISC_SCHAR info[32];
    if (isc_transaction_info(status, &transaction, 1, &item, sizeof info, info) || info[0] != isc_info_tra_id)
        return failed(status, "transaction number");
    const short length = short(isc_vax_integer(info + 1, 2));
    std::printf("%lld\n", static_cast<long long>(isc_portable_integer(reinterpret_cast<ISC_UCHAR*>(info + 3), length)));
    std::fflush(stdout);

    char line[16];
    if (std::fgets(line, sizeof line, stdin) == nullptr)
        return 1;
    if (isc_prepare_transaction(status, &transaction))
        return failed(status, "prepare");
    std::printf("prepared\n");
    std::fflush(stdout);
    if (std::fgets(line, sizeof line, stdin) != nullptr && std::strncmp(line, "commit", 6) == 0) {
        if (isc_commit_transaction(status, &transaction))
            return failed(status, "commit");
        isc_detach_database(status, &db);
        std::printf("committed\n");
        return 0;
    }
    // Neither commit nor detach: the client is gone as if it had crashed.
    _exit(0);
}
