// bench_rexxhost: runs a REXX procedure in Regina, as the regina program
// does, with one function more: BenchNotify(timestamp, sesskey) delivers the
// time stamp and the session key to the library's process the way another
// host process does, from a process node of its own in the same kernel.
// The benchmarks use it for the sign-on and the file authentication while
// no bus client is at hand; the procedure then lets the messages be handled
// with a call such as RSDBlockWait.
//
//   bench_rexxhost PROC [ARGUMENT TEXT...]
//
// Exit status: the procedure's return code, or 1 when it could not be run.
#define INCL_RXFUNC
#include <rexxsaa.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <qvtkzm.h>
#include <string>

namespace {

// The notification messages of the library's process, with the payload
// sizes of their records.
constexpr uint32_t kTimeStampType = 2000;
constexpr uint32_t kTimeStampSize = 14;
constexpr uint32_t kSessKeyType = 2002;
constexpr uint32_t kSessKeySize = 7;
// The named record that holds the library process's pid; the name is
// compared with its NUL.
constexpr char kPidRecord[] = "RXRPIDID";
constexpr char kModule[] = "benchhost";

procnode *g_sender = nullptr;

void SetValue(PRXSTRING r, const char *text)
{
    size_t n = std::strlen(text);
    std::memcpy(r->strptr, text, n); // the interpreter's buffer holds 256 bytes
    r->strlength = n;
}

// Sends one text notification; false when there is nobody to send it to.
bool Send(pid receiver, uint32_t type, uint32_t size, const RXSTRING &text)
{
    msgheader *m = GETMSG(type, size, g_sender, 1, kModule, __LINE__);
    size_t n = std::min<size_t>(text.strlength, size - 1);
    std::memcpy(reinterpret_cast<char *>(m + 1), text.strptr, n);
    return SENDBYPID(receiver, m, g_sender, 1, kModule, __LINE__) == KZM_SEND_OK;
}

APIRET APIENTRY BenchNotify(PCSZ, ULONG argc, PRXSTRING argv, PCSZ, PRXSTRING result)
{
    if (argc != 2 || argv[0].strptr == nullptr || argv[1].strptr == nullptr)
        return 1;
    pid receiver = 0;
    uint16_t len = sizeof receiver;
    if (KzmLookupRecord(kPidRecord, sizeof kPidRecord, &receiver, &len) != KZM_RECORD_OK ||
        len != sizeof receiver) {
        SetValue(result, "no process");
        return 0;
    }
    if (g_sender == nullptr) {
        g_sender = GETEXTPROCNODE();
        std::strcpy(g_sender->szName, "BENCH");
    }
    bool ok = Send(receiver, kTimeStampType, kTimeStampSize, argv[0]) &&
              Send(receiver, kSessKeyType, kSessKeySize, argv[1]);
    SetValue(result, ok ? "0" : "not sent");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_rexxhost PROC [ARGUMENT TEXT...]\n");
        return 1;
    }
    std::string args;
    for (int i = 2; i < argc; ++i)
        args += (i > 2 ? " " : "") + std::string(argv[i]);
    RexxRegisterFunctionExe("BenchNotify", BenchNotify);

    RXSTRING arg{args.size(), args.data()};
    short rc = 0;
    RXSTRING result{0, nullptr};
    APIRET r = RexxStart(1, &arg, argv[1], nullptr, nullptr, RXCOMMAND, nullptr, &rc, &result);
    if (result.strptr != nullptr)
        RexxFreeMemory(result.strptr);
    if (r != 0) {
        std::fprintf(stderr, "bench_rexxhost: RexxStart answered %ld\n", static_cast<long>(r));
        return 1;
    }
    if (g_sender != nullptr)
        RETPROCNODE(g_sender);
    return rc;
}
