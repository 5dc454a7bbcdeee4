// Tracked local memory.  A block of the local heap for a request of n bytes:
//   [0]     16-bit total length, n + 4
//   [2]     the caller's n bytes, zero-filled
//   [n + 2] the guard word 0xFEFE
// The caller gets the address of offset 2.
#include "host/kzmummwd.h"

#include <cstring>

namespace {

uint16_t ReadWord(const uint8_t *pb)
{
    uint16_t us;
    memcpy(&us, pb, sizeof us);
    return us;
}

void WriteWord(uint8_t *pb, uint16_t us) { memcpy(pb, &us, sizeof us); }

} // namespace

void *GetUMem(uint32_t ulLength, procnode *P, uint8_t fTrace, const char *pszModule,
              uint16_t usLine)
{
    // Only the low 16 bits of the length count; a request whose block would
    // not fit a 16-bit length is refused as a heap that cannot supply it.
    uint32_t ulHeapLength = (ulLength & 0xFFFFu) + 4u;
    if (ulHeapLength > 0xFFFFu)
        KZMRAISE(UMEM_RAISE_NOMEM);
    uint16_t usHeapLength = static_cast<uint16_t>(ulHeapLength);

    HLOCAL hMem = LocalAlloc(LPTR, usHeapLength);
    if (hMem == 0)
        KZMRAISE(UMEM_RAISE_NOMEM);

    uint8_t *pbBlock = static_cast<uint8_t *>(LocalLock(hMem));
    if (pbBlock == nullptr)
        KZMRAISE(UMEM_RAISE_BADBLOCK);

    WriteWord(pbBlock, usHeapLength);
    WriteWord(pbBlock + usHeapLength - 2, UMEM_GUARD);
    void *upvArea = pbBlock + 2;

    if (KzmTraceTest(P, fTrace))
        _SendTrace(P, GETUMEM_EVENT, pszModule, usLine, ulLength, upvArea);
    return upvArea;
}

void *ReGetUMem(void *upvOld, uint32_t ulLength, procnode *P, uint8_t fTrace,
                const char *pszModule, uint16_t usLine)
{
    const uint8_t *pbOld = static_cast<const uint8_t *>(upvOld);
    uint16_t usOldLength = static_cast<uint16_t>(ReadWord(pbOld - 2) - 4);
    uint16_t usNewLength = static_cast<uint16_t>(ulLength & 0xFFFFu);

    void *upvNew = GetUMem(ulLength, P, fTrace, pszModule, usLine);
    if (upvNew == nullptr)
        KZMRAISE(UMEM_RAISE_NOMEM);

    memcpy(upvNew, upvOld, usOldLength < usNewLength ? usOldLength : usNewLength);
    RetUMem(upvOld, P, fTrace, pszModule, usLine);
    return upvNew;
}

void RetUMem(void *upvArea, procnode *P, uint8_t fTrace, const char *pszModule,
             uint16_t usLine)
{
    if (KzmTraceTest(P, fTrace))
        _SendTrace(P, RETUMEM_EVENT, pszModule, usLine, upvArea);

    uint8_t *pbBlock = upvArea == nullptr ? nullptr : static_cast<uint8_t *>(upvArea) - 2;
    HLOCAL hMem = pbBlock == nullptr ? 0 : LocalHandle(pbBlock);
    // The guard is read only once the block is known to be one of ours, so
    // that a foreign pointer is never dereferenced.
    if (hMem == 0 || pbBlock == nullptr)
        KZMRAISE(UMEM_RAISE_BADBLOCK);
    uint16_t usHeapLength = ReadWord(pbBlock);
    if (usHeapLength < 4 || ReadWord(pbBlock + usHeapLength - 2) != UMEM_GUARD)
        KZMRAISE(UMEM_RAISE_BADBLOCK);

    LocalUnlock(hMem);
    if (LocalFree(hMem) != 0)
        KZMRAISE(UMEM_RAISE_BADBLOCK);
}
