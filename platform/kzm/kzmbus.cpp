// The local bus: a SOCK_SEQPACKET Unix-domain socket on which other
// processes of the same user look up records, send messages to local
// processes and receive what local processes send to them.
//
// The socket is served by PumpBus, under the host lock: when a caller of
// the kernel comes in, and by the service thread whenever something
// arrives between callers (kzmhost.cpp).  Nothing here blocks, and nothing
// changes process-wide state (umask, signal dispositions): modes are set
// with chmod after bind, writes use MSG_NOSIGNAL.
//
// Peers are strangers: every frame is decoded by DecodeFrame, which trusts
// nothing, and a refused frame never reaches a queue.  Traces show header
// fields, never payload bytes or record data.
#include "kzmbus.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "kzmbusframe.h"
#include "kzmbuspath.h"
#include "kzmbusproto.h"
#include "kzmcore.h"
#include "kzmhost.h"

namespace kzm {
namespace {

using bus::Frame;
using bus::Status;
using Clock = std::chrono::steady_clock;

const char kModule[] = "kzmbus";

// Protocol faults a peer may commit before it is put off.
constexpr unsigned kMaxViolations = 16;
// Datagrams read from one peer in one turn, so that a peer that never
// stops sending cannot hold the calling process forever.
constexpr size_t kMaxDatagramsPerTurn = 4096;

struct Peer {
    int      fd;
    pid      id;
    pid_t    process;    // as SO_PEERCRED gave it, for traces
    unsigned violations; // protocol faults so far
    bool     ready;      // has something to read in this turn
    bool     gone;       // closed; swept at the end of the turn
    bool     deaf;       // closed its end: what it sent is still read, nothing is answered
    Clock::time_point heard; // when it last sent a frame, or was sent a message
    unsigned pending;    // its messages that count against a bound: while any, it is not idle
};

// What a process takes from other programs (KzmAcceptFromBus).
struct Door {
    pid         receiver;
    uint32_t    type;
    KzmBusCheck check;
};

// How full a receiver's queue is, counted once per turn.
struct Fill {
    const msgqueue *queue;
    size_t          messages;
    size_t          bytes;
};

// A bound on the messages of one type from programs on the bus that wait
// or are being handled (KzmLimitFromBus).  A program is a process id as
// SO_PEERCRED gives it, so that opening more connections gains nothing.
struct Limit {
    uint32_t                  type;
    uint16_t                  perProgram;
    uint16_t                  inAll;
    size_t                    waiting = 0;   // from all programs
    std::map<pid_t, uint16_t> byProgram;     // from each program that has any
    // Each peer that has any: its program, and how many.
    std::map<pid, std::pair<pid_t, uint16_t>> byPeer;
};

struct Bus {
    bool            listening = false;
    bool            tried = false; // a start was tried since the records were last all gone
    int             fd = -1;
    std::string     path;
    dev_t           dev = 0;       // of the socket file we made: only that one is removed
    ino_t           ino = 0;
    pid_t           owner = 0;     // the process that made it
    const procnode *publisher = nullptr; // the process named in the bus's own traces
    bool            pumping = false;

    std::vector<Peer>    peers;
    std::vector<pollfd>  polls;
    std::vector<Fill>    fills;
    std::vector<uint8_t> in;      // one datagram from a peer
    std::vector<uint8_t> out;     // one answer to a peer
    std::vector<uint8_t> message; // one message of a local process to a peer
    std::vector<uint8_t> record;  // a record's data for LOOKUP

    std::vector<Limit> limits;
    std::vector<Door>  doors;

