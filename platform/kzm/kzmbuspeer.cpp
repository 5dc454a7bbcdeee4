// The bus's peers (kzmbuspeer.h).  Peers are strangers: nothing they send
// is trusted, nothing here blocks on one, and writes use MSG_NOSIGNAL.
// Traces show header fields, never payload bytes.
#include "kzmbuspeer.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "kzmcore.h"
#include "kzmjournal.h"

namespace kzm::bus {
namespace {

// Keeps the list of connected peers and does the reading, answering and closing for each.
// AcceptAll checks the uid of a connection, gives it a pid and greets it; Receive then reads one
// datagram into ps.in, and Answer sends what was last encoded into ps.out. Dropping a peer closes
// its descriptor but only marks the entry, so references into the list hold until Sweep erases it.
// Since ps.in and ps.out are shared by all peers, an answer has to be encoded right before it is
// sent.
const char kModule[] = "kzmbus";

// Protocol faults a peer may commit before it is put off.
constexpr unsigned kMaxViolations = 16;

// The last word to a peer cut off for not reading.
const char kUnreadReason[] =
    "closed: what the kernel sent was left unread until the socket's buffer was full (about 270 "
    "answers by default); read every answer";

// How long a spell of refusals is counted before the count is traced.
constexpr auto kSpell = std::chrono::seconds(1);

// The spell a refusal belongs to; -1: it is traced on its own.  Only the
// busy verdicts of a bound come by the hundred from programs that try
// again; a full queue is a flood of one receiver, each refusal its own.
int SpellOf(Status why) noexcept { return why == Status::Waiting ? 0 : -1; }

const Status kSpellStatus[] = {Status::Waiting};

void EndSpell(Peers &ps, const Voice &v, size_t k, Clock::time_point now)
{
    Spell &sp = ps.spells[k];
    if (sp.open && sp.more > 0) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - sp.since).count();
        Note(v, true, __LINE__,
             "BUS refused %" PRIu64 " more frames in %lld ms, as the one above: %s (%" PRIu64
             " refused)",
             sp.more, static_cast<long long>(ms), StatusText(kSpellStatus[k]).c_str(),
             ps.refusedFrames);
    }
    sp = Spell{};
}

// Closes a connection.  What the peer sent and we did not read is read
// first: closing over it would make the peer's next read fail with
// ECONNRESET before it sees our last answer.
void CloseConnection(int fd) noexcept
{
    // A small buffer is enough: each recv discards the rest of its datagram. The round limit keeps
    // a peer that goes on sending from holding the close up.
    char discard[64];
    for (int k = 0; k < 1024; ++k) {
        ssize_t n = recv(fd, discard, sizeof discard, MSG_DONTWAIT | MSG_TRUNC);
        if (n <= 0 && !(n < 0 && errno == EINTR))
            break;
    }
    close(fd);
}

void RefuseConnection(Peers &ps, int fd, Status why, const char *text, const Voice &v)
{
    ++ps.refusedPeers;
    Note(v, true, __LINE__, "BUS refused a connection: %s (%" PRIu64 " refused)", text,
         ps.refusedPeers);
    // Encoding may throw when memory runs out; the refusal is then lost, but the descriptor must
    // still be closed below.
    try {
        EncodeStatus(ps.out, 0, why);
        SendFrame(fd, ps.out);
    } catch (...) {
    }
    CloseConnection(fd);
}

} // namespace

void Note(const Voice &v, bool fAlways, uint16_t line, const char *fmt, ...)
{
    if (!fAlways && !v.traceWanted)
        return;
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    size_t n = VFormatText(text, sizeof text, fmt, ap);
    va_end(ap);
    WriteRecordAs(v.process, KZMSVC_EVENT, kModule, line, text, n,
                  LogNote{fAlways ? kLogWarning : kLogDebug});
}

void Watch(Peers &ps, int fd) noexcept
{
    if (ps.watch < 0)
        return;
    epoll_event ev{};
    // Without EPOLLET the set is level-triggered: a peer with data left unread is reported again
    // at the next wait.
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(ps.watch, EPOLL_CTL_ADD, fd, &ev);
}

void Unwatch(Peers &ps, int fd) noexcept
{
    if (ps.watch >= 0)
        epoll_ctl(ps.watch, EPOLL_CTL_DEL, fd, nullptr);
}

namespace {

// The listening socket in the watch set while there is room for a peer, out
// of it while there is none (so that a full bus sleeps through the
// connections that wait).
void WatchListening(Peers &ps, const Voice *v) noexcept
{
    const bool room = HasRoom(ps);
    if (ps.listening < 0 || room == ps.listenWatched)
        return;
    if (room)
        Watch(ps, ps.listening);
    else
        Unwatch(ps, ps.listening);
    ps.listenWatched = room;
    // Once a second at most: a full bus goes in and out of it with every
    // connection that closes.
    const Clock::time_point now = Clock::now();
    if (!room && v != nullptr && now - ps.saidFull >= std::chrono::seconds(1)) {
        ps.saidFull = now;
        Note(*v, false, __LINE__,
             "BUS serves %zu peers, as many as it will: new connections wait to be accepted",
             LivePeers(ps));
    }
}

} // namespace

