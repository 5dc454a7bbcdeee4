// The bus's fills and bounds (kzmbusbound.h).
#include "kzmbusbound.h"

#include <algorithm>
#include <charconv>

namespace kzm::bus {
namespace {

using std::chrono::microseconds;

// The pace assumed until one is measured, and the range a measure is held
// to: a device on a real line takes tens of milliseconds an exchange, the
// simulator on a pseudo-terminal a tenth of one.  The first guess is low: a
// program that comes back too early costs a refusal, one that comes back
// too late keeps a room idle.
constexpr microseconds kFirstPace{200};
constexpr microseconds kLeastPace{10};
constexpr microseconds kMostPace{10'000'000};
// A hint is at least this, so that a program that honours it does not spin,
// and at most this, so that one does not sleep past a device that speeds up.
constexpr microseconds kLeastRetry{100};
constexpr microseconds kMostRetry{2'000'000};
// Rooms' worth of the pace for which free rooms are held for a program on
// either side of the time it was told, and a little more after it (a
// loaded machine wakes a program late); how long past that it keeps its
// place.
constexpr int64_t      kHeldRooms = 2;
constexpr microseconds kHeldSlack{200};
constexpr microseconds kGrace{20'000};
// Free rooms held at most at once.  Programs are woken a little late, and
// by more than the device's pace when it is fast: which of those due at
// about the same time comes first is chance, and holding a room for each
// would turn away the ones that are there.  The first two are enough to
// keep a program that asks without waiting from taking every room.
constexpr size_t kMostHeld = 2;
// Programs in one line at most; beyond, a refusal still gives a hint.
constexpr size_t kMaxInLine = 1024;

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

bool AtOwnBound(const Limit &l, pid_t program) noexcept
{
    auto mine = l.byProgram.find(program);
    return mine != l.byProgram.end() && mine->second >= l.perProgram;
}

microseconds Pace(const Limit &l) noexcept { return l.pace.count() > 0 ? l.pace : kFirstPace; }

// The hint for a wait of `rooms` rooms to free.
uint32_t RetryAfter(const Limit &l, size_t rooms) noexcept
{
    const microseconds pace = Pace(l);
    const auto most = static_cast<size_t>(kMostRetry / pace);
    microseconds retry = pace * static_cast<int64_t>(std::min(std::max<size_t>(rooms, 1), most + 1));
    return static_cast<uint32_t>(std::clamp(retry, kLeastRetry, kMostRetry).count());
}

// The places of those that did not come back in time go.
void Expire(Limit &l, Clock::time_point now) noexcept
{
    std::erase_if(l.line, [now](const InLine &in) { return in.until < now; });
}

// Admitted, or told to wait: rooms that are free go to the programs in
// line first, in the order of their tickets.
Status Queue(Limit &l, pid_t program, Clock::time_point now, Hint &hint) noexcept
{
    if (AtOwnBound(l, program)) {
        hint.retryMicros = RetryAfter(l, l.waiting);
        return Status::Waiting;
    }
    Expire(l, now);
    const size_t free = l.waiting < l.inAll ? l.inAll - l.waiting : 0;
    auto mine = std::find_if(l.line.begin(), l.line.end(),
                             [program](const InLine &in) { return in.program == program; });
    const auto ahead = static_cast<size_t>(mine - l.line.begin());
    const auto holding = static_cast<size_t>(std::count_if(l.line.begin(), mine, [now](const InLine &in) {
        return in.from <= now && now <= in.held;
    }));
    if (std::min(holding, kMostHeld) < free)
        return Status::Ok;
    hint.retryMicros = RetryAfter(l, ahead - free + 1);
    const microseconds retry(hint.retryMicros), around = Pace(l) * kHeldRooms;
    const Clock::time_point due = now + retry;
    const Clock::time_point held = due + around + kHeldSlack;
    const Clock::time_point until = held + retry / 2 + kGrace;
    if (mine == l.line.end()) {
        if (l.line.size() >= kMaxInLine)
            return Status::Waiting;
        try {
            l.line.push_back(InLine{program, l.nextTicket, due - around, held, until});
        } catch (...) {
            return Status::Waiting; // no place in line, but the hint
        }
        if (++l.nextTicket == 0)
            l.nextTicket = 1;
        mine = l.line.end() - 1;
    }
    mine->from = due - around;
    mine->held = held;
    mine->until = until;
    hint.ticket = mine->ticket;
    hint.place = static_cast<uint32_t>(ahead + 1);
    return Status::Waiting;
}

} // namespace

void SetLimit(Bounds &b, uint32_t type, uint16_t perProgram, uint16_t inAll)
{
    Limit *l = Find(b, type);
    if (l == nullptr) {
        Limit added;
        added.type = type;
        added.perProgram = perProgram;
        added.inAll = inAll;
        b.limits.push_back(std::move(added));
    } else {
        l->perProgram = perProgram;
        l->inAll = inAll;
    }
}

bool IsBounded(const Bounds &b, uint32_t type) noexcept { return Find(b, type) != nullptr; }

Status Room(Bounds &b, pid receiver, pid_t program, uint32_t type, size_t length,
            Clock::time_point now, Hint &hint) noexcept
{
    hint = Hint{};
    if (Limit *l = Find(b, type); l != nullptr && Queue(*l, program, now, hint) != Status::Ok)
        return Status::Waiting;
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
            if (fill.messages == 0)
                b.fills.erase(receiver);
            throw;
        }
        ++l->waiting;
        std::erase_if(l->line, [program](const InLine &in) { return in.program == program; });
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

void Freed(Bounds &b, uint32_t type, Clock::time_point now) noexcept
{
    Limit *l = Find(b, type);
    if (l == nullptr)
        return;
    // Between two frees with requests waiting all along, the device worked
    // on them: that interval is one room's pace.
    if (l->busyAfterFreed) {
        auto sample = std::clamp(std::chrono::duration_cast<microseconds>(now - l->lastFreed),
                                 kLeastPace, kMostPace);
        l->pace = l->pace.count() == 0 ? sample : (l->pace * 7 + sample) / 8;
    }
    l->lastFreed = now;
    l->busyAfterFreed = l->waiting > 0;
}

size_t HintText(const Hint &hint, char *text, size_t size) noexcept
{
    char *at = text, *end = text + size - 1;
    auto put = [&](const char *key, uint32_t value) {
        for (const char *k = key; *k != '\0' && at < end; ++k)
            *at++ = *k;
        at = std::to_chars(at, end, value).ptr;
    };
    put("retry_us=", hint.retryMicros);
    if (hint.ticket != 0) {
        put(" place=", hint.place);
        put(" ticket=", hint.ticket);
    }
    *at = '\0';
    return static_cast<size_t>(at - text);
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
    b.fills.clear();
    for (Limit &l : b.limits) {
        l.waiting = 0;
        l.byProgram.clear();
        l.line.clear();
        l.busyAfterFreed = false;
    }
}

} // namespace kzm::bus
