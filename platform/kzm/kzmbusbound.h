// What the bus lets wait for the local processes: each receiver's fill (the
// messages and bytes it holds from the bus, taken in and not yet gone), and
// the bounds on messages of one type from programs on the bus
// (KzmLimitFromBus), with the line of the programs that a full bound
// turned away.  Bookkeeping only: no I/O, no traces.
//
// The line: a program refused because all of a bound's rooms are taken
// gets a ticket and a place in line, and the rooms that free go to the
// programs in the order of their tickets, whoever asks first: the program
// that has waited longest gets the next room.  Its refusal says when to
// try again (about when as many rooms will have freed as there are
// programs ahead of it, at the pace rooms have been freeing), and it keeps
// its place for as long as it asks again in time.  A free room is held for
// a program ahead only around the time it was told, from two rooms' worth
// of the pace before it to two after, and two rooms at most are held at
// once: a program told to come later holds nothing yet, so a device that
// works faster than foreseen is not kept idle, and one that is late lets
// the next in line have the room, keeps its place and gets the room
// after.  A program that does not come back at all loses its place a
// while after its turn was due; one that asks before its turn is refused
// again, with a shorter hint, and keeps its place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "kzmbusproto.h"
#include "qvtkzm.h"

namespace kzm::bus {

struct Fill {
    size_t messages = 0;
    size_t bytes = 0;
};

using Clock = std::chrono::steady_clock;

// A program in line for a room of a bound.
struct InLine {
    pid_t             program;
    uint32_t          ticket;
    Clock::time_point from;  // free rooms are kept for it from then
    Clock::time_point held;  // and until then
    Clock::time_point until; // its place is kept until then
};

// A bound on the messages of one type that wait or are being handled.  A
// program is a process id as SO_PEERCRED gives it, so that opening more
// connections gains nothing.
struct Limit {
    uint32_t                  type = 0;
    uint16_t                  perProgram = 0;
    uint16_t                  inAll = 0;
    size_t                    waiting = 0; // from all programs
    std::map<pid_t, uint16_t> byProgram;   // from each program that has any
    std::deque<InLine>        line;        // by ticket, oldest first
    uint32_t                  nextTicket = 1;
    // How long one room takes to free while others wait: the time between
    // two frees that the device spent on the requests, smoothed.
    std::chrono::microseconds pace{0};     // 0: not measured yet
    Clock::time_point         lastFreed{};
    bool                      busyAfterFreed = false; // others waited at the last free
};

// What a refusal at a bound says: when to try again, and where the program
// stands in line (ticket 0: it is not in line, its own requests fill its
// bound).
struct Hint {
    uint32_t retryMicros = 0;
    uint32_t ticket = 0;
    uint32_t place = 0; // 1: next
};

struct Bounds {
    std::map<pid, Fill> fills; // by receiver
    std::vector<Limit>  limits;
};

// Sets (or changes) the bound on type.  Throws when there is no memory.
void SetLimit(Bounds &b, uint32_t type, uint16_t perProgram, uint16_t inAll);
bool IsBounded(const Bounds &b, uint32_t type) noexcept;

// Whether a message of program, of type and length, may wait for receiver:
// Ok, Waiting (its type's bound is reached, for all or for this program,
// or the free rooms are kept for programs ahead of it in line: hint says
// when to try again, and the program is in line from now on), or
// QueueFull (the receiver holds as much as the bus lets wait).
Status Room(Bounds &b, pid receiver, pid_t program, uint32_t type, size_t length,
            Clock::time_point now, Hint &hint) noexcept;

// A message taken in counts against its receiver's fill and its type's
// bound (and its program leaves the line); true when it is bounded.
// Throws when there is no memory, and then counts nothing.
bool Count(Bounds &b, pid receiver, pid_t program, uint32_t type, size_t length);
// ... and no longer when it is gone.  A count that is no longer kept (the
// bus stopped meanwhile) is left alone; UncountBound answers whether there
// was one.
void UncountFill(Bounds &b, pid receiver, size_t length) noexcept;
bool UncountBound(Bounds &b, pid_t program, uint32_t type) noexcept;
// A room of type's bound was freed by the request in it being done with:
// the pace at which rooms free is measured.
void Freed(Bounds &b, uint32_t type, Clock::time_point now) noexcept;

// The text of a refusal's hint in a STATUS reason: "retry_us=N", and for a
// program in line " place=N ticket=N".  Answers its length (less than size).
size_t HintText(const Hint &hint, char *text, size_t size) noexcept;

// The messages all receivers hold from the bus.
size_t Waiting(const Bounds &b) noexcept;
// Every count goes (the bus let go of what it held); the bounds stay.
void ClearCounts(Bounds &b) noexcept;

} // namespace kzm::bus
