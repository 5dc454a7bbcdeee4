// The bus's fills and bounds (kzmbusbound.h).
#include "kzmbusbound.h"

#include <algorithm>

namespace kzm::bus {
namespace {

// Decides whether one more message may wait, and keeps the counts behind that answer. Bounds holds
// two tallies: messages and bytes for each receiver, and, for a type with a limit, messages in
// total and by program. Room only reads them, Count adds a message to both, and UncountFill and
// UncountBound take it out again as two separate steps.
const Limit *Find(const Bounds &b, uint32_t type) noexcept
{
    for (const Limit &l : b.limits)
        if (l.type == type)
            return &l;
    return nullptr;
}

Limit *Find(Bounds &b, uint32_t type) noexcept
{
    return const_cast<Limit *>(Find(static_cast<const Bounds &>(b), type));
}

// Reached at equality: with perProgram 2 and inAll 5, a program that has 2 waiting is refused even
// if nobody else has any.
bool AtBound(const Limit &l, pid_t program) noexcept
{
    auto mine = l.byProgram.find(program);
    return l.waiting >= l.inAll || (mine != l.byProgram.end() && mine->second >= l.perProgram);
}

} // namespace

void SetLimit(Bounds &b, uint32_t type, uint16_t perProgram, uint16_t inAll)
{
    Limit *l = Find(b, type);
    if (l == nullptr) {
        b.limits.push_back(Limit{type, perProgram, inAll, 0, {}});
    } else {
        // Only the two maxima change; messages already counted stay counted and are measured
        // against the new bound.
        l->perProgram = perProgram;
        l->inAll = inAll;
    }
}

bool IsBounded(const Bounds &b, uint32_t type) noexcept { return Find(b, type) != nullptr; }

Status Room(const Bounds &b, pid receiver, pid_t program, uint32_t type, size_t length) noexcept
{
    if (const Limit *l = Find(b, type); l != nullptr && AtBound(*l, program))
        return Status::Waiting;
    // A receiver without an entry holds nothing, so the zeros of a fresh Fill stand for it.
    Fill fill;
    if (auto f = b.fills.find(receiver); f != b.fills.end())
        fill = f->second;
    if (fill.messages >= kMaxQueuedMessages || fill.bytes + length > kMaxQueuedBytes)
        return Status::QueueFull;
    return Status::Ok;
}

bool Count(Bounds &b, pid receiver, pid_t program, uint32_t type, size_t length)
{
    // All or nothing: only the inserts can fail, and they come first.
    Fill  &fill = b.fills[receiver];
    Limit *l = Find(b, type);
    if (l != nullptr) {
        try {
            ++l->byProgram[program];
        } catch (...) {
            // UncountFill erases an entry that reaches zero, so zero messages here means this call
            // just made it.
            if (fill.messages == 0)
                b.fills.erase(receiver);
            throw;
        }
        ++l->waiting;
    }
    ++fill.messages;
    fill.bytes += length;
    return l != nullptr;
}

void UncountFill(Bounds &b, pid receiver, size_t length) noexcept
{
    auto f = b.fills.find(receiver);
    if (f != b.fills.end() && f->second.messages > 0) {
        --f->second.messages;
        // Cut to what is there, because an unsigned count would wrap below zero.
        f->second.bytes -= std::min(f->second.bytes, length);
        if (f->second.messages == 0)
            b.fills.erase(f);
    }
}

bool UncountBound(Bounds &b, pid_t program, uint32_t type) noexcept
{
    Limit *l = Find(b, type);
    if (l == nullptr)
        return false;
    auto it = l->byProgram.find(program);
    if (it == l->byProgram.end())
        return false;
    // Erased at zero, so the map holds only programs with messages waiting.
    if (--it->second == 0)
        l->byProgram.erase(it);
    if (l->waiting > 0)
        --l->waiting;
    return true;
}

size_t Waiting(const Bounds &b) noexcept
{
    size_t waiting = 0;
    for (const auto &[receiver, fill] : b.fills)
        waiting += fill.messages;
    return waiting;
}

void ClearCounts(Bounds &b) noexcept
{
    // An uncount that comes after this finds no entry and changes nothing.
    b.fills.clear();
    for (Limit &l : b.limits) {
        l.waiting = 0;
        l.byProgram.clear();
    }
}

} // namespace kzm::bus
