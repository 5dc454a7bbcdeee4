// The local bus: a SOCK_SEQPACKET Unix-domain socket on which other
// processes of the same user look up records, send messages to local
// processes and receive what local processes send to them.
//
// A thread of the bus serves the socket at all times, under a lock of its
// own: it accepts, reads, checks each message when it arrives and answers
// at once with its verdict, whatever the process is doing.  It never runs
// the process and never touches the kernel's records or queues: what it
// takes in it holds back, in arrival order, and the host's runner queues
// it (release, under the host lock): at the entry of a call, what came
// before the call; from the service, one message at a time.  Local
// processes answer peers (SENDBYPID) from the host's runner, under the
// bus lock.  The order of the locks is always host, then bus, then trace.
//
// Nothing here blocks on a peer, and nothing changes process-wide state
// (umask, signal dispositions): modes are set with chmod after bind, writes
// use MSG_NOSIGNAL.
//
// Peers are strangers: every frame is decoded by DecodeFrame, which trusts
// nothing, and a refused frame never reaches a queue.  Traces show header
// fields, never payload bytes or record data.
#include "kzmbus.h"

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <unordered_set>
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
// stops sending cannot hold the bus (and the callers that answer peers)
// for long.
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

// What a receiver holds from the bus: taken in and not yet gone.
struct Fill {
    size_t messages = 0;
    size_t bytes = 0;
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
};

// A message taken in and held back until the host's runner queues it.
struct Held {
    uint64_t             seq;      // its arrival
    pid                  peer;     // the sender
    pid_t                program;  // the sender's process
    uint32_t             request;  // the id of the request that carried it
    pid                  receiver; // the local process
    uint32_t             type;
    uint8_t              priority;
    uint8_t              requestAck;
    std::vector<uint8_t> payload;
};

struct Bus {
    bool            listening = false;
    bool            tried = false; // a start was tried since the records were last all gone
    int             fd = -1;
    std::string     path;
    dev_t           dev = 0;       // of the socket file we made: only that one is removed
    ino_t           ino = 0;
    pid_t           owner = 0;     // the process that made it

    // What the bus may know of the kernel, copied under the host lock
    // whenever it changes (BusRecordsChanged).
    std::map<std::string, std::vector<unsigned char>> records;
    std::unordered_set<pid>                           locals;    // live local processes
    pid                                               publisher = 0; // named in the bus's traces
    char                                              publisherName[10] = "";
    bool                                              traceWanted = false;

    // The bus thread.
    bool      threadRunning = false;
    bool      threadStop = false;
    bool      threadReady = false;
    pthread_t thread{};
    int       epfd = -1;
    int       evfd = -1; // wakes the thread: a stop
    bool      serving = false; // a turn is under way: drops are swept at its end

    std::vector<Peer>    peers;
    std::vector<pollfd>  polls;
    std::vector<uint8_t> in;      // one datagram from a peer
    std::vector<uint8_t> out;     // one answer to a peer
    std::vector<uint8_t> message; // one message of a local process to a peer

    std::deque<Held>        held;
    std::map<pid, Fill>     fills;
    std::vector<Limit>      limits;
    std::vector<Door>       doors;
    std::string             status; // what the processes say they do (KzmBusSetStatus)
    std::atomic<uint64_t>   arrivals{0};

    uint64_t delivered = 0;
    uint64_t sentToPeers = 0;
    uint64_t refusedFrames = 0;
    uint64_t refusedPeers = 0;
};

// Made at the first start and never destroyed, as the rest of the kernel.
Bus            *g_bus = nullptr;
pthread_mutex_t g_busMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t  g_busStarted = PTHREAD_COND_INITIALIZER;

struct BusLock {
    BusLock() { pthread_mutex_lock(&g_busMutex); }
    ~BusLock() { pthread_mutex_unlock(&g_busMutex); }
    BusLock(const BusLock &) = delete;
    BusLock &operator=(const BusLock &) = delete;
};

// A copy of what a peer sent goes with the bytes wiped.
void Wipe(std::vector<uint8_t> &bytes)
{
    if (!bytes.empty())
        explicit_bzero(bytes.data(), bytes.size());
}

