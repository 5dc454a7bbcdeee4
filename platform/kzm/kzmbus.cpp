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
// This file is the bus as a whole: its thread and its one turn, start and
// stop, what each frame of a peer gets, and what the kernel sees of the
// bus.  The parts have files of their own: the socket file (kzmbussocket),
// the peers and their datagrams (kzmbuspeer), the processes' doors
// (kzmbusdoor), the fills and bounds (kzmbusbound), what is held back
// (kzmbusheld), the frames' encoding (kzmbusframe).
//
// Peers are strangers: every frame is decoded by DecodeFrame, which trusts
// nothing, and a refused frame never reaches a queue.  Traces show header
// fields, never payload bytes or record data.
#include "kzmbus.h"

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kzmbusbound.h"
#include "kzmbusdoor.h"
#include "kzmbusframe.h"
#include "kzmbusgroup.h"
#include "kzmbusheld.h"
#include "kzmbuspath.h"
#include "kzmbuspeer.h"
#include "kzmbusproto.h"
#include "kzmbussocket.h"
#include "kzmcore.h"
#include "kzmhost.h"
#include "kzmjournal.h"

namespace kzm {
namespace {

using bus::Frame;
using bus::Peer;
using bus::Status;
using Clock = std::chrono::steady_clock;

const char kModule[] = "kzmbus";

// Datagrams read from one peer in one turn, so that a peer that never
// stops sending cannot hold the bus (and the callers that answer peers)
// for long.
constexpr size_t kMaxDatagramsPerTurn = 4096;

// What became of the messages other programs sent, for the report: how
// many were handled, refused on arrival, or taken and told they get no
// answer, and the last of the failures, named by its type and its
// sender's process, never by its content.
struct ServiceAccount {
    uint64_t    served = 0;
    uint64_t    refused = 0;
    uint64_t    failed = 0;
    std::string lastRequest; // "" while nothing failed
    uint32_t    lastMs = 0;  // when, on the report's clock (now_ms)
    std::string lastReason;
};

struct Bus {
    bool            listening = false;
    bool            tried = false; // a start was tried since the records were last all gone
    bus::SocketFile socket;
    bus::Admission  admission;     // who may connect: the owner, and the group of QVTKZM_BUS_GROUP

    // What the bus may know of the kernel, copied under the host lock
    // whenever it changes (BusRecordsChanged).
    std::map<std::string, std::vector<unsigned char>> records;
    std::unordered_set<pid>                           locals;    // live local processes
    pid                                               publisher = 0; // named in the bus's traces
    bus::Voice                                        voice;

    // The bus thread.
    bool      threadRunning = false;
    bool      threadStop = false;
    bool      threadReady = false;
    pthread_t thread{};
    int       evfd = -1; // wakes the thread: a stop, or a deadline of its to look at again

    // For a caller's look without the lock (Quiet): the watch set while the
    // thread runs, else -1; and the turns, counted at the start and at the
    // end of each (odd: one is under way), and by two at a start or a stop.
    std::atomic<int>      watchNow{-1};
    std::atomic<uint64_t> turns{0};

    bus::Peers           peers;
    std::vector<pollfd>  polls;   // a turn's question to every descriptor
    std::vector<int>     ready;   // a turn's answer
    std::vector<uint8_t> message; // one message of a local process to a peer

