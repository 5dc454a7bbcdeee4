/*
 * Stands in for the system calls under the serial layer with functions that work on one Line
 * object in memory. Install puts them into the call table; from then on reads drain pending,
 * writes append to written and may run onWrite, which can queue the answer for the next read.
 * Poll, the queue ioctls and the monotonic clock answer from the same object, whatever descriptor
 * they are given. NamePortsOnce must run before Replug is called from outside, because it fills in
 * the paths Replug uses.
 */
#include "fakeline.h"

#include <win16.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace fuzzline {

namespace {

Line          gLine;
Win16SysCalls gReal;

ssize_t FakeRead(int, void *buf, size_t count)
{
    Line &l = gLine;
    // Waiting bytes are delivered even after a hang-up; the error shows only once pending is
    // empty.
    if (l.pending.empty()) {
        errno = l.hungUp ? EIO : EAGAIN;
        return -1;
    }
    size_t n = std::min(count, l.pending.size());
    if (l.chunk != 0)
        n = std::min(n, l.chunk);
    std::memcpy(buf, l.pending.data(), n);
    l.pending.erase(0, n);
    // The read that empties the line still succeeds with its bytes; EIO comes with the next one.
    if (l.pending.empty() && l.hangUpWhenDrained)
        l.hungUp = true;
    return static_cast<ssize_t>(n);
}

ssize_t FakeWrite(int, const void *buf, size_t count)
{
    Line &l = gLine;
    if (l.hungUp) {
        errno = EIO;
        return -1;
    }
    l.written.append(static_cast<const char *>(buf), count);
    if (l.onWrite != nullptr)
        l.onWrite(l);
    return static_cast<ssize_t>(count);
}

int FakePoll(pollfd *fds, nfds_t nfds, int)
{
    int n = 0;
    for (nfds_t i = 0; i < nfds; ++i) {
        fds[i].revents = 0;
        // A hang-up hides the other events, and waiting input hides POLLOUT when both were asked
        // for.
        if (gLine.hungUp)
            fds[i].revents = POLLHUP;
        else if ((fds[i].events & POLLIN) && !gLine.pending.empty())
            fds[i].revents = POLLIN;
        else if (fds[i].events & POLLOUT)
            fds[i].revents = POLLOUT;
        n += fds[i].revents != 0;
    }
    return n;
}

int FakeIoctl(int fd, unsigned long request, void *arg)
{
    switch (request) {
    // The count is capped: with 5000 bytes pending the caller is told 4095.
    case FIONREAD:
        *static_cast<int *>(arg) = static_cast<int>(std::min<size_t>(gLine.pending.size(), 4095));
        return 0;
    case TIOCOUTQ:
        *static_cast<int *>(arg) = 0;
        return 0;
    case TCFLSH: {
        // The flush selector is the pointer's own value, not something it points to.
        auto which = reinterpret_cast<uintptr_t>(arg);
        if (which == TCIFLUSH || which == TCIOFLUSH)
            gLine.pending.clear();
        return 0;
    }
    default:
        return gReal.ioctl(fd, request, arg);
    }
}

int FakeClock(clockid_t clock, timespec *ts)
{
    if (clock != CLOCK_MONOTONIC)
        return gReal.clock_gettime(clock, ts);
    ts->tv_sec = static_cast<time_t>(gLine.nowNs / 1000000000u);
    ts->tv_nsec = static_cast<long>(gLine.nowNs % 1000000000u);
    // The step applies after this reading: from 1000 s with nothing pending and a 2500 ms step,
    // this call gives 1000 s and the next 1002.5 s.
    uint32_t ulStep = gLine.pending.empty() ? gLine.idleStepMs : gLine.busyStepMs;
    gLine.nowNs += uint64_t{ulStep} * 1000000u;
    return 0;
}

// The comm layer's sleeps (its input wait, the write stall, TickWaitPast)
// only move the line's clock: a silent line then costs microseconds.
int FakeSleep(clockid_t clock, int flags, const timespec *req, timespec *rem)
{
    if (clock != CLOCK_MONOTONIC)
        return gReal.sleep(clock, flags, req, rem);
    uint64_t ns = uint64_t(req->tv_sec) * 1000000000u + uint64_t(req->tv_nsec);
    // A deadline already past leaves the clock alone, so it never runs backwards here.
    if (flags & TIMER_ABSTIME)
        gLine.nowNs = std::max(gLine.nowNs, ns);
    else
        gLine.nowNs += ns;
    return 0;
}

} // namespace

Line &TheLine() { return gLine; }

void Install()
{
    // Resetting first keeps the fakes out of gReal on a second Install; otherwise FakeIoctl's
    // default case would call itself without end.
    Win16ResetSysCalls();
    gReal = Win16Sys();
    Win16SysCalls &sys = Win16Sys();
    sys.read = FakeRead;
    sys.write = FakeWrite;
    sys.poll = FakePoll;
    sys.ioctl = FakeIoctl;
    sys.clock_gettime = FakeClock;
    sys.sleep = FakeSleep;
}

void Uninstall() { Win16ResetSysCalls(); }

// Widened before multiplying, since the product exceeds 32 bits from tick 4295 on.
void SetTick(uint32_t ulTick) { gLine.nowNs = uint64_t{ulTick} * 1000000u; }

namespace {

char gacSlave[128];     // the pseudo-terminal's slave
char gacDir[64];        // a directory of this program's own, for the link
char gacLink[96];       // the link that names the slave

void RemoveLink()
{
    // The link goes first because rmdir removes only an empty directory.
    unlink(gacLink);
    rmdir(gacDir);
}

} // namespace

void Replug()
{
    char acNew[128];
    std::snprintf(acNew, sizeof acNew, "%s.new", gacLink);
    // symlink fails on an existing name, so the new link is made beside the old one and renamed
    // over it.
    if (symlink(gacSlave, acNew) != 0 || rename(acNew, gacLink) != 0)
        Fail("the link to the line cannot be made");
}

void NamePortsOnce()
{
    static bool fDone = false;
    if (fDone)
        return;
    // The process the target makes must not take the user's bus (or wait
    // for another program's).
    setenv("QVTKZM_BUS", "off", 1);
    int master = -1, slave = -1;
    if (openpty(&master, &slave, gacSlave, nullptr, nullptr) != 0)
        Fail("openpty failed");
    std::snprintf(gacDir, sizeof gacDir, "/tmp/qvt-fuzz-XXXXXX");
    if (mkdtemp(gacDir) == nullptr)
        Fail("no directory for the link to the line");
    std::snprintf(gacLink, sizeof gacLink, "%s/com", gacDir);
    Replug();
    std::atexit(RemoveLink);
    // All four port names lead to the same link, hence to the same slave.
    for (int n = 1; n <= 4; ++n) {
        char acVar[16];
        std::snprintf(acVar, sizeof acVar, "QVTRXR_COM%d", n);
        setenv(acVar, gacLink, 1);
    }
    fDone = true;
}

void Fail(const char *pszWhat, const std::string &sDetail)
{
    std::fprintf(stderr, "FUZZ FINDING: %s %s\n", pszWhat, sDetail.c_str());
    std::fflush(stderr);
    std::abort();
}

} // namespace fuzzline
