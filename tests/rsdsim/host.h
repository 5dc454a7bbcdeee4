// The host's end of the line in tests of the simulator: the slave of its
// pseudo-terminal (or the master of a pty the simulator was given), raw,
// with reads that keep the time each piece arrived.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace qvt::test {

using SteadyClock = std::chrono::steady_clock;

class Host {
public:
    explicit Host(const std::string &path); // opens it raw, input emptied; throws on failure
    explicit Host(int fd);                  // takes over an open descriptor (not closed)
    ~Host();
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    int fd() const { return fd_; }

    void send(std::string_view bytes); // all of it, however long

    struct Piece {
        SteadyClock::time_point at;
        std::string bytes;
    };
    struct Received {
        std::vector<Piece> pieces;
        bool ended = false; // the line reported end of file, EIO or a hang-up
        std::string bytes() const;
    };

    // Reads until a CR arrives (or the time-out, or the line ends).
    Received reply(int timeout_ms = 3000);
    // Reads everything that arrives within ms.
    Received collect(int ms);

private:
    Received read(int timeout_ms, bool untilCr);

    int fd_ = -1;
    bool owned_ = true;
};

// A program started with its arguments, stdout into a file, stopped by the
// destructor.
struct Child {
    pid_t pid = -1;
    Child(const std::vector<std::string> &args, const std::string &stdoutPath);
    ~Child();
    int wait(int timeout_ms); // the wait status, or -1 when it did not end in time
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
};

// The peak resident size of a process in kB, from /proc.
long PeakResidentKb(pid_t pid);

std::string ReadFile(const std::string &path);
bool Exists(const std::string &path); // without following a link

} // namespace qvt::test
