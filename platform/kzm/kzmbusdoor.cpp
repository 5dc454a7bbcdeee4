// The doors of the local processes (kzmbusdoor.h).
#include "kzmbusdoor.h"

namespace kzm::bus {

// Keeps a flat list of doors, one entry per receiver and type because OpenDoor overwrites a match,
// and judges arriving frames against it in PassDoor.
void OpenDoor(Doors &d, pid receiver, uint32_t type, KzmBusCheck check)
{
    for (Door &door : d.list)
        if (door.receiver == receiver && door.type == type) {
            door.check = check;
            return;
        }
    d.list.push_back(Door{receiver, type, check});
}

Status PassDoor(const Doors &d, const Frame &f, const char *&reason) noexcept
{
    reason = nullptr;
    bool fNamesAny = false;
    for (const Door &door : d.list) {
        if (door.receiver != f.target)
            continue;
        fNamesAny = true;
        if (door.type != f.header.type)
            continue;
        // A door without a check passes its type unconditionally; otherwise a null answer means
        // accepted.
        reason = door.check != nullptr ? door.check(f.bytes.data(), f.header.length) : nullptr;
        return reason == nullptr ? Status::Ok : Status::Rejected;
    }
    // With doors for types 1 and 2 only, type 3 gets NotTaken.
    return fNamesAny ? Status::NotTaken : Status::Ok;
}

} // namespace kzm::bus
