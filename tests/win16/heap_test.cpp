// The local heap, and IsBadWritePtr over the kernel's process nodes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include <qvtkzm.h>

#include "win16.h"

namespace {

// Drives the local heap through its calls: a block is allocated, locked for its address, mapped
// back from address to handle, and freed. The tests share one heap, so those that count blocks
// compare with the count found at their start, not with zero. The last test asks IsBadWritePtr
// about a process node while it is held and after RETPROCNODE.
TEST(LocalHeap, AllocatesFixedBlocksKnownByTheirHandles)
{
    const struct {
        uint16_t fuFlags;
        uint16_t cbBytes;
        bool     fZeroed;
    } cases[] = {
        {LPTR, 20, true}, {LMEM_ZEROINIT, 1, true}, {LMEM_ZEROINIT, 4, true},
        {LPTR, 0xFFFF, true}, {LMEM_FIXED, 16, false}, {LMEM_FIXED, 1000, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.fuFlags << " bytes " << c.cbBytes);
        size_t cBefore = LocalBlockCount();
        HLOCAL h = LocalAlloc(c.fuFlags, c.cbBytes);
        ASSERT_NE(h, 0);
        EXPECT_EQ(LocalBlockCount(), cBefore + 1);

        auto *pb = static_cast<uint8_t *>(LocalLock(h));
        ASSERT_NE(pb, nullptr);
        bool fAllZero = std::all_of(pb, pb + c.cbBytes, [](uint8_t b) { return b == 0; });
        // Works in both directions: the LMEM_FIXED rows pass only if at least one byte is nonzero,
        // so a heap that zeroed every block would fail here.
        EXPECT_EQ(fAllZero, c.fZeroed);
        std::memset(pb, 0x5A, c.cbBytes); // every byte is usable
        EXPECT_EQ(LocalLock(h), pb) << "the block moved";
        EXPECT_EQ(LocalHandle(pb), h);
        EXPECT_EQ(LocalHandle(pb + 1), 0) << "only the start address names the block";
        // The two LocalLock calls above bring the lock count to 2. The first unlock leaves 1,
        // hence nonzero, and the second leaves 0.
        EXPECT_NE(LocalUnlock(h), 0) << "locked twice, unlocked once";
        EXPECT_EQ(LocalUnlock(h), 0);

        EXPECT_EQ(LocalFree(h), 0);
        EXPECT_EQ(LocalBlockCount(), cBefore);
        // LocalFree answers 0 for success and hands the handle back for failure.
        EXPECT_EQ(LocalFree(h), h) << "freed twice";
        EXPECT_EQ(LocalLock(h), nullptr);
        EXPECT_EQ(LocalHandle(pb), 0) << "a freed block still has a handle";
    }
}

TEST(LocalHeap, AddressesNotHandedOutHaveNoHandle)
{
    int iLocal = 0;
    EXPECT_EQ(LocalHandle(nullptr), 0);
    EXPECT_EQ(LocalHandle(&iLocal), 0);
    EXPECT_EQ(LocalFree(12345), 12345);
    EXPECT_EQ(LocalLock(12345), nullptr);
    EXPECT_EQ(LocalUnlock(12345), 0);
}

TEST(LocalHeap, ManyBlocksStayApartAndInPlace)
{
    size_t              cBefore = LocalBlockCount();
    std::vector<HLOCAL> handles;
    std::vector<void *> addresses;
    for (int i = 0; i < 200; ++i) {
        // Every third block asks for 0 bytes, the others for i bytes, up to 199.
        HLOCAL h = LocalAlloc(LPTR, static_cast<uint16_t>(i % 3 == 0 ? 0 : i));
        ASSERT_NE(h, 0);
        handles.push_back(h);
        addresses.push_back(LocalLock(h));
    }
    EXPECT_EQ(std::set<HLOCAL>(handles.begin(), handles.end()).size(), handles.size());
    EXPECT_EQ(std::set<void *>(addresses.begin(), addresses.end()).size(), addresses.size())
        << "blocks share an address (also blocks of 0 bytes must not)";
    // Checked only after all 200 allocations, so a block moved by a later one is caught.
    for (size_t i = 0; i < handles.size(); ++i) {
        EXPECT_EQ(LocalLock(handles[i]), addresses[i]);
        EXPECT_EQ(LocalHandle(addresses[i]), handles[i]);
    }
    EXPECT_EQ(LocalBlockCount(), cBefore + handles.size());
    // Each block is still locked twice here, and freeing must succeed all the same.
    for (HLOCAL h : handles)
        EXPECT_EQ(LocalFree(h), 0);
    EXPECT_EQ(LocalBlockCount(), cBefore);
}

TEST(LocalHeap, AFreedHandleIsNotHandedOutAgainAtOnce)
{
    HLOCAL h1 = LocalAlloc(LPTR, 8);
    ASSERT_EQ(LocalFree(h1), 0);
    HLOCAL h2 = LocalAlloc(LPTR, 8);
    EXPECT_NE(h2, h1) << "a stale handle would reach the new block";
    // The stale handle must be refused without touching the second block, which the next line can
    // still free.
    EXPECT_EQ(LocalFree(h1), h1);
    EXPECT_EQ(LocalFree(h2), 0);
}

TEST(LocalHeap, SixteenBitHandlesRunOutAfter65535Blocks)
{
    size_t              cBefore = LocalBlockCount();
    std::vector<HLOCAL> handles;
    for (;;) {
        HLOCAL h = LocalAlloc(LMEM_FIXED, 0);
        if (h == 0)
            break;
        handles.push_back(h);
        // Ends the test if the heap never reports that it is full.
        ASSERT_LE(handles.size(), 0xFFFFu);
    }
    // 16 bits give 65536 values, and 0 means failure, which leaves 65535. Blocks already live hold
    // some of them.
    EXPECT_EQ(handles.size() + cBefore, 0xFFFFu);
    ASSERT_EQ(LocalFree(handles.back()), 0);
    handles.pop_back();
    HLOCAL h = LocalAlloc(LMEM_FIXED, 0);
    EXPECT_NE(h, 0) << "a freed handle is usable again once the others are taken";
    handles.push_back(h);
    for (HLOCAL hFree : handles)
        LocalFree(hFree);
    EXPECT_EQ(LocalBlockCount(), cBefore);
}

TEST(IsBadWritePtr, OnlyALiveProcessNodeOfItsSizeIsGood)
{
    int iLocal = 0;
    EXPECT_NE(IsBadWritePtr(nullptr, sizeof(procnode)), 0);
    // Writable memory, yet bad: the answer depends on being a process node.
    EXPECT_NE(IsBadWritePtr(&iLocal, sizeof iLocal), 0);

    procnode *P = GETEXTPROCNODE();
    ASSERT_NE(P, nullptr);
    EXPECT_EQ(IsBadWritePtr(P, sizeof(procnode)), 0);
    EXPECT_EQ(IsBadWritePtr(P, 1), 0);
    EXPECT_NE(IsBadWritePtr(P, sizeof(procnode) + 1), 0);
    EXPECT_NE(IsBadWritePtr(reinterpret_cast<char *>(P) + 1, 1), 0);
    RETPROCNODE(P);
    EXPECT_NE(IsBadWritePtr(P, sizeof(procnode)), 0) << "a node given back";
}

} // namespace