void Listen(Peers &ps, int fd) noexcept
{
    ps.listening = fd;
    ps.listenWatched = false;
    WatchListening(ps, nullptr);
}

bool HasRoom(const Peers &ps) noexcept { return LivePeers(ps) < kMaxPeers; }

void AcceptAll(Peers &ps, const Voice &v, const Admission &admission)
{
    // Each round either adds a peer or closes a connection, so the bound
    // only keeps a flood of connections from holding the bus.
    for (size_t round = 0; round < 2 * kMaxPeers && HasRoom(ps); ++round) {
        int fd = accept4(ps.listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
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
            RefuseConnection(ps, fd, Status::Forbidden, text, v);
            continue;
        }
        const Admitted admitted = AdmitPeer(admission, fd, cred, text, sizeof text);
        if (admitted == Admitted::Refused) {
            RefuseConnection(ps, fd, Status::Forbidden, text, v);
            continue;
        }
        if (K().nextPid.load() > UINT32_MAX) {
            std::snprintf(text, sizeof text, "process %d: no process identifiers left",
                          static_cast<int>(cred.pid));
            RefuseConnection(ps, fd, Status::Busy, text, v);
            continue;
        }
        Peer p{fd, static_cast<pid>(K().nextPid++), cred.pid, 0, true, false, false, Clock::now(),
               0, admitted == Admitted::Owner};
        ps.list.push_back(p);
        Watch(ps, fd);
        Note(v, false, __LINE__, "BUS peer pid=%u connected (process %d%s)", p.id,
             static_cast<int>(p.process), p.owner ? "" : ", a member of the bus's group");
        EncodeHello(ps.out, p.id);
        Answer(ps, ps.list.back(), v);
    }
    WatchListening(ps, &v);
}