// A fork copies the bus as it stands between two turns of its thread (the
// lock is held across the fork, for a turn's length at most).  The child
// has no bus thread, and must neither serve its parent's socket nor remove
// it: it forgets the bus without touching the socket file.
void LockForFork() { pthread_mutex_lock(&g_busMutex); }
void UnlockAfterFork() { pthread_mutex_unlock(&g_busMutex); }
void ForgetInChild()
{
    pthread_mutex_init(&g_busMutex, nullptr);
    pthread_cond_init(&g_busStarted, nullptr);
    Bus *b = g_bus;
    if (b == nullptr)
        return;
    for (Peer &p : b->peers)
        if (!p.gone)
            close(p.fd);
    b->peers.clear();
    for (int fd : {b->fd, b->epfd, b->evfd})
        if (fd >= 0)
            close(fd);
    b->fd = b->epfd = b->evfd = -1;
    b->listening = false;
    b->tried = false;
    b->threadRunning = false;
    b->publisher = 0;
    for (Held &h : b->held)
        Wipe(h.payload);
    b->held.clear();
    b->fills.clear();
}

Bus &TheBus()
{
    if (g_bus == nullptr) {
        auto *b = new Bus;
        b->in.resize(bus::kMaxFrame + 1);
        g_bus = b;
        pthread_atfork(LockForFork, UnlockAfterFork, ForgetInChild);
    }
    return *g_bus;
}

std::string Errno(const char *what, int e)
{
    return std::string(what) + ": " + std::strerror(e);
}