    bus::Inbox          inbox;
    bus::Bounds         bounds;
    bus::Doors          doors;
    std::string         status; // what the processes say they do (KzmBusSetStatus)
    uint64_t            sentToPeers = 0;
    ServiceAccount      service;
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
    bus::ForgetAll(b->peers);
    bus::ForgetSocketFile(b->socket);
    for (int fd : {b->peers.watch, b->evfd})
        if (fd >= 0)
            close(fd);
    b->peers.watch = b->evfd = -1;
    b->listening = false;
    b->tried = false;
    b->threadRunning = false;
    b->publisher = 0;
    for (bus::Held &h : b->inbox.held)
        bus::Wipe(h.payload);
    b->inbox.held.clear();
    b->inbox.left.store(b->inbox.arrivals.load());
    b->bounds.fills.clear();
    b->watchNow.store(-1);
}

Bus &TheBus()
{
    if (g_bus == nullptr) {
        auto *b = new Bus;
        b->peers.in.resize(bus::kMaxFrame + 1);
        g_bus = b;
        pthread_atfork(LockForFork, UnlockAfterFork, ForgetInChild);
    }
    return *g_bus;
}

// Milliseconds of CLOCK_MONOTONIC modulo 2 to the 32nd: the clock of
// GetTickCount, which the report's times are given on.
uint32_t TickNow() noexcept
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

// A text from a process or a door as a report's value or a peer's reason:
// bytes outside printable ASCII are written \xHH, so that it stays one
// line and is shown as data.
std::string Shown(std::string_view text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The last failure of another program's request, for the report.
void NoteServiceFailure(ServiceAccount &a, uint32_t type, pid_t program, std::string_view why)
{
    a.lastRequest = (type != 0 ? "type " + std::to_string(type) : std::string("a message")) +
                    " from process " + std::to_string(program);
    a.lastMs = TickNow();
    a.lastReason = Shown(why);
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

// ---- what a frame from a peer gets ----------------------------------------------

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
        bus::EncodeFound(b.peers.out, std::span<const uint8_t>(data->data(), data->size()), f.id);
    else
        bus::EncodeStatus(b.peers.out, bus::OP_LOOKUP, Status::NotFound, f.id);
    if (b.voice.traceWanted) {
        char shown[64];
        size_t n = 0;
        for (size_t i = 0; i < len && name[i] != '\0' && n + 1 < sizeof shown; ++i)
            shown[n++] = name[i] >= 0x20 && name[i] < 0x7f ? name[i] : '?';
        shown[n] = '\0';
        if (data != nullptr)
            Note(b.voice, false, __LINE__, "BUS LOOKUP name=%s by peer pid=%u: length=%zu", shown,
                 p.id, data->size());
        else
            Note(b.voice, false, __LINE__, "BUS LOOKUP name=%s by peer pid=%u: no such record",
                 shown, p.id);
    }
    Answer(b.peers, p, b.voice);
}

// What the kernel is doing, at once: the bus's own counts, and what the
// processes last said of themselves.  Never waits for the host.
void Report(Bus &b, Peer &p, const Frame &f)
{
    const ServiceAccount &a = b.service;
    char head[256];
    int n = std::snprintf(head, sizeof head,
                          "peers=%zu\nrequests_waiting=%zu\nnow_ms=%u\nrequests_served=%" PRIu64
                          "\nrequests_refused=%" PRIu64 "\nrequests_failed=%" PRIu64 "\n",
                          LivePeers(b.peers), bus::Waiting(b.bounds), TickNow(), a.served,
                          a.refused, a.failed);
    std::string text(head, n > 0 ? static_cast<size_t>(n) : 0);
    if (!a.lastRequest.empty())
        text += "last_service_failure.request=" + a.lastRequest +
                "\nlast_service_failure.since_ms=" + std::to_string(a.lastMs) +
                "\nlast_service_failure.reason=" + a.lastReason + "\n";
    text += b.status.substr(0, UINT16_MAX - text.size());
    bus::EncodeReport(b.peers.out,
                      std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(text.data()),
                                               text.size()),
                      f.id);
    Answer(b.peers, p, b.voice);
}

// A frame refused (kzmbuspeer's Refuse); one that carried a message is a
// request of another program that failed, and goes into the account.
void RefuseFrame(Bus &b, Peer &p, uint8_t op, size_t size, const Frame &f, Status why,
                 const char *reason = nullptr)
{
    if (op == bus::OP_SEND || op == bus::OP_POST || op == bus::OP_NOTIFY) {
        ++b.service.refused;
        std::string words = StatusText(why);
        if (reason != nullptr)
            words += std::string(": ") + reason;
        NoteServiceFailure(b.service, f.header.type, p.process, words);
    }
    Refuse(b.peers, p, op, size, f, why, b.voice, reason);
}

// The journal's level, set by the bus's owner: a member of its group may
// use the service, not change what the process tells the administrator.
void SetLevel(Bus &b, Peer &p, const Frame &f, size_t size)
{
    if (!p.owner) {
        Refuse(b.peers, p, f.op, size, f, Status::Forbidden, b.voice,
               "only the bus's owner sets the level of its log");
        return;
    }
    SetJournalLevel(f.level);
    char text[160];
    int n = JournalOn()
                ? std::snprintf(text, sizeof text, "the journal's level is now %s",
                                LevelName(f.level).c_str())
                : std::snprintf(text, sizeof text,
                                "the level is now %s, but this process logs to no journal "
                                "(QVTKZM_LOG, JOURNAL_STREAM)",
                                LevelName(f.level).c_str());
    size_t len = n > 0 ? std::min(static_cast<size_t>(n), sizeof text - 1) : 0;
    bus::EncodeStatus(b.peers.out, bus::OP_LOG, Status::Ok, f.id, std::string_view(text, len));
    Answer(b.peers, p, b.voice);
    char note[200];
    size_t m = FormatText(note, sizeof note, "BUS log level set by peer pid=%u (process %d): %s",
                          p.id, static_cast<int>(p.process), text);
    WriteRecordAs(b.voice.process, KZMSVC_EVENT, kModule, __LINE__, note, m, LogNote{kLogInfo});
}

// A message arrives: taken in and held back for its receiver, or refused
// at once.  Its sender is told which (but for a NOTIFY).
void Admit(Bus &b, Peer &p, const Frame &f, size_t size)
{
    const uint8_t op = f.op;
    if (b.locals.count(f.target) == 0) {
        RefuseFrame(b, p, op, size, f, Status::NoSuchProcess);
        return;
    }
    const char *reason = nullptr;
    Status door = bus::PassDoor(b.doors, f, reason);
    if (door != Status::Ok) {
        RefuseFrame(b, p, op, size, f, door, reason);
        return;
    }
    bus::Hint hint;
    Status room = bus::Room(b.bounds, f.target, p.process, f.header.type, f.header.length,
                            Clock::now(), hint);
    if (room == Status::Waiting) {
        char advice[64];
        bus::HintText(hint, advice, sizeof advice);
        RefuseFrame(b, p, op, size, f, room, advice);
        return;
    }
    if (room != Status::Ok) {
        RefuseFrame(b, p, op, size, f, room);
        return;
    }
    // Counted before it is held, and uncounted when it cannot be: what is
    // held is always counted, and a sender is told of every failure.
    bool bounded = false;
    try {
        bounded = bus::Count(b.bounds, f.target, p.process, f.header.type, f.header.length);
    } catch (...) {
        RefuseFrame(b, p, op, size, f, Status::NoMemory);
        return;
    }
    try {
        bus::Hold(b.inbox, bus::Held{0, p.id, p.process, f.id, f.op, f.target, f.header.type,
                                     f.header.priority, f.header.requestAck,
                                     std::vector<uint8_t>(f.bytes.begin(), f.bytes.end())});
    } catch (...) {
        bus::UncountFill(b.bounds, f.target, f.header.length);
        if (bounded)
            bus::UncountBound(b.bounds, p.process, f.header.type);
        RefuseFrame(b, p, op, size, f, Status::NoMemory);
        return;
    }
    if (bounded)
        ++p.pending;
    if (op != bus::OP_NOTIFY) {
        bus::EncodeStatus(b.peers.out, op, Status::Ok, f.id);
        Answer(b.peers, p, b.voice);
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
        RefuseFrame(b, p, f.op, size, f, Status::NotFound);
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
        op != bus::OP_NOTIFY && op != bus::OP_QUERY && op != bus::OP_LOG)
        s = Status::UnknownOp;
    uint64_t before = b.inbox.arrivals.load();
    if (s != Status::Ok)
        RefuseFrame(b, p, op, size, f, s);
    else if (op == bus::OP_LOOKUP)
        Lookup(b, p, f);
    else if (op == bus::OP_QUERY)
        Report(b, p, f);
    else if (op == bus::OP_LOG)
        SetLevel(b, p, f, size);
    else if (op == bus::OP_POST || op == bus::OP_NOTIFY)
        Post(b, p, f, bytes.size());
    else
        Admit(b, p, f, bytes.size());
    return b.inbox.arrivals.load() != before;
}

// True when a message was taken in.
bool ReadPeer(Bus &b, Peer &p)
{
    bool taken = false;
    std::vector<uint8_t> &in = b.peers.in;
    for (size_t k = 0; k < kMaxDatagramsPerTurn && !p.gone; ++k) {
        size_t size = 0;
        bool truncated = false;
        if (Receive(b.peers, p, b.voice, size, truncated) != bus::Received::Datagram)
            return taken;
        size_t kept = std::min(size, in.size());
        taken |= HandleFrame(b, p, std::span<const uint8_t>(in.data(), kept), truncated, size);
        // What a peer sent is in the held message now, or refused: the
        // receive buffer keeps no copy of a key or a frame.
        if (kept > 0)
            explicit_bzero(in.data(), kept);
    }
    return taken;
}

// ---- the turn -------------------------------------------------------------------

// The bus's one turn, whoever takes it (its thread, or a caller catching
// up): over the descriptors in b.ready, the listening socket's connections
// are accepted and the peers' datagrams read and answered.  New peers are
// read in the same turn, so what they sent right after connecting is
// answered now.  True when a message was taken in.
bool Serve(Bus &b)
{
    if (!b.listening)
        return false;
    auto isReady = [&](int fd) {
        return std::find(b.ready.begin(), b.ready.end(), fd) != b.ready.end();
    };
    const bool fListen = isReady(b.socket.fd) && HasRoom(b.peers);
    for (Peer &p : b.peers.list)
        p.ready = isReady(p.fd);
    bool taken = false;
    b.turns.fetch_add(1);
    b.peers.serving = true;
    try {
        if (fListen)
            AcceptAll(b.peers, b.voice, b.admission);
        for (size_t i = 0; i < b.peers.list.size(); ++i)
            if (b.peers.list[i].ready && !b.peers.list[i].gone)
                taken |= ReadPeer(b, b.peers.list[i]);
    } catch (...) {
        // Only an answer's buffer can fail to grow; what was read is lost.
        Note(b.voice, true, __LINE__, "BUS no memory for an answer");
    }
    b.peers.serving = false;
    Sweep(b.peers);
    b.turns.fetch_add(1);
    return taken;
}

// Which of the bus's descriptors have something now, asked of each one
// itself into b.ready: exact, whatever the bus thread is doing at the same
// moment (an epoll_wait with no timeout is not: its first look at the
// ready list takes no lock, and can miss what another thread's wait is
// moving).  False when none has.
bool FindReadyNow(Bus &b)
{
    b.ready.clear();
    if (!b.listening)
        return false;
    b.polls.clear();
    if (HasRoom(b.peers)) // else the connections wait for a peer to leave
        b.polls.push_back(pollfd{b.socket.fd, POLLIN, 0});
    for (const Peer &p : b.peers.list)
        b.polls.push_back(pollfd{p.fd, POLLIN, 0});
    if (poll(b.polls.data(), b.polls.size(), 0) <= 0)
        return false;
    for (const pollfd &pfd : b.polls)
        if (pfd.revents != 0)
            b.ready.push_back(pfd.fd);
    return true;
}

// A caller's turn, under the bus lock: what waits in the sockets now.  A
// spell of refusals it begins is the bus thread's to end: the thread may
// be asleep without a deadline, and is woken to take one.
bool ServeNow(Bus &b)
{
    const bool fSpell = NextSpellEnd(b.peers).has_value();
    const bool taken = FindReadyNow(b) && Serve(b);
    if (!fSpell && b.threadRunning && NextSpellEnd(b.peers)) {
        uint64_t one = 1;
        while (write(b.evfd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    return taken;
}

// ---- the bus thread -------------------------------------------------------------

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
            std::optional<Clock::time_point> next = NextIdle(b.peers);
            if (auto spell = NextSpellEnd(b.peers); spell && (!next || *spell < *next))
                next = spell;
            if (next) {
                auto ms =
                    std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now());
                timeout = static_cast<int>(std::clamp<int64_t>(ms.count() + 1, 0, INT32_MAX));
            }
        }
        int n = epoll_wait(b.peers.watch, events, 16, timeout);
        if (n < 0 && errno != EINTR) {
            // Not to spin on a set that keeps failing: the set is ours and
            // should not fail at all.
            timespec ts{0, 10 * 1000 * 1000};
            nanosleep(&ts, nullptr);
            continue;
        }
        bool taken;
        {
            BusLock lock;
            if (b.threadStop)
                return nullptr;
            b.ready.clear();
            for (int i = 0; i < n; ++i) {
                if (events[i].data.fd != b.evfd) {
                    b.ready.push_back(events[i].data.fd);
                    continue;
                }
                uint64_t count;
                while (read(b.evfd, &count, sizeof count) < 0 && errno == EINTR) {
                }
            }
            taken = Serve(b);
            CloseIdle(b.peers, b.voice);
            EndSpells(b.peers, b.voice, Clock::now());
        }
        if (taken)
            ServiceRing();
    }
}

bool StartThread(Bus &b)
{
    b.peers.watch = epoll_create1(EPOLL_CLOEXEC);
    b.evfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (b.peers.watch < 0 || b.evfd < 0)
        return false;
    Watch(b.peers, b.evfd);
    Listen(b.peers, b.socket.fd);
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
    b.turns.fetch_add(2);
    b.watchNow.store(b.peers.watch);
    // As for the service: a thread that is still starting may hold the C
    // library's locks, which a fork would copy held.
    while (!b.threadReady)
        pthread_cond_wait(&g_busStarted, &g_busMutex);
    return true;
}

// Under the bus lock; comes back with it held.
void StopThread(Bus &b)
{
    b.watchNow.store(-1);
    b.turns.fetch_add(2);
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
    if (b.peers.watch >= 0)
        close(b.peers.watch);
    if (b.evfd >= 0)
        close(b.evfd);
    b.peers.watch = b.evfd = -1;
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
        if (path->empty()) {
            std::string where = bus::DefaultPathOrigin();
            Complain(P, module, line, "BUS no place for it (%.200s); this process runs without a bus",
                     where.c_str());
            WarnNoBus("(no path)", "cannot be made: " + where);
            return;
        }
        std::string why = bus::AdmissionFromEnvironment(b.admission);
        if (why.empty())
            why = bus::OpenSocketFile(b.socket, *path, b.admission);
        if (!why.empty()) {
            Complain(P, module, line, "BUS %.120s: %.100s; this process runs without a bus",
                     path->c_str(), why.c_str());
            WarnNoBus(*path, why);
            return;
        }
        b.listening = true;
        Listen(b.peers, b.socket.fd); // served by the callers, should no thread start
        if (ServiceTraceWanted(P, 1))
            ServiceTrace(P, module, line, "BUS listening on %.200s%s%.80s", path->c_str(),
                         b.admission.hasGroup ? " for its owner and the group " : "",
                         b.admission.hasGroup ? b.admission.groupName : "");
        ServiceStart(P, module, line);
        if (!StartThread(b))
            Complain(P, module, line, "BUS no thread to serve it (%s); it is served during the "
                                      "process's own calls only", std::strerror(errno));
    } catch (...) {
        Complain(P, module, line, "BUS no memory to start; this process runs without a bus");
        WarnNoBus("(the bus)", "cannot be started: no memory");
    }
}

