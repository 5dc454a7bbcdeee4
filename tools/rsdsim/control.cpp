/*
 * Carries one-line commands and one-line answers over a Unix stream socket, from both ends. The
 * server keeps an input buffer for each accepted client, cuts it into lines, and sends back what
 * the handler returns for each. It runs no loop of its own: the caller must call accept() when
 * listenFd() is readable and serve() when a client's descriptor is. SendControlCommand is the
 * blocking counterpart, which connects, sends a single line and waits for the first line back.
 */
#include "control.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

namespace rsdsim {

namespace {

// Limits text that has no newline yet, both a client's unfinished line and an answer being
// collected.
constexpr size_t kMaxLine = 64 * 1024;

// Reads errno, so it must be called before anything that could change it.
std::runtime_error SysError(const std::string &what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

void Send(int fd, std::string text)
{
    text += '\n';
    std::string_view rest = text;
    while (!rest.empty()) {
        // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and by default end
        // the process. A short send is continued with the rest.
        ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return; // the client went away; it is dropped on its next read
        }
        rest.remove_prefix(static_cast<size_t>(n));
    }
}

} // namespace

ControlServer::ControlServer(std::string path, Handler handler)
    : path_(std::move(path)), handler_(std::move(handler))
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The >= keeps a byte for the terminating NUL, which the copy below includes.
    if (path_.size() >= sizeof addr.sun_path) throw std::runtime_error("control path too long: " + path_);
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);

    // A socket left behind by a simulator that was killed is taken over;
    // anything else at that name is not ours to remove.
    struct stat st{};
    if (::lstat(path_.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) throw std::runtime_error(path_ + " exists and is not a socket");
        ::unlink(path_.c_str());
    }
    // Non-blocking, so that accept() can loop until nobody is waiting.
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_ < 0) throw SysError("socket");
    // Only its owner may steer the simulator.
    mode_t oldMask = ::umask(077);
    // bind creates the socket file with the permissions the umask leaves. The mask belongs to the
    // whole process, so it is put back at once.
    int bound = ::bind(listen_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::umask(oldMask);
    if (bound != 0 || ::listen(listen_, 16) != 0) {
        // close may overwrite errno, which SysError still has to report.
        int e = errno;
        ::close(listen_);
        errno = e;
        throw SysError("cannot listen on " + path_);
    }
    // Remembered so that the destructor can recognise its own socket file.
    if (::lstat(path_.c_str(), &st) == 0) inode_ = st.st_ino;
}

ControlServer::~ControlServer()
{
    for (auto &c : clients_) ::close(c.fd);
    if (listen_ >= 0) ::close(listen_);
    struct stat st{};
    // If another server has since put its socket at this path, the inode number differs and the
    // file stays.
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode_) ::unlink(path_.c_str());
}

void ControlServer::accept()
{
    for (;;) {
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // Usually EAGAIN, meaning that the queue is empty; other errors end the round too.
        if (fd < 0) return;
        clients_.push_back({fd, {}});
    }
}

void ControlServer::drop(int fd)
{
    auto it = std::find_if(clients_.begin(), clients_.end(), [fd](const Client &c) { return c.fd == fd; });
    if (it == clients_.end()) return;
    ::close(it->fd);
    clients_.erase(it);
}

void ControlServer::serve(int fd)
{
    // Searches by descriptor each time, because adding or erasing a client invalidates iterators
    // into clients_.
    auto find = [&]() {
        return std::find_if(clients_.begin(), clients_.end(), [fd](const Client &c) { return c.fd == fd; });
    };
    char buf[4096];
    bool closed = false;
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            auto it = find();
            if (it == clients_.end()) return;
            it->input.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The end of the stream is only noted here, so that lines already received are still
        // answered before the drop.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
        break;
    }
    // Lines are answered one by one; the handler may act on the simulator
    // (even end it), so the client is looked up afresh for every line.
    for (;;) {
        auto it = find();
        if (it == clients_.end()) return;
        auto nl = it->input.find('\n');
        if (nl == std::string::npos) {
            if (it->input.size() > kMaxLine) {
                Send(fd, "error: line too long");
                drop(fd);
            } else if (closed) {
                // A last line without a newline counts as a command: "abc" followed by a close
                // reaches the handler as "abc".
                if (!it->input.empty()) {
                    std::string line = std::move(it->input);
                    it->input.clear();
                    Send(fd, handler_(line));
                }
                drop(fd);
            }
            return;
        }
        // The line is copied out and erased before the handler runs, as the iterator may be stale
        // afterwards. From "a\r\nb" the handler gets "a", and "b" stays buffered.
        std::string line = it->input.substr(0, nl);
        it->input.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        Send(fd, handler_(line));
    }
}

std::string SendControlCommand(const std::string &path, std::string_view command)
{
    // The server would take an embedded newline as the end of a first command, and only one answer
    // is returned here.
    if (command.find('\n') != std::string_view::npos)
        throw std::runtime_error("a control command is one line");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("control path too long: " + path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw SysError("socket");
    // Closes the descriptor on every way out, including the throws below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        throw SysError("cannot reach the simulator at " + path);
    Send(fd, std::string(command));
    // The simulator answers every line; a simulator that ends (quit) answers
    // first.  A stuck one is not waited for without end.
    std::string answer;
    char buf[512];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The 10 s apply to each wait, so a partial answer starts them anew.
        int ready = ::poll(&p, 1, 10000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) throw std::runtime_error("no answer from the simulator at " + path + " in 10 s");
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw SysError("reading the answer from " + path);
        if (n == 0) throw std::runtime_error("the simulator at " + path + " closed without an answer");
        answer.append(buf, static_cast<size_t>(n));
        auto nl = answer.find('\n');
        if (nl != std::string::npos) return answer.substr(0, nl);
        if (answer.size() > kMaxLine) throw std::runtime_error("answer too long");
    }
}

} // namespace rsdsim
