// What the bus has taken in for the local processes and holds back, in
// arrival order, until the host's runner queues it (Release, under the host
// lock): at a call's entry what came before the call, from the service one
// message at a time.  Under the bus lock, but for the arrival count.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "kzmbusbound.h"
#include "kzmbuspeer.h"
#include "qvtkzm.h"

namespace kzm::bus {

struct Held {
    uint64_t             seq;      // its arrival
    pid                  peer;     // the sender
    pid_t                program;  // the sender's process
    uint32_t             request;  // the id of the request that carried it
    uint8_t              op;       // the op of that request
    pid                  receiver; // the local process
    uint32_t             type;
    uint8_t              priority;
    uint8_t              requestAck;
    std::vector<uint8_t> payload;
};

struct Inbox {
    std::deque<Held>      held;
    std::atomic<uint64_t> arrivals{0}; // messages taken in so far; read by any thread
    // The arrivals that have left, queued or let go: always the first ones,
    // so that the held are those after it.  Read by any thread.
    std::atomic<uint64_t> left{0};
    uint64_t              delivered = 0;
};

// A copy of what a peer sent goes with the bytes wiped.
void Wipe(std::vector<uint8_t> &bytes) noexcept;

// Holds h back as the next arrival (its seq is set).  Throws when there is
// no memory, and the message is then not taken in.
void Hold(Inbox &in, Held &&h);

// Whether nothing is held of the arrivals up to upTo: known without the
// bus lock, from the two counts.
bool NoneHeld(const Inbox &in, uint64_t upTo) noexcept;

// Queues held messages for their processes, oldest first: up to arrival
// upTo, at most max; answers how many.  A message whose process has ended,
// or that finds no memory, is dropped and said so.  Under the host lock
// and the bus lock.
size_t Release(Inbox &in, Bounds &bounds, Peers &peers, const Voice &v, uint64_t upTo,
               size_t max) noexcept;

// What is still held back is let go, wiped, and no longer counted (the bus
// stops): its senders learn it from the connection's end.
void LetGo(Inbox &in, Bounds &bounds) noexcept;

// A bounded message of peer is done with: it no longer counts against its
// program, and the peer, no longer waiting for an answer, may fall idle.
void Settle(Bounds &bounds, Peers &peers, pid peer, pid_t program, uint32_t type) noexcept;

} // namespace kzm::bus
