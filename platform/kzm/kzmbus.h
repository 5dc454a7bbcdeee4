// The local bus: the top of the kernel, over its queues, records and host
// (kzmclient.h describes the bus and its frames).  The modules below reach
// these functions through the transport table of kzmcore.h, which the bus
// fills when the library is loaded; tests and tools may call them by name.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "qvtkzm.h"

namespace kzm {

// Serves the bus now, on the caller's thread (the bus thread does the same
// at any time): accepts waiting peers, reads every datagram that is
// waiting, answers; then queues everything the bus holds back.  Under the
// host lock only; false when nothing was queued.  For tests and tools that
// want the bus served at a point of their own choosing.
bool PumpBus() noexcept;

// After a record was stored or deleted, or a node made or given back: the
// bus copies what peers may name.  The first record makes the kernel
// findable, so it starts listening; when none is left it stops.  A start
// that fails (the bus of another live kernel, a directory that is not
// private) is traced once, and not tried again until the records are all
// gone.  P, module and line go into the traces.
void BusRecordsChanged(const procnode *P, const char *module, uint16_t line) noexcept;

// When the next connection falls idle (kIdleSeconds after it was last
// heard, with nothing of its waiting), so that the bus thread can wake for
// it and close it.  nullopt while no peer could fall idle.  Under the bus
// lock (the bus thread's own).
std::optional<std::chrono::steady_clock::time_point> NextIdleDeadline() noexcept;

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
    size_t      held = 0;           // messages taken in and not yet queued
};
BusStatistics GetBusStatistics();

} // namespace kzm