// Under the bus lock.  What the bus still holds back is let go: its
// messages are wiped, and their senders learn it from the connection's end.
void Stop(Bus &b, const procnode *P, const char *module, uint16_t line, bool traced) noexcept
{
    b.tried = false;
    if (!b.listening)
        return;
    StopThread(b);
    EndSpells(b.peers, b.voice, Clock::now(), true);
    DropAll(b.peers);
    LetGo(b.inbox, b.bounds);
    bus::RemoveSocketFile(b.socket);
    b.listening = false;
    if (traced && ServiceTraceWanted(P, 1))
        ServiceTrace(P, module, line, "BUS stopped listening on %.200s", b.socket.path.c_str());
}

// ---- what the kernel sees of the bus ---------------------------------------------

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

// A process answers a peer: the peer's bounded requests that the process
// has in hand are done with, as far as the peer can tell, and no longer
// keep it from sending its next one.  Under both locks.
void Answered(Bus &b, pid peer)
{
    for (auto &[key, m] : K().messages)
        if (m.busPeer == peer && m.busBounded && m.holder != nullptr) {
            m.busBounded = false;
            Settle(b.bounds, b.peers, peer, m.busProgram, m.busType);
        }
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
        b.voice.process[0] = '\0';
        b.voice.traceWanted = false;
        return;
    }
    size_t n = strnlen(pub->szName, sizeof pub->szName);
    std::memcpy(b.voice.process, pub->szName, n);
    b.voice.process[n] = '\0';
    b.voice.traceWanted = ServiceTraceWanted(pub, 1);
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

