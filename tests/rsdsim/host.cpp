/*
 * Drives the host side of a serial line for the simulator's tests and starts the programs they
 * watch. A Host descriptor is non-blocking in both constructors, so waiting is done with poll and
 * bounded by a time limit. reply and collect share one read loop and differ only in whether a CR
 * ends it. Child forks a program and leaves it to be reaped once, by wait or by the destructor.
 * The remaining helpers look at files and at /proc.
 */
#include "host.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace qvt::test {

Host::Host(const std::string &path)
{
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    termios t{};
    ::tcgetattr(fd_, &t);
    cfmakeraw(&t);
    ::tcsetattr(fd_, TCSANOW, &t);
    // As a host's open of its port does: what a device sent while nobody
    // listened is not the answer to anything the host will send.
    ::tcflush(fd_, TCIFLUSH);
}

// F_SETFL acts on the open file description, so duplicates of this descriptor become non-blocking
// too.
Host::Host(int fd) : fd_(fd), owned_(false)
{
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

Host::~Host()
{
    if (owned_ && fd_ >= 0) ::close(fd_);
}

void Host::send(std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd_, POLLOUT, 0};
            // The five seconds limit one stall, not the whole send: each successful write starts
            // the limit afresh.
            if (::poll(&p, 1, 5000) <= 0) throw std::runtime_error("the line does not take the bytes");
            continue;
        }
        throw std::runtime_error(std::string("write to the line failed: ") + std::strerror(errno));
    }
}

std::string Host::Received::bytes() const
{
    std::string out;
    for (auto &p : pieces) out += p.bytes;
    return out;
}

Host::Received Host::reply(int timeout_ms) { return read(timeout_ms, true); }
Host::Received Host::collect(int ms) { return read(ms, false); }

Host::Received Host::read(int timeout_ms, bool untilCr)
{
    Received r;
    auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
        if (left < 0) break;
        pollfd p{fd_, POLLIN, 0};
        // The cast cuts left down to whole milliseconds; without the added one, the last fraction
        // would be spent in polls of 0 ms, a busy loop.
        int n = ::poll(&p, 1, static_cast<int>(left) + 1);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            if (SteadyClock::now() >= deadline) break;
            continue;
        }
        char buf[4096];
        ssize_t got = ::read(fd_, buf, sizeof buf);
        if (got > 0) {
            r.pieces.push_back({SteadyClock::now(), std::string(buf, static_cast<size_t>(got))});
            // Only the newest piece needs searching, as an earlier CR would have ended the loop.
            // Bytes read after the CR stay in the piece.
            if (untilCr && r.pieces.back().bytes.find('\r') != std::string::npos) break;
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // Reached on end of file or an error such as EIO, which Linux gives on a pty whose other
        // end is closed.
        r.ended = true;
        break;
    }
    return r;
}

Child::Child(const std::vector<std::string> &args, const std::string &stdoutPath)
{
    std::vector<std::string> copy = args;
    std::vector<char *> argv;
    for (auto &a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int fd = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::close(fd);
        }
        ::close_range(3, ~0U, 0);
        ::execv(argv[0], argv.data());
        // _exit skips the exit handlers and stdio buffers copied from the test process; 127 marks
        // a failed exec.
        _exit(127);
    }
}

Child::~Child()
{
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

int Child::wait(int timeout_ms)
{
    auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            // Once reaped, the number may belong to another process, so the destructor must not
            // signal it.
            pid = -1;
            return status;
        }
        if (SteadyClock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

long PeakResidentKb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool Exists(const std::string &path)
{
    struct stat st{};
    // lstat makes a dangling link count as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace qvt::test
