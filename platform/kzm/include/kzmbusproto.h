// The kernel's local bus: where it is, its frames, and the bounds the
// kernel keeps (the client in kzmclient.h, the kernel's side and the frame
// code speak it alike).  For clients in other languages the same is the
// manual page qvtkzm-bus(7), with the keys of the report.
//
// Where the bus is
//   The kernel of a process that publishes a named record listens on a Unix-domain socket of type
//   SOCK_SEQPACKET at the path QVTKZM_BUS names, else at
//   $XDG_RUNTIME_DIR/qvtkzm/bus, else at /run/user/<uid>/qvtkzm/bus when
//   that directory is the user's, else at ~/.qvtkzm/bus-<host> (the
//   machine's name up to its first dot): never in a directory that
//   another user could take first.  QVTKZM_BUS must be an absolute path
//   (an empty one counts as unset) or the name of a service's bus, which
//   stands for /run/qvtrxr/<name>/bus (letters, digits, ".", "_", "-",
//   "@", not starting with "."); QVTKZM_BUS=off runs the kernel without
//   a bus.  A client given a path takes a name the same way.  The socket's directory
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
//   Every request carries a u32 id of the peer's choosing, which the
//   kernel's answer repeats, so that a peer can tell the answer to each of
//   its requests from a late one to an earlier request (0 is as good as
//   any other; the client counts from 1).
//
//   peer -> kernel
//     0x01 LOOKUP   u32 id, u16 n, n name bytes (1 <= n <= 255)
//                   answered by FOUND, or STATUS NOT_FOUND.  The name is
//                   matched as it stands; when no record has that name and
//                   it does not end in NUL, the name with a NUL appended is
//                   tried too (the system's names are stored with theirs).
//     0x02 SEND     u32 id, u32 pid, <header>, ulLength payload bytes
//                   delivers the message to the local process pid, like
//                   SENDBYPID from the peer's own pid; answered by STATUS:
//                   the door's verdict, given as the message arrives, not
//                   its handling.  OK: queued for the receiver.  NOT_TAKEN:
//                   the receiver takes no message of this type from other
//                   programs; REJECTED: it refuses this payload; both with
//                   the receiver's reason.  WAITING, at once, when the
//                   receiving kernel bounds messages of that type and as
//                   many wait as it holds (the RXR process takes one
//                   authentication request per program at a time, and
//                   eight in all), or the free rooms are held for
//                   programs ahead in line; its reason is the hint below.
//     0x03 POST     u32 id, u16 n, n name bytes, <header>, ulLength payload bytes
//                   the same, to the process whose identifier the record of
//                   that name holds (matched as LOOKUP matches); answered by
//                   STATUS (NOT_FOUND: no such record, or not 4 bytes).  It
//                   needs no earlier answer, so a peer may send it and close
//                   at once: what it sent is still read and delivered.
//     0x04 NOTIFY   the fields of POST; the same, but answered by nothing:
//                   for a peer that does not want the verdict (a refusal
//                   is only traced).
//     0x05 QUERY    u32 id
//                   what the kernel is doing: answered by REPORT at once,
//                   whatever its processes are doing.
//     0x06 LOG      u32 id, u8 level (a syslog priority, 0 to 7: 4 warning,
//                   6 info, 7 debug)
//                   sets the level of the kernel's log in the journal: the
//                   records of that priority and more urgent ones go
//                   there from now on.  Only for a peer of the bus's owner
//                   (a member of its group gets FORBIDDEN); answered by
//                   STATUS OK with what is in effect in words ("the
//                   journal's level is now debug", or that the process
//                   logs to no journal and keeps the level for it).
//
//   kernel -> peer
//     0x81 HELLO    u8 version (2), u32 pid, u32 largest payload
//                   first frame on every connection: the pid the kernel
//                   gave this peer.  Local processes send to it with
//                   SENDBYPID; such messages arrive as MESSAGE.
//     0x82 FOUND    u32 id, u16 n, n data bytes: the record that LOOKUP named
//     0x83 STATUS   u32 id, u8 op answered (0: the connection itself),
//                   u8 status, u8 n, n bytes of the reason in words (may be
//                   empty; never a payload's content)
//     0x84 MESSAGE  u32 id, <header>, ulLength payload bytes; id: the
//                   request of this peer that the sending process was
//                   handling when it sent the message (its answer), 0 for
//                   none
//     0x85 REPORT   u32 id, u16 n, n bytes of text: lines "key=value", the
//                   bus's own (peers, requests_waiting: messages of other
//                   programs held or queued and not yet handled, now_ms: the
//                   kernel's monotonic clock; requests_served,
//                   requests_refused, requests_failed: the messages of other
//                   programs handled, refused on arrival, and taken but told
//                   they get no answer; after the first of the last two,
//                   last_service_failure.request: which ("type 2003 from
//                   process 4242"), last_service_failure.since_ms: when, on
//                   the clock of now_ms, last_service_failure.reason: why)
//                   and then those the processes published
//                   (KzmBusSetStatus), their values escaped; never a secret
//
//   A message taken in (STATUS OK) whose receiver finds it cannot carry it
//   out, and will send no answer, makes the kernel send its sender a STATUS
//   UNANSWERED with the receiver's reason, under the id and op of the
//   request that carried it (KzmBusUnanswered): the RXR process does so for
//   an authentication request that its device refused, did not answer, or
//   could not be reached for.  The sender need not wait for its time limit.
//
//   The busy verdict's hint
//     The reason of a STATUS WAITING is ASCII, fields "key=value" apart by
//     one blank, values decimal:
//       retry_us=N  when to ask again, in microseconds from now: about when
//                   as many rooms will have freed as there are programs
//                   ahead of this one, at the pace at which rooms have been
//                   freeing (100 to 2000000)
//       place=N     this program's place in line (1: the next), and
//       ticket=N    its ticket: both only when it is in line, not when its
//                   own requests fill its bound
//     A program is its process as SO_PEERCRED gives it, whatever
//     connection it asks on.  A program refused because the rooms are
//     taken gets a ticket and keeps it while it asks again in time; the
//     rooms that free go to the programs in the order of their tickets,
//     whoever asks first.  A free room is held for a program only around
//     its time (two rooms' worth of the pace either side, two rooms at
//     most): one that comes late keeps its place and gets the next room; one
//     that does not come back for half its hint and 20 ms more loses its
//     place.  One that asks early is told to wait again, with a shorter
//     hint.  A client that ignores the hint is served in its turn all the
//     same; one that does not know the fields shows them as the reason.
//     Clients ignore fields they do not know, and take a reason without
//     retry_us as no hint.
//
//   A frame the kernel cannot take (too short or long for its op, ulLength
//   not the payload that follows, larger than kMaxFrame, an unknown op) is
//   answered by STATUS with the reason and otherwise ignored; a peer that
//   keeps sending such frames is disconnected.  A refused connection (a
//   peer of another user) gets STATUS with op 0 and is closed; so is one
//   that has been idle (nothing sent, nothing waiting for it) for
//   kIdleSeconds: one with a request held, or in a process's hands, is
//   never idle.  While the kernel has kMaxPeers peers it accepts no more:
//   a new connection waits in the socket's queue, unanswered, and is
//   accepted (greeted, and what it sent read) when a peer leaves, in the
//   order the connections came.  The kernel never blocks on a peer: a peer
//   that leaves what it is sent unread until its socket's buffer is full
//   (SO_SNDBUF, net.core.wmem_default: 208 KiB by default, about 270
//   unread verdicts) is sent a last STATUS UNREAD with op 0 that says so,
//   and is disconnected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "kzmapi.h"

