// bench_trace: what the trace records of one REXX call cost, by themselves.
//
//   bench_trace CALLS [FILE]
//
// Makes the kernel calls and trace records of one local sign-on, CALLS
// times, in a process node whose traces are on, as the system's are
// (records to the ring; with FILE, QVTKZM_TRACE=FILE, to the file too), and
// the same with the node's traces off; prints the nanoseconds per call of
// each, and their difference, the records' cost.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <qvtkzm.h>
#include <win16.h>

namespace {

// The comments of RxrTrace: the test, wsprintf into a local buffer, the
// record.
void Comment(procnode *P, unsigned line, const char *fmt, long v)
{
    if (!KzmTraceTest(P, 1))
        return;
    char text[1025];
    wsprintf(text, fmt, v);
    _SendTrace(P, COMMNT_EVENT, "rxrcom", line, text);
}

void OneCall(procnode *P)
{
    msgheader *m = GETMSG(2202, 16, P, 1, "rxrrexx", 135);
    QUEUEMSG(m, &P->rmqInternal, P, 1, "rxrrexx", 43);
    m = RECEIVENEXTMSG(&P->rmqInternal, P, 1, "rxrmain", 98);
    if (KzmTraceTest(P, 1))
        _SendTrace(P, CALLSMI_EVENT, "rxrmain", 45, "RXRStates", "IDLE", 2202u, static_cast<void *>(m));
    Comment(P, 240, "WriteComm Length=%i", 16);
    Comment(P, 208, "Time is %li", 11433120);
    Comment(P, 210, "Goal is %li", 11443120);
    Comment(P, 261, "In Q = %i; Out Q = 0", 9);
    Comment(P, 271, "ReadComm Length=%i", 9);
    Comment(P, 225, "Total is %i", 9);
    if (KzmTraceTest(P, 1))
        _SendTrace(P, CALLSMO_EVENT, "rxrmain", 45, "IDLE", static_cast<int32_t>(1));
    RETMSG(m, P, 1, "rxrmain", 46);
    Comment(P, 79, "RSDLocalSignon: code %i", 0);
}

double NsPerCall(procnode *P, long calls)
{
    for (long i = 0; i < calls / 10; ++i)
        OneCall(P);
    auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < calls; ++i)
        OneCall(P);
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(calls);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: bench_trace CALLS [FILE]\n");
        return 2;
    }
    long calls = std::strtol(argv[1], nullptr, 10);
    setenv("QVTKZM_BUS", "off", 1);
    setenv("QVTKZM_TRACE", argc == 3 ? argv[2] : "", 1);
    procnode *P = GETEXTPROCNODE();
    std::strcpy(P->szName, "RXR");
    traceinfo *T = P->gprTraceInfo;
    T->fMsgTrace = T->fDataTrace = T->fServiceTrace = 1;
    T->fTraceEnabled = 0;
    double off = NsPerCall(P, calls);
    T->fTraceEnabled = 1;
    double on = NsPerCall(P, calls);
    std::printf("records %s: %.0f ns a call with them, %.0f ns without, %.0f ns for the records\n",
                argc == 3 ? "to the ring and the file" : "to the ring", on, off, on - off);
    RETPROCNODE(P);
    return 0;
}