// Whether the arrival count already holds everything peers handed to the
// bus before now, known without the bus lock: nothing waits in any socket,
// and no turn took anything in meanwhile.  A datagram leaves its socket
// only inside a turn, and is counted before the turn ends; a poll of the
// watch set itself is exact (the kernel looks at each socket that may be
// ready under the set's own lock, after any wait of the thread that is
// moving its list).  So when no turn began or ended around the poll, what
// the poll did not see was counted before.  False whenever in doubt: no
// thread, a turn under way, a poll that fails.
bool Quiet(const Bus &b) noexcept
{
    const uint64_t before = b.turns.load();
    const int      fd = b.watchNow.load();
    if ((before & 1) != 0 || fd < 0)
        return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) != 0)
        return false;
    return b.turns.load() == before;
}

// The order rule of a call: what a peer handed to the bus before the call
// came is queued before the call's own request, whether or not the bus
// thread has read it yet.  Most calls find the sockets empty, and then
// take no lock and read nothing.  (A connection that waits to be accepted
// while the bus is full is no peer yet, and has been told nothing: what it
// sent is read when a peer leaves and it is accepted.)
uint64_t CatchUp() noexcept
{
    Bus *b = g_bus;
    if (b == nullptr)
        return 0;
    if (!Quiet(*b)) {
        BusLock lock;
        try {
            ServeNow(*b);
        } catch (...) {
        }
    }
    return b->inbox.arrivals.load();
}

