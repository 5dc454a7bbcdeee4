// bench_wire: a 9600-baud serial line between two pseudo-terminals, for
// the benchmarks and the tests that need the real wire's pace.
//
//   bench_wire LIBRARY_LINK DEVICE_LINK [--char-ns NS] [--fifo BYTES]
//
// Makes two pseudo-terminals, LIBRARY_LINK a symbolic link to the slave of
// the one the library opens, DEVICE_LINK to the one the device (rsdsim
// --tty) plays on, and carries bytes between them both ways as a UART
// would: each direction takes bytes from the writer's pseudo-terminal into
// a transmit FIFO of its own (16 bytes) only as the FIFO has room, and
// sends one byte every NS nanoseconds (1,040,000 by default, a little
// faster than 9600 baud 8N1's 1,041,667), each scheduled from the last
// one's end, so the pace does not drift over a long transfer.  What the
// writer has written and the FIFO has not taken waits in its
// pseudo-terminal, which so plays the driver's buffer, at the size of a
// pseudo-terminal's (some 20 KB before the writer must wait).
//
// Prints "bench_wire: ready" once both links exist.  SIGINT and SIGTERM end
// it: it removes the links and prints the bytes it carried each way.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

using Ns = long long;

Ns NowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return Ns{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

[[noreturn]] void Fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// One pseudo-terminal: its master, which the wire reads and writes, and a
// descriptor on its slave held open so that the master never sees a
// hang-up while the program on the slave closes and opens it again.
struct Pty {
    int         master = -1;
    int         slave = -1;
    std::string path;
};

Pty OpenPty()
{
    Pty p;
    p.master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (p.master < 0 || grantpt(p.master) != 0 || unlockpt(p.master) != 0)
        Fail("posix_openpt");
    char name[128];
    if (ptsname_r(p.master, name, sizeof name) != 0)
        Fail("ptsname_r");
    p.path = name;
    p.slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (p.slave < 0)
        Fail("open " + p.path);
    // Raw from the start: a slave that echoed would send the bytes back.
    termios t{};
    if (tcgetattr(p.slave, &t) != 0)
        Fail("tcgetattr");
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    if (tcsetattr(p.slave, TCSANOW, &t) != 0)
        Fail("tcsetattr");
    return p;
}

void Link(const std::string &target, const std::string &link)
{
    std::string tmp = link + ".new";
    unlink(tmp.c_str());
    if (symlink(target.c_str(), tmp.c_str()) != 0 || rename(tmp.c_str(), link.c_str()) != 0)
        Fail("link " + link);
}

// One direction of the line: from one pseudo-terminal's master, through
// the FIFO and across the wire, into the other's.
struct Direction {
    int               from = -1;   // the master the sender's bytes come out of
    int               to = -1;     // the master the receiver's bytes go into
    std::deque<char>  fifo;        // taken from the sender, not yet across
    Ns                headEnd = 0; // when the FIFO's first byte has crossed
    Ns                lastEnd = 0; // when the last byte sent had crossed
    std::string       arrived;     // across, not yet taken by the receiver's side
    unsigned long long carried = 0;
};

// Takes what fits into the FIFO: a byte that goes into an empty FIFO
// starts crossing at once, or once the wire is free.
void Take(Direction &d, size_t cbFifo, Ns llCharNs, Ns now)
{
    while (d.fifo.size() < cbFifo) {
        char    ab[64];
        size_t  cbRoom = std::min(sizeof ab, cbFifo - d.fifo.size());
        ssize_t n = read(d.from, ab, cbRoom);
        if (n <= 0)
            return; // nothing there (EAGAIN), or no program on the slave now (EIO)
        for (ssize_t i = 0; i < n; ++i) {
            if (d.fifo.empty())
                d.headEnd = std::max(now, d.lastEnd) + llCharNs;
            d.fifo.push_back(ab[i]);
        }
    }
}

// Moves every byte whose time has come across the wire, and hands what
// has crossed to the receiving side as far as it takes it.
void Cross(Direction &d, Ns llCharNs, Ns now)
{
    while (!d.fifo.empty() && d.headEnd <= now) {
        d.arrived.push_back(d.fifo.front());
        d.fifo.pop_front();
        d.lastEnd = d.headEnd;
        ++d.carried;
        if (!d.fifo.empty())
            d.headEnd += llCharNs;
    }
    while (!d.arrived.empty()) {
        ssize_t n = write(d.to, d.arrived.data(), d.arrived.size());
        if (n <= 0)
            return;
        d.arrived.erase(0, static_cast<size_t>(n));
    }
}

volatile sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }

struct Options {
    std::string library, device;
    Ns          llCharNs = 1040000;
    size_t      cbFifo = 16;
};

bool Parse(int argc, char **argv, Options &o)
{
    static const option longOptions[] = {
        {"char-ns", required_argument, nullptr, 'c'}, {"fifo", required_argument, nullptr, 'f'}, {}};
    int c;
    while ((c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1) {
        char *end = nullptr;
        long long v = std::strtoll(optarg ? optarg : "", &end, 10);
        if (end == optarg || *end != '\0' || v <= 0)
            return false;
        if (c == 'c')
            o.llCharNs = v;
        else if (c == 'f')
            o.cbFifo = static_cast<size_t>(v);
        else
            return false;
    }
    if (argc - optind != 2)
        return false;
    o.library = argv[optind];
    o.device = argv[optind + 1];
    return true;
}

int Run(const Options &o)
{
    // The signals end the wait of ppoll only: no handler runs elsewhere.
    sigset_t block, during;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigprocmask(SIG_BLOCK, &block, &during);
    struct sigaction sa{};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    Pty lib = OpenPty(), dev = OpenPty();
    Link(lib.path, o.library);
    Link(dev.path, o.device);
    std::printf("bench_wire: ready\n");
    std::fflush(stdout);

    Direction toDevice, toLibrary;
    toDevice.from = lib.master;
    toDevice.to = dev.master;
    toLibrary.from = dev.master;
    toLibrary.to = lib.master;
    Direction *dirs[] = {&toDevice, &toLibrary};
    while (!gStop) {
        Ns now = NowNs();
        for (Direction *d : dirs) {
            Cross(*d, o.llCharNs, now);
            Take(*d, o.cbFifo, o.llCharNs, now);
        }
        // Wake for the next byte's end, for bytes the FIFO has room for,
        // and for room on a side that did not take all that crossed.
        Ns     next = -1;
        pollfd fds[4];
        nfds_t nfds = 0;
        for (Direction *d : dirs) {
            if (!d->fifo.empty())
                next = next < 0 ? d->headEnd : std::min(next, d->headEnd);
            if (d->fifo.size() < o.cbFifo)
                fds[nfds++] = pollfd{d->from, POLLIN, 0};
            if (!d->arrived.empty())
                fds[nfds++] = pollfd{d->to, POLLOUT, 0};
        }
        timespec  wait{};
        timespec *pWait = nullptr;
        if (next >= 0) {
            Ns left = std::max<Ns>(0, next - NowNs());
            wait = timespec{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
            pWait = &wait;
        }
        if (ppoll(fds, nfds, pWait, &during) < 0 && errno != EINTR)
            Fail("ppoll");
        // A master whose slave nobody holds open polls POLLHUP; the held
        // slave descriptors keep that from happening, and a POLLHUP here
        // would only mean a short spin until the program opens it again.
    }
    unlink(o.library.c_str());
    unlink(o.device.c_str());
    std::fprintf(stderr, "bench_wire: %llu bytes to the device, %llu from it\n", toDevice.carried,
                 toLibrary.carried);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    if (!Parse(argc, argv, o)) {
        std::fprintf(stderr, "usage: bench_wire LIBRARY_LINK DEVICE_LINK [--char-ns NS] [--fifo BYTES]\n");
        return 2;
    }
    try {
        return Run(o);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_wire: %s\n", e.what());
        unlink(o.library.c_str());
        unlink(o.device.c_str());
        return 1;
    }
}