// The bus thread's traces: it may not look at the nodes, so it writes under
// the publisher's name as last copied.  A refusal is always written.
void Note(const Bus &b, bool fAlways, uint16_t line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
void Note(const Bus &b, bool fAlways, uint16_t line, const char *fmt, ...)
{
    if (!fAlways && !b.traceWanted)
        return;
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    size_t n = VFormatText(text, sizeof text, fmt, ap);
    va_end(ap);
    WriteRecordAs(b.publisherName, KZMSVC_EVENT, kModule, line, text, n);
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

void Watch(Bus &b, int fd)
{
    if (b.epfd < 0)
        return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(b.epfd, EPOLL_CTL_ADD, fd, &ev);
}

void Unwatch(Bus &b, int fd)
{
    if (b.epfd >= 0)
        epoll_ctl(b.epfd, EPOLL_CTL_DEL, fd, nullptr);
}

// Closes a peer; it leaves the list at the end of the turn.
void Drop(Bus &b, Peer &p)
{
    if (!p.gone) {
        Unwatch(b, p.fd);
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


// ---- the bus thread -------------------------------------------------------------

bool ServeReady(Bus &b, const int *pfdReady, size_t cReady);

void CloseIdle(Bus &b);

void *BusThread(void *)
{
    Bus &b = *g_bus;
    pthread_mutex_lock(&g_busMutex);
    b.threadReady = true;
    pthread_cond_broadcast(&g_busStarted);
    pthread_mutex_unlock(&g_busMutex);
    epoll_event events[16];
    for (;;) {
        int timeout = -1;
        {
            BusLock lock;
            if (auto next = NextIdleDeadline()) {
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now());
                timeout = static_cast<int>(std::clamp<int64_t>(ms.count() + 1, 0, INT32_MAX));
            }
        }
        int n = epoll_wait(b.epfd, events, 16, timeout);
        if (n < 0 && errno != EINTR) {
            // Not to spin on a set that keeps failing: the set is ours and
            // should not fail at all.
            timespec ts{0, 10 * 1000 * 1000};
            nanosleep(&ts, nullptr);
            continue;
        }
        int    afdReady[16];
        size_t cReady = 0;
        for (int i = 0; i < n; ++i)
            if (events[i].data.fd != b.evfd)
                afdReady[cReady++] = events[i].data.fd;
        bool taken;
        {
            BusLock lock;
            if (b.threadStop)
                return nullptr;
            taken = ServeReady(b, afdReady, cReady);
            CloseIdle(b);
        }
        if (taken)
            ServiceRing();
    }
}

bool StartThread(Bus &b)
{
    b.epfd = epoll_create1(EPOLL_CLOEXEC);
    b.evfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (b.epfd < 0 || b.evfd < 0)
        return false;
    Watch(b, b.evfd);
    Watch(b, b.fd);
    b.threadStop = false;
    b.threadReady = false;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int rc = pthread_create(&b.thread, nullptr, BusThread, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0)
        return false;
    b.threadRunning = true;
    // As for the service: a thread that is still starting may hold the C
    // library's locks, which a fork would copy held.
    while (!b.threadReady)
        pthread_cond_wait(&g_busStarted, &g_busMutex);
    return true;
}

// Under the bus lock; comes back with it held.
void StopThread(Bus &b)
{
    if (b.threadRunning) {
        b.threadStop = true;
        uint64_t one = 1;
        while (write(b.evfd, &one, sizeof one) < 0 && errno == EINTR) {
        }
        pthread_mutex_unlock(&g_busMutex);
        pthread_join(b.thread, nullptr);
        pthread_mutex_lock(&g_busMutex);
        b.threadRunning = false;
    }
    if (b.epfd >= 0)
        close(b.epfd);
    if (b.evfd >= 0)
        close(b.evfd);
    b.epfd = b.evfd = -1;
}

// ---- start and stop -------------------------------------------------------------


// Under the bus lock.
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
        if (ServiceTraceWanted(P, 1))
            ServiceTrace(P, module, line, "BUS listening on %.200s", path->c_str());
        ServiceStart(P, module, line);
        if (!StartThread(b))
            Complain(P, module, line, "BUS no thread to serve it (%s); it is served during the "
                                      "process's own calls only", std::strerror(errno));
    } catch (...) {
        Complain(P, module, line, "BUS no memory to start; this process runs without a bus");
        WarnNoBus("(the bus)", "cannot be started: no memory");
    }
}

// What the bus still holds back is let go: its messages are wiped, and
// their senders learn it from the connection's end.
void DropHeld(Bus &b)
{
    for (Held &h : b.held)
        Wipe(h.payload);
    b.held.clear();
    b.fills.clear();
    for (Limit &l : b.limits) {
        l.waiting = 0;
        l.byProgram.clear();
    }
}

// Under the bus lock.
void Stop(Bus &b, const procnode *P, const char *module, uint16_t line, bool traced) noexcept
{
    b.tried = false;
    if (!b.listening)
        return;
    StopThread(b);
    for (Peer &p : b.peers)
        Drop(b, p);
    b.peers.clear();
    DropHeld(b);
    // Removed while still bound, and only the file this process made.
    if (getpid() == b.owner) {
        int lock = LockBusFile(b.path);
        struct stat st;
        if (stat(b.path.c_str(), &st) == 0 && st.st_dev == b.dev && st.st_ino == b.ino)
            unlink(b.path.c_str());
        Unlock(lock);
    }
    close(b.fd);
    b.fd = -1;
    b.listening = false;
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
    Note(b, true, __LINE__, "BUS peer pid=%u disconnected: it takes no answer (%s)", p.id,
         std::strerror(errno));
    Drop(b, p);
}

void RefuseConnection(Bus &b, int fd, Status why, const char *text)
{
    ++b.refusedPeers;
    Note(b, true, __LINE__, "BUS refused a connection: %s (%" PRIu64 " refused)", text,
         b.refusedPeers);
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
    // only keeps a flood of connections from holding the bus.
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
        bool noPids = K().nextPid.load() > UINT32_MAX;
        if (LivePeers(b) >= bus::kMaxPeers || noPids) {
            std::snprintf(text, sizeof text, "process %d: %s", static_cast<int>(cred.pid),
                          noPids ? "no process identifiers left" : "as many peers as the bus serves");
            RefuseConnection(b, fd, Status::Busy, text);
            continue;
        }
        Peer p{fd, static_cast<pid>(K().nextPid++), cred.pid, 0, true, false, false, Clock::now(), 0};
        b.peers.push_back(p);
        Watch(b, fd);
        Note(b, false, __LINE__, "BUS peer pid=%u connected (process %d)", p.id,
             static_cast<int>(p.process));
        bus::EncodeHello(b.out, p.id);
        Answer(b, b.peers.back());
    }
}

// ---- frames from peers --------------------------------------------------------

