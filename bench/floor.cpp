// bench_floor: the least a program can do for the exchanges the benchmarks
// time, so that every other contender is measured against it.
//
//   bench_floor signon OUT PORT WARM CALLS [TS KEY]
//       the local sign-on (or, with TS and KEY, the sign-on with that time
//       stamp and session key): WARM exchanges untimed, then CALLS timed;
//       OUT receives the lines the other contenders write ("t NANOSECONDS"
//       per call, "value", "bad", "cpu BEFORE AFTER", "task TID CPUS")
//   bench_floor frame OUT PORT WARM CALLS
//       the authentication request of bench_peer, the very bytes another
//       program hands the RXR process, exchanged directly; OUT as above
//   bench_floor auth PORT FILE TS KEY
//       one file authentication of FILE's text, converted as the system
//       converts it before the clock starts, in 512-byte blocks; prints
//       "bytes=N ns=T mac=M"
//
// The line is opened and set the way the system sets it (raw, 9600 8N1);
// every write blocks until the tty has taken the bytes, and the reply is
// waited for with poll() until its CR.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "tasks.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kEsc = 0x1b;
constexpr char kCr = 0x0d;
constexpr size_t kBlock = 512;

[[noreturn]] void Fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

int OpenLine(const char *path)
{
    int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        Fail(std::string("open ") + path);
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        Fail("tcgetattr");
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    if (tcsetattr(fd, TCSANOW, &t) != 0)
        Fail("tcsetattr");
    tcflush(fd, TCIFLUSH);
    return fd;
}

void WriteAll(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            Fail("write");
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// Reads until a CR has come; answers the reply.  No time limit: the
// benchmark's device always answers these exchanges.
std::string ReadReply(int fd)
{
    std::string reply;
    char buf[256];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int n = poll(&p, 1, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            Fail("poll");
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (r <= 0)
            Fail("read");
        reply.append(buf, static_cast<size_t>(r));
        if (reply.find(kCr) != std::string::npos)
            return reply;
    }
}

// Nanoseconds this process has spent on a processor, from the same source
// the other contenders read.
long long CpuNs()
{
    std::ifstream in("/proc/self/schedstat");
    long long ns = 0;
    in >> ns;
    return ns;
}

std::string RightAligned(std::string_view s, size_t width)
{
    return s.size() >= width ? std::string(s) : std::string(width - s.size(), ' ') + std::string(s);
}

// WARM untimed exchanges of frame, then CALLS timed; OUT as the header says.
int Exchange(const char *out, const char *port, long warm, long calls, const std::string &frame)
{
    int fd = OpenLine(port);
    for (long i = 0; i < warm; ++i) {
        WriteAll(fd, frame.data(), frame.size());
        ReadReply(fd);
    }
    std::vector<long long> ns;
    ns.reserve(static_cast<size_t>(calls));
    std::string reply;
    long bad = 0;
    long long cpu0 = CpuNs();
    for (long i = 0; i < calls; ++i) {
        auto t0 = Clock::now();
        WriteAll(fd, frame.data(), frame.size());
        reply = ReadReply(fd);
        auto t1 = Clock::now();
        ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
        if (reply.compare(0, 6, std::string(1, kEsc) + "~~000") != 0)
            ++bad;
    }
    long long cpu1 = CpuNs();
    close(fd);
    FILE *f = std::fopen(out, "w");
    if (f == nullptr)
        Fail(std::string("open ") + out);
    for (long long v : ns)
        std::fprintf(f, "t %lld\n", v);
    std::string hex;
    for (unsigned char c : reply) {
        char h[3];
        std::snprintf(h, sizeof h, "%02X", c);
        hex += h;
    }
    std::fprintf(f, "value %s\nbad %ld\ncpu %lld %lld\n", hex.c_str(), bad, cpu0, cpu1);
    bench::WriteTasks(f);
    std::fclose(f);
    return 0;
}

int SignOn(const char *out, const char *port, long warm, long calls, const char *ts, const char *key)
{
    // The system's commands for the password "secret".
    std::string frame;
    if (ts == nullptr)
        frame = std::string(1, kEsc) + "~~Q}~{  secret}";
    else
        frame = std::string(1, kEsc) + "~~1}~G0" + RightAligned(ts, 12) + "}~G3" + RightAligned(key, 6) +
                "}~{secret          }" + kEsc + "~~}";
    return Exchange(out, port, warm, calls, frame);
}

// The request bench_peer sends; the two must agree byte for byte.
const char kPeerFrame[] = "\x1b~~A}~G0202612221200}~G3K3Y123}~{a request of another program}\x1b~~}";

// The text the device authenticates: CR LF and every other LF a blank, a
// lone CR kept, nothing from the first Ctrl-Z on.
std::string Convert(const std::string &in)
{
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == 0x1a)
            break;
        if (c == kCr && i + 1 < in.size() && in[i + 1] == '\n') {
            out += ' ';
            ++i;
        } else if (c == '\n') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

int Auth(const char *port, const char *file, const char *ts, const char *key)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        Fail(std::string("open ") + file);
    std::string text = Convert(std::string(std::istreambuf_iterator<char>(in), {}));
    std::string header = std::string(1, kEsc) + "~~A}~G0" + RightAligned(ts, 12) + "}~G3" +
                         RightAligned(key, 6) + "}~{";
    std::string trailer = std::string("}") + kEsc + "~~}";

    int fd = OpenLine(port);
    auto t0 = Clock::now();
    WriteAll(fd, header.data(), header.size());
    for (size_t at = 0; at < text.size(); at += kBlock)
        WriteAll(fd, text.data() + at, std::min(kBlock, text.size() - at));
    WriteAll(fd, trailer.data(), trailer.size());
    std::string reply = ReadReply(fd);
    auto t1 = Clock::now();
    close(fd);

    size_t esc = reply.find(kEsc);
    if (esc == std::string::npos || reply.size() < esc + 34 || reply.compare(esc, 6, "\x1b~~000") != 0)
        throw std::runtime_error("unexpected reply");
    std::printf("bytes=%zu ns=%lld mac=%s\n", text.size(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()),
                reply.substr(esc + 18, 16).c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        std::string_view mode = argc > 1 ? argv[1] : "";
        if (mode == "signon" && (argc == 6 || argc == 8))
            return SignOn(argv[2], argv[3], std::strtol(argv[4], nullptr, 10),
                          std::strtol(argv[5], nullptr, 10), argc == 8 ? argv[6] : nullptr,
                          argc == 8 ? argv[7] : nullptr);
        if (mode == "frame" && argc == 6)
            return Exchange(argv[2], argv[3], std::strtol(argv[4], nullptr, 10),
                            std::strtol(argv[5], nullptr, 10), kPeerFrame);
        if (mode == "auth" && argc == 6)
            return Auth(argv[2], argv[3], argv[4], argv[5]);
        std::fprintf(stderr, "usage: bench_floor signon OUT PORT WARM CALLS [TS KEY] | frame OUT PORT WARM CALLS"
                             " | auth PORT FILE TS KEY\n");
        return 2;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_floor: %s\n", e.what());
        return 1;
    }
}
