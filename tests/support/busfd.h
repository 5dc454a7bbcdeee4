// A raw connection to a bus socket, for tests that speak its frames byte
// by byte as any program may.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qvt::test {

// A SOCK_SEQPACKET connection to path (flags: SOCK_NONBLOCK and the like
// besides SOCK_CLOEXEC): its descriptor, or -1 with errno saying why.
inline int ConnectToBus(const std::string &path, int flags = 0)
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | flags, 0);
    if (fd < 0)
        return -1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
        return fd;
    int err = errno;
    close(fd);
    errno = err;
    return -1;
}

// The same, but the connection is made by a child process, which then
// ends: the kernel takes the socket's credentials at connect, so it counts
// the connection as a program of its own, though this process uses it.
inline int ConnectToBusAsAnotherProgram(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    pid_t child = fork();
    if (child == 0)
        _exit(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 ? 0 : 1);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace qvt::test