// A frame refused: traced with what the header says, counted, answered.
// Faults of the protocol count against the peer; a send to nowhere or to a
// full queue does not.  A door's refusal gives its reason (the receiver's
// words, never the payload's content) to the trace and to the sender.
void Refuse(Bus &b, Peer &p, uint8_t op, size_t size, const Frame &f, Status why,
            const char *reason = nullptr)
{
    ++b.refusedFrames;
    char about[96] = "";
    if ((f.op == bus::OP_SEND || f.op == bus::OP_POST || f.op == bus::OP_NOTIFY) &&
        f.header.type != 0)
        std::snprintf(about, sizeof about, " type=%u length=%u receiver=%u", f.header.type,
                      f.header.length, f.target);
    Note(b, true, __LINE__,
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
        Note(b, true, __LINE__, "BUS peer pid=%u disconnected after %u refused frames", p.id,
             p.violations);
        Drop(b, p);
    }
}

// A record as a peer names it: the name as sent, else with the NUL that a C
// program stores behind it.  Null when there is none.
const std::vector<unsigned char> *FindRecord(const Bus &b, std::span<const uint8_t> name)
{
    std::string key(reinterpret_cast<const char *>(name.data()), name.size());
    auto it = b.records.find(key);
    if (it == b.records.end() && !key.empty() && key.back() != '\0') {
        key.push_back('\0');
        it = b.records.find(key);
    }
    return it == b.records.end() ? nullptr : &it->second;
}

void Lookup(Bus &b, Peer &p, const Frame &f)
{
    const char *name = reinterpret_cast<const char *>(f.bytes.data());
    size_t len = f.bytes.size();
    const std::vector<unsigned char> *data = FindRecord(b, f.bytes);
    if (data != nullptr)
        bus::EncodeFound(b.out, std::span<const uint8_t>(data->data(), data->size()), f.id);
    else
        bus::EncodeStatus(b.out, bus::OP_LOOKUP, Status::NotFound, f.id);
    if (b.traceWanted) {
        char shown[64];
        size_t n = 0;
        for (size_t i = 0; i < len && name[i] != '\0' && n + 1 < sizeof shown; ++i)
            shown[n++] = name[i] >= 0x20 && name[i] < 0x7f ? name[i] : '?';
        shown[n] = '\0';
        if (data != nullptr)
            Note(b, false, __LINE__, "BUS LOOKUP name=%s by peer pid=%u: length=%zu", shown, p.id,
                 data->size());
        else
            Note(b, false, __LINE__, "BUS LOOKUP name=%s by peer pid=%u: no such record", shown,
                 p.id);
    }
    Answer(b, p);
}

// What the kernel is doing, at once: the bus's own counts, and what the
// processes last said of themselves.  Never waits for the host.
void Report(Bus &b, Peer &p, const Frame &f)
{
    size_t waiting = 0;
    for (const auto &[receiver, fill] : b.fills)
        waiting += fill.messages;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    char head[160];
    int n = std::snprintf(head, sizeof head, "peers=%zu\nrequests_waiting=%zu\nnow_ms=%u\n",
                          LivePeers(b), waiting,
                          // the clock of GetTickCount: milliseconds, modulo 2 to the 32nd
                          static_cast<unsigned>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                                static_cast<uint64_t>(ts.tv_nsec) / 1000000u));
    std::string text(head, n > 0 ? static_cast<size_t>(n) : 0);
    text += b.status.substr(0, UINT16_MAX - text.size());
    bus::EncodeReport(b.out, std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(text.data()),
                                                      text.size()),
                      f.id);
    Answer(b, p);
}

Limit *LimitOf(Bus &b, uint32_t type)
{
    for (Limit &l : b.limits)
        if (l.type == type)
            return &l;
    return nullptr;
}

Peer *FindPeer(Bus &b, pid id);

// What a message taken in adds to its receiver's fill and its type's bound.
void Count(Bus &b, Peer &p, pid receiver, uint32_t type, size_t length)
{
    Fill &fill = b.fills[receiver];
    ++fill.messages;
    fill.bytes += length;
    if (Limit *l = LimitOf(b, type)) {
        ++l->waiting;
        ++l->byProgram[p.process];
        ++p.pending;
    }
}

// ... and what it takes away when it is gone.  A count the bus no longer
// keeps (it stopped meanwhile) is left alone.
void UncountFill(Bus &b, pid receiver, size_t length)
{
    auto f = b.fills.find(receiver);
    if (f != b.fills.end() && f->second.messages > 0) {
        --f->second.messages;
        f->second.bytes -= std::min(f->second.bytes, length);
        if (f->second.messages == 0)
            b.fills.erase(f);
    }
}

