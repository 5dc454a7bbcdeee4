// The local heap: fixed blocks, each known by a 16-bit handle.

#include "win16.h"

#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace {

// What a block without LMEM_ZEROINIT holds, so that code relying on zeros
// it did not ask for shows itself.
constexpr unsigned char kFreshByte = 0xA5;

struct Block {
    void    *pv;     // the block; it never moves
    void    *pvBase; // what was allocated for it
    uint16_t cLocks; // LocalLock calls not yet undone
};

struct Heap {
    std::unordered_map<HLOCAL, Block>       blocks;    // live blocks by handle
    std::unordered_map<const void *, HLOCAL> byAddress; // the same, by start address
    HLOCAL                                  hNext = 1; // where the search for a free handle starts
};

// Never destroyed: the system gives its last blocks back while the library
// is being unloaded, after static objects may have gone.
Heap &TheHeap()
{
    static Heap *prHeap = new Heap;
    return *prHeap;
}

// A handle not in use.  Handles are taken in turn around the 16-bit range,
// so a handle just freed comes back as late as possible.
HLOCAL FreeHandle(Heap &heap)
{
    if (heap.blocks.size() >= 0xFFFF)
        return 0;
    for (;;) {
        HLOCAL h = heap.hNext;
        heap.hNext = static_cast<HLOCAL>(h == 0xFFFF ? 1 : h + 1);
        if (!heap.blocks.contains(h))
            return h;
    }
}

// Blocks start two bytes short of a 16-byte boundary.  Callers keep a
// 16-bit word at the front of a block (tracked memory's length word) and
// put their records right behind it, which must be aligned for any type.
constexpr size_t kLead = 14;

} // namespace

HLOCAL LocalAlloc(uint16_t fuFlags, uint16_t cbBytes)
{
    Heap  &heap = TheHeap();
    HLOCAL h = FreeHandle(heap);
    if (h == 0)
        return 0;
    // A block of 0 bytes still needs an address of its own.
    size_t cbAlloc = cbBytes == 0 ? 1 : cbBytes;
    // The size is exact, so that an overrun of the block is seen at once.
    void *pvBase = nullptr;
    if (posix_memalign(&pvBase, 16, kLead + cbAlloc) != 0)
        return 0;
    void *pv = static_cast<char *>(pvBase) + kLead;
    std::memset(pv, (fuFlags & LMEM_ZEROINIT) ? 0 : kFreshByte, cbAlloc);
    heap.blocks.emplace(h, Block{pv, pvBase, 0});
    heap.byAddress.emplace(pv, h);
    return h;
}

void *LocalLock(HLOCAL hloc)
{
    auto it = TheHeap().blocks.find(hloc);
    if (it == TheHeap().blocks.end())
        return nullptr;
    if (it->second.cLocks < 0xFFFF)
        ++it->second.cLocks;
    return it->second.pv;
}

int LocalUnlock(HLOCAL hloc)
{
    auto it = TheHeap().blocks.find(hloc);
    if (it == TheHeap().blocks.end())
        return 0;
    if (it->second.cLocks > 0)
        --it->second.cLocks;
    return it->second.cLocks != 0;
}

HLOCAL LocalHandle(const void *pvMem)
{
    auto it = TheHeap().byAddress.find(pvMem);
    return it == TheHeap().byAddress.end() ? 0 : it->second;
}

HLOCAL LocalFree(HLOCAL hloc)
{
    Heap &heap = TheHeap();
    auto  it = heap.blocks.find(hloc);
    if (it == heap.blocks.end())
        return hloc;
    heap.byAddress.erase(it->second.pv);
    std::free(it->second.pvBase);
    heap.blocks.erase(it);
    return 0;
}

size_t LocalBlockCount() { return TheHeap().blocks.size(); }
