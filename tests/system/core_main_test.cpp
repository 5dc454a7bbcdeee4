// The main routine: queue order, ending the process, and its two recovery levels.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <kzmtrace.h>

#include "process/global.h"
#include "process/rxrmain.h"
#include "process/rxrmsgs.h"
#include "process/rxrsrv.h"
#include "support/pty.h"

namespace {

// Runs RxrMain on a new process whose queues a test has filled, then judges it by the result code,
// by gprProcNode and by the dispatches in the trace. The setup points COM3 at a pseudo-terminal,
// so a setup message reaches a port whose write call can be replaced. P keeps the node's address
// after a failed run has cleared gprProcNode. The tear-down also demands that no message outlives
// the process, including those that were never dispatched.
class MainLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("QVTRXR_COM3", pty.path().c_str(), 1);
        // Taken before RxrInit, so that messages left by the process itself would count too.
        baseline = KzmLiveMessageCount();
        gprProcNode = RxrInit();
        ASSERT_NE(gprProcNode, nullptr);
        P = gprProcNode;
        // Dispatches counts from here; records of the start-up must not be in the sum.
        KzmTraceClear();
    }
    void TearDown() override
    {
        // Comes before the clean-up, which should work with the real system calls and not with a
        // test's raising write.
        Win16ResetSysCalls();
        if (gprProcNode != nullptr)
            RxrCleanUp(gprProcNode);
        EXPECT_EQ(KzmLiveMessageCount(), baseline) << "messages left behind";
        unsetenv("QVTRXR_COM3");
    }

    // The handler leaves the text in the global record's acTimeStamp, so the message handled last
    // can be told from its text.
    msgheader *TimeStamp(const char *pszText)
    {
        msgheader *m = GETMSG(RSD_TIMESTMP_RECD, 14, P, 1, "test", 1);
        strcpy(reinterpret_cast<rsdtimestamprecd *>(m)->acTimeStamp, pszText);
        return m;
    }

    msgheader *SetupMsg()
    {
        msgheader *m = GETMSG(RXR_RSD_SETUP, 5, P, 1, "test", 1);
        strcpy(reinterpret_cast<rxrrsdsetup *>(m)->acCommPort, "COM3");
        return m;
    }

    void Internal(msgheader *m) { QUEUEMSG(m, &P->rmqInternal, P, 1, "test", 1); }
    void Synch(msgheader *m) { QUEUEMSG(m, &P->nExt.rWinExt.rmqSynchMsg, P, 1, "test", 1); }

    size_t Dispatches()
    {
        size_t n = 0;
        for (const auto &r : KzmTraceSnapshot())
            n += r.usEvent == CALLSMI_EVENT;
        return n;
    }

    qvt::test::Pty pty;
    procnode *P = nullptr;
    size_t baseline = 0;
};

TEST_F(MainLoop, EmptyQueuesDrainAtOnce)
{
    EXPECT_EQ(RxrMain(P), RXRMAIN_DRAINED);
    EXPECT_EQ(P->sState, 0);
    EXPECT_EQ(Dispatches(), 0u);
}

TEST_F(MainLoop, SynchronousQueueGoesFirst)
{
    // Queued first but handled second: the text left at the end is INTERNAL. In plain arrival
    // order it would be SYNCH.
    Internal(TimeStamp("INTERNAL"));
    Synch(TimeStamp("SYNCH"));
    EXPECT_EQ(RxrMain(P), RXRMAIN_DRAINED);
    EXPECT_STREQ(RxrGlobal()->acTimeStamp, "INTERNAL");
    EXPECT_EQ(Dispatches(), 2u);
    EXPECT_EQ(P->rmqInternal.gprmhNormalTop, nullptr);
}