void UncountBound(Bus &b, pid peer, pid_t program, uint32_t type)
{
    Limit *l = LimitOf(b, type);
    if (l == nullptr)
        return;
    auto it = l->byProgram.find(program);
    if (it == l->byProgram.end())
        return;
    if (--it->second == 0)
        l->byProgram.erase(it);
    if (l->waiting > 0)
        --l->waiting;
    if (Peer *p = FindPeer(b, peer); p != nullptr && p->pending > 0) {
        --p->pending;
        p->heard = Clock::now();
    }
}

void Uncount(Bus &b, pid peer, pid_t program, pid receiver, uint32_t type, size_t length)
{
    UncountFill(b, receiver, length);
    UncountBound(b, peer, program, type);
}

// A process answers a peer: the peer's bounded requests that the process
// has in hand are done with, as far as the peer can tell, and no longer
// keep it from sending its next one.  Under both locks.
void Answered(Bus &b, pid peer)
{
    for (auto &[key, m] : K().messages)
        if (m.busPeer == peer && m.busBounded && m.holder != nullptr) {
            m.busBounded = false;
            UncountBound(b, peer, m.busProgram, m.busType);
        }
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

// A message arrives: taken in and held back for its receiver, or refused
// at once.  Its sender is told which (but for a NOTIFY).
void Admit(Bus &b, Peer &p, const Frame &f, size_t size)
{
    const uint8_t op = f.op;
    if (b.locals.count(f.target) == 0) {
        Refuse(b, p, op, size, f, Status::NoSuchProcess);
        return;
    }
    const char *reason = nullptr;
    Status door = PassDoor(b, f, reason);
    if (door != Status::Ok) {
        Refuse(b, p, op, size, f, door, reason);
        return;
    }
    if (Limit *limit = LimitOf(b, f.header.type); limit != nullptr && AtBound(*limit, p)) {
        Refuse(b, p, op, size, f, Status::Waiting);
        return;
    }
    const Fill &fill = b.fills[f.target];
    if (fill.messages >= bus::kMaxQueuedMessages ||
        fill.bytes + f.header.length > bus::kMaxQueuedBytes) {
        Refuse(b, p, op, size, f, Status::QueueFull);
        return;
    }
    try {
        b.held.push_back(Held{b.arrivals.load() + 1, p.id, p.process, f.id, f.target, f.header.type,
                              f.header.priority, f.header.requestAck,
                              std::vector<uint8_t>(f.bytes.begin(), f.bytes.end())});
    } catch (...) {
        Refuse(b, p, op, size, f, Status::NoMemory);
        return;
    }
    b.arrivals.fetch_add(1);
    Count(b, p, f.target, f.header.type, f.header.length);
    if (op != bus::OP_NOTIFY) {
        bus::EncodeStatus(b.out, op, Status::Ok, f.id);
        Answer(b, p);
    }
}

// The pid a named record holds, as LOOKUP finds the record; 0 for none.
pid RecordPid(const Bus &b, std::span<const uint8_t> name)
{
    const std::vector<unsigned char> *data = FindRecord(b, name);
    pid id = 0;
    if (data != nullptr && data->size() == sizeof id)
        std::memcpy(&id, data->data(), sizeof id);
    return id;
}

void Post(Bus &b, Peer &p, Frame &f, size_t size)
{
    f.target = RecordPid(b, f.name);
    if (f.target == 0) {
        Refuse(b, p, f.op, size, f, Status::NotFound);
        return;
    }
    Admit(b, p, f, size);
}

// size: the datagram's, which is more than bytes holds when it was truncated.
// True when a message was taken in.
bool HandleFrame(Bus &b, Peer &p, std::span<const uint8_t> bytes, bool truncated, size_t size)
{
    Frame f;
    uint8_t op = bytes.empty() ? 0 : bytes[0];
    Status s = truncated ? Status::TooLarge : bus::DecodeFrame(bytes, f);
    if (s == Status::Ok && op != bus::OP_LOOKUP && op != bus::OP_SEND && op != bus::OP_POST &&
        op != bus::OP_NOTIFY && op != bus::OP_QUERY)
        s = Status::UnknownOp;
    uint64_t before = b.arrivals.load();
    if (s != Status::Ok)
        Refuse(b, p, op, size, f, s);
    else if (op == bus::OP_LOOKUP)
        Lookup(b, p, f);
    else if (op == bus::OP_QUERY)
        Report(b, p, f);
    else if (op == bus::OP_POST || op == bus::OP_NOTIFY)
        Post(b, p, f, bytes.size());
    else
        Admit(b, p, f, bytes.size());
    return b.arrivals.load() != before;
}

// True when a message was taken in.
bool ReadPeer(Bus &b, Peer &p)
{
    bool taken = false;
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
            return taken;
        if (n <= 0) {
            if (n < 0)
                Note(b, true, __LINE__, "BUS peer pid=%u disconnected: %s", p.id,
                     std::strerror(errno));
            else
                Note(b, false, __LINE__, "BUS peer pid=%u closed", p.id);
            Drop(b, p);
            return taken;
        }
        bool truncated = (mh.msg_flags & MSG_TRUNC) != 0;
        size_t size = static_cast<size_t>(n);
        size_t kept = std::min(size, b.in.size());
        p.heard = Clock::now();
        taken |= HandleFrame(b, p, std::span<const uint8_t>(b.in.data(), kept), truncated, size);
        // What a peer sent is in the held message now, or refused: the
        // receive buffer keeps no copy of a key or a frame.
        if (kept > 0)
            explicit_bzero(b.in.data(), kept);
    }
    return taken;
}