namespace kzm::bus {

inline constexpr uint8_t kVersion = 2;

enum Op : uint8_t {
    OP_LOOKUP  = 0x01,
    OP_SEND    = 0x02,
    OP_POST    = 0x03,
    OP_NOTIFY  = 0x04,
    OP_QUERY   = 0x05,
    OP_LOG     = 0x06,
    OP_HELLO   = 0x81,
    OP_FOUND   = 0x82,
    OP_STATUS  = 0x83,
    OP_MESSAGE = 0x84,
    OP_REPORT  = 0x85,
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
    NotTaken      = 12, // SEND: the receiver takes no message of this type from other programs
    Rejected      = 13, // SEND: the receiver's door refuses this payload (the reason says why)
    Idle          = 14, // the connection: idle for kIdleSeconds, closed
    Unanswered    = 15, // a message taken in gets no answer: its receiver could not carry it out
    Unread        = 16, // the connection: the peer left its socket full of what it was sent, closed
};

// "no such process" and the like; "status N" for a code this side does not know.
KZM_API std::string StatusText(Status s);

inline constexpr size_t kHeaderSize = 38;
inline constexpr size_t kMaxPayload = 64 * 1024;
inline constexpr size_t kMaxNameLength = 255;
inline constexpr size_t kMaxReason = 255;
inline constexpr size_t kMaxFrame = 1 + 4 + 2 + kMaxNameLength + kHeaderSize + kMaxPayload; // a POST at its largest

// Bounds the kernel keeps.
inline constexpr size_t kMaxPeers = 64;
// Connections that wait to be accepted while there are kMaxPeers peers,
// in the order they came; beyond, a connect waits (for the client's time
// limit) for room among them, and those that wait there are woken in no
// order the kernel keeps.
inline constexpr size_t kMaxWaitingConnections = 1024;
inline constexpr size_t kMaxQueuedMessages = 10000;         // in a receiver's queue
inline constexpr size_t kMaxQueuedBytes = 16 * 1024 * 1024; // payload in a receiver's queue
// A connection that has sent nothing for this long, and has nothing
// waiting in the kernel's queues, gives its peer slot back.
inline constexpr unsigned kIdleSeconds = 60;

// Where the buses of the service live, one directory each, and the
// longest name of one.
inline constexpr char   kServiceRunDir[] = "/run/qvtrxr";
inline constexpr size_t kMaxServiceName = 64;

// The bus path the environment gives (see the top of this file); nullopt
// when QVTKZM_BUS is "off", empty when there is no place for it (no
// runtime directory and no home).
KZM_API std::optional<std::string> DefaultPath();

} // namespace kzm::bus
