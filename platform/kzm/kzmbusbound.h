// What the bus lets wait for the local processes: each receiver's fill (the
// messages and bytes it holds from the bus, taken in and not yet gone), and
// the bounds on messages of one type from programs on the bus
// (KzmLimitFromBus).  Bookkeeping only: no I/O, no traces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "kzmbusproto.h"
#include "qvtkzm.h"

namespace kzm::bus {

struct Fill {
    size_t messages = 0;
    size_t bytes = 0;
};

// A bound on the messages of one type that wait or are being handled.  A
// program is a process id as SO_PEERCRED gives it, so that opening more
// connections gains nothing.
struct Limit {
    uint32_t                  type;
    uint16_t                  perProgram;
    uint16_t                  inAll;
    size_t                    waiting = 0; // from all programs
    std::map<pid_t, uint16_t> byProgram;   // from each program that has any
};

struct Bounds {
    std::map<pid, Fill> fills; // by receiver
    std::vector<Limit>  limits;
};

// Sets (or changes) the bound on type.  Throws when there is no memory.
void SetLimit(Bounds &b, uint32_t type, uint16_t perProgram, uint16_t inAll);
bool IsBounded(const Bounds &b, uint32_t type) noexcept;

// Whether a message of program, of type and length, may wait for receiver:
// Ok, Waiting (its type's bound is reached, for all or for this program),
// or QueueFull (the receiver holds as much as the bus lets wait).
Status Room(const Bounds &b, pid receiver, pid_t program, uint32_t type, size_t length) noexcept;

// A message taken in counts against its receiver's fill and its type's
// bound; true when it is bounded.  Throws when there is no memory, and
// then counts nothing.
bool Count(Bounds &b, pid receiver, pid_t program, uint32_t type, size_t length);
// ... and no longer when it is gone.  A count that is no longer kept (the
// bus stopped meanwhile) is left alone; UncountBound answers whether there
// was one.
void UncountFill(Bounds &b, pid receiver, size_t length) noexcept;
bool UncountBound(Bounds &b, pid_t program, uint32_t type) noexcept;

// The messages all receivers hold from the bus.
size_t Waiting(const Bounds &b) noexcept;
// Every count goes (the bus let go of what it held); the bounds stay.
void ClearCounts(Bounds &b) noexcept;

} // namespace kzm::bus
