/*
 * Runs the rsdsim program as a child in a temporary directory that holds its link, log, control
 * socket and output. Starting waits for the link to appear; after that, commands go over the
 * control socket, one connection each, and traffic is read back by parsing the log file. Stopping
 * ends and reaps the child but keeps the directory, which the destructor removes, so the same
 * object can be started again. Two free functions compute digest strings from a frame.
 */
#include "support/rsdsim_fixture.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/paths.h"

namespace qvt::test {

namespace {

// Two digits per byte, high half first: 0x3F gives "3F".
std::string UpperHex(const unsigned char *p, size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

// Takes both cases of hex digit; -1 marks any other character.
int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The complete lines of the log that start with tag, hex-decoded.
std::vector<std::string> LoggedLines(const std::string &path, const char *tag)
{
    std::vector<std::string> out;
    std::ifstream in(path, std::ios::binary);
    if (!in) return out;
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    size_t pos = 0;
    for (;;) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) break; // a line still being written
        // The length test comes first so that the tag and its space lie inside this line. "RX
        // 4142" yields the two bytes "AB", and "RX " alone yields an empty entry, which still
        // counts.
        if (nl >= pos + 3 && text.compare(pos, 2, tag) == 0 && text[pos + 2] == ' ') {
            std::string bytes;
            for (size_t i = pos + 3; i + 1 < nl; i += 2) {
                int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
                if (hi < 0 || lo < 0) throw std::runtime_error("rsdsim log: bad hex in " + path);
                bytes.push_back(static_cast<char>(hi << 4 | lo));
            }
            out.push_back(std::move(bytes));
        }
        pos = nl + 1;
    }
    return out;
}

// Reads the whole log again on each turn, so n counts lines from the start of the log, not from
// this call. The log is checked before the clock, so a timeout of 0 still gets one look.
bool WaitLines(const std::string &path, const char *tag, size_t n, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (LoggedLines(path, tag).size() >= n) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace

// Keeps the first 8 bytes of the HMAC-SHA256 of frame, which makes 16 hex digits.
std::string RsdSimMac(const std::string &key, const std::string &frame)
{
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char *>(frame.data()), frame.size(), mac, &len);
    return UpperHex(mac, 8);
}

// Keeps the first 16 bytes of the plain SHA-256 of frame, which makes 32 hex digits; no key is
// involved.
std::string RsdSimAnswer(const std::string &frame)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(frame.data(), frame.size(), md, &len, EVP_sha256(), nullptr);
    return UpperHex(md, 16);
}

RsdSim::~RsdSim()
{
    stop();
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

void RsdSim::start(const std::vector<std::string> &options, const std::vector<std::string> &rules)
{
    if (pid_ > 0) throw std::runtime_error("rsdsim already started");
    // Made on the first start only: a restart keeps the same directory, and so the same link and
    // control paths.
    if (dir_.empty()) {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/rsdsim.XXXXXX";
        // mkdtemp overwrites the X's in place, so it needs a writable copy with its own
        // terminator.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = buf.data();
    }
    // The old log goes before the new run, so frame and reply counts begin at zero after each
    // start.
    link_ = dir_ + "/com1";
    ::unlink(logPath().c_str());

    std::vector<std::string> args = {BinDir() + "/rsdsim", "--quiet", "--link", link_, "--log", logPath(),
                                     "--control", controlPath()};
    args.insert(args.end(), options.begin(), options.end());
    for (const auto &r : rules) {
        args.push_back("--rule");
        args.push_back(r);
    }
    // These pointers refer into args, which must not change from here until the exec.
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = dir_ + "/stdout";

    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::close(fd);
        }
        // Descriptors of the test (another device's slave, say) must not
        // live on in the simulator.
        ::close_range(3, ~0U, 0);
        // A simulator that ignored SIGINT because the test runner does
        // would outlive the test.
        for (int sig : {SIGINT, SIGHUP, SIGTERM}) ::signal(sig, SIG_DFL);
        // A blocked signal stays blocked across exec. Were SIGTERM blocked in the test, stop()
        // would wait out its limit and have to use SIGKILL.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    pid_ = pid;

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The link's appearance is the sign that the simulator is up. The child is polled as well, so
    // an early exit is reported at once rather than after ten seconds.
    for (;;) {
        struct stat st{};
        if (::lstat(link_.c_str(), &st) == 0) return;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child is already reaped here; forgetting its pid keeps stop() from signalling a
            // number the system may reuse.
            pid_ = -1;
            throw std::runtime_error("rsdsim exited at start (status " + std::to_string(status) + ")");
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            stop();
            throw std::runtime_error("rsdsim did not make its link " + link_);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Returns the raw wait status, to be read with WIFEXITED and the like, or -1 when nothing is
// running. SIGTERM comes first, and SIGKILL after five seconds, so a stuck simulator cannot hang
// the test.
int RsdSim::stop()
{
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || (r < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    pid_ = -1;
    return status;
}

// readlink adds no terminator, so the string is built from the returned length. Empty when the
// link cannot be read, as while it is absent.
std::string RsdSim::slavePath() const
{
    char buf[PATH_MAX];
    ssize_t n = ::readlink(link_.c_str(), buf, sizeof buf - 1);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// Sends one line and returns the answer up to its first newline, without it. Throws when the
// socket cannot be reached or no full line comes within ten seconds.
std::string RsdSim::command(const std::string &line)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = controlPath();
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot connect to rsdsim control socket " + path);
    }
    std::string text = line + "\n";
    // MSG_NOSIGNAL turns a closed peer into an error return, which becomes an exception, instead
    // of a SIGPIPE that would end the test.
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
        ::close(fd);
        throw std::runtime_error("cannot send to rsdsim control socket");
    }
    std::string answer;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (answer.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupted poll returns to the deadline check above.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[256];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    auto nl = answer.find('\n');
    if (nl == std::string::npos) throw std::runtime_error("rsdsim did not answer \"" + line + "\"");
    return answer.substr(0, nl);
}

// For commands whose only good answer is exactly "ok"; anything else is thrown along with the
// command that caused it.
void RsdSim::expectOk(const std::string &line)
{
    std::string answer = command(line);
    if (answer != "ok") throw std::runtime_error("rsdsim: \"" + line + "\": " + answer);
}

void RsdSim::rule(const std::string &text) { expectOk("rule " + text); }
void RsdSim::clear() { expectOk("clear"); }
void RsdSim::pace(bool on) { expectOk(on ? "pace on" : "pace off"); }
void RsdSim::hangup() { expectOk("hangup"); }
void RsdSim::unplug() { expectOk("unplug"); }
void RsdSim::replug() { expectOk("replug"); }

// lstat looks at the link itself, so a link whose target is gone still counts as plugged.
bool RsdSim::plugged() const
{
    struct stat st{};
    return ::lstat(link_.c_str(), &st) == 0;
}

bool RsdSim::waitUnplugged(int timeout_ms) const
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (plugged()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::vector<std::string> RsdSim::framesReceived() const { return LoggedLines(logPath(), "RX"); }
std::vector<std::string> RsdSim::repliesSent() const { return LoggedLines(logPath(), "TX"); }

// n is the total since start(), so a test waiting for one more frame passes the count it has
// already seen plus one.
bool RsdSim::waitFrames(size_t n, int timeout_ms) const { return WaitLines(logPath(), "RX", n, timeout_ms); }
bool RsdSim::waitReplies(size_t n, int timeout_ms) const { return WaitLines(logPath(), "TX", n, timeout_ms); }

} // namespace qvt::test
