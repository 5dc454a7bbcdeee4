// The table through which the comm and time functions reach the OS.

#include "win16.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "sleep.h"

namespace {

constexpr Win16SysCalls kRealCalls = {
    .open = [](const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); },
    .close = [](int fd) { return ::close(fd); },
    .read = [](int fd, void *buf, size_t count) { return ::read(fd, buf, count); },
    .write = [](int fd, const void *buf, size_t count) { return ::write(fd, buf, count); },
    .poll = [](pollfd *fds, nfds_t nfds, int timeout) { return ::poll(fds, nfds, timeout); },
    .ioctl = [](int fd, unsigned long request, void *arg) { return ::ioctl(fd, request, arg); },
    .flock = [](int fd, int operation) { return ::flock(fd, operation); },
    .tcgetattr = [](int fd, termios *t) { return ::tcgetattr(fd, t); },
    .tcsetattr = [](int fd, int actions, const termios *t) { return ::tcsetattr(fd, actions, t); },
    .clock_gettime = [](clockid_t clock, timespec *ts) { return ::clock_gettime(clock, ts); },
    .sleep = [](clockid_t clock, int flags, const timespec *req, timespec *rem) {
        return ::clock_nanosleep(clock, flags, req, rem);
    },
};

// A plain table of pointers: nothing to destroy, so it stays valid while
// the library is being unloaded.
Win16SysCalls gCalls = kRealCalls;

} // namespace

Win16SysCalls &Win16Sys() { return gCalls; }

void Win16ResetSysCalls() { gCalls = kRealCalls; }

void Win16SleepNs(int64_t llNs)
{
    if (llNs <= 0)
        return;
    timespec ts{static_cast<time_t>(llNs / 1000000000), static_cast<long>(llNs % 1000000000)};
    // A signal cuts the sleep short: what is left of it is slept again.
    while (gCalls.sleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}
