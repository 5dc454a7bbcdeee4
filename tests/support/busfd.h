// A raw connection to a bus socket, for tests that speak its frames byte
// by byte as any program may.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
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

} // namespace qvt::test