// One turn over the descriptors found ready (null: all of the bus's, asked
// now): new peers are read in the same turn, so what they sent right after
// connecting is answered now.  True when a message was taken in.
bool ServeReady(Bus &b, const int *pfdReady, size_t cReady)
{
    if (!b.listening)
        return false;
    bool fListen = false;
    if (pfdReady == nullptr) {
        b.polls.clear();
        b.polls.push_back(pollfd{b.fd, POLLIN, 0});
        for (const Peer &p : b.peers)
            b.polls.push_back(pollfd{p.fd, POLLIN, 0});
        if (poll(b.polls.data(), b.polls.size(), 0) <= 0)
            return false;
        fListen = b.polls[0].revents != 0;
        for (size_t i = 0; i < b.peers.size(); ++i)
            b.peers[i].ready = b.polls[i + 1].revents != 0;
    } else {
        auto ready = [&](int fd) {
            return std::find(pfdReady, pfdReady + cReady, fd) != pfdReady + cReady;
        };
        fListen = ready(b.fd);
        for (Peer &p : b.peers)
            p.ready = ready(p.fd);
    }
    bool taken = false;
    b.serving = true;
    try {
        if (fListen)
            AcceptAll(b);
        for (size_t i = 0; i < b.peers.size(); ++i)
            if (b.peers[i].ready && !b.peers[i].gone)
                taken |= ReadPeer(b, b.peers[i]);
    } catch (...) {
        // Only an answer's buffer can fail to grow; what was read is lost.
        Note(b, true, __LINE__, "BUS no memory for an answer");
    }
    b.serving = false;
    Sweep(b);
    return taken;
}

Peer *FindPeer(Bus &b, pid id)
{
    for (Peer &p : b.peers)
        if (p.id == id && !p.gone)
            return &p;
    return nullptr;
}

// Peers idle for kIdleSeconds give their slots back: told so, and closed.
// One that has a message waiting, or in the process's hands, is waiting for
// its answer, not idle.
void CloseIdle(Bus &b)
{
    const Clock::time_point now = Clock::now();
    bool dropped = false;
    for (Peer &p : b.peers) {
        if (p.gone || p.pending != 0 || now - p.heard < std::chrono::seconds(bus::kIdleSeconds))
            continue;
        Note(b, false, __LINE__, "BUS peer pid=%u idle for %u s: closed", p.id, bus::kIdleSeconds);
        bus::EncodeStatus(b.out, 0, Status::Idle, 0, "idle: nothing sent for a while");
        Answer(b, p);
        Drop(b, p);
        dropped = true;
    }
    if (dropped && !b.serving)
        Sweep(b);
}

// The id of the request from peer that P has in hand, the message it is
// handling, so that what P sends the peer now is tagged as its answer; 0
// when P holds none of that peer's.
uint32_t RequestInHand(const procnode *P, pid peer)
{
    for (const auto &[pv, rec] : K().messages)
        if (rec.holder == P && rec.busRequest != 0 && rec.busPeer == peer)
            return rec.busRequest;
    return 0;
}

