// The kernel's local bus, seen from another process: a small client.  The
// protocol it speaks, where the bus is and when the kernel answers are in
// kzmbusproto.h.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kzmbusproto.h"
#include "kzmclient_c.h"
#include "qvtkzm.h"

namespace kzm::bus {

// A message taken from the bus.
struct Message {
    uint32_t             type = 0;
    pid                  sender = 0;   // the kernel's pid of the process that sent it
    pid                  receiver = 0; // this client's pid
    uint8_t              priority = 0;
    uint8_t              requestAck = 0;
    uint32_t             inReplyTo = 0; // the request of this client it answers; 0: none
    std::vector<uint8_t> payload;
};

// A request posted for an answer (PostForReply): its id, which the answer
// repeats, and the process the record named, which alone may answer.
struct Posted {
    uint32_t id = 0;
    pid      receiver = 0;
};

enum class Errc {
    NoBus,      // nothing listens at the path, the bus is off, or what is there is not the user's
    Refused,    // the kernel or the receiver refused the request; see status() and reason()
    Busy,       // the kernel took no more (its listen queue, a bound) for the whole time limit
    Timeout,    // no answer within the client's time limit
    Closed,     // the kernel closed the connection
    Protocol,   // the kernel sent something this client cannot read
    BadRequest, // the request cannot be put in a frame (too long a name or payload)
    System,     // a system call failed
    Unanswered, // the receiver took the request but will not answer it; see reason()
};

class KZM_API Error : public std::runtime_error {
public:
    Error(Errc code, const std::string &what, Status status = Status::Ok, std::string reason = {})
        : std::runtime_error(what), code_(code), status_(status), reason_(std::move(reason))
    {
    }
    Errc   code() const noexcept { return code_; }
    // The kernel's answer when code() is Refused, Busy or Unanswered.
    Status status() const noexcept { return status_; }
    // The receiver's own words for a refusal at its door, or for a request
    // it will not answer; may be empty.
    const std::string &reason() const noexcept { return reason_; }

private:
    Errc        code_;
    Status      status_;
    std::string reason_;
};

// One connection to a kernel's bus.  Not thread-safe; touches nothing of
// the kernel in its own process, so a test may run one on another thread.
class Client {
public:
    struct Options {
        // The bus; empty: DefaultPath().  A service's name (no slash: "main")
        // stands for its bus, /run/qvtrxr/main/bus.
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
    // when the path was not given, which setting chose it.  Waits at most
    // the time limit for the connection: throws Error Busy when the
    // kernel's queue of connections stays full that long.  Does not wait
    // for the kernel's greeting; the first request waits for it before it
    // is sent, so that a connection the kernel has not taken by the time
    // limit (it serves as many peers as it will, and this one waits in its
    // queue) ends with Busy and leaves nothing for the kernel to take
    // later.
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
    // What the kernel is doing: its REPORT (kzmbusproto.h), lines
    // "key=value".  Answered at once, during a call too.
    KZM_API std::string Query();
    // Sets the level of the kernel's log in the journal (a syslog
    // priority: 4 warning, 6 info, 7 debug); answers the kernel's account
    // of what is now in effect.  Throws Error Refused (Forbidden) unless
    // this client runs as the bus's owner.
    KZM_API std::string SetLogLevel(uint8_t level);
    // Delivers one message to the local process `to` and waits for the
    // verdict of the receiver's door, given when the message arrives (not
    // its handling): throws Error Refused when it is refused (status() and
    // reason() say why: NotTaken, Rejected, NoSuchProcess...).  A busy
    // verdict (a bound reached, a full queue) is not the end: the request
    // is sent again when the verdict's hint says (and up to a tenth later;
    // a doubling back-off when it has none), which keeps this program's
    // place in the kernel's line, until the time limit; Busy when the
    // time limit comes first (reason() then holds the last hint, with the
    // place in line).
    KZM_API void Send(pid to, uint32_t type, std::span<const uint8_t> payload, uint8_t priority = 0);
    // Delivers one message to the process the named record names.  With
    // wait, as Send (Refused with NotFound when there is no such record).
    // Without, no verdict: it returns once the kernel has accepted the
    // connection (its greeting came) with the frame on the bus, and the
    // client may close at once; a refusal is only traced by the kernel.
    KZM_API void Post(std::string_view name, uint32_t type, std::span<const uint8_t> payload, bool wait);
    // A request that expects a message back: looks the record up and posts
    // to it in one turn, waits for both answers (throws as Post with wait),
    // and keeps the post's id outstanding until Forget, so that only an
    // answer to it passes AwaitReply.  An answer to such a request given
    // up (late, after a Forget) is dropped when it comes; messages that
    // answer a plain Send or Post reach Receive as any other.
    KZM_API Posted PostForReply(std::string_view name, uint32_t type, std::span<const uint8_t> payload);
    // The message of `type` from posted.receiver that answers posted.id;
    // nullopt when none came by the deadline.  Throws Error Unanswered (with
    // the receiver's reason) as soon as the kernel says that none will come.
    KZM_API std::optional<Message> AwaitReply(const Posted &posted, uint32_t type,
                                              std::chrono::steady_clock::time_point deadline);
    // The request is no longer waited for.
    KZM_API void Forget(uint32_t id);
    // The next message sent to this client: waits up to timeout_ms (less
    // than 0: without a limit); nullopt when none came.
    KZM_API std::optional<Message> Receive(int timeout_ms);
    // The time limit of each request.
    std::chrono::milliseconds Timeout() const noexcept { return timeout_; }
    // The socket, for a caller's own poll loop (readable: call Receive).
    int Fd() const noexcept { return fd_; }

private:
    Client(int fd, std::string path, std::chrono::milliseconds timeout);
    // Reads one frame, waiting until the deadline; false on timeout.
    bool ReadFrame(std::chrono::steady_clock::time_point deadline);
    // Reads until the answer to request id (of op) arrives; MESSAGE frames
    // go to the inbox on the way, answers to earlier requests are dropped.
    void AwaitAnswer(uint8_t op, uint32_t id);
    void AwaitAnswer(uint8_t op, uint32_t id, std::chrono::steady_clock::time_point deadline);
    // The last answer is a busy verdict, and there is time before deadline
    // to ask again: waits as the verdict's hint says (jittered), or with a
    // back-off when it gives none, and answers true.
    bool TryAgain(std::chrono::steady_clock::time_point deadline, unsigned &refusals);
    // Throws when the last answer to a POST is not Ok.
    void CheckPosted(std::string_view name, uint32_t type);
    // Throws what a refused request's STATUS means.
    [[noreturn]] void FailRefused(const std::string &what, Status status, const std::string &reason);
    // Throws Busy: the time limit passed before the kernel greeted this
    // connection, which waits to be accepted while the kernel has as many
    // peers as it serves.
    [[noreturn]] void FailUngreeted();
    void Write(const std::vector<uint8_t> &frame);
    // Reads the frames the kernel sent before it closed the connection:
    // throws what a closing STATUS says (busy, refused), else returns.
    void ReadLastWords();
    [[noreturn]] void Fail(Errc code, const std::string &what, Status status = Status::Ok,
                           const std::string &reason = {});
    uint32_t NextId() noexcept
    {
        uint32_t id = nextId_++;
        if (nextId_ == 0)
            nextId_ = 1; // 0 stays "no request"
        return id;
    }

