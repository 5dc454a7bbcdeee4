// Creation and tear-down of the RXR process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "process/global.h"
#include "process/rxrsrv.h"
#include "rsd/rxrcom.h"
#include "support/pty.h"
#include "win16test.h"

namespace {

// Follows a process from RxrInit to its end through RxrCleanUp or WEP, and checks what each leaves
// behind: the node, the state record, the port, the local blocks and the stored process
// identifier. That identifier is kept under the key RXRPIDID, whose length of 9 includes the NUL;
// PidRecordHolds is true when the stored value has the right size and equals the expected one.
// Tests save pointers and port identifiers before a tear-down, because the record holding them
// goes away with it.
bool PidRecordHolds(pid npExpected)
{
    char acData[8] = {};
    // Room on the way in, stored length on the way out.
    uint16_t usLength = sizeof acData;
    if (KzmLookupRecord("RXRPIDID", 9, acData, &usLength) != 0)
        return false;
    pid npStored;
    memcpy(&npStored, acData, sizeof npStored);
    return usLength == sizeof(pid) && npStored == npExpected;
}

// Ends the process for tests that leave it running. It goes by gprProcNode, so a test that clears
// that pointer has to clean up its node itself.
class Process : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (gprProcNode != nullptr)
            RxrCleanUp(gprProcNode);
    }
};

TEST_F(Process, InitLeavesEveryFieldOfTheStateRecordAsDocumented)
{
    gprProcNode = RxrInit();
    ASSERT_NE(gprProcNode, nullptr);
    EXPECT_STREQ(gprProcNode->szName, "RXR");
    EXPECT_NE(gprProcNode->nExt.rWinExt.gpEntryPoint, nullptr);
    EXPECT_EQ(gprProcNode->sState, 0);
    const traceinfo *prTrace = gprProcNode->gprTraceInfo;
    // With flags of 0 or 1, a sum of 4 means that the four are on.
    EXPECT_EQ(prTrace->fTraceEnabled + prTrace->fMsgTrace + prTrace->fDataTrace + prTrace->fServiceTrace, 4);
    EXPECT_EQ(prTrace->gpagpcPrivateMsgNames, agpcPrivateMsgNames);
    EXPECT_STREQ(agpcPrivateMsgNames[4], "RSD_RSP_AUTH");

    const global *g = RxrGlobal();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(memcmp(g->acEyeCatcher, "GLOBAL \0", 9), 0);
    EXPECT_EQ(g->sBlockWait, 500);
    EXPECT_NE(g->gpcCommBuff, nullptr);

    // Every other byte of the record is zero.
    global rExpected;
    // Clears padding as well as fields, since the block comparison below looks at raw bytes.
    memset(&rExpected, 0, sizeof rExpected);
    memcpy(rExpected.acEyeCatcher, "GLOBAL ", 8);
    rExpected.gpcCommBuff = g->gpcCommBuff;
    rExpected.sBlockWait = 500;
    // Covers the stretch from fRsdSetupDone up to the buffer pointer in one go; the fields checked
    // after it are compared one by one.
    EXPECT_EQ(memcmp(&rExpected.fRsdSetupDone, &g->fRsdSetupDone,
                     offsetof(global, gpcCommBuff) - offsetof(global, fRsdSetupDone)), 0);
    EXPECT_EQ(g->sIdComDev, 0);
    EXPECT_EQ(g->sLength, 0);
    EXPECT_EQ(g->lReturn, 0);
    EXPECT_EQ(g->fAuthInProcess, 0);
    EXPECT_EQ(memcmp(rExpected.acRetStr, g->acRetStr, sizeof g->acRetStr), 0);

    EXPECT_TRUE(PidRecordHolds(gprProcNode->nPid));
}

TEST_F(Process, CleanUpOfNullDoesNothing)
{
    gprProcNode = RxrInit();
    procnode *P = gprProcNode;
    RxrCleanUp(nullptr);
    EXPECT_EQ(gprProcNode, P);
    EXPECT_TRUE(KzmIsLiveProcNode(P));
}

TEST_F(Process, CleanUpWithoutStateRecordStillDeletesTheRecordAndNode)
{
    gprProcNode = RxrInit();
    procnode *P = gprProcNode;
    void *pvGlobal = P->upvGlobal;
    // Without this pointer the clean-up can neither find nor free the record, but must still
    // delete the identifier and the node.
    P->upvGlobal = nullptr;
    RxrCleanUp(P);
    EXPECT_EQ(gprProcNode, nullptr);
    EXPECT_FALSE(KzmIsLiveProcNode(P));
    // With no buffer given the lookup just tells whether the key exists; nonzero means it does
    // not.
    EXPECT_NE(KzmLookupRecord("RXRPIDID", 9, nullptr, nullptr), 0);
    // The record was skipped, not freed: hand it back ourselves.
    HLOCAL h = LocalHandle(static_cast<char *>(pvGlobal) - 2);
    ASSERT_NE(h, 0);
    LocalUnlock(h);
    LocalFree(h);
}

TEST_F(Process, WepWithoutProcessReturnsOne)
{
    ASSERT_EQ(gprProcNode, nullptr);
    EXPECT_EQ(WEP(0), 1);
    EXPECT_EQ(gprProcNode, nullptr);
}

TEST_F(Process, WepClosesAnOpenPortAndTakesEverythingDown)
{
    qvt::test::Pty pty;
    setenv("QVTRXR_COM2", pty.path().c_str(), 1);
    // Counted before RxrInit, so the same number after WEP shows that the process left no local
    // block behind.
    size_t blocks = LocalBlockCount();
    gprProcNode = RxrInit();
    procnode *P = gprProcNode;
    ASSERT_GT(OpenCom("COM2"), 0);
    // Kept in a local because WEP frees the record; afterwards Win16CommFd gives -1 for this
    // identifier once the port is closed.
    int16_t sId = RxrGlobal()->sIdComDev;
    ASSERT_GE(Win16CommFd(sId), 0);

    EXPECT_EQ(WEP(0), 1);
    EXPECT_EQ(gprProcNode, nullptr);
    EXPECT_FALSE(KzmIsLiveProcNode(P));
    EXPECT_EQ(Win16CommFd(sId), -1);
    EXPECT_EQ(LocalBlockCount(), blocks);
    EXPECT_NE(KzmLookupRecord("RXRPIDID", 9, nullptr, nullptr), 0);

    // The port is free again for another opener.
    int fd = open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        close(fd);
    unsetenv("QVTRXR_COM2");
}

// The tear-down closes the port by the identifier of the node it is given:
// no current node is needed for it (the unload may run with none).
TEST_F(Process, CleanUpClosesThePortOfTheNodeItIsGivenWithNoCurrentNode)
{
    qvt::test::Pty pty;
    setenv("QVTRXR_COM2", pty.path().c_str(), 1);
    gprProcNode = RxrInit();
    procnode *P = gprProcNode;
    ASSERT_GT(OpenCom("COM2"), 0);
    int16_t sId = RxrGlobal()->sIdComDev;
    ASSERT_GE(Win16CommFd(sId), 0);

    // From here the port identifier can be had only through P, and the fixture's tear-down finds
    // nothing to do.
    gprProcNode = nullptr;
    RxrCleanUp(P);
    EXPECT_EQ(Win16CommFd(sId), -1);
    EXPECT_FALSE(KzmIsLiveProcNode(P));
    unsetenv("QVTRXR_COM2");
}

} // namespace
