// The doors of the local processes: the types each takes from other
// programs, and the check each type's payload must pass on arrival
// (KzmAcceptFromBus).  A process that names no door takes every type.
#pragma once

#include <cstdint>
#include <vector>

#include "kzmbusframe.h"
#include "qvtkzm.h"

namespace kzm::bus {

struct Door {
    pid         receiver;
    uint32_t    type;
    KzmBusCheck check;
};

struct Doors {
    std::vector<Door> list;
};

// Opens (or changes) receiver's door for type.  Throws when there is no
// memory.
void OpenDoor(Doors &d, pid receiver, uint32_t type, KzmBusCheck check);

// Whether a message frame (SEND, POST or NOTIFY, its target found) passes
// its receiver's door: Ok, NotTaken (the receiver takes no such type) or
// Rejected (the check refused it; reason: the receiver's own words).  Only
// the table is read, and the check is a pure function of the payload.
Status PassDoor(const Doors &d, const Frame &f, const char *&reason) noexcept;

} // namespace kzm::bus