bool SendFrame(int fd, const std::vector<uint8_t> &frame) noexcept
{
    for (;;) {
        // The client opens these sockets as SOCK_SEQPACKET, where a frame goes whole or not at
        // all, so there is no partial write to resume.
        if (send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

void Answer(Peers &ps, Peer &p, const Voice &v)
{
    if (p.deaf || SendFrame(p.fd, ps.out))
        return;
    if (errno == EPIPE) {
        p.deaf = true;
        return;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        CutOff(ps, p, v);
        return;
    }
    Note(v, true, __LINE__, "BUS peer pid=%u disconnected: it takes no answer (%s)", p.id,
         std::strerror(errno));
    Drop(ps, p);
}

void CutOff(Peers &ps, Peer &p, const Voice &v)
{
    Note(v, true, __LINE__,
         "BUS peer pid=%u disconnected: it leaves what it is sent unread, and its socket is full",
         p.id);
    // The buffer is made larger for the last word alone: the socket takes
    // a frame whenever what waits in it is below its size.
    int size = 0;
    socklen_t len = sizeof size;
    if (getsockopt(p.fd, SOL_SOCKET, SO_SNDBUF, &size, &len) == 0)
        setsockopt(p.fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    try {
        EncodeStatus(ps.out, 0, Status::Unread, 0, kUnreadReason);
        SendFrame(p.fd, ps.out);
    } catch (...) {
    }
    Drop(ps, p);
}

void Refuse(Peers &ps, Peer &p, uint8_t op, size_t size, const Frame &f, Status why,
            const Voice &v, const char *reason)
{
    ++ps.refusedFrames;
    bool traced = true;
    if (int k = SpellOf(why); k >= 0) {
        const Clock::time_point now = Clock::now();
        Spell &sp = ps.spells[k];
        if (sp.open && now - sp.since < kSpell) {
            ++sp.more;
            traced = false;
        } else {
            EndSpell(ps, v, static_cast<size_t>(k), now);
            sp.open = true;
            sp.since = now;
        }
    }
    if (traced) {
        char about[96] = "";
        if ((f.op == OP_SEND || f.op == OP_POST || f.op == OP_NOTIFY) && f.header.type != 0)
            std::snprintf(about, sizeof about, " type=%u length=%u receiver=%u", f.header.type,
                          f.header.length, f.target);
        Note(v, true, __LINE__,
             "BUS refused a frame of peer pid=%u: %s%s%.120s (op=0x%02x size=%zu%s; %" PRIu64
             " refused)",
             p.id, StatusText(why).c_str(), reason != nullptr ? ": " : "",
             reason != nullptr ? reason : "", op, size, about, ps.refusedFrames);
    }
    bool fault = why != Status::NoSuchProcess && why != Status::QueueFull &&
                 why != Status::NoMemory && why != Status::NotFound && why != Status::Waiting &&
                 why != Status::NotTaken && why != Status::Rejected;
    if (op != OP_NOTIFY) {
        EncodeStatus(ps.out, op, why, f.id, reason != nullptr ? reason : "");
        Answer(ps, p, v);
    }
    if (fault && !p.gone && ++p.violations >= kMaxViolations) {
        Note(v, true, __LINE__, "BUS peer pid=%u disconnected after %u refused frames", p.id,
             p.violations);
        Drop(ps, p);
    }
}

void EndSpells(Peers &ps, const Voice &v, Clock::time_point now, bool fAll)
{
    for (size_t k = 0; k < std::size(ps.spells); ++k)
        if (ps.spells[k].open && (fAll || now - ps.spells[k].since >= kSpell))
            EndSpell(ps, v, k, now);
}

std::optional<Clock::time_point> NextSpellEnd(const Peers &ps) noexcept
{
    std::optional<Clock::time_point> next;
    for (const Spell &sp : ps.spells)
        if (sp.open && sp.more > 0 && (!next || sp.since + kSpell < *next))
            next = sp.since + kSpell;
    return next;
}

Received Receive(Peers &ps, Peer &p, const Voice &v, size_t &size, bool &truncated)
{
    for (;;) {
        // Reads into ps.in at the size it already has, so it must have been sized before the first
        // call.
        iovec iov{ps.in.data(), ps.in.size()};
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
            // Setting the flag also ends the retries: a second ECONNRESET finds it set and falls
            // through to the drop below.
            p.deaf = true;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return Received::Nothing;
        // Zero is the end of the connection. An empty datagram reads as zero too, so a peer that
        // sends one is dropped as closed.
        if (n <= 0) {
            if (n < 0)
                Note(v, true, __LINE__, "BUS peer pid=%u disconnected: %s", p.id,
                     std::strerror(errno));
            else
                Note(v, false, __LINE__, "BUS peer pid=%u closed", p.id);
            Drop(ps, p);
            return Received::End;
        }
        // With MSG_TRUNC size may exceed ps.in.size(), so when truncated is set it must not be
        // used as a count of bytes in the buffer.
        truncated = (mh.msg_flags & MSG_TRUNC) != 0;
        size = static_cast<size_t>(n);
        p.heard = Clock::now();
        return Received::Datagram;
    }
}

void Drop(Peers &ps, Peer &p) noexcept
{
    // Makes a second Drop harmless. The descriptor leaves the watch set before it is closed, while
    // its number still means this connection.
    if (!p.gone) {
        Unwatch(ps, p.fd);
        CloseConnection(p.fd);
    }
    p.gone = true;
    p.fd = -1;
}

void Sweep(Peers &ps) noexcept
{
    std::erase_if(ps.list, [](const Peer &p) { return p.gone; });
    WatchListening(ps, nullptr);
}

void DropAll(Peers &ps) noexcept
{
    for (Peer &p : ps.list)
        Drop(ps, p);
    ps.list.clear();
    ps.listening = -1;
    ps.listenWatched = false;
}

void ForgetAll(Peers &ps) noexcept
{
    for (Peer &p : ps.list)
        if (!p.gone)
            close(p.fd);
    ps.list.clear();
    ps.listening = -1;
    ps.listenWatched = false;
}

Peer *FindPeer(Peers &ps, pid id) noexcept
{
    for (Peer &p : ps.list)
        if (p.id == id && !p.gone)
            return &p;
    return nullptr;
}

size_t LivePeers(const Peers &ps) noexcept
{
    // The size of the list would be too high during a turn, as dropped peers stay in it until
    // Sweep.
    return static_cast<size_t>(
        std::count_if(ps.list.begin(), ps.list.end(), [](const Peer &p) { return !p.gone; }));
}

std::optional<Clock::time_point> NextIdle(const Peers &ps) noexcept
{
    std::optional<Clock::time_point> next;
    for (const Peer &p : ps.list)
        if (!p.gone && p.pending == 0) {
            // Peers with pending messages are left out, just as CloseIdle passes over them, so the
            // bus is not woken for a peer it would not close.
            Clock::time_point at = p.heard + std::chrono::seconds(kIdleSeconds);
            if (!next || at < *next)
                next = at;
        }
    return next;
}

void CloseIdle(Peers &ps, const Voice &v)
{
    const Clock::time_point now = Clock::now();
    bool dropped = false;
    for (Peer &p : ps.list) {
        if (p.gone || p.pending != 0 || now - p.heard < std::chrono::seconds(kIdleSeconds))
            continue;
        Note(v, false, __LINE__, "BUS peer pid=%u idle for %u s: closed", p.id, kIdleSeconds);
        EncodeStatus(ps.out, 0, Status::Idle, 0, "idle: nothing sent for a while");
        // If this fails Answer drops the peer itself, and the Drop below then changes nothing.
        Answer(ps, p, v);
        Drop(ps, p);
        dropped = true;
    }
    // Inside a turn the caller may still hold references into the list, so erasing is left to the
    // sweep at its end.
    if (dropped && !ps.serving)
        Sweep(ps);
}

} // namespace kzm::bus