    int                       fd_ = -1;
    std::string               path_;
    std::chrono::milliseconds timeout_;
    std::optional<pid>        pid_;
    std::deque<Message>       inbox_;
    std::vector<uint8_t>      buf_;
    // The last answer read (FOUND data or STATUS), for AwaitAnswer's caller.
    uint8_t                   answerOp_ = 0;
    uint32_t                  answerId_ = 0;
    Status                    answerStatus_ = Status::Ok;
    std::string               answerReason_;
    std::vector<uint8_t>      answerData_;
    uint32_t                  nextId_ = 1;
    std::set<uint32_t>        outstanding_; // requests whose answer is a message
    std::set<uint32_t>        forgotten_;   // such requests given up: their answers are dropped
    std::map<uint32_t, std::string> unanswered_; // outstanding requests that get no answer: why
};

// The C handle of kzmclient_c.h, for a library that offers C calls of its
// own on it: runs fn on the handle's client and answers a KZM_CLIENT_ code,
// keeping what went wrong for KzmClientLastError.  Never throws.
KZM_API int CallGuarded(KzmClient *client, const std::function<void(Client &)> &fn) noexcept;
// The KZM_CLIENT_ code of an error.
KZM_API int CodeOf(const Error &e) noexcept;

} // namespace kzm::bus