size_t Release(uint64_t upTo, size_t max) noexcept
{
    Bus *b = g_bus;
    if (b == nullptr || bus::NoneHeld(b->inbox, upTo))
        return 0;
    BusLock lock;
    return bus::Release(b->inbox, b->bounds, b->peers, b->voice, upTo, max);
}

bool Holding() noexcept
{
    Bus *b = g_bus;
    if (b == nullptr)
        return false;
    CatchUp();
    return !bus::NoneHeld(b->inbox, UINT64_MAX);
}

void BusGone(const Message &m) noexcept
{
    if (g_bus == nullptr)
        return;
    BusLock lock;
    UncountFill(g_bus->bounds, m.busReceiver, m.busLength);
    if (m.busBounded)
        Settle(g_bus->bounds, g_bus->peers, m.busPeer, m.busProgram, m.busType);
    // Given back from a process's hands, it was handled; one still queued
    // when its process went never was.
    if (m.holder != nullptr && !m.busUnanswered)
        ++g_bus->service.served;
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
        try {
            ServeNow(*b);
        } catch (...) {
        }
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
        const bool fStart = !b.listening && !b.tried;
        if (fStart)
            b.publisher = P != nullptr ? P->nPid : 0;
        CopyDirectory(b, P);
        if (fStart)
            Start(b, P, module, line);
    } catch (...) {
        Complain(P, module, line, "BUS no memory to start; this process runs without a bus");
    }
}

