// The kernel's socket file: probe, bind, listen, and the lock that keeps
// kernels that start and stop at once from removing each other's socket.
//
// Nothing here changes process-wide state (umask): the mode is set with
// chmod after bind, in a directory that is ours and closed, so no one
// reaches the socket between the two.
#include "kzmbussocket.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "kzmbuspath.h"
#include "kzmbusproto.h"

namespace kzm::bus {
namespace {

std::string Errno(const char *what, int e)
{
    return std::string(what) + ": " + std::strerror(e);
}

enum class Probe { Live, Stale, Failed };

// Is a kernel listening at addr?  A refused connection is a socket file
// whose kernel has died.
Probe ProbeSocket(const sockaddr_un &addr, int &error)
{
    // Non-blocking: a kernel that is busy elsewhere, with its queue of
    // connections full, answers EAGAIN at once instead of holding this one.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = errno;
        return Probe::Failed;
    }
    int rc = connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    error = errno;
    close(fd);
    if (rc == 0 || error == EAGAIN)
        return Probe::Live;
    if (error == ECONNREFUSED || error == ENOENT)
        return Probe::Stale;
    return Probe::Failed;
}

// Binds, replacing a stale socket file; answers the reason when it cannot.
std::string Bind(SocketFile &s, const std::string &path, const sockaddr_un &addr,
                 const Admission &admission)
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return Errno("no socket", errno);
    const auto *sa = reinterpret_cast<const sockaddr *>(&addr);
    for (int attempt = 0;; ++attempt) {
        if (bind(fd, sa, sizeof addr) == 0)
            break;
        int e = errno;
        if (e != EADDRINUSE || attempt > 0) {
            close(fd);
            return Errno("cannot be bound", e);
        }
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
            close(fd);
            return "exists and is not a socket";
        }
        int pe = 0;
        Probe probe = ProbeSocket(addr, pe);
        if (probe == Probe::Live) {
            close(fd);
            return "is in use by a live kernel";
        }
        if (probe == Probe::Failed) {
            close(fd);
            return Errno("cannot be probed", pe);
        }
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            e = errno;
            close(fd);
            return Errno("is stale and cannot be removed", e);
        }
    }
    struct stat st;
    std::string why;
    // The group first: until the mode opens the socket to it, no member
    // can connect.
    if (admission.hasGroup && chown(path.c_str(), static_cast<uid_t>(-1), admission.group) != 0)
        why = Errno("cannot be given the group of QVTKZM_BUS_GROUP", errno);
    else if (chmod(path.c_str(), admission.hasGroup ? 0660 : 0600) != 0)
        why = Errno(admission.hasGroup ? "cannot be given mode 0660" : "cannot be given mode 0600",
                    errno);
    else if (listen(fd, static_cast<int>(kMaxWaitingConnections)) != 0)
        why = Errno("cannot listen", errno);
    else if (stat(path.c_str(), &st) != 0)
        why = Errno("cannot be examined", errno);
    if (!why.empty()) {
        unlink(path.c_str());
        close(fd);
        return why;
    }
    s.fd = fd;
    s.path = path;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.owner = getpid();
    return {};
}

// Starting kernels and stopping ones lock the socket's directory around
// their work on the socket file, so that one never removes a socket that
// another has just made (two starting on one stale file, say).
int LockDirectory(const std::string &path)
{
    int fd = open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
        while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    return fd;
}

void UnlockDirectory(int fd)
{
    if (fd >= 0)
        close(fd);
}

} // namespace

std::string OpenSocketFile(SocketFile &s, const std::string &path, const Admission &admission)
{
    if (path.empty() || path[0] != '/')
        return "is not an absolute path";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return "is too long for a socket path";
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    std::string why = PreparePrivateDirectory(DirectoryOf(path), admission);
    if (!why.empty())
        return "its directory " + why;
    int lock = LockDirectory(path);
    why = Bind(s, path, addr, admission);
    UnlockDirectory(lock);
    return why;
}

void RemoveSocketFile(SocketFile &s)
{
    // Removed while still bound, and only the file this process made.
    if (getpid() == s.owner) {
        int lock = LockDirectory(s.path);
        struct stat st;
        if (stat(s.path.c_str(), &st) == 0 && st.st_dev == s.dev && st.st_ino == s.ino)
            unlink(s.path.c_str());
        UnlockDirectory(lock);
    }
    ForgetSocketFile(s);
}

void ForgetSocketFile(SocketFile &s)
{
    if (s.fd >= 0)
        close(s.fd);
    s.fd = -1;
}

} // namespace kzm::bus
