/*
 * Opens raw pseudo-terminal pairs and passes bytes through their master end, with reads bounded by
 * a deadline. A descriptor of -1 marks an end already closed, which the destructor relies on.
 * PtyNamed opens one pair after another until the kernel gives out the wanted number, keeping the
 * lower ones open so that they cannot come up again.
 */
#include "support/pty.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

namespace qvt::test {

Pty::Pty()
{
    char name[PATH_MAX] = {};
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&master_, &slave_, name, &raw, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    path_ = name;
}

Pty::~Pty()
{
    if (master_ >= 0) ::close(master_);
    closeSlave();
}

void Pty::closeMaster()
{
    if (master_ >= 0) ::close(master_);
    // Without the -1 the destructor would close the number again, by then perhaps another file's
    // descriptor.
    master_ = -1;
}

void Pty::closeSlave()
{
    if (slave_ >= 0) ::close(slave_);
    slave_ = -1;
}

std::string Pty::readMaster(size_t min, int timeout_ms)
{
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.size() < min) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{master_, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left));
        // A time-out or an interrupted poll goes back to the loop head, where the time left
        // decides.
        if (n <= 0) continue;
        char buf[4096];
        ssize_t r = ::read(master_, buf, sizeof buf);
        // An error or end of file ends the wait early, so the result can be shorter than min.
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

void Pty::writeMaster(const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (w < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            throw std::runtime_error("write to pty master failed");
        }
        done += static_cast<size_t>(w);
    }
}

namespace {

// N of /dev/pts/N; -1 for another name.
long PtsNumber(const std::string &path)
{
    const std::string kPts = "/dev/pts/";
    // The bare prefix is refused here, since strtol would read the empty rest as 0: /dev/pts/12
    // gives 12, /dev/pts/ and /dev/pts/1x give -1.
    if (path.rfind(kPts, 0) != 0 || path.size() == kPts.size())
        return -1;
    char *end = nullptr;
    long n = std::strtol(path.c_str() + kPts.size(), &end, 10);
    return *end == '\0' ? n : -1;
}

} // namespace

PtyNamed::PtyNamed(const std::string &path, int timeout_ms)
{
    long want = PtsNumber(path);
    if (want < 0)
        return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        auto pty = std::make_unique<Pty>();
        long got = PtsNumber(pty->path());
        if (got == want) {
            found_ = pty.get();
            held_.push_back(std::move(pty));
            return;
        }
        // With 5 wanted and 3, 4 and 5 free, 3 and 4 are held in turn and the third pair is the
        // one.
        if (got >= 0 && got < want) {
            held_.push_back(std::move(pty));
            continue;
        }
        pty.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace qvt::test