std::optional<std::chrono::steady_clock::time_point> NextIdleDeadline() noexcept
{
    if (g_bus == nullptr)
        return std::nullopt;
    return NextIdle(g_bus->peers);
}

bool IsBusPeer(pid id) noexcept
{
    if (g_bus == nullptr)
        return false;
    BusLock lock;
    return FindPeer(g_bus->peers, id) != nullptr;
}

int16_t SendToBusPeer(const msgheader *m, const procnode *P, uint8_t fTrace, const char *module,
                      uint16_t line) noexcept
{
    if (g_bus == nullptr)
        return KZM_SEND_NOPID;
    Bus &b = *g_bus;
    BusLock lock;
    Peer *p = FindPeer(b.peers, m->npReceiver);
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
    bool sent = bus::SendFrame(p->fd, b.message);
    const int error = errno;
    bus::Wipe(b.message);
    if (!sent) {
        Complain(P, module, line, "SENDBYPID %s: the bus peer takes no message (%s); disconnected",
                 desc, std::strerror(error));
        if (error == EAGAIN || error == EWOULDBLOCK)
            CutOff(b.peers, *p, b.voice);
        else
            Drop(b.peers, *p);
        if (!b.peers.serving)
            Sweep(b.peers);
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
    TheTransport() = Transport{IsBusPeer, SendToBusPeer,     CatchUp, Release,
                               Holding,   BusRecordsChanged, BusGone};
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
        s.path = b.socket.path;
    s.peers = LivePeers(b.peers);
    s.delivered = b.inbox.delivered;
    s.sentToPeers = b.sentToPeers;
    s.refusedFrames = b.peers.refusedFrames;
    s.refusedPeers = b.peers.refusedPeers;
    s.held = b.inbox.held.size();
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
        bus::OpenDoor(TheBus().doors, receiver, ulType, pfnCheck);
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

void KzmBusUnanswered(const procnode *P, const msgheader *m, const char *pszReason)
{
    using namespace kzm;
    auto it = K().messages.find(m);
    if (it == K().messages.end() || it->second.busPeer == 0 || it->second.busUnanswered ||
        g_bus == nullptr)
        return;
    Message &rec = it->second;
    const char *reason = pszReason != nullptr ? pszReason : "";
    try {
        BusLock lock;
        Bus &b = *g_bus;
        rec.busUnanswered = true;
        // Done with, as far as its sender can tell: its next one may come.
        if (rec.busBounded) {
            rec.busBounded = false;
            Settle(b.bounds, b.peers, rec.busPeer, rec.busProgram, rec.busType);
        }
        ++b.service.failed;
        NoteServiceFailure(b.service, rec.busType, rec.busProgram, reason);
        Peer *p = FindPeer(b.peers, rec.busPeer);
        if (ServiceTraceWanted(P, 1))
            ServiceTrace(P, kModule, __LINE__, "BUS request %u of peer pid=%u gets no answer%s",
                         rec.busRequest, rec.busPeer, p != nullptr ? ": told so" : " (it has left)");
        if (p == nullptr)
            return;
        bus::EncodeStatus(b.peers.out, rec.busOp, Status::Unanswered, rec.busRequest,
                          Shown(reason));
        Answer(b.peers, *p, b.voice);
        if (!b.peers.serving)
            Sweep(b.peers);
    } catch (...) {
        Complain(P, kModule, __LINE__, "BUS no memory to tell a peer its request gets no answer");
    }
}

void KzmLimitFromBus(uint32_t ulType, uint16_t usPerProgram, uint16_t usInAll)
{
    using namespace kzm;
    try {
        BusLock lock;
        bus::SetLimit(TheBus().bounds, ulType, usPerProgram, usInAll);
    } catch (...) {
        Complain(nullptr, kModule, __LINE__, "BUS no memory for the bound on type %u", ulType);
    }
}
