// Process nodes and the memory that goes with them.
#include <set>

#include "kzmtest.h"

using kzmtest::KernelTest;
using qvt::test::CatchRaise;

namespace {

// Bottoms count as much as tops: QUEUEMSG appends at a bottom, so a stale one matters even when
// the top is null.
bool QueueEmpty(const msgqueue &q)
{
    return q.gprmhNormalTop == nullptr && q.gprmhNormalBottom == nullptr &&
           q.gprmhPriorityTop == nullptr && q.gprmhPriorityBottom == nullptr;
}

using Nodes = KernelTest;

TEST_F(Nodes, NewNodeIsEmptyWithTraceSettingsAllOff)
{
    procnode *N = GETEXTPROCNODE();
    ASSERT_NE(N, nullptr);
    EXPECT_EQ(N->szName[0], '\0');
    EXPECT_NE(N->nPid, 0u);
    EXPECT_EQ(N->upvGlobal, nullptr);
    EXPECT_EQ(N->sState, 0);
    EXPECT_TRUE(QueueEmpty(N->rmqInternal));
    EXPECT_TRUE(QueueEmpty(N->rmqSaveSet));
    EXPECT_TRUE(QueueEmpty(N->nExt.rWinExt.rmqSynchMsg));
    EXPECT_EQ(N->nExt.rWinExt.fSynchReceiver, 0);
    EXPECT_EQ(N->gprRecoveryTop, nullptr);

    const traceinfo *T = N->gprTraceInfo;
    ASSERT_NE(T, nullptr);
    // OR-ing the four flags gives 0 only when each of them is 0.
    EXPECT_EQ(T->fTraceEnabled | T->fDataTrace | T->fMsgTrace | T->fServiceTrace, 0);
    EXPECT_EQ(T->gprInternalTop, nullptr);
    EXPECT_EQ(T->gpagpcPrivateMsgNames, nullptr);
    EXPECT_NE(T, P->gprTraceInfo) << "each node has trace settings of its own";

    // One record tree for every node.
    ASSERT_NE(N->nExt.rWinExt.gpgpvBTreeRoot, nullptr);
    EXPECT_EQ(N->nExt.rWinExt.gpgpvBTreeRoot, P->nExt.rWinExt.gpgpvBTreeRoot);

    EXPECT_TRUE(KzmIsLiveProcNode(N));
    EXPECT_EQ(KzmFindProcNode(N->nPid), N);
    RETPROCNODE(N);
}

TEST_F(Nodes, PidsAreFreshAndNeverHandedOutAgain)
{
    // P's pid goes in first, so a new node that received it would be caught as well.
    std::set<pid> seen{P->nPid};
    for (int i = 0; i < 200; ++i) {
        procnode *N = GETEXTPROCNODE();
        pid np = N->nPid;
        EXPECT_NE(np, 0u);
        EXPECT_TRUE(seen.insert(np).second) << "pid " << np << " handed out twice";
        // Two of every three nodes are given back and then looked up as gone; the third is looked
        // up while live. Passes 1 and 2 go the first way, passes 0 and 3 the second.
        if (i % 3 != 0) {
            RETPROCNODE(N);
            EXPECT_FALSE(KzmIsLiveProcNode(N));
            EXPECT_EQ(KzmFindProcNode(np), nullptr);
        } else {
            EXPECT_EQ(KzmFindProcNode(np), N);
            RETPROCNODE(N);
        }
    }
}

TEST_F(Nodes, LivenessAnswersOnlyForLiveNodes)
{
    // One of these has the right type and the other is a mere int, so the answer has to come from
    // the address alone, not from what is stored there.
    procnode rFake{};
    int iOther = 0;
    EXPECT_FALSE(KzmIsLiveProcNode(nullptr));
    EXPECT_FALSE(KzmIsLiveProcNode(&rFake));
    EXPECT_FALSE(KzmIsLiveProcNode(&iOther));
    EXPECT_EQ(KzmFindProcNode(0), nullptr);
    EXPECT_TRUE(KzmIsLiveProcNode(P));
}

TEST_F(Nodes, GivingBackDisposesOfEverythingTheNodeOwns)
{
    // Later counts are compared with these starting values, because P may already hold something.
    size_t usMsgs = KzmLiveMessageCount(), usGmem = KzmLiveGmemCount(),
           usLevels = KzmLiveRecoveryCount();
    procnode *N = GETEXTPROCNODE();

    for (uint32_t len : {0u, 1u, 256u, 70000u}) {
        auto *pb = static_cast<unsigned char *>(GETGMEM(len, N, 1, "test", 1));
        ASSERT_NE(pb, nullptr);
        for (uint32_t i = 0; i < len; ++i)
            ASSERT_EQ(pb[i], 0) << "byte " << i << " of " << len;
        std::memset(pb, 0xA5, len);
    }
    EXPECT_EQ(KzmLiveGmemCount(), usGmem + 4);

    // Messages on both lists of all three queues.
    msgqueue *aq[] = {&N->rmqInternal, &N->rmqSaveSet, &N->nExt.rWinExt.rmqSynchMsg};
    for (msgqueue *q : aq)
        for (uint8_t fPrio : {0, 1, 0, 1}) {
            msgheader *m = GETMSG(2200, 17, N, 1, "test", 1);
            // The priority must be set before queueing, since QUEUEMSG picks the list by it.
            m->fPriority = fPrio;
            QUEUEMSG(m, q, N, 1, "test", 1);
        }
    // Three queues with four messages each, two normal and two priority.
    EXPECT_EQ(KzmLiveMessageCount(), usMsgs + 12);

    // Messages in N's hands: obtained and not queued, and taken from a
    // queue and not given back (a raise in a handler leaves them so).
    GETMSG(2201, 17, N, 1, "test", 1);
    DEQUEUEMSG(&N->rmqInternal, N, 1, "test", 1);
    RECEIVENEXTMSG(&N->rmqSaveSet, N, 1, "test", 1);
    // Twelve queued plus the one that never was: taking a message off a queue does not change the
    // number that are live.
    EXPECT_EQ(KzmLiveMessageCount(), usMsgs + 13);

    // Obtained by N but queued for P: P's now.
    msgheader *mForP = GETMSG(2202, 9, N, 1, "test", 1);
    // Queueing decides who owns the message, not the node that obtained it, so it must outlive N.
    QUEUEMSG(mForP, &P->rmqInternal, N, 1, "test", 1);

    PUSHRECOVERY(GETRECOVERYNODE(), N);
    PUSHRECOVERY(GETRECOVERYNODE(), N);
    EXPECT_EQ(KzmLiveRecoveryCount(), usLevels + 2);

    RETPROCNODE(N);
    EXPECT_FALSE(KzmIsLiveProcNode(N));
    EXPECT_EQ(KzmLiveMessageCount(), usMsgs + 1);
    // P still gets the same record after N is gone; it is the single message in the count above.
    EXPECT_EQ(DEQUEUEMSG(&P->rmqInternal, P, 1, "test", 1), mForP);
    RETMSG(mForP, P, 1, "test", 1);
    EXPECT_EQ(KzmLiveMessageCount(), usMsgs);
    EXPECT_EQ(KzmLiveGmemCount(), usGmem);
    EXPECT_EQ(KzmLiveRecoveryCount(), usLevels);
}

TEST_F(Nodes, GivingBackSomethingElseIsIgnoredAndTraced)
{
    procnode rFake{};
    RETPROCNODE(nullptr);
    RETPROCNODE(&rFake);
    procnode *N = GETEXTPROCNODE();
    RETPROCNODE(N);
    RETPROCNODE(N); // a second time: the node is gone, nothing to free twice
    EXPECT_TRUE(AnyTextHas("not a live process node"));
}

TEST_F(Nodes, GetGmemRaisesRatherThanReturningNull)
{
    // N is made and given back only to supply the table with an address that no longer names a
    // live node.
    procnode *N = GETEXTPROCNODE();
    RETPROCNODE(N);
    struct Case {
        const char *what;
        uint32_t    len;
        procnode   *node;
        int16_t     code;
    } cases[] = {
        {"the largest block", KZM_GMEM_MAX_LENGTH, P, 0},
        {"beyond the largest block", KZM_GMEM_MAX_LENGTH + 1, P, KZM_RAISE_NOMEM},
        {"absurd length", 0xFFFFFFFFu, P, KZM_RAISE_NOMEM},
        {"node given back", 16, N, KZM_RAISE_BADCALL},
        {"no node", 16, nullptr, KZM_RAISE_BADCALL},
    };
    for (const Case &c : cases) {
        size_t before = KzmLiveGmemCount();
        void *pv = nullptr;
        // The raise is caught under P even where the call itself names a dead node or none; a code
        // of 0 stands for no raise.
        EXPECT_EQ(CatchRaise(P, [&] { pv = GETGMEM(c.len, c.node, 1, "test", 1); }), c.code)
            << c.what;
        // The comparison adds 1 for a block obtained and 0 for a refusal, so a failed call must
        // leave nothing behind.
        EXPECT_EQ(KzmLiveGmemCount(), before + (c.code == 0)) << c.what;
        if (c.code == 0) {
            EXPECT_NE(pv, nullptr) << c.what;
        }
    }
}

} // namespace
