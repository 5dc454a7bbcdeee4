// Recovery levels, raise and retry.
//
// Frames that arm a level hold nothing with a destructor between the
// KZMSETJMP and the raise that lands there; what must survive the jump is
// volatile.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "kzmtest.h"

using kzmtest::KernelTest;

namespace {

using Recovery = KernelTest;

// Pushes a level on N and raises sCode under it; answers what KZMSETJMP
// answered at xRecover.  The level is popped again.
int RaiseUnder(procnode *N, int16_t sCode)
{
    recoverynode *prLevel = GETRECOVERYNODE();
    PUSHRECOVERY(prLevel, N);
    volatile int rc = KZMSETJMP(&prLevel->xRecover);
    if (rc == 0)
        KZMRAISE(sCode);
    POPRECOVERY(N);
    return rc;
}

TEST_F(Recovery, RaiseResumesTheInnermostLevelWithItsCode)
{
    for (int16_t sCode : {16, 17, 18, -5, 32767})
        EXPECT_EQ(RaiseUnder(P, sCode), sCode);
    EXPECT_EQ(RaiseUnder(P, 0), 1) << "a code of 0 still resumes as a raise";
    EXPECT_EQ(P->gprRecoveryTop, nullptr);
}

TEST_F(Recovery, NestedLevelsResumeInnermostFirstAndStayPushed)
{
    recoverynode *prOuter = GETRECOVERYNODE();
    PUSHRECOVERY(prOuter, P);
    volatile int iOuterHits = 0;
    volatile int iInnerHits = 0;
    if (KZMSETJMP(&prOuter->xRecover) != 0) {
        iOuterHits = iOuterHits + 1;
    } else {
        recoverynode *prInner = GETRECOVERYNODE();
        PUSHRECOVERY(prInner, P);
        EXPECT_EQ(P->gprRecoveryTop, prInner);
        EXPECT_EQ(prInner->gprOuter, prOuter);
        EXPECT_EQ(prInner->gprOwner, P);
        if (KZMSETJMP(&prInner->xRecover) != 0) {
            iInnerHits = iInnerHits + 1;
            // The level a raise resumed is still the innermost one.
            EXPECT_EQ(P->gprRecoveryTop, prInner);
            POPRECOVERY(P);
            EXPECT_EQ(P->gprRecoveryTop, prOuter);
            KZMRAISE(17); // now the outer level
        }
        KZMRAISE(16);
    }
    EXPECT_EQ(iInnerHits, 1);
    EXPECT_EQ(iOuterHits, 1);
    POPRECOVERY(P);
    EXPECT_EQ(P->gprRecoveryTop, nullptr);
}

TEST_F(Recovery, InnermostIsTheLastPushedOverAllNodes)
{
    procnode *Q = GETEXTPROCNODE();
    recoverynode *prP = GETRECOVERYNODE();
    PUSHRECOVERY(prP, P);
    volatile int iTrail = 0; // one digit per level reached: 1 for Q's, 2 for P's
    if (KZMSETJMP(&prP->xRecover) != 0) {
        iTrail = iTrail * 10 + 2;
    } else {
        recoverynode *prQ = GETRECOVERYNODE();
        PUSHRECOVERY(prQ, Q);
        if (KZMSETJMP(&prQ->xRecover) != 0) {
            iTrail = iTrail * 10 + 1;
            // Q's levels go with Q; a raise then reaches P's level.
            RETPROCNODE(Q);
            POPRECOVERY(Q);
            KZMRAISE(17);
        }
        KZMRAISE(17); // lands in Q's level: it was pushed last
    }
    EXPECT_EQ(iTrail, 12);
    POPRECOVERY(P);
}

TEST_F(Recovery, PopAllRemovesOnlyTheNodesOwnLevels)
{
    procnode *Q = GETEXTPROCNODE();
    size_t before = KzmLiveRecoveryCount();
    recoverynode *prP = GETRECOVERYNODE();
    PUSHRECOVERY(prP, P);
    PUSHRECOVERY(GETRECOVERYNODE(), Q);
    PUSHRECOVERY(GETRECOVERYNODE(), Q);
    POPALLRECOVERY(Q);
    EXPECT_EQ(Q->gprRecoveryTop, nullptr);
    EXPECT_EQ(P->gprRecoveryTop, prP);
    EXPECT_EQ(KzmLiveRecoveryCount(), before + 1);
    EXPECT_EQ(RaiseUnder(Q, 18), 18);
    POPALLRECOVERY(P);
    EXPECT_EQ(KzmLiveRecoveryCount(), before);
    RETPROCNODE(Q);
}

TEST_F(Recovery, PopsOnANodeGivenBackAreHarmless)
{
    size_t before = KzmLiveRecoveryCount();
    procnode *N = GETEXTPROCNODE();
    PUSHRECOVERY(GETRECOVERYNODE(), N);
    PUSHRECOVERY(GETRECOVERYNODE(), N);
    RETPROCNODE(N);
    EXPECT_EQ(KzmLiveRecoveryCount(), before);
    // The sanitizer build sees any touch of the freed node.
    POPRECOVERY(N);
    POPALLRECOVERY(N);
    POPRECOVERY(nullptr);
    POPALLRECOVERY(nullptr);
    POPRECOVERY(P); // a live node without levels
    EXPECT_EQ(P->gprRecoveryTop, nullptr);
}

// The shape of the main routine: level 1 catches, opens level 2, tears the
// node down, pops every level of the node it just gave back.
int MainRoutineShape(procnode *N, bool fRaiseInTearDown)
{
    recoverynode *prLevel1 = GETRECOVERYNODE();
    PUSHRECOVERY(prLevel1, N);
    if (KZMSETJMP(&prLevel1->xRecover) != 0) {
        recoverynode *prLevel2 = GETRECOVERYNODE();
        PUSHRECOVERY(prLevel2, N);
        if (KZMSETJMP(&prLevel2->xRecover) != 0) {
            POPALLRECOVERY(N);
            RETPROCNODE(N);
            return 3;
        }
        if (fRaiseInTearDown)
            KZMRAISE(16);
        RETPROCNODE(N);
        POPALLRECOVERY(N);
        return 2;
    }
    KZMRAISE(17);
}

TEST_F(Recovery, MainRoutineLevelsUnwindCleanly)
{
    size_t before = KzmLiveRecoveryCount();
    EXPECT_EQ(MainRoutineShape(GETEXTPROCNODE(), false), 2);
    EXPECT_EQ(KzmLiveRecoveryCount(), before);
    EXPECT_EQ(MainRoutineShape(GETEXTPROCNODE(), true), 3);
    EXPECT_EQ(KzmLiveRecoveryCount(), before);
    // Nothing of theirs is left pushed: a raise reaches our own level.
    EXPECT_EQ(RaiseUnder(P, 18), 18);
}

TEST_F(Recovery, RetryResumesAtXRetry)
{
    recoverynode *prLevel = GETRECOVERYNODE();
    PUSHRECOVERY(prLevel, P);
    volatile int iPasses = 0;
    volatile int iRetryRc = 0;
    int rc = KZMSETJMP(&prLevel->xRetry);
    if (rc != 0)
        iRetryRc = rc;
    if (KZMSETJMP(&prLevel->xRecover) != 0) {
        ADD_FAILURE() << "a retry must not resume at xRecover";
    } else {
        iPasses = iPasses + 1;
        if (iPasses < 3)
            KZMRETRY();
    }
    EXPECT_EQ(iPasses, 3);
    EXPECT_EQ(iRetryRc, 1);
    POPRECOVERY(P);
}

TEST_F(Recovery, BadPushesRaise)
{
    procnode *N = GETEXTPROCNODE();
    RETPROCNODE(N);
    recoverynode *prPushed = GETRECOVERYNODE();
    PUSHRECOVERY(prPushed, P);
    using qvt::test::CatchRaise;
    EXPECT_EQ(CatchRaise(P, [] { PUSHRECOVERY(nullptr, nullptr); }), KZM_RAISE_BADCALL);
    EXPECT_EQ(CatchRaise(P, [&] { PUSHRECOVERY(prPushed, P); }), KZM_RAISE_BADCALL);
    size_t before = KzmLiveRecoveryCount();
    recoverynode *prFresh = GETRECOVERYNODE();
    EXPECT_EQ(CatchRaise(P, [&] { PUSHRECOVERY(prFresh, N); }), KZM_RAISE_BADCALL);
    EXPECT_EQ(P->gprRecoveryTop, prPushed);
    POPRECOVERY(P);
    EXPECT_EQ(KzmLiveRecoveryCount(), before);
    // The refused level can still be pushed where it belongs.
    PUSHRECOVERY(prFresh, P);
    POPRECOVERY(P);
}

std::string FileText(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST_F(Recovery, RaiseWithNoLevelTracesReportsAndAborts)
{
    char acDir[] = "/tmp/kzmtestXXXXXX";
    ASSERT_NE(mkdtemp(acDir), nullptr);
    std::string path = std::string(acDir) + "/trace";
    EXPECT_DEATH(
        {
            setenv("QVTKZM_TRACE", path.c_str(), 1);
            KzmTraceReopen();
            KZMRAISE(17);
        },
        "KZMRAISE 17: no recovery level is pushed");
    EXPECT_NE(FileText(path).find("KZMRAISE 17: no recovery level"), std::string::npos)
        << "the record must reach the file before the abort";
    EXPECT_DEATH(KZMRETRY(), "KZMRETRY 0: no recovery level is pushed");
    unlink(path.c_str());
    rmdir(acDir);
}

} // namespace