    uint64_t delivered = 0;
    uint64_t sentToPeers = 0;
    uint64_t refusedFrames = 0;
    uint64_t refusedPeers = 0;
};

// Made at the first start and never destroyed, as the rest of the kernel.
Bus *g_bus = nullptr;

// A child of fork must neither serve its parent's socket nor remove it:
// it forgets the bus without touching the socket file.
void ForgetInChild()
{
    Bus *b = g_bus;
    if (b == nullptr)
        return;
    for (Peer &p : b->peers)
        if (!p.gone)
            close(p.fd);
    b->peers.clear();
    if (b->fd >= 0)
        close(b->fd);
    b->fd = -1;
    b->listening = false;
    b->tried = false;
    b->pumping = false;
    b->publisher = nullptr;
}

Bus &TheBus()
{
    if (g_bus == nullptr) {
        auto *b = new Bus;
        b->in.resize(bus::kMaxFrame + 1);
        b->record.resize(UINT16_MAX);
        g_bus = b;
        pthread_atfork(nullptr, nullptr, ForgetInChild);
    }
    return *g_bus;
}

std::string Errno(const char *what, int e)
{
    return std::string(what) + ": " + std::strerror(e);
}

// Closes a connection.  What the peer sent and we did not read is read
// first: closing over it would make the peer's next read fail with
// ECONNRESET before it sees our last answer.
void CloseConnection(int fd)
{
    char discard[64];
    for (int k = 0; k < 1024; ++k) {
        ssize_t n = recv(fd, discard, sizeof discard, MSG_DONTWAIT | MSG_TRUNC);
        if (n <= 0 && !(n < 0 && errno == EINTR))
            break;
    }
    close(fd);
}

// Closes a peer; it leaves the list at the end of the turn.
void Drop(Peer &p)
{
    if (!p.gone) {
        ServiceUnwatch(p.fd);
        CloseConnection(p.fd);
    }
    p.gone = true;
    p.fd = -1;
}

// ---- the socket -------------------------------------------------------------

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
std::string Bind(Bus &b, const std::string &path, const sockaddr_un &addr)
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
    // The directory is ours and closed, so no one reaches the socket
    // between bind and chmod.
    struct stat st;
    std::string why;
    if (chmod(path.c_str(), 0600) != 0)
        why = Errno("cannot be given mode 0600", errno);
    else if (listen(fd, static_cast<int>(bus::kMaxPeers)) != 0)
        why = Errno("cannot listen", errno);
    else if (stat(path.c_str(), &st) != 0)
        why = Errno("cannot be examined", errno);
    if (!why.empty()) {
        unlink(path.c_str());
        close(fd);
        return why;
    }
    b.fd = fd;
    b.path = path;
    b.dev = st.st_dev;
    b.ino = st.st_ino;
    b.owner = getpid();
    b.listening = true;
    return {};
}

// Starting kernels and stopping ones lock the socket's directory around
// their work on the socket file, so that one never removes a socket that
// another has just made (two starting on one stale file, say).
int LockBusFile(const std::string &path)
{
    int fd = open(bus::DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
        while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    return fd;
}

void Unlock(int fd)
{
    if (fd >= 0)
        close(fd);
}

std::string Listen(Bus &b, const std::string &path)
{
    if (path.empty() || path[0] != '/')
        return "is not an absolute path";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return "is too long for a socket path";
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    std::string dir = bus::DirectoryOf(path);
    std::string why = bus::PreparePrivateDirectory(dir);
    if (!why.empty())
        return "its directory " + why;
    int lock = LockBusFile(path);
    why = Bind(b, path, addr);
    Unlock(lock);
    return why;
}

// A process without its bus receives nothing from other programs: their
// time stamps and keys would go to another procedure's process, or
// nowhere.  That must not be said only in a trace nobody reads.
void WarnNoBus(const std::string &path, const std::string &why) noexcept
{
    std::fprintf(stderr,
                 "qvtkzm: no bus for this process: %s %s; it receives no messages from other "
                 "programs (give each procedure its own QVTKZM_BUS, and kzmsend the same --bus)\n",
                 path.c_str(), why.c_str());
}

void Start(Bus &b, const procnode *P, const char *module, uint16_t line) noexcept
{
    b.tried = true;
    try {
        std::optional<std::string> path = bus::DefaultPath();
        if (!path)
            return; // switched off on purpose: nothing to say
        std::string why = Listen(b, *path);
        if (!why.empty()) {
            Complain(P, module, line, "BUS %.120s: %.100s; this process runs without a bus",
                     path->c_str(), why.c_str());
            WarnNoBus(*path, why);
            return;
        }
        b.publisher = P;
        if (ServiceTraceWanted(P, 1))
            ServiceTrace(P, module, line, "BUS listening on %.200s", path->c_str());
        ServiceStart(P, module, line);
        ServiceWatch(b.fd);
    } catch (...) {
        Complain(P, module, line, "BUS no memory to start; this process runs without a bus");
        WarnNoBus("(the bus)", "cannot be started: no memory");
    }
}

void Stop(Bus &b, const procnode *P, const char *module, uint16_t line, bool traced) noexcept
{
    b.tried = false;
    if (!b.listening)
        return;
    for (Peer &p : b.peers)
        Drop(p);
    b.peers.clear();
    // Removed while still bound, and only the file this process made.
    if (getpid() == b.owner) {
        int lock = LockBusFile(b.path);
        struct stat st;
        if (stat(b.path.c_str(), &st) == 0 && st.st_dev == b.dev && st.st_ino == b.ino)
            unlink(b.path.c_str());
        Unlock(lock);
    }
    ServiceUnwatch(b.fd);
    close(b.fd);
    b.fd = -1;
    b.listening = false;
    b.publisher = nullptr;
    if (traced && ServiceTraceWanted(P, 1))
        ServiceTrace(P, module, line, "BUS stopped listening on %.200s", b.path.c_str());
}

// ---- peers --------------------------------------------------------------------

size_t LivePeers(const Bus &b)
{
    return static_cast<size_t>(
        std::count_if(b.peers.begin(), b.peers.end(), [](const Peer &p) { return !p.gone; }));
}

void Sweep(Bus &b)
{
    std::erase_if(b.peers, [](const Peer &p) { return p.gone; });
}

// One datagram to a peer; false (and errno) when the peer does not take it
// now.  Never waits: a peer that does not read is not the kernel's problem.
bool SendFrame(int fd, const std::vector<uint8_t> &frame)
{
    for (;;) {
        if (send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

// Answers the peer; a peer that cannot take its answer is disconnected.
// One that has closed its end (a POST and gone) is still read to the end:
// what it sent before it went is delivered.
void Answer(Bus &b, Peer &p)
{
    if (p.deaf || SendFrame(p.fd, b.out))
        return;
    if (errno == EPIPE) {
        p.deaf = true;
        return;
    }
    Complain(b.publisher, kModule, __LINE__, "BUS peer pid=%u disconnected: it takes no answer (%s)",
             p.id, std::strerror(errno));
    Drop(p);
}

void RefuseConnection(Bus &b, int fd, Status why, const char *text)
{
    ++b.refusedPeers;
    Complain(b.publisher, kModule, __LINE__, "BUS refused a connection: %s (%" PRIu64 " refused)",
             text, b.refusedPeers);
    try {
        bus::EncodeStatus(b.out, 0, why);
        SendFrame(fd, b.out);
    } catch (...) {
    }
    CloseConnection(fd);
}

void AcceptAll(Bus &b)
{
    // Each round either adds a peer or closes a connection, so the bound
    // only keeps a flood of connections from holding the caller.
    for (size_t round = 0; round < 2 * bus::kMaxPeers; ++round) {
        int fd = accept4(b.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return; // EAGAIN: no one else waits; anything else: next turn
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        char text[160];
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            std::snprintf(text, sizeof text, "no peer credentials (%s)", std::strerror(errno));
            RefuseConnection(b, fd, Status::Forbidden, text);
            continue;
        }
        if (cred.uid != geteuid()) {
            std::snprintf(text, sizeof text, "process %d of uid %u is not of this user (uid %u)",
                          static_cast<int>(cred.pid), static_cast<unsigned>(cred.uid),
                          static_cast<unsigned>(geteuid()));
            RefuseConnection(b, fd, Status::Forbidden, text);
            continue;
        }
        if (LivePeers(b) >= bus::kMaxPeers || K().nextPid > UINT32_MAX) {
            std::snprintf(text, sizeof text, "process %d: %s", static_cast<int>(cred.pid),
                          K().nextPid > UINT32_MAX ? "no process identifiers left"
                                                   : "as many peers as the bus serves");
            RefuseConnection(b, fd, Status::Busy, text);
            continue;
        }
        Peer p{fd, static_cast<pid>(K().nextPid++), cred.pid, 0, true, false, false, Clock::now(), 0};
        b.peers.push_back(p);
        ServiceWatch(fd);
        if (ServiceTraceWanted(b.publisher, 1))
            ServiceTrace(b.publisher, kModule, __LINE__, "BUS peer pid=%u connected (process %d)",
                         p.id, static_cast<int>(p.process));
        bus::EncodeHello(b.out, p.id);
        Answer(b, b.peers.back());
    }
}

// ---- frames from peers --------------------------------------------------------

// A frame refused: traced with what the header says, counted, answered.
// Faults of the protocol count against the peer; a send to nowhere or to a
// full queue does not.
// A door's refusal gives its reason (the receiver's words, never the
// payload's content) to the trace and to the sender.
void Refuse(Bus &b, Peer &p, uint8_t op, size_t size, const Frame &f, Status why,
            const char *reason = nullptr)
{
    ++b.refusedFrames;
    char about[96] = "";
    if ((f.op == bus::OP_SEND || f.op == bus::OP_POST || f.op == bus::OP_NOTIFY) &&
        f.header.type != 0)
        std::snprintf(about, sizeof about, " type=%u length=%u receiver=%u", f.header.type,
                      f.header.length, f.target);
    Complain(b.publisher, kModule, __LINE__,
             "BUS refused a frame of peer pid=%u: %s%s%.120s (op=0x%02x size=%zu%s; %" PRIu64
             " refused)",
             p.id, bus::StatusText(why).c_str(), reason != nullptr ? ": " : "",
             reason != nullptr ? reason : "", op, size, about, b.refusedFrames);
    bool fault = why != Status::NoSuchProcess && why != Status::QueueFull &&
                 why != Status::NoMemory && why != Status::NotFound && why != Status::Waiting &&
                 why != Status::NotTaken && why != Status::Rejected;
    if (op != bus::OP_NOTIFY) {
        bus::EncodeStatus(b.out, op, why, f.id, reason != nullptr ? reason : "");
        Answer(b, p);
    }
    if (fault && !p.gone && ++p.violations >= kMaxViolations) {
        Complain(b.publisher, kModule, __LINE__,
                 "BUS peer pid=%u disconnected after %u refused frames", p.id, p.violations);
        Drop(p);
    }
}

// A record as a peer names it: the name as sent, else with the NUL that a C
// program stores behind it.  Its data go to b.record, their length to
// dataLen.
int16_t FindRecord(Bus &b, std::span<const uint8_t> name, uint16_t &dataLen)
{
    const char *pc = reinterpret_cast<const char *>(name.data());
    auto len = static_cast<uint16_t>(name.size());
    dataLen = static_cast<uint16_t>(b.record.size());
    int16_t rc = KzmLookupRecord(pc, len, b.record.data(), &dataLen);
    if (rc != KZM_RECORD_OK && pc[len - 1] != '\0') {
        std::string withNul(pc, len);
        withNul.push_back('\0');
        dataLen = static_cast<uint16_t>(b.record.size());
        rc = KzmLookupRecord(withNul.data(), static_cast<uint16_t>(withNul.size()),
                             b.record.data(), &dataLen);
    }
    return rc;
}

void Lookup(Bus &b, Peer &p, const Frame &f)
{
    const char *name = reinterpret_cast<const char *>(f.bytes.data());
    auto len = static_cast<uint16_t>(f.bytes.size());
    uint16_t dataLen = 0;
    int16_t rc = FindRecord(b, f.bytes, dataLen);
    if (rc == KZM_RECORD_OK)
        bus::EncodeFound(b.out, std::span<const uint8_t>(b.record.data(), dataLen), f.id);
    else
        bus::EncodeStatus(b.out, bus::OP_LOOKUP, Status::NotFound, f.id);
    if (ServiceTraceWanted(b.publisher, 1)) {
        char shown[64];
        size_t n = 0;
        for (size_t i = 0; i < len && name[i] != '\0' && n + 1 < sizeof shown; ++i)
            shown[n++] = name[i] >= 0x20 && name[i] < 0x7f ? name[i] : '?';
        shown[n] = '\0';
        if (rc == KZM_RECORD_OK)
            ServiceTrace(b.publisher, kModule, __LINE__,
                         "BUS LOOKUP name=%s by peer pid=%u: length=%u", shown, p.id, dataLen);
        else
            ServiceTrace(b.publisher, kModule, __LINE__,
                         "BUS LOOKUP name=%s by peer pid=%u: no such record", shown, p.id);
    }
    Answer(b, p);
}

Fill &FillOf(Bus &b, const msgqueue *q)
{
    for (Fill &f : b.fills)
        if (f.queue == q)
            return f;
    Fill fill{q, 0, 0};
    // The walk stops past the bound, so a list that loops cannot hold it.
    for (const msgheader *top : {q->gprmhPriorityTop, q->gprmhNormalTop})
        for (const msgheader *m = top; m != nullptr && fill.messages <= bus::kMaxQueuedMessages;
             m = m->gprmhNext) {
            ++fill.messages;
            fill.bytes += m->ulLength;
        }
    b.fills.push_back(fill);
    return b.fills.back();
}

Limit *LimitOf(Bus &b, uint32_t type)
{
    for (Limit &l : b.limits)
        if (l.type == type)
            return &l;
    return nullptr;
}

// Notes the request that carried m, and counts m against its type's
// bound, if the type has one.
void CountAgainst(Limit *l, msgheader *m, Peer &p, uint32_t request)
{
    auto it = K().messages.find(m);
    if (it == K().messages.end())
        return;
    it->second.busRequest = request;
    if (l == nullptr)
        return;
    it->second.boundedFrom = p.id;
    it->second.boundedType = l->type;
    ++l->waiting;
    ++l->byProgram[p.process];
    auto &peer = l->byPeer[p.id];
    peer.first = p.process;
    ++peer.second;
    ++p.pending;
}

bool AtBound(const Limit &l, const Peer &p)
{
    auto mine = l.byProgram.find(p.process);
    return l.waiting >= l.inAll || (mine != l.byProgram.end() && mine->second >= l.perProgram);
}

// The door of the receiver: Ok, or why the message stays out (reason: the
// receiver's own words).  Only the door's table is read, and the check is
// a pure function of the payload.
Status PassDoor(const Bus &b, const Frame &f, const char *&reason)
{
    reason = nullptr;
    bool fNamesAny = false;
    for (const Door &d : b.doors) {
        if (d.receiver != f.target)
            continue;
        fNamesAny = true;
        if (d.type != f.header.type)
            continue;
        reason = d.check != nullptr ? d.check(f.bytes.data(), f.header.length) : nullptr;
        return reason == nullptr ? Status::Ok : Status::Rejected;
    }
    return fNamesAny ? Status::NotTaken : Status::Ok;
}

void Deliver(Bus &b, Peer &p, const Frame &f, size_t size)
{
    const uint8_t op = f.op;
    procnode *R = KzmFindProcNode(f.target);
    if (R == nullptr) {
        Refuse(b, p, op, size, f, Status::NoSuchProcess);
        return;
    }
    const char *reason = nullptr;
    Status door = PassDoor(b, f, reason);
    if (door != Status::Ok) {
        Refuse(b, p, op, size, f, door, reason);
        return;
    }
    Limit *limit = LimitOf(b, f.header.type);
    if (limit != nullptr && AtBound(*limit, p)) {
        Refuse(b, p, op, size, f, Status::Waiting);
        return;
    }
    winext &ext = R->nExt.rWinExt;
    msgqueue *q = ext.fSynchReceiver ? &ext.rmqSynchMsg : &R->rmqInternal;
    Fill &fill = FillOf(b, q);
    if (fill.messages >= bus::kMaxQueuedMessages ||
        fill.bytes + f.header.length > bus::kMaxQueuedBytes) {
        Refuse(b, p, op, size, f, Status::QueueFull);
        return;
    }
    msgheader *m = NewMessage(f.header.type, f.header.length, nullptr);
    if (m == nullptr) {
        Refuse(b, p, op, size, f, Status::NoMemory);
        return;
    }
    m->npSender = p.id;
    m->npReceiver = f.target;
    m->fPriority = f.header.priority;
    m->fRequestAck = f.header.requestAck;
    if (!f.bytes.empty())
        std::memcpy(reinterpret_cast<unsigned char *>(m) + sizeof(msgheader), f.bytes.data(),
                    f.bytes.size());
    CountAgainst(limit, m, p, f.id);
    AppendToQueue(q, m);
    ++fill.messages;
    fill.bytes += f.header.length;
    ++b.delivered;
    if (ServiceTraceWanted(R, 1)) {
        char desc[160];
        DescribeMessage(desc, sizeof desc, R, m);
        ServiceTrace(R, kModule, __LINE__, "BUS SEND %s list=%s", desc,
                     m->fPriority ? "priority" : "normal");
    }
    if (op != bus::OP_NOTIFY) {
        bus::EncodeStatus(b.out, op, Status::Ok, f.id);
        Answer(b, p);
    }
}

// The pid a named record holds, as LOOKUP finds the record; 0 for none.
pid RecordPid(Bus &b, std::span<const uint8_t> name)
{
    uint16_t dataLen = 0;
    int16_t rc = FindRecord(b, name, dataLen);
    pid id = 0;
    if (rc == KZM_RECORD_OK && dataLen == sizeof id)
        std::memcpy(&id, b.record.data(), sizeof id);
    return id;
}

void Post(Bus &b, Peer &p, Frame &f, size_t size)
{
    f.target = RecordPid(b, f.name);
    if (f.target == 0) {
        Refuse(b, p, f.op, size, f, Status::NotFound);
        return;
    }
    Deliver(b, p, f, size);
}

// size: the datagram's, which is more than bytes holds when it was truncated.
void HandleFrame(Bus &b, Peer &p, std::span<const uint8_t> bytes, bool truncated, size_t size)
{
    Frame f;
    uint8_t op = bytes.empty() ? 0 : bytes[0];
    Status s = truncated ? Status::TooLarge : bus::DecodeFrame(bytes, f);
    if (s == Status::Ok && op != bus::OP_LOOKUP && op != bus::OP_SEND && op != bus::OP_POST &&
        op != bus::OP_NOTIFY)
        s = Status::UnknownOp;
    if (s != Status::Ok)
        Refuse(b, p, op, size, f, s);
    else if (op == bus::OP_LOOKUP)
        Lookup(b, p, f);
    else if (op == bus::OP_POST || op == bus::OP_NOTIFY)
        Post(b, p, f, bytes.size());
    else
        Deliver(b, p, f, bytes.size());
}

void ReadPeer(Bus &b, Peer &p)
{
    for (size_t k = 0; k < kMaxDatagramsPerTurn && !p.gone; ++k) {
        iovec iov{b.in.data(), b.in.size()};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        // MSG_TRUNC: the datagram's real size, for the trace of one too large.
        ssize_t n = recvmsg(p.fd, &mh, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0 && errno == EINTR)
            continue;
        // A peer that closed with our greeting unread resets the connection;
        // the reset is reported ahead of what it sent before, which is still
        // read and delivered.  It takes no more answers.
        if (n < 0 && errno == ECONNRESET && !p.deaf) {
            p.deaf = true;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            if (n < 0)
                Complain(b.publisher, kModule, __LINE__, "BUS peer pid=%u disconnected: %s",
                         p.id, std::strerror(errno));
            else if (ServiceTraceWanted(b.publisher, 1))
                ServiceTrace(b.publisher, kModule, __LINE__, "BUS peer pid=%u closed", p.id);
            Drop(p);
            return;
        }
        bool truncated = (mh.msg_flags & MSG_TRUNC) != 0;
        size_t size = static_cast<size_t>(n);
        size_t held = std::min(size, b.in.size());
        p.heard = Clock::now();
        HandleFrame(b, p, std::span<const uint8_t>(b.in.data(), held), truncated, size);
        // A session key or a frame to authenticate must not stay behind
        // once its message is queued (or refused).
        explicit_bzero(b.in.data(), held);
    }
}

// The rest of a turn, once it is known who is ready: new peers are read
// in the same turn, so what they sent right after connecting is answered
// now, not at the next call.
void ServeReady(Bus &b, bool fListenReady)
{
    if (fListenReady)
        AcceptAll(b);
    for (size_t i = 0; i < b.peers.size(); ++i)
        if (b.peers[i].ready && !b.peers[i].gone)
            ReadPeer(b, b.peers[i]);
}

// Peers idle for kIdleSeconds give their slots back: told so, and closed.
// One that has a message waiting in a queue, or in the process's hands, is
// waiting for its answer, not idle.
void CloseIdle(Bus &b)
{
    const Clock::time_point now = Clock::now();
    for (Peer &p : b.peers) {
        if (p.gone || p.pending != 0 || now - p.heard < std::chrono::seconds(bus::kIdleSeconds))
            continue;
        if (ServiceTraceWanted(b.publisher, 1))
            ServiceTrace(b.publisher, kModule, __LINE__, "BUS peer pid=%u idle for %u s: closed",
                         p.id, bus::kIdleSeconds);
        bus::EncodeStatus(b.out, 0, Status::Idle, 0, "idle: nothing sent for a while");
        Answer(b, p);
        Drop(p);
    }
}

// One turn over the bus; false when nothing was waiting.
bool Turn(Bus &b)
{
    b.polls.clear();
    b.polls.push_back(pollfd{b.fd, POLLIN, 0});
    for (const Peer &p : b.peers)
        b.polls.push_back(pollfd{p.fd, POLLIN, 0});
    int n = poll(b.polls.data(), b.polls.size(), 0);
    if (n <= 0)
        return false;
    for (size_t i = 0; i < b.peers.size(); ++i)
        b.peers[i].ready = b.polls[i + 1].revents != 0;
    ServeReady(b, b.polls[0].revents != 0);
    return true;
}

// A turn over the descriptors the service's wait found ready.  One that
// was served meanwhile reads nothing; one that became ready since wakes
// the service again.
bool TurnOver(Bus &b, const int *pfdReady, size_t cReady)
{
    auto ready = [&](int fd) { return std::find(pfdReady, pfdReady + cReady, fd) != pfdReady + cReady; };
    bool fAny = ready(b.fd);
    for (Peer &p : b.peers) {
        p.ready = ready(p.fd);
        fAny = fAny || p.ready;
    }
    if (fAny)
        ServeReady(b, ready(b.fd));
    return fAny;
}

Peer *FindPeer(Bus &b, pid id)
{
    for (Peer &p : b.peers)
        if (p.id == id && !p.gone)
            return &p;
    return nullptr;
}

// The id of the request from peer that P has in hand, the message it is
// handling, so that what P sends the peer now is tagged as its answer; 0
// when P holds none of that peer's.
uint32_t RequestInHand(const procnode *P, pid peer)
{
    for (const auto &[pv, rec] : K().messages)
        if (rec.holder == P && rec.busRequest != 0 &&
            static_cast<const msgheader *>(pv)->npSender == peer)
            return rec.busRequest;
    return 0;
}

// At unload or exit: the socket file goes with the process that made it.
__attribute__((destructor)) void StopAtExit()
{
    KzmHostShutdown(); // no service may be serving what goes now
    if (g_bus != nullptr && g_bus->listening)
        Stop(*g_bus, nullptr, kModule, __LINE__, false);
}

} // namespace

bool PumpBus(const int *pfdReady, size_t cReady) noexcept
{
    Bus *b = g_bus;
    if (b == nullptr || !b->listening || b->pumping)
        return false;
    b->pumping = true;
    bool busy = false;
    try {
        busy = pfdReady != nullptr ? TurnOver(*b, pfdReady, cReady) : Turn(*b);
        CloseIdle(*b);
    } catch (...) {
        // Only an answer's buffer can fail to grow; what was read is lost.
        Complain(b->publisher, kModule, __LINE__, "BUS no memory for an answer");
    }
    b->fills.clear();
    Sweep(*b);
    b->pumping = false;
    return busy;
}

void BusRecordsChanged(const procnode *P, const char *module, uint16_t line) noexcept
{
    if (K().records.empty()) {
        if (g_bus != nullptr && (g_bus->listening || g_bus->tried))
            Stop(*g_bus, P, module, line, true);
        return;
    }
    if (g_bus != nullptr && (g_bus->listening || g_bus->tried))
        return;
    try {
        Start(TheBus(), P, module, line);
    } catch (...) {
        Complain(P, module, line, "BUS no memory to start; this process runs without a bus");
    }
}

void BoundedMessageGone(pid peer, uint32_t type) noexcept
{
    Limit *l = g_bus != nullptr ? LimitOf(*g_bus, type) : nullptr;
    if (l == nullptr)
        return;
    auto it = l->byPeer.find(peer);
    if (it == l->byPeer.end())
        return;
    auto program = l->byProgram.find(it->second.first);
    if (program != l->byProgram.end() && --program->second == 0)
        l->byProgram.erase(program);
    if (--it->second.second == 0)
        l->byPeer.erase(it);
    --l->waiting;
    if (Peer *p = FindPeer(*g_bus, peer); p != nullptr && p->pending > 0) {
        --p->pending;
        p->heard = Clock::now();
    }
}

std::optional<std::chrono::steady_clock::time_point> NextIdleDeadline() noexcept
{
    std::optional<Clock::time_point> next;
    if (g_bus == nullptr)
        return next;
    for (const Peer &p : g_bus->peers)
        if (!p.gone && p.pending == 0) {
            Clock::time_point at = p.heard + std::chrono::seconds(bus::kIdleSeconds);
            if (!next || at < *next)
                next = at;
        }
    return next;
}

bool IsBusPeer(pid id) noexcept
{
    return g_bus != nullptr && FindPeer(*g_bus, id) != nullptr;
}

int16_t SendToBusPeer(const msgheader *m, const procnode *P, uint8_t fTrace, const char *module,
                      uint16_t line) noexcept
{
    Bus *b = g_bus;
    Peer *p = b != nullptr ? FindPeer(*b, m->npReceiver) : nullptr;
    char desc[160];
    DescribeMessage(desc, sizeof desc, P, m);
    if (p == nullptr) {
        Complain(P, module, line, "SENDBYPID %s: no such bus peer", desc);
        return KZM_SEND_NOPID;
    }
    if (m->ulLength > bus::kMaxPayload) {
        Complain(P, module, line, "SENDBYPID %s: longer than the bus carries", desc);
        return KZM_SEND_NOPID;
    }
    try {
        const auto *payload = reinterpret_cast<const uint8_t *>(m) + sizeof(msgheader);
        bus::EncodeMessage(b->message, bus::ToWire(*m),
                           std::span<const uint8_t>(payload, m->ulLength),
                           RequestInHand(P, m->npReceiver));
    } catch (...) {
        Complain(P, module, line, "SENDBYPID %s: no memory for the bus", desc);
        return KZM_SEND_NOPID;
    }
    bool fSent = SendFrame(p->fd, b->message);
    // An answer may be a code: it stays with the peer alone.
    explicit_bzero(b->message.data(), b->message.size());
    if (!fSent) {
        Complain(P, module, line, "SENDBYPID %s: the bus peer takes no message (%s); disconnected",
                 desc, std::strerror(errno));
        Drop(*p);
        if (!b->pumping)
            Sweep(*b);
        return KZM_SEND_NOPID;
    }
    ++b->sentToPeers;
    p->heard = Clock::now();
    if (ServiceTraceWanted(P, fTrace))
        ServiceTrace(P, module, line, "SENDBYPID %s: to a bus peer", desc);
    return KZM_SEND_OK;
}

namespace {

// The modules below the bus reach it through the transport table, never by
// name: it is filled here, when the library is loaded.
__attribute__((constructor)) void AttachTransport()
{
    TheTransport() = Transport{IsBusPeer, SendToBusPeer, PumpBus, BusRecordsChanged,
                               BoundedMessageGone};
}

} // namespace

BusStatistics GetBusStatistics()
{
    BusStatistics s;
    if (g_bus == nullptr)
        return s;
    const Bus &b = *g_bus;
    s.listening = b.listening;
    if (b.listening)
        s.path = b.path;
    s.peers = LivePeers(b);
    s.delivered = b.delivered;
    s.sentToPeers = b.sentToPeers;
    s.refusedFrames = b.refusedFrames;
    s.refusedPeers = b.refusedPeers;
    return s;
}

} // namespace kzm

void KzmAcceptFromBus(const procnode *P, uint32_t ulType, KzmBusCheck pfnCheck)
{
    using namespace kzm;
    if (P == nullptr || FindNode(P) == nullptr) {
        Complain(P, kModule, __LINE__, "BUS door for type %u: not a live process node", ulType);
        return;
    }
    const pid receiver = FindNode(P)->id;
    try {
        Bus &b = TheBus();
        for (Door &d : b.doors)
            if (d.receiver == receiver && d.type == ulType) {
                d.check = pfnCheck;
                return;
            }
        b.doors.push_back(Door{receiver, ulType, pfnCheck});
    } catch (...) {
        Complain(P, kModule, __LINE__, "BUS no memory for the door of type %u", ulType);
    }
}

void KzmLimitFromBus(uint32_t ulType, uint16_t usPerProgram, uint16_t usInAll)
{
    using namespace kzm;
    try {
        Bus &b = TheBus();
        Limit *l = LimitOf(b, ulType);
        if (l == nullptr) {
            b.limits.push_back(Limit{ulType, usPerProgram, usInAll, 0, {}, {}});
        } else {
            l->perProgram = usPerProgram;
            l->inAll = usInAll;
        }
    } catch (...) {
        Complain(nullptr, kModule, __LINE__, "BUS no memory for the bound on type %u", ulType);
    }
}

