// The kernel's local bus, seen from another process: the protocol, and a
// small client.
//
// Where the bus is
//   The kernel of a process that publishes a named record (the RXR process
//   publishes "RXRPIDID") listens on a Unix-domain socket of type
//   SOCK_SEQPACKET at the path QVTKZM_BUS names, else at
//   $XDG_RUNTIME_DIR/qvtkzm/bus, else at /tmp/qvtkzm-<uid>/bus.
//   QVTKZM_BUS must be an absolute path (an empty one counts as unset);
//   QVTKZM_BUS=off runs the kernel without a bus.  The socket's directory
//   must belong to the user and be writable by nobody else (the kernel
//   creates it with mode 0700 when it is missing; 0755 is as good); the
//   socket has mode 0600.  Clients check the same before they connect, and
//   take a server only when it runs as their user.
//   The kernel takes peers of its own user only.  It replaces a socket file
//   that no kernel listens on any more, and leaves a live one alone (it then
//   runs without a bus and says so in its trace).  It stops listening, and
//   removes the socket, when the last record is deleted and at exit.
//
// When the kernel answers
//   As soon as a frame arrives, unless one of its processes is in a call
//   (a REXX function of the RXR process, or a device exchange the process
//   makes for another program): then right after that call returns, so an
//   answer can take as long as a call, up to the device's reply limit of
//   10 seconds and more.  Messages are queued in the order they arrived, and
//   what was sent before a call is queued before that call's own request.
//   A client may send its requests before it has seen HELLO: they are read
//   in the same turn in which the kernel accepts the connection.
//
// Frames
//   One datagram is one frame: a 1-byte op code, then the op's fields.
//   Numbers are little-endian.  <header> is the 38-byte message header:
//
//     offset  width  field
//      0      12     szEyeCatcher  the kernel's marker; ignored when received
//     12       4     gprmhNext     0
//     16       4     npSender      set by the kernel to the sender's pid
//     20       4     npReceiver    set by the kernel to the receiver's pid
//     24       1     fPriority     non-zero: the receiver's priority list
//     25       1     fRequestAck   passed on as it stands
//     26       4     ulType        message type
//     30       4     gpvHandle     0
//     34       4     ulLength      payload bytes after the header
//
//   peer -> kernel
//     0x01 LOOKUP   u16 n, n name bytes (1 <= n <= 255)
//                   answered by FOUND, or STATUS NOT_FOUND.  The name is
//                   matched as it stands; when no record has that name and
//                   it does not end in NUL, the name with a NUL appended is
//                   tried too (the system's names are stored with theirs).
//     0x02 SEND     u32 pid, <header>, ulLength payload bytes
//                   delivers the message to the local process pid, like
//                   SENDBYPID from the peer's own pid; answered by STATUS
//                   (OK when the message is queued for the receiver;
//                   WAITING, at once, when the receiving kernel bounds
//                   messages of that type and as many wait as it holds:
//                   the RXR process takes one authentication request per
//                   peer at a time, and eight in all).
//     0x03 POST     u16 n, n name bytes, <header>, ulLength payload bytes
//                   the same, to the process whose identifier the record of
//                   that name holds (matched as LOOKUP matches); answered by
//                   STATUS (NOT_FOUND: no such record, or not 4 bytes).  It
//                   needs no earlier answer, so a peer may send it and close
//                   at once: what it sent is still read and delivered.
//     0x04 NOTIFY   the fields of POST; the same, but answered by nothing:
//                   for a peer that does not wait for the answer (a refusal
//                   is only traced).  The answer a peer would not read costs
//                   it a wake-up, and the kernel a write, for every message.
//
//   kernel -> peer
//     0x81 HELLO    u8 version (1), u32 pid, u32 largest payload
//                   first frame on every connection: the pid the kernel
//                   gave this peer.  Local processes send to it with
//                   SENDBYPID; such messages arrive as MESSAGE.
//     0x82 FOUND    u16 n, n data bytes: the record that LOOKUP named
//     0x83 STATUS   u8 op answered (0: the connection itself), u8 status
//     0x84 MESSAGE  <header>, ulLength payload bytes
//
//   A frame the kernel cannot take (too short or long for its op, ulLength
//   not the payload that follows, larger than kMaxFrame, an unknown op) is
//   answered by STATUS with the reason and otherwise ignored; a peer that
//   keeps sending such frames is disconnected.  A refused connection (a
//   peer of another user, too many peers) gets STATUS with op 0 and is
//   closed.  The kernel never blocks on a peer: a peer that does not read
//   what it is sent is disconnected.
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

#include "qvtkzm.h"

namespace kzm::bus {

inline constexpr uint8_t kVersion = 1;

enum Op : uint8_t {
    OP_LOOKUP  = 0x01,
    OP_SEND    = 0x02,
    OP_POST    = 0x03,
    OP_NOTIFY  = 0x04,
    OP_HELLO   = 0x81,
    OP_FOUND   = 0x82,
    OP_STATUS  = 0x83,
    OP_MESSAGE = 0x84,
};

enum class Status : uint8_t {
    Ok            = 0,
    NotFound      = 1,  // LOOKUP: no record of that name
    NoSuchProcess = 2,  // SEND: the pid is not a live local process
    Malformed     = 3,  // a frame too short or too long for its op, a bad field
    BadLength     = 4,  // ulLength disagrees with the payload that follows
    TooLarge      = 5,  // the datagram is larger than kMaxFrame
    UnknownOp     = 6,  // not an op the kernel takes
    QueueFull     = 7,  // SEND: the receiver holds more than it may take from the bus
    NoMemory      = 8,  // SEND: the kernel could not store the message
    Forbidden     = 9,  // the connection: the peer is of another user
    Busy          = 10, // the connection: the kernel serves as many peers as it will
    Waiting       = 11, // SEND: as many of such messages wait as the kernel holds; try later
};

// "no such process" and the like; "status N" for a code this side does not know.
KZM_API std::string StatusText(Status s);

inline constexpr size_t kHeaderSize = 38;
inline constexpr size_t kMaxPayload = 64 * 1024;
inline constexpr size_t kMaxNameLength = 255;
inline constexpr size_t kMaxFrame = 1 + 2 + kMaxNameLength + kHeaderSize + kMaxPayload; // a POST at its largest

// Bounds the kernel keeps.
inline constexpr size_t kMaxPeers = 64;
inline constexpr size_t kMaxQueuedMessages = 10000;         // in a receiver's queue
inline constexpr size_t kMaxQueuedBytes = 16 * 1024 * 1024; // payload in a receiver's queue

// The RXR process's authentication service: a request RSD_AUTHENTICATE
// (u16 usBuffLen, then the bytes) to the process the record "RXRPIDID"
// names, answered by RSD_RSP_AUTH (the 16-character code and its NUL)
// when the device accepted the request, and not at all otherwise.
inline constexpr char     kRxrRecord[] = "RXRPIDID";
inline constexpr uint32_t kAuthenticateType = 2003;
inline constexpr uint32_t kAuthAnswerType = 2004;
inline constexpr size_t   kAuthCodeLength = 16;
// usBuffLen is 16 bits, and its two bytes ride in the payload too.
inline constexpr size_t   kMaxAuthBytes = std::min<size_t>(UINT16_MAX, kMaxPayload - 2);

// The bus path the environment gives (see the top of this file); nullopt
// when QVTKZM_BUS is "off".
KZM_API std::optional<std::string> DefaultPath();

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