TEST_F(MainLoop, TypeTheStateDoesNotListEndsTheProcess)
{
    // The refused message is itself traced as a dispatch, which gives the 1 below; LATER is
    // released undispatched.
    Internal(GETMSG(RXR_CHANGE_PSWD, 17, P, 1, "test", 1));
    Internal(TimeStamp("LATER"));
    EXPECT_EQ(RxrMain(P), RXRMAIN_FAILED);
    EXPECT_EQ(gprProcNode, nullptr);
    EXPECT_FALSE(KzmIsLiveProcNode(P));
    EXPECT_EQ(Dispatches(), 1u) << "the message behind it is left alone";
}

TEST_F(MainLoop, EndStatesOnEntryTakeNothing)
{
    struct { int16_t sState; uint16_t usResult; } cases[] = {{-1, RXRMAIN_FAILED}, {2, RXRMAIN_STOPPED}};
    for (auto c : cases) {
        // The round before ended its process, so the next one needs a new node before it can queue
        // anything.
        if (gprProcNode == nullptr)
            P = gprProcNode = RxrInit();
        KzmTraceClear();
        Internal(TimeStamp("X"));
        P->sState = c.sState;
        EXPECT_EQ(RxrMain(P), c.usResult) << c.sState;
        EXPECT_EQ(gprProcNode, nullptr);
        EXPECT_EQ(Dispatches(), 0u);
    }
}

ssize_t RaisingWrite(int, const void *, size_t) { KZMRAISE(77); }

TEST_F(MainLoop, RaiseInAHandlerLandsInLevelOne)
{
    Win16Sys().write = RaisingWrite;
    Internal(SetupMsg());
    EXPECT_EQ(RxrMain(P), RXRMAIN_FAILED);
    EXPECT_EQ(gprProcNode, nullptr);
    EXPECT_FALSE(KzmIsLiveProcNode(P));
}

TEST_F(MainLoop, RaiseDuringTearDownLandsInLevelTwo)
{
    size_t blocks = LocalBlockCount();
    char *pcGlobal = static_cast<char *>(P->upvGlobal);
    // The guard lies directly behind the record. Its first byte 0xFE becomes 0xAB, and the same
    // XOR later restores it. Releasing the record now raises while RxrMain is already tearing
    // down.
    pcGlobal[sizeof(global)] ^= 0x55; // damage the guard word
    // An end state on entry sends RxrMain straight to the tear-down, without a dispatch.
    P->sState = -1;
    EXPECT_EQ(RxrMain(P), RXRMAIN_FAILED);
    EXPECT_EQ(gprProcNode, nullptr);
    EXPECT_FALSE(KzmIsLiveProcNode(P));
    EXPECT_EQ(LocalBlockCount(), blocks) << "the damaged record stays where it is";
    // Nothing armed in the gone frames may stay pushed: a new process
    // recovers from its own raise as usual.
    P = gprProcNode = RxrInit();
    Win16Sys().write = RaisingWrite;
    Internal(SetupMsg());
    EXPECT_EQ(RxrMain(P), RXRMAIN_FAILED);
    // Hand the damaged record back.
    pcGlobal[sizeof(global)] ^= 0x55;
    // The block starts at its length word, 2 bytes before the record. Its node is gone, so it is
    // released through the local heap calls and not through RetUMem.
    HLOCAL h = LocalHandle(pcGlobal - 2);
    LocalUnlock(h);
    LocalFree(h);
}

int giRetries = 0;
ssize_t RetryingWrite(int fd, const void *pv, size_t cb)
{
    // Counts calls of write, not just retries. The final count of 1 shows that the setup handler
    // was abandoned at its first write and not run again; the loop went on with AFTER.
    if (giRetries++ == 0)
        KZMRETRY();
    return ::write(fd, pv, cb);
}

TEST_F(MainLoop, ResumingAtRetryDrainsAgain)
{
    giRetries = 0;
    Win16Sys().write = RetryingWrite;
    Internal(SetupMsg());
    Internal(TimeStamp("AFTER"));
    EXPECT_EQ(RxrMain(P), RXRMAIN_DRAINED);
    EXPECT_EQ(giRetries, 1);
    EXPECT_STREQ(RxrGlobal()->acTimeStamp, "AFTER");
}

} // namespace
