// Tracked local memory: length word, guard word, raises and traces.
#include <gtest/gtest.h>

#include <cstring>
#include <kzmtrace.h>

#include "host/kzmummwd.h"
#include "support/raise.h"

using qvt::test::CatchRaise;

namespace {

// Gets, resizes and releases areas on a node of the test's own and looks at the bytes around them.
// A block is a 16-bit length, the area and a 16-bit guard, and the pointer handed out is the
// area's. Releases and requests that should be refused run inside CatchRaise, which gives the
// raised code, or 0 when nothing was raised. Tracing is switched on in the setup and the trace
// cleared, so event counts start at zero.
class TrackedMemory : public ::testing::Test {
protected:
    void SetUp() override
    {
        P = GETEXTPROCNODE();
        P->gprTraceInfo->fTraceEnabled = 1;
        KzmTraceClear();
    }
    void TearDown() override { RETPROCNODE(P); }

    uint16_t WordAt(const void *pv, ptrdiff_t off)
    {
        uint16_t us;
        // Copied bytewise because the word may lie at an odd address, as the guard behind a 3-byte
        // area does.
        memcpy(&us, static_cast<const uint8_t *>(pv) + off, 2);
        return us;
    }

    size_t EventCount(uint16_t usEvent)
    {
        size_t n = 0;
        for (const auto &r : KzmTraceSnapshot())
            n += r.usEvent == usEvent;
        return n;
    }

    procnode *P = nullptr;
};

TEST_F(TrackedMemory, NewAreaIsZeroFilledAndFramedByLengthAndGuard)
{
    size_t before = LocalBlockCount();
    uint8_t *pb = static_cast<uint8_t *>(GetUMem(100, P, 1, "test", 1));
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(pb[i], 0) << i;
    // The length covers the whole block: 2 for itself, 100 for the area and 2 for the guard.
    EXPECT_EQ(WordAt(pb, -2), 104);
    EXPECT_EQ(WordAt(pb, 100), 0xFEFE);
    EXPECT_EQ(LocalBlockCount(), before + 1);
    RetUMem(pb, P, 1, "test", 2);
    EXPECT_EQ(LocalBlockCount(), before);
}

TEST_F(TrackedMemory, ZeroByteBlockIsLengthThenGuard)
{
    // Even an empty area has a real address, where the guard stands at once, and must be released
    // like the others.
    void *pv = GetUMem(0, P, 1, "test", 1);
    EXPECT_EQ(WordAt(pv, -2), 4);
    EXPECT_EQ(WordAt(pv, 0), 0xFEFE);
    EXPECT_EQ(CatchRaise(P, [&] { RetUMem(pv, P, 1, "test", 2); }), 0);
}

TEST_F(TrackedMemory, OneByteOverrunMakesReleaseRaise16AndKeepsTheBlock)
{
    uint8_t *pb = static_cast<uint8_t *>(GetUMem(10, P, 1, "test", 1));
    size_t before = LocalBlockCount();
    pb[10] = 0x00; // one byte past the area: the guard's first byte
    EXPECT_EQ(CatchRaise(P, [&] { RetUMem(pb, P, 1, "test", 2); }), 16);
    // The check comes before the release, so a refused block is still allocated and can be
    // released once its guard is right.
    EXPECT_EQ(LocalBlockCount(), before);
    pb[10] = 0xFE; // mended, it is accepted again
    EXPECT_EQ(CatchRaise(P, [&] { RetUMem(pb, P, 1, "test", 3); }), 0);
    EXPECT_EQ(LocalBlockCount(), before - 1);
}

TEST_F(TrackedMemory, ReleaseOfAnUnknownAddressRaises16)
{
    static char acForeign[16];
    // The offset of 2 keeps the place where a length word would be looked for inside the array.
    EXPECT_EQ(CatchRaise(P, [&] { RetUMem(acForeign + 2, P, 1, "test", 1); }), 16);
    EXPECT_EQ(CatchRaise(P, [&] { RetUMem(nullptr, P, 1, "test", 1); }), 16);
}

TEST_F(TrackedMemory, OversizedRequestRaises17)
{
    // 65533 plus 4 bytes of frame is 65537, more than the 16-bit length can hold; cut to 16 bits
    // it would be 1.
    EXPECT_EQ(CatchRaise(P, [&] { GetUMem(0xFFFD, P, 1, "test", 1); }), 17);
}

TEST_F(TrackedMemory, ReGetGrowsAndShrinksKeepingContents)
{
    char *pc = static_cast<char *>(GetUMem(8, P, 1, "test", 1));
    memcpy(pc, "ABCDEFGH", 8);
    // The old pointer is given up here, since the area may have moved; go on with the returned
    // one.
    char *pcGrown = static_cast<char *>(ReGetUMem(pc, 20, P, 1, "test", 2));
    EXPECT_EQ(memcmp(pcGrown, "ABCDEFGH", 8), 0);
    for (int i = 8; i < 20; ++i)
        EXPECT_EQ(pcGrown[i], 0);
    EXPECT_EQ(WordAt(pcGrown, -2), 24);
    char *pcShrunk = static_cast<char *>(ReGetUMem(pcGrown, 3, P, 1, "test", 3));
    EXPECT_EQ(memcmp(pcShrunk, "ABC", 3), 0);
    // Shrinking moves the guard up to the new end, over what was the letter D.
    EXPECT_EQ(WordAt(pcShrunk, 3), 0xFEFE);
    RetUMem(pcShrunk, P, 1, "test", 4);
}

TEST_F(TrackedMemory, TracesFollowTheTraceTest)
{
    void *pv = GetUMem(5, P, 1, "test", 1);
    RetUMem(pv, P, 1, "test", 2);
    EXPECT_EQ(EventCount(GETUMEM_EVENT), 1u);
    EXPECT_EQ(EventCount(RETUMEM_EVENT), 1u);

    KzmTraceClear();
    // A record needs both the flag of the call and the node's fTraceEnabled; each pair below lacks
    // one of them.
    pv = GetUMem(5, P, 0, "test", 3); // flag 0
    RetUMem(pv, P, 0, "test", 4);
    P->gprTraceInfo->fTraceEnabled = 0; // tracing off in the node
    pv = GetUMem(5, P, 1, "test", 5);
    RetUMem(pv, P, 1, "test", 6);
    EXPECT_EQ(EventCount(GETUMEM_EVENT), 0u);
    EXPECT_EQ(EventCount(RETUMEM_EVENT), 0u);
}

} // namespace
