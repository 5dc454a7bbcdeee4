// The kernel's own bookkeeping, shared by its modules.
//
// Everything lives in one heap object that is never destroyed: the
// system's exit routine runs as a library destructor at unload and still
// calls in, after static objects of this library may already be gone.
//
// The kernel is not thread-safe: like the system it serves, it is run by
// one thread at a time, the holder of the host lock (kzmhost.cpp).  The bus
// thread touches none of this but the pid count.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qvtkzm.h"

namespace kzm {

struct Node {
    procnode           *node;  // what the program sees
    traceinfo          *trace; // the settings the node was created with
    pid                 id;    // as handed out; the program may scribble on nPid
    std::vector<void *> gmem;  // GETGMEM blocks, freed with the node
};

// A message the kernel handed out.  Its holder is the node that has it in
// hand (obtained it, or took it from a queue) while it is in no queue; a
// node given back takes the messages it holds along, so that a raise
// between taking a message and giving it back loses nothing.
struct Message {
    size_t          size;
    const procnode *holder;
    pid             busPeer = 0;     // the bus peer that sent it; 0: not from the bus
    pid             busReceiver = 0; // the local process it was delivered to
    uint32_t        busType = 0;     // its type and length as delivered, for the bus's counts
    uint32_t        busLength = 0;
    bool            busBounded = false; // it counts against its sender's bound: not yet answered
    pid_t           busProgram = 0;  // the sender's process, as SO_PEERCRED gave it
    uint32_t        busRequest = 0;  // the id of the request that carried it
    uint8_t         busOp = 0;       // the op of that request (SEND, POST or NOTIFY)
    bool            busUnanswered = false; // its sender was told it gets no answer
};

struct PushedLevel {
    recoverynode *level;
    procnode     *owner;
};

struct Kernel {
    std::unordered_map<const void *, Node>             nodes;
    std::unordered_map<pid, procnode *>                byPid;
    std::atomic<uint64_t>                              nextPid{1}; // nodes' and bus peers' alike
    std::unordered_map<const void *, Message>          messages;
    std::unordered_set<const void *>                   levels;   // recovery nodes handed out
    std::vector<PushedLevel>                           pushed;   // innermost last
    std::map<std::string, std::vector<unsigned char>> records;
    size_t                                             gmemBlocks = 0;
    // What every node's gpgpvBTreeRoot designates; its value names the
    // one record tree, so a root that is anything else is refused.
    void *treeRoot = nullptr;
    // The node FindNode found last: most lookups ask for the same one.
    const void *lastFoundKey = nullptr;
    Node       *lastFound = nullptr;
};

Kernel &K() noexcept;

// ---- the transport ------------------------------------------------------
// The local bus stands above the rest of the kernel: it queues messages,
// finds records and wakes the host's service.  The modules below it reach
// it only through this table, which the bus fills when the library is
// loaded; until then, and in a kernel linked without the bus, no peer is
// remote and nothing is served.
struct Transport {
    // Whether id is the pid of a connected bus peer.
    bool (*isRemote)(pid id) noexcept;
    // SENDBYPID to a bus peer: KZM_SEND_OK, or KZM_SEND_NOPID.  m stays
    // the caller's.
    int16_t (*send)(const msgheader *m, const procnode *P, uint8_t fTrace, const char *module,
                    uint16_t line) noexcept;
    // Takes in what peers have handed to the bus so far, and answers the
    // bus's arrival count: every message taken in up to now is counted in
    // it.  Any thread, any lock.
    uint64_t (*catchUp)() noexcept;
    // Queues what the bus holds back, in arrival order, up to arrival upTo
    // and at most max messages; answers how many.  Under the host lock only.
    size_t (*release)(uint64_t upTo, size_t max) noexcept;
    // Takes in what waits in the sockets, as catchUp, and answers whether
    // the bus holds anything back now.  Any thread, no lock of the host.
    bool (*holding)() noexcept;
    // A record was stored or deleted, or a node made or given back: the bus
    // starts or stops listening, and takes note of what peers may name.
    void (*recordsChanged)(const procnode *P, const char *module, uint16_t line) noexcept;
    // A message delivered from the bus is gone (given back, or disposed of
    // with its node); m is its bookkeeping.
    void (*busGone)(const Message &m) noexcept;
};
Transport &TheTransport() noexcept;

// The bookkeeping of a live node, null for anything else.
Node *FindNode(const void *pv) noexcept;
bool  IsLiveMessage(const void *pv) noexcept;
// A new zero-filled message with its marker, type, length and handle set,
// held by P (null: by no one, as a queued message); null when there is no
// memory.  What GETMSG does, without the raise, for the bus.
msgheader *NewMessage(uint32_t ulType, uint32_t ulLength, const procnode *P) noexcept;
// Wipes and frees a live message.
void  DisposeMessage(msgheader *m) noexcept;
// Disposes of the messages P holds.
void  DisposeHeldMessages(const procnode *P) noexcept;
// Appends to the list its fPriority chooses.
void  AppendToQueue(msgqueue *q, msgheader *m) noexcept;

// ---- traces --------------------------------------------------------------
// What a record is for a log that keeps only some (the journal,
// kzmjournal.h): its priority (syslog's: 4 a failure or refusal, 6 the end
// of a call, 7 the rest), and for the end of a call its name and code.
struct LogNote {
    uint8_t     priority = 7; // kLogDebug
    const char *call = nullptr;
    const char *code = nullptr;
    const char *reason = nullptr; // a failed call's, in words
};

// Writes one record to the ring and, when there is one, the file, and to
// the journal when the process logs there at the note's priority.  P may
// be anything: its name is read only when it is a live node.  Any thread:
// the ring and the file have a lock of their own.
void WriteRecord(const procnode *P, uint16_t event, const char *module, uint16_t line,
                 const char *text, size_t len, const LogNote &note = {}) noexcept;
// The same under a process name given as text, for a thread that may not
// look at the nodes (the bus thread).
void WriteRecordAs(const char *process, uint16_t event, const char *module, uint16_t line,
                   const char *text, size_t len, const LogNote &note = {}) noexcept;
void FlushTraceFile() noexcept;
// vsnprintf into buf (size bytes, NUL included) for the kernel's texts,
// faster for the conversions they use; answers the length stored.
size_t VFormatText(char *buf, size_t size, const char *fmt, va_list ap) noexcept;
size_t FormatText(char *buf, size_t size, const char *fmt, ...) noexcept
    __attribute__((format(printf, 3, 4)));
// The text of an event other than COMMNT and KZMSVC from its values (ap as
// _SendTrace was given them) into text (size bytes, NUL included): empty
// for events whose values the kernel does not know.  Answers the length.
size_t RenderEventText(char *text, size_t size, uint16_t event, va_list ap) noexcept;

// The test of the kernel's own service records: the call's trace test, and
// the node's service or message trace wanted.
bool ServiceTraceWanted(const procnode *P, uint8_t fTrace) noexcept;
// A service record (event 40) with a printf-style text.
void ServiceTrace(const procnode *P, const char *module, uint16_t line, const char *fmt, ...)
    noexcept __attribute__((format(printf, 4, 5)));
// A call the kernel refuses or ignores: always recorded, whatever the
// trace settings, since it points at a fault in the caller.
void Complain(const procnode *P, const char *module, uint16_t line, const char *fmt, ...)
    noexcept __attribute__((format(printf, 4, 5)));

// "type=2000 name=RSD_TIMESTMP_RECD length=14 sender=3 receiver=1" into buf;
// the name only for the private types the node's table names.
void DescribeMessage(char *buf, size_t size, const procnode *P, const msgheader *m) noexcept;
// The service record of a message operation: "<op> " and the message's
// description (with fParties, as DescribeMessage gives it; else only its
// type and length), then pszTail (may be null).  Made on every call of a
// REXX function, so rendered without a format string.
void MessageTrace(const procnode *P, const char *module, uint16_t line, const char *op,
                  const msgheader *m, bool fParties, const char *pszTail) noexcept;

} // namespace kzm
