// Messages, queues and delivery by pid.
#include "kzmtest.h"

using kzmtest::KernelTest;
using qvt::test::CatchRaise;

namespace {

// Msg tags each message with a small number and Drain turns the order in which a queue gives them
// up into a string, so the ordering tests compare one short text instead of chains of pointers.
class Messages : public KernelTest {
protected:
    // A message whose first payload byte tells it apart.
    msgheader *Msg(uint8_t id, uint8_t fPriority = 0)
    {
        msgheader *m = GETMSG(2200 + id, 4, P, 1, "test", 1);
        m->fPriority = fPriority;
        // Drain prints this byte as '0' + id, so ids from 0 to 9 come out as a single digit.
        Payload(m)[0] = id;
        return m;
    }
    static unsigned char *Payload(msgheader *m) { return reinterpret_cast<unsigned char *>(m + 1); }

    // Takes everything off the queue; answers the ids in the order taken.
    std::string Drain(msgqueue *q, bool fReceive)
    {
        std::string s;
        for (;;) {
            // RECEIVENEXTMSG raises on an empty queue where DEQUEUEMSG answers null, so the
            // receive path has to look at both tops before it calls.
            bool fAny = q->gprmhNormalTop != nullptr || q->gprmhPriorityTop != nullptr;
            msgheader *m = fReceive ? (fAny ? RECEIVENEXTMSG(q, P, 1, "test", 1) : nullptr)
                                    : DEQUEUEMSG(q, P, 1, "test", 1);
            if (m == nullptr)
                break;
            // A link left in a message taken off could drag its old neighbours along when it is
            // queued again.
            EXPECT_EQ(m->gprmhNext, nullptr);
            s += static_cast<char>('0' + Payload(m)[0]);
            RETMSG(m, P, 1, "test", 1);
        }
        // Both bottoms must be cleared along with the tops: one left behind would still point at a
        // message given back above.
        EXPECT_EQ(q->gprmhNormalBottom, nullptr);
        EXPECT_EQ(q->gprmhPriorityBottom, nullptr);
        return s;
    }
};

TEST_F(Messages, GetMsgGivesAZeroFilledRecordWithItsHeaderSet)
{
    size_t before = KzmLiveMessageCount();
    // The lengths are the empty payload, the smallest, an odd size, a larger one and the limit
    // itself, which is still allowed. For 0 the byte loop below makes no pass.
    for (uint32_t len : {0u, 1u, 17u, 1000u, uint32_t{KZM_MSG_MAX_LENGTH}}) {
        msgheader *m = GETMSG(2203, len, P, 1, "test", 1);
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(m->szEyeCatcher, "KZMMSG");
        EXPECT_EQ(m->ulType, 2203u);
        EXPECT_EQ(m->ulLength, len);
        EXPECT_NE(m->gpvHandle, nullptr);
        EXPECT_EQ(m->gprmhNext, nullptr);
        EXPECT_EQ(m->npSender, 0u);
        EXPECT_EQ(m->fPriority, 0);
        const unsigned char *pb = Payload(m);
        for (uint32_t i = 0; i < len; ++i)
            ASSERT_EQ(pb[i], 0) << i;
        std::memset(Payload(m), 0x5A, len); // the whole payload is ours to write
        EXPECT_EQ(KzmLiveMessageCount(), before + 1);
        RETMSG(m, P, 1, "test", 1);
        EXPECT_EQ(KzmLiveMessageCount(), before);
    }
}

TEST_F(Messages, GetMsgRaisesForALengthBeyondTheLimit)
{
    size_t before = KzmLiveMessageCount();
    // One past the limit is the boundary; the largest uint32_t would wrap to a small size if a
    // header length were added to it in 32 bits.
    for (uint32_t len : {uint32_t{KZM_MSG_MAX_LENGTH} + 1, 0xFFFFFFFFu})
        EXPECT_EQ(CatchRaise(P, [&] { GETMSG(2203, len, P, 1, "test", 1); }), KZM_RAISE_NOMEM)
            << len;
    EXPECT_EQ(KzmLiveMessageCount(), before);
}

TEST_F(Messages, QueuesTakeThePriorityListFirstEachInOrder)
{
    struct Case {
        const char *what;
        const char *queued; // ids; an upper-case letter marks a priority message
        // In "12AB3" A and B become priority messages 1 and 2 and are taken first, then the normal
        // 1, 2 and 3 follow, which gives "12123".
        const char *taken;
    } cases[] = {
        {"normal only", "123", "123"},
        {"priority only", "ABC", "123"},
        {"priority overtakes", "12AB3", "12" "123"},
        {"priority last", "123A", "1123"},
        {"one of each", "1A", "11"},
        {"nothing", "", ""},
    };
    for (bool fReceive : {false, true})
        for (const Case &c : cases) {
            msgqueue q{};
            for (const char *pc = c.queued; *pc; ++pc) {
                // Digits sort below letters in ASCII, so the comparison alone tells the two kinds
                // apart; 'B' then becomes id 'B' - 'A' + 1 = 2.
                bool fPrio = *pc >= 'A';
                QUEUEMSG(Msg(static_cast<uint8_t>(fPrio ? *pc - 'A' + 1 : *pc - '0'), fPrio), &q,
                         P, 1, "test", 1);
            }
            EXPECT_EQ(Drain(&q, fReceive), c.taken) << c.what << (fReceive ? " (receive)" : "");
            // A drained queue takes new messages as a fresh one does.
            QUEUEMSG(Msg(7), &q, P, 1, "test", 1);
            QUEUEMSG(Msg(8, 1), &q, P, 1, "test", 1);
            EXPECT_EQ(Drain(&q, fReceive), "87") << c.what;
        }
}

TEST_F(Messages, QueueMsgKeepsBothEndsOfTheList)
{
    msgqueue q{};
    msgheader *a = Msg(1), *b = Msg(2), *c = Msg(3, 1);
    for (msgheader *m : {a, b, c})
        QUEUEMSG(m, &q, P, 1, "test", 1);
    EXPECT_EQ(q.gprmhNormalTop, a);
    EXPECT_EQ(a->gprmhNext, b);
    EXPECT_EQ(q.gprmhNormalBottom, b);
    EXPECT_EQ(b->gprmhNext, nullptr);
    // A list with a single message has it as top and bottom at once; a and b do not show up here.
    EXPECT_EQ(q.gprmhPriorityTop, c);
    EXPECT_EQ(q.gprmhPriorityBottom, c);
    EXPECT_EQ(Drain(&q, false), "312");
}

TEST_F(Messages, EmptyQueuesAnswerNullOrRaise)
{
    msgqueue q{};
    EXPECT_EQ(DEQUEUEMSG(&q, P, 1, "test", 1), nullptr);
    EXPECT_EQ(CatchRaise(P, [&] { RECEIVENEXTMSG(&q, P, 1, "test", 1); }), KZM_RAISE_BADCALL);
    EXPECT_EQ(CatchRaise(P, [&] { DEQUEUEMSG(nullptr, P, 1, "test", 1); }), KZM_RAISE_BADCALL);
    EXPECT_EQ(CatchRaise(P, [&] { QUEUEMSG(nullptr, &q, P, 1, "test", 1); }), KZM_RAISE_BADCALL);
    EXPECT_TRUE(AnyTextHas("RECEIVENEXTMSG: the queue is empty"));
}

TEST_F(Messages, SendByPidDeliversToTheReceiversQueueWithBothPids)
{
    procnode *R = GETEXTPROCNODE();
    msgheader *m = Msg(1);
    EXPECT_EQ(SENDBYPID(R->nPid, m, P, 1, "test", 1), KZM_SEND_OK);
    EXPECT_EQ(m->npSender, P->nPid);
    EXPECT_EQ(m->npReceiver, R->nPid);
    // The receiver's queue holds the very record that was sent, not a copy, so the sender no
    // longer owns it after KZM_SEND_OK.
    EXPECT_EQ(R->rmqInternal.gprmhNormalTop, m);

    msgheader *mp = Msg(2, 1);
    EXPECT_EQ(SENDBYPID(R->nPid, mp, P, 1, "test", 1), KZM_SEND_OK);
    EXPECT_EQ(R->rmqInternal.gprmhPriorityTop, mp);

    // A synchronous receiver gets it on its synchronous queue.
    R->nExt.rWinExt.fSynchReceiver = 1;
    msgheader *ms = Msg(3);
    EXPECT_EQ(SENDBYPID(R->nPid, ms, P, 1, "test", 1), KZM_SEND_OK);
    EXPECT_EQ(R->nExt.rWinExt.rmqSynchMsg.gprmhNormalTop, ms);
    EXPECT_EQ(R->rmqInternal.gprmhNormalTop, m);
    EXPECT_EQ(m->gprmhNext, nullptr);

    // A process may send to itself.
    msgheader *mself = Msg(4);
    EXPECT_EQ(SENDBYPID(P->nPid, mself, P, 1, "test", 1), KZM_SEND_OK);
    EXPECT_EQ(P->rmqInternal.gprmhNormalTop, mself);

    // Of the four messages sent, m, mp and ms are with R and mself is with P, so just the first
    // three may go with R.
    size_t before = KzmLiveMessageCount();
    RETPROCNODE(R); // takes the three messages delivered to it along
    EXPECT_EQ(KzmLiveMessageCount(), before - 3);
}

TEST_F(Messages, SendByPidToNoProcessDisposesOfTheMessage)
{
    procnode *R = GETEXTPROCNODE();
    // The pid is copied out first, since R must not be read once it is given back.
    pid npGone = R->nPid;
    RETPROCNODE(R);
    size_t before = KzmLiveMessageCount();
    for (pid np : {npGone, pid{0}, pid{0xFFFFFFF0u}}) {
        // A send that finds no receiver still uses up the message: the caller has nothing to give
        // back, and the count would grow by one a pass if it were left alive.
        EXPECT_NE(SENDBYPID(np, Msg(1), P, 1, "test", 1), KZM_SEND_OK) << np;
        EXPECT_EQ(KzmLiveMessageCount(), before) << np;
    }
}

TEST_F(Messages, ForeignPointersAreLeftAlone)
{
    // This header lives on the stack, so the kernel must recognise that it did not hand it out;
    // freeing it or queueing it would corrupt memory or leave a dangling link.
    msgheader rFake{};
    size_t before = KzmLiveMessageCount();
    RETMSG(&rFake, P, 1, "test", 1);
    RETMSG(nullptr, P, 1, "test", 1);
    EXPECT_EQ(SENDBYPID(P->nPid, &rFake, P, 1, "test", 1), KZM_SEND_BADMSG);
    EXPECT_EQ(P->rmqInternal.gprmhNormalTop, nullptr);

    // A message given back twice is freed once.
    msgheader *m = Msg(1);
    RETMSG(m, P, 1, "test", 1);
    RETMSG(m, P, 1, "test", 1);
    EXPECT_EQ(KzmLiveMessageCount(), before);
    EXPECT_TRUE(AnyTextHas("not a message of this kernel"));
}

} // namespace
