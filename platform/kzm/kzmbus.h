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

// Takes what has arrived from the local bus and queues it for the
// processes of this kernel: accepts waiting peers, reads every datagram
// that is waiting, answers, returns; false when nothing was waiting.
// Never waits.  Never raises.  The transport's serve: called under the
// host lock only, by the outermost KzmHostEnter, so that what peers sent
// before a caller came is queued before the caller's own messages, and by
// the service thread between callers.  Neither DEQUEUEMSG nor anything else inside a call
// serves the bus, so what arrives during a call waits until it returns.
// The service, which has just waited for the bus's descriptors, passes the
// ones its wait found ready, and the bus asks no one else.
bool PumpBus(const int *pfdReady = nullptr, size_t cReady = 0) noexcept;

// After a record was stored or deleted: the first record makes the kernel
// findable, so it starts listening; when none is left it stops.  A start
// that fails (the bus of another live kernel, a directory that is not
// private) is traced once, and not tried again until the records are all
// gone.  P, module and line go into the traces.
void BusRecordsChanged(const procnode *P, const char *module, uint16_t line) noexcept;

// A message that counted against a bound of KzmLimitFromBus is gone:
// given back, or disposed of with its node.
void BoundedMessageGone(pid peer, uint32_t type) noexcept;

// When the next connection falls idle (kIdleSeconds after it was last
// heard, with nothing of its waiting), so that whoever serves the bus can
// wake for it and serve once more: PumpBus closes the idle ones.  nullopt
// while no peer could fall idle.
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
};
BusStatistics GetBusStatistics();

} // namespace kzm
