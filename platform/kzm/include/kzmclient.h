// The kernel's local bus, seen from another process: a small client.  The
// protocol it speaks, where the bus is and when the kernel answers are in
// kzmbusproto.h.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kzmbusproto.h"
#include "qvtkzm.h"

namespace kzm::bus {

// A message taken from the bus.
struct Message {
    uint32_t             type = 0;
    pid                  sender = 0;   // the kernel's pid of the process that sent it
    pid                  receiver = 0; // this client's pid
    uint8_t              priority = 0;
    uint8_t              requestAck = 0;
    std::vector<uint8_t> payload;
};

enum class Errc {
    NoBus,      // nothing listens at the path, the bus is off, or what is there is not the user's
    Refused,    // the kernel refused the connection or the request; see status()
    Timeout,    // no answer within the client's time limit
    Closed,     // the kernel closed the connection
    Protocol,   // the kernel sent something this client cannot read
    BadRequest, // the request cannot be put in a frame (too long a name or payload)
    System,     // a system call failed
};

class KZM_API Error : public std::runtime_error {
public:
    Error(Errc code, const std::string &what, Status status = Status::Ok)
        : std::runtime_error(what), code_(code), status_(status)
    {
    }
    Errc   code() const noexcept { return code_; }
    // The kernel's answer when code() is Refused.
    Status status() const noexcept { return status_; }

private:
    Errc   code_;
    Status status_;
};

// One connection to a kernel's bus.  Not thread-safe; touches nothing of
// the kernel in its own process, so a test may run one on another thread.
class Client {
public:
    struct Options {
        // The bus; empty: DefaultPath().
        std::string               path;
        // How long a request waits for the kernel's answer.
        std::chrono::milliseconds timeout = std::chrono::seconds(15);
    };

    // Connects; throws Error NoBus when nothing listens there, and when the
    // server is not certainly a kernel of this user's: before anything is
    // sent, the socket's directory must belong to the user (the effective
    // uid) and be writable by nobody else, the socket must belong to the
    // user, and the process listening on it must run as the user
    // (SO_PEERCRED).  The message says what is at the path (nothing, a
    // stale socket, a refused directory, socket or server, and why) and,
    // when the path was not given, which setting chose it.  Does not wait
    // for the kernel: requests can follow at once.
    KZM_API static Client Connect(Options options);
    static Client Connect() { return Connect(Options{}); }

    KZM_API Client(Client &&other) noexcept;
    KZM_API Client &operator=(Client &&other) noexcept;
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    KZM_API ~Client();

    const std::string &Path() const noexcept { return path_; }
    // The time limit of each later request.
    void SetTimeout(std::chrono::milliseconds timeout) noexcept { timeout_ = timeout; }
    // The pid the kernel gave this client (waits for HELLO).
    KZM_API pid Pid();
    // The record's data; nullopt when there is no such record.
    KZM_API std::optional<std::vector<uint8_t>> Lookup(std::string_view name);
    // Delivers one message to the local process `to`; throws Error Refused
    // when the kernel does not take it (status() says why).
    KZM_API void Send(pid to, uint32_t type, std::span<const uint8_t> payload, uint8_t priority = 0);
    // Delivers one message to the process the named record names.  With
    // wait, as Send (Refused with NotFound when there is no such record);
    // without, it returns once the frame is on the bus, whenever the
    // kernel takes it, and the client may close at once.
    KZM_API void Post(std::string_view name, uint32_t type, std::span<const uint8_t> payload, bool wait);
    // The next message sent to this client: waits up to timeout_ms (less
    // than 0: without a limit); nullopt when none came.
    KZM_API std::optional<Message> Receive(int timeout_ms);
    // Passes frame (1 to kMaxAuthBytes bytes, a complete RSD command: they
    // reach the device as they stand) through the device of the RXR process
    // and answers the code of its answer.  Only an answer from that process
    // counts.  The whole exchange takes at most the client's time limit;
    // throws Error Timeout when no answer came by then (the device did not
    // accept the request, or the process did not run), Refused (NotFound)
    // when no process is there, BadRequest for an empty or too long frame.
    KZM_API std::string Authenticate(std::span<const uint8_t> frame);
    // The socket, for a caller's own poll loop (readable: call Receive).
    int Fd() const noexcept { return fd_; }

private:
    Client(int fd, std::string path, std::chrono::milliseconds timeout);
    // Reads one frame, waiting until the deadline; false on timeout.
    bool ReadFrame(std::chrono::steady_clock::time_point deadline);
    // Reads until a frame that answers `op` arrives; MESSAGE frames go to
    // the inbox on the way.
    void AwaitAnswer(uint8_t op);
    void Write(const std::vector<uint8_t> &frame);
    [[noreturn]] void Fail(Errc code, const std::string &what, Status status = Status::Ok);

    int                       fd_ = -1;
    std::string               path_;
    std::chrono::milliseconds timeout_;
    std::optional<pid>        pid_;
    std::deque<Message>       inbox_;
    std::vector<uint8_t>      buf_;
    // The last answer read (FOUND data or STATUS), for AwaitAnswer's caller.
    uint8_t                   answerOp_ = 0;
    Status                    answerStatus_ = Status::Ok;
    std::vector<uint8_t>      answerData_;
};

} // namespace kzm::bus
