// The bus's peers: the connections of other programs, the datagrams read
// from them and the answers written to them, their faults, and their idle
// time.  Under the bus lock only.
//
// The bus may not look at the kernel's nodes from its thread, so what it
// traces it writes under the name of the process that published the
// kernel, as last copied (Voice).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "kzmbusframe.h"
#include "kzmbusgroup.h"
#include "qvtkzm.h"

namespace kzm::bus {

using Clock = std::chrono::steady_clock;

// Who the bus's traces name, and whether that process wants them.
struct Voice {
    char process[10] = "";
    bool traceWanted = false;
};

// The bus's own trace (module "kzmbus"); a refusal (fAlways) is always
// written.
void Note(const Voice &v, bool fAlways, uint16_t line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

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
    bool     owner;      // runs as the bus's owner (not only a member of its group)
};

// Refusals that come by the hundred under load (busy at a bound) are traced
// as a spell: the first in full, then how many more there were, once a
// second.
struct Spell {
    bool              open = false;
    Clock::time_point since{}; // its first refusal
    uint64_t          more = 0; // refused since, untraced
};

struct Peers {
    std::vector<Peer>    list;
    int                  watch = -1;      // the epoll set the bus thread sleeps on; -1: none
    // The listening socket (-1: none), in the watch set while there is room
    // for another peer: beyond kMaxPeers, connections wait in its backlog.
    int                  listening = -1;
    bool                 listenWatched = false;
    Clock::time_point    saidFull{};      // when the trace last said that connections wait
    bool                 serving = false; // a turn is under way: drops are swept at its end
    std::vector<uint8_t> in;              // one datagram from a peer
    std::vector<uint8_t> out;             // one answer to a peer
    uint64_t             refusedFrames = 0;
    uint64_t             refusedPeers = 0;
    Spell                spells[1]; // of busy refusals
};

// The watch set's members (no-ops while there is no set).
void Watch(Peers &ps, int fd) noexcept;
void Unwatch(Peers &ps, int fd) noexcept;

// The listening socket is watched while there is room for a peer (at once,
// and again whenever the count of peers changes).
void Listen(Peers &ps, int fd) noexcept;
bool HasRoom(const Peers &ps) noexcept;

// Takes the connections waiting on the listening socket while there is
// room: a peer that the admission lets in (this user, or a member of the
// bus's group) gets a pid and the greeting, anyone else is refused.  The
// rest wait in the socket's backlog, in the order they came, until a peer
// leaves.  New peers are ready: what they sent right after connecting is
// read in this turn.
void AcceptAll(Peers &ps, const Voice &v, const Admission &admission);

// One datagram to a socket; false (and errno) when it is not taken now.
// Never waits: a peer that does not read is not the kernel's problem.
bool SendFrame(int fd, const std::vector<uint8_t> &frame) noexcept;
// Sends ps.out to p; a peer that cannot take it is disconnected (CutOff,
// when what it was sent fills its socket).  One that has closed its end (a
// POST and gone) is still read to the end: what it sent before it went is
// delivered.
void Answer(Peers &ps, Peer &p, const Voice &v);
// Disconnects a peer whose socket is full of what it was sent and did not
// read, after a last STATUS (op 0, Unread) that says so.
void CutOff(Peers &ps, Peer &p, const Voice &v);

// A frame refused: traced with what its header says, counted, answered
// (but for a NOTIFY).  Faults of the protocol count against the peer, up
// to its disconnection; a send to nowhere or to a full queue does not.
// reason: the receiver's words, never the payload's content.  Refusals at
// a bound are traced as a spell.
void Refuse(Peers &ps, Peer &p, uint8_t op, size_t size, const Frame &f, Status why,
            const Voice &v, const char *reason = nullptr);
// The spells of refusals that have lasted a second are traced as a count
// and end (all of them with fAll).  When the next one is due; nullopt
// while none has a count to trace.
void EndSpells(Peers &ps, const Voice &v, Clock::time_point now, bool fAll = false);
std::optional<Clock::time_point> NextSpellEnd(const Peers &ps) noexcept;

// What one read from a peer gave: a datagram in ps.in (size: its real
// size, truncated: it was larger than the buffer), nothing more for now,
// or the end of the peer (it is dropped).
enum class Received { Datagram, Nothing, End };
Received Receive(Peers &ps, Peer &p, const Voice &v, size_t &size, bool &truncated);

// Closes a peer; it leaves the list at the end of the turn (Sweep).
void    Drop(Peers &ps, Peer &p) noexcept;
void    Sweep(Peers &ps) noexcept;
// Closes every peer and empties the list (the bus stops).
void    DropAll(Peers &ps) noexcept;
// Closes every descriptor without a word (a forked child's copy).
void    ForgetAll(Peers &ps) noexcept;
Peer   *FindPeer(Peers &ps, pid id) noexcept;
size_t  LivePeers(const Peers &ps) noexcept;

// When the next peer falls idle; nullopt while none could.
std::optional<Clock::time_point> NextIdle(const Peers &ps) noexcept;
// Peers idle for kIdleSeconds give their slots back: told so, and closed.
// One with a bounded message waiting or in hand is not idle.
void CloseIdle(Peers &ps, const Voice &v);

} // namespace kzm::bus
