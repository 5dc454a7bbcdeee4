// What the bus holds back, and its hand-over to the kernel's queues
// (kzmbusheld.h).
#include "kzmbusheld.h"

#include <cstring>

#include "kzmcore.h"

namespace kzm::bus {
namespace {

// Moves messages of bus peers into the local processes' queues in arrival order. Hold numbers and
// appends them; Release takes them from the front, builds a kernel message for each and queues it,
// or drops it and gives its counts back. The counts arrivals and left let NoneHeld answer without
// the lock, so the order in which they are changed and read matters.
const char kModule[] = "kzmbus";

// Undoes both tallies of a dropped message: the receiver's fill by its bytes and, through Settle,
// the sender's bounded count.
void Uncount(Bounds &bounds, Peers &peers, const Held &h, size_t length) noexcept
{
    UncountFill(bounds, h.receiver, length);
    Settle(bounds, peers, h.peer, h.program, h.type);
}

} // namespace

void Wipe(std::vector<uint8_t> &bytes) noexcept
{
    // explicit_bzero is not optimised away, as a memset just before the memory is freed may be.
    if (!bytes.empty())
        explicit_bzero(bytes.data(), bytes.size());
}

void Hold(Inbox &in, Held &&h)
{
    h.seq = in.arrivals.load() + 1;
    in.held.push_back(std::move(h));
    // Raised only after push_back has succeeded, so a throw leaves no gap: after 7 arrivals the
    // next gets seq 8, and the count becomes 8 once it is held.
    in.arrivals.fetch_add(1);
}

bool NoneHeld(const Inbox &in, uint64_t upTo) noexcept
{
    // left first: arrivals only grows past it, so equal counts mean that
    // nothing was held when arrivals was read.
    uint64_t left = in.left.load();
    // With left = 5 and arrivals = 8, upTo = 5 answers true and upTo = 6 false.
    return upTo <= left || in.arrivals.load() == left;
}

size_t Release(Inbox &in, Bounds &bounds, Peers &peers, const Voice &v, uint64_t upTo,
               size_t max) noexcept
{
    size_t moved = 0;
    while (moved < max && !in.held.empty() && in.held.front().seq <= upTo) {
        Held h = std::move(in.held.front());
        in.held.pop_front();
        // Counts as left whether it is then queued or dropped; only queued ones add to moved and
        // so use up max.
        in.left.store(h.seq);
        auto length = static_cast<uint32_t>(h.payload.size());
        procnode *R = KzmFindProcNode(h.receiver);
        msgheader *m = R != nullptr ? NewMessage(h.type, length, nullptr) : nullptr;
        if (m == nullptr) {
            Uncount(bounds, peers, h, length);
            Note(v, true, __LINE__, "BUS message of peer pid=%u type=%u to %u dropped: %s",
                 h.peer, h.type, h.receiver,
                 R == nullptr ? "the process has ended" : "no memory");
            Wipe(h.payload);
            continue;
        }
        m->npSender = h.peer;
        m->npReceiver = h.receiver;
        m->fPriority = h.priority;
        m->fRequestAck = h.requestAck;
        // The payload lies directly behind the header; an empty vector's data() may be null, so it
        // is not copied.
        if (length > 0)
            std::memcpy(reinterpret_cast<unsigned char *>(m) + sizeof(msgheader),
                        h.payload.data(), length);
        Wipe(h.payload);
        auto it = K().messages.find(m);
        if (it != K().messages.end()) {
            it->second.busPeer = h.peer;
            it->second.busReceiver = h.receiver;
            it->second.busType = h.type;
            it->second.busLength = length;
            it->second.busBounded = IsBounded(bounds, h.type);
            it->second.busProgram = h.program;
            it->second.busRequest = h.request;
            it->second.busOp = h.op;
        }
        winext &ext = R->nExt.rWinExt;
        AppendToQueue(ext.fSynchReceiver ? &ext.rmqSynchMsg : &R->rmqInternal, m);
        ++in.delivered;
        ++moved;
        if (ServiceTraceWanted(R, 1)) {
            char desc[160];
            DescribeMessage(desc, sizeof desc, R, m);
            ServiceTrace(R, kModule, __LINE__, "BUS SEND %s list=%s", desc,
                         m->fPriority ? "priority" : "normal");
        }
    }
    return moved;
}

void LetGo(Inbox &in, Bounds &bounds) noexcept
{
    for (Held &h : in.held)
        Wipe(h.payload);
    in.held.clear();
    // Catching up with arrivals makes NoneHeld true for whatever was let go.
    in.left.store(in.arrivals.load());
    ClearCounts(bounds);
}

void Settle(Bounds &bounds, Peers &peers, pid peer, pid_t program, uint32_t type) noexcept
{
    if (!UncountBound(bounds, program, type))
        return;
    Freed(bounds, type, Clock::now());
    // The peer may be gone by now; its program's count has been given back above all the same.
    if (Peer *p = FindPeer(peers, peer); p != nullptr && p->pending > 0) {
        --p->pending;
        p->heard = Clock::now();
    }
}

} // namespace kzm::bus
