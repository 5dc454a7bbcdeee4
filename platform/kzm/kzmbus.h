// The seam between the kernel's queues and the local bus (kzmclient.h
// describes the bus and its frames).
#pragma once

#include <cstdint>
#include <string>

#include "qvtkzm.h"

namespace kzm {

// Takes what has arrived from the local bus and queues it for the
// processes of this kernel: accepts waiting peers, reads every datagram
// that is waiting, answers, returns.  Never waits.  Never raises.
void PumpBus() noexcept;

// A process asks for its next message with DEQUEUEMSG (the main routine
// does so at the start of every call), so that a message that arrived
// before a call is seen during it; RECEIVENEXTMSG takes what is queued
// already.  A process with nothing to do has the bus served at once.  One
// that has a message waiting has it served later, once: when it is about to
// wait for its device (KzmBeforeWait), else when it gives a message back
// (RETMSG).  What the bus brings is queued behind the waiting message
// anyway, and serving the bus while the device answers keeps the system
// calls that cost off the way of the reply.  A synch receiver, whose bus
// messages go to a queue its main routine has drained by then, is served
// at once.
void ServeBusFor(const procnode *P, const msgqueue *prAsked) noexcept;
// Serves the bus if a DEQUEUEMSG left that for later.
void ServeBusIfDue() noexcept;

// After a record was stored or deleted: the first record makes the kernel
// findable, so it starts listening; when none is left it stops.  A start
// that fails (the bus of another live kernel, a directory that is not
// private) is traced once, and not tried again until the records are all
// gone.  P, module and line go into the traces.
void BusRecordsChanged(const procnode *P, const char *module, uint16_t line) noexcept;

// Whether id is the pid of a connected bus peer.
bool IsBusPeer(pid id) noexcept;

// SENDBYPID to a bus peer: writes m (npSender and npReceiver set) to the
// peer's socket.  KZM_SEND_OK, or KZM_SEND_NOPID when the peer cannot take
// it (it is then disconnected).  m stays the caller's.
int16_t SendToBusPeer(const msgheader *m, const procnode *P, uint8_t fTrace, const char *module,
                      uint16_t line) noexcept;

// What the bus has done, for tests and tools.
struct BusStatistics {
    bool        listening = false;
    std::string path;               // while listening
    size_t      peers = 0;          // connected now
    uint64_t    delivered = 0;      // messages from peers queued for local processes
    uint64_t    sentToPeers = 0;    // messages of local processes written to peers
    uint64_t    refusedFrames = 0;  // frames refused, for whatever reason
    uint64_t    refusedPeers = 0;   // connections refused
};
BusStatistics GetBusStatistics();

} // namespace kzm
