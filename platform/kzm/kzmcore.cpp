// The kernel's bookkeeping and the lookups every module of it starts
// from, and the transport table through which the modules below the bus
// reach it.
#include "kzmcore.h"

namespace kzm {

Kernel &K() noexcept
{
    // Never destroyed (see kzmcore.h).
    static Kernel *kernel = [] {
        auto *k = new Kernel;
        k->treeRoot = &k->records;
        k->pushed.reserve(64); // pushes then seldom allocate
        return k;
    }();
    return *kernel;
}

Node *FindNode(const void *pv) noexcept
{
    if (pv == nullptr)
        return nullptr;
    Kernel &k = K();
    if (pv == k.lastFoundKey)
        return k.lastFound;
    auto it = k.nodes.find(pv);
    if (it == k.nodes.end())
        return nullptr;
    // An element of the map stays where it is until it is erased.
    k.lastFoundKey = pv;
    k.lastFound = &it->second;
    return k.lastFound;
}

namespace {

// A kernel without its bus: no peer is remote, nothing is to be served.
bool    NoPeer(pid) noexcept { return false; }
int16_t NoSend(const msgheader *, const procnode *, uint8_t, const char *, uint16_t) noexcept
{
    return KZM_SEND_NOPID;
}
uint64_t NoArrivals() noexcept { return 0; }
size_t   NothingHeld(uint64_t, size_t) noexcept { return 0; }
bool     NotHolding() noexcept { return false; }
void     NoRecords(const procnode *, const char *, uint16_t) noexcept {}
void     NoCounts(const Message &) noexcept {}

// Constant-initialised, so valid before any initialiser of the library
// runs, and never destroyed.
constinit Transport g_transport = {NoPeer,     NoSend,    NoArrivals, NothingHeld,
                                   NotHolding, NoRecords, NoCounts};

} // namespace

Transport &TheTransport() noexcept { return g_transport; }

} // namespace kzm

using namespace kzm;

bool KzmIsLiveProcNode(const void *pv) { return FindNode(pv) != nullptr; }

procnode *KzmFindProcNode(pid npPid)
{
    Kernel &k = K();
    auto it = k.byPid.find(npPid);
    return it == k.byPid.end() ? nullptr : it->second;
}