// Queues held messages, oldest first: up to arrival upTo, at most max.
// Under the host lock and the bus lock.
size_t ReleaseHeld(Bus &b, uint64_t upTo, size_t max)
{
    size_t moved = 0;
    while (moved < max && !b.held.empty() && b.held.front().seq <= upTo) {
        Held h = std::move(b.held.front());
        b.held.pop_front();
        auto length = static_cast<uint32_t>(h.payload.size());
        procnode *R = KzmFindProcNode(h.receiver);
        msgheader *m = R != nullptr ? NewMessage(h.type, length, nullptr) : nullptr;
        if (m == nullptr) {
            Uncount(b, h.peer, h.program, h.receiver, h.type, length);
            Note(b, true, __LINE__, "BUS message of peer pid=%u type=%u to %u dropped: %s",
                 h.peer, h.type, h.receiver,
                 R == nullptr ? "the process has ended" : "no memory");
            Wipe(h.payload);
            continue;
        }
        m->npSender = h.peer;
        m->npReceiver = h.receiver;
        m->fPriority = h.priority;
        m->fRequestAck = h.requestAck;
        if (length > 0)
            std::memcpy(reinterpret_cast<unsigned char *>(m) + sizeof(msgheader),
                        h.payload.data(), length);
        Wipe(h.payload);
        auto it = K().messages.find(m);
        if (it != K().messages.end()) {
            it->second.busPeer = h.peer;
            it->second.busReceiver = h.receiver;
            it->second.busType = h.type;
            it->second.busLength = length;
            it->second.busBounded = LimitOf(b, h.type) != nullptr;
            it->second.busProgram = h.program;
            it->second.busRequest = h.request;
        }
        winext &ext = R->nExt.rWinExt;
        AppendToQueue(ext.fSynchReceiver ? &ext.rmqSynchMsg : &R->rmqInternal, m);
        ++b.delivered;
        ++moved;
        if (ServiceTraceWanted(R, 1)) {
            char desc[160];
            DescribeMessage(desc, sizeof desc, R, m);
            ServiceTrace(R, kModule, __LINE__, "BUS SEND %s list=%s", desc,
                         m->fPriority ? "priority" : "normal");
        }
    }
    return moved;
}

// What the bus may know of the kernel: its records, its processes, and the
// trace settings of the process it names in its traces.  Under both locks.
void CopyDirectory(Bus &b, const procnode *P)
{
    b.records = K().records;
    b.locals.clear();
    for (const auto &[id, node] : K().byPid)
        b.locals.insert(id);
    if (P != nullptr && b.publisher == 0 && K().records.size() > 0)
        b.publisher = P->nPid;
    const procnode *pub = KzmFindProcNode(b.publisher);
    if (pub == nullptr) {
        b.publisher = 0;
        b.publisherName[0] = '\0';
        b.traceWanted = false;
        return;
    }
    size_t n = strnlen(pub->szName, sizeof pub->szName);
    std::memcpy(b.publisherName, pub->szName, n);
    b.publisherName[n] = '\0';
    b.traceWanted = ServiceTraceWanted(pub, 1);
}

// At unload or exit: the socket file goes with the process that made it.
__attribute__((destructor)) void StopAtExit()
{
    KzmHostShutdown(); // no service may be serving what goes now
    if (g_bus != nullptr) {
        BusLock lock;
        if (g_bus->listening)
            Stop(*g_bus, nullptr, kModule, __LINE__, false);
    }
}

// The order rule of a call: what a peer handed to the bus before the call
// came is queued before the call's own request, whether or not the bus
// thread has read it yet.
uint64_t CatchUp() noexcept
{
    Bus *b = g_bus;
    if (b == nullptr)
        return 0;
    BusLock lock;
    try {
        if (b->listening)
            ServeReady(*b, nullptr, 0);
    } catch (...) {
    }
    return b->arrivals.load();
}

size_t Release(uint64_t upTo, size_t max) noexcept
{
    if (g_bus == nullptr)
        return 0;
    try {
        BusLock lock;
        return ReleaseHeld(*g_bus, upTo, max);
    } catch (...) {
        return 0;
    }
}

void BusGone(const Message &m) noexcept
{
    if (g_bus == nullptr)
        return;
    BusLock lock;
    UncountFill(*g_bus, m.busReceiver, m.busLength);
    if (m.busBounded)
        UncountBound(*g_bus, m.busPeer, m.busProgram, m.busType);
}

} // namespace

bool PumpBus() noexcept
{
    Bus *b = g_bus;
    if (b == nullptr)
        return false;
    {
        BusLock lock;
        if (!b->listening)
            return false;
        ServeReady(*b, nullptr, 0);
    }
    return Release(UINT64_MAX, SIZE_MAX) > 0;
}

void BusRecordsChanged(const procnode *P, const char *module, uint16_t line) noexcept
{
    try {
        BusLock lock;
        if (K().records.empty()) {
            if (g_bus != nullptr && (g_bus->listening || g_bus->tried))
                Stop(*g_bus, P, module, line, true);
            if (g_bus != nullptr)
                CopyDirectory(*g_bus, P);
            return;
        }
        Bus &b = TheBus();
        CopyDirectory(b, P);
        if (!b.listening && !b.tried) {
            b.publisher = P != nullptr ? P->nPid : 0;
            CopyDirectory(b, P);
            Start(b, P, module, line);
        }
    } catch (...) {
        Complain(P, module, line, "BUS no memory to start; this process runs without a bus");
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
    if (g_bus == nullptr)
        return false;
    BusLock lock;
    return FindPeer(*g_bus, id) != nullptr;
}

int16_t SendToBusPeer(const msgheader *m, const procnode *P, uint8_t fTrace, const char *module,
                      uint16_t line) noexcept
{
    if (g_bus == nullptr)
        return KZM_SEND_NOPID;
    Bus &b = *g_bus;
    BusLock lock;
    Peer *p = FindPeer(b, m->npReceiver);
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
        bus::EncodeMessage(b.message, bus::ToWire(*m),
                           std::span<const uint8_t>(payload, m->ulLength),
                           RequestInHand(P, m->npReceiver));
    } catch (...) {
        Complain(P, module, line, "SENDBYPID %s: no memory for the bus", desc);
        return KZM_SEND_NOPID;
    }
    Answered(b, p->id);
    bool sent = SendFrame(p->fd, b.message);
    Wipe(b.message);
    if (!sent) {
        Complain(P, module, line, "SENDBYPID %s: the bus peer takes no message (%s); disconnected",
                 desc, std::strerror(errno));
        Drop(b, *p);
        if (!b.serving)
            Sweep(b);
        return KZM_SEND_NOPID;
    }
    ++b.sentToPeers;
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
    TheTransport() = Transport{IsBusPeer, SendToBusPeer, CatchUp, Release, BusRecordsChanged,
                               BusGone};
}

} // namespace

BusStatistics GetBusStatistics()
{
    BusStatistics s;
    if (g_bus == nullptr)
        return s;
    BusLock lock;
    const Bus &b = *g_bus;
    s.listening = b.listening;
    if (b.listening)
        s.path = b.path;
    s.peers = LivePeers(b);
    s.delivered = b.delivered;
    s.sentToPeers = b.sentToPeers;
    s.refusedFrames = b.refusedFrames;
    s.refusedPeers = b.refusedPeers;
    s.held = b.held.size();
    return s;
}

} // namespace kzm

void KzmAcceptFromBus(const procnode *P, uint32_t ulType, KzmBusCheck pfnCheck)
{
    using namespace kzm;
    const Node *n = FindNode(P);
    if (n == nullptr) {
        Complain(P, kModule, __LINE__, "BUS door for type %u: not a live process node", ulType);
        return;
    }
    const pid receiver = n->id;
    try {
        BusLock lock;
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

void KzmBusSetStatus(const char *pszText)
{
    using namespace kzm;
    try {
        BusLock lock;
        TheBus().status = pszText != nullptr ? pszText : "";
    } catch (...) {
    }
}

void KzmLimitFromBus(uint32_t ulType, uint16_t usPerProgram, uint16_t usInAll)
{
    using namespace kzm;
    try {
        BusLock lock;
        Bus &b = TheBus();
        Limit *l = LimitOf(b, ulType);
        if (l == nullptr) {
            b.limits.push_back(Limit{ulType, usPerProgram, usInAll, 0, {}});
        } else {
            l->perProgram = usPerProgram;
            l->inAll = usInAll;
        }
    } catch (...) {
        Complain(nullptr, kModule, __LINE__, "BUS no memory for the bound on type %u", ulType);
    }
}
