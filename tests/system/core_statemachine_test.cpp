// The generic state machine, with test tables of its own.
#include <gtest/gtest.h>

#include <kzmtrace.h>
#include <string>
#include <vector>

#include "port/kzmstat.h"

namespace {

// Holds the names of the handlers that ran, in call order. SetUp empties it, and a test that makes
// several runs must empty it between them.
std::vector<std::string> gCalls;

// The handlers differ in what they return: 1 is B's state value, -1 keeps the current state, 0 is
// A's own value, and 2 equals the number of states in rTable, which stands for STOP.
int16_t ToB(msgheader *) { gCalls.push_back("ToB"); return 1; }
int16_t Keep(msgheader *) { gCalls.push_back("Keep"); return -1; }
int16_t Same(msgheader *) { gCalls.push_back("Same"); return 0; }
int16_t ToStop(msgheader *) { gCalls.push_back("ToStop"); return 2; }
int16_t First(msgheader *) { gCalls.push_back("First"); return -1; }
int16_t Second(msgheader *) { gCalls.push_back("Second"); return -1; }

// Input 15 is listed twice to show which entry is taken, and 13 has no function. The count 8 in rA
// must follow when an entry is added or removed here.
const input arA[] = {{10, ToB}, {11, Keep}, {12, Same}, {13, nullptr}, {14, ToStop},
                     {15, First}, {15, Second}, {0xFFFF, Keep}};
const input arB[] = {{20, Keep}};
const state rA = {"A", 0, 8, arA};
const state rB = {"B", 1, 1, arB};
// Sits at index 1 of agprBad but carries the value 7, so the record's value disagrees with its
// position.
const state rBadValue = {"BAD", 7, 1, arB};
const state *const agpr[] = {&rA, &rB};
const state *const agprBad[] = {&rA, &rBadValue};
const statetable rTable = {"TestTable", 2, agpr};
const statetable rBadTable = {"BadTable", 2, agprBad};

class StateMachine : public ::testing::Test {
protected:
    void SetUp() override
    {
        P = GETEXTPROCNODE();
        P->gprTraceInfo->fTraceEnabled = 1;
        gCalls.clear();
        KzmTraceClear();
    }
    void TearDown() override { RETPROCNODE(P); }

    // The state comes in by value and the machine updates this local copy through its address, so
    // the caller gets the resulting state and can start each run from any value.
    int16_t Run(const statetable &t, int16_t sState, uint32_t ulInput)
    {
        CallStateMachine(&t, &sState, ulInput, nullptr, P, 1, "test", 1);
        return sState;
    }

    msgheader *Msg(uint32_t ulType)
    {
        return GETMSG(ulType, 0, P, 1, "test", 1);
    }

    // Keeps the state machine's own entry and exit records and puts the event number in front of
    // the text, so that a test can check both in one string.
    std::vector<std::string> Traces()
    {
        std::vector<std::string> v;
        for (const auto &r : KzmTraceSnapshot())
            if (r.usEvent == CALLSMI_EVENT || r.usEvent == CALLSMO_EVENT)
                v.push_back(std::to_string(r.usEvent) + " " + r.sText);
        return v;
    }

    procnode *P = nullptr;
};

struct Case {
    const char *name;
    int16_t sStart;
    uint32_t ulInput;
    int16_t sEnd;
    std::vector<std::string> calls;
};

TEST_F(StateMachine, DispatchTable)
{
    // 0x1000A is 10 in its low 16 bits, so a comparison cut to 16 bits would wrongly run ToB.
    // Start state 2 is one past the last index of the two-state table.
    const Case cases[] = {
        {"handler moves to B", 0, 10, 1, {"ToB"}},
        {"handler keeps the state", 0, 11, 0, {"Keep"}},
        {"handler returns the same state", 0, 12, 0, {"Same"}},
        {"null Function consumes the input", 0, 13, 0, {}},
        {"unknown input ends", 0, 99, -1, {}},
        {"input above 65535 never matches", 0, 0x1000A, -1, {}},
        {"first matching entry wins", 0, 15, 0, {"First"}},
        {"65535 matches", 0, 0xFFFF, 0, {"Keep"}},
        {"-1 on entry", -1, 10, -1, {}},
        {"STOP on entry is out of range", 2, 10, -1, {}},
        {"handler may return STOP", 0, 14, 2, {"ToStop"}},
    };
    for (const Case &c : cases) {
        gCalls.clear();
        EXPECT_EQ(Run(rTable, c.sStart, c.ulInput), c.sEnd) << c.name;
        EXPECT_EQ(gCalls, c.calls) << c.name;
    }
}

TEST_F(StateMachine, StateRecordWithAnotherValueIsAnError)
{
    // Input 20 is listed in arB, so the handler would run if the record's value of 7 were not
    // compared with state 1.
    EXPECT_EQ(Run(rBadTable, 1, 20), -1);
    EXPECT_TRUE(gCalls.empty());
}

TEST_F(StateMachine, TracesNameTheTableStatesAndInput)
{
    Run(rTable, 0, 10);
    Run(rTable, -1, 10);
    Run(rTable, 0, 14);
    auto t = Traces();
    // Three runs leave an entry and an exit record each: t[0] and t[1] for the move to B, t[2] and
    // t[3] for the start at -1, t[4] and t[5] for the run ending in state 2, which has no record
    // to name.
    ASSERT_EQ(t.size(), 6u);
    for (const char *want : {"TestTable", "A", "10"})
        EXPECT_NE(t[0].find(want), std::string::npos) << t[0];
    EXPECT_EQ(t[0].rfind("4 ", 0), 0u);
    EXPECT_EQ(t[1].rfind("5 ", 0), 0u);
    EXPECT_NE(t[1].find("B"), std::string::npos) << t[1];
    EXPECT_NE(t[2].find("ERROR"), std::string::npos) << t[2];
    EXPECT_NE(t[3].find("ERROR"), std::string::npos) << t[3];
    EXPECT_NE(t[3].find("-1"), std::string::npos) << t[3];
    EXPECT_NE(t[5].find("UNKNOWN"), std::string::npos) << t[5];

    KzmTraceClear();
    int16_t s = 0;
    // Differs from Run in the sixth argument, 0 instead of 1, and that alone keeps the records
    // out.
    CallStateMachine(&rTable, &s, 10, nullptr, P, 0, "test", 1);
    EXPECT_TRUE(Traces().empty());
}

TEST_F(StateMachine, StateChangeMovesTheSaveSetToTheFrontOfBothLists)
{
    msgheader *s1 = Msg(1), *s2 = Msg(2), *sp = Msg(3), *w1 = Msg(4), *wp = Msg(5);
    // The priority flag is set before queueing, because it decides which of a queue's two lists
    // the message joins.
    sp->fPriority = 1;
    wp->fPriority = 1;
    QUEUEMSG(s1, &P->rmqSaveSet, P, 1, "test", 1);
    QUEUEMSG(s2, &P->rmqSaveSet, P, 1, "test", 1);
    QUEUEMSG(sp, &P->rmqSaveSet, P, 1, "test", 1);
    QUEUEMSG(w1, &P->rmqInternal, P, 1, "test", 1);
    QUEUEMSG(wp, &P->rmqInternal, P, 1, "test", 1);

    EXPECT_EQ(Run(rTable, 0, 10), 1);

    EXPECT_EQ(P->rmqSaveSet.gprmhNormalTop, nullptr);
    EXPECT_EQ(P->rmqSaveSet.gprmhPriorityTop, nullptr);
    std::vector<uint32_t> order;
    while (msgheader *m = DEQUEUEMSG(&P->rmqInternal, P, 1, "test", 1)) {
        order.push_back(m->ulType);
        RETMSG(m, P, 1, "test", 1);
    }
    // Priority messages come out first, with the saved 3 ahead of the waiting 5. Then come the
    // normal ones, the saved 1 and 2 in their old order ahead of the waiting 4.
    EXPECT_EQ(order, (std::vector<uint32_t>{3, 5, 1, 2, 4}));
}

TEST_F(StateMachine, SynchReceiverTakesTheSaveSetIntoItsSynchQueue)
{
    P->nExt.rWinExt.fSynchReceiver = 1;
    msgheader *s1 = Msg(1);
    QUEUEMSG(s1, &P->rmqSaveSet, P, 1, "test", 1);
    EXPECT_EQ(Run(rTable, 0, 10), 1);
    // With a single saved message, top and bottom of the synch queue are the same message, and the
    // internal queue gets nothing.
    EXPECT_EQ(P->nExt.rWinExt.rmqSynchMsg.gprmhNormalTop, s1);
    EXPECT_EQ(P->nExt.rWinExt.rmqSynchMsg.gprmhNormalBottom, s1);
    EXPECT_EQ(P->rmqInternal.gprmhNormalTop, nullptr);
}

TEST_F(StateMachine, NoChangeMovesNothing)
{
    msgheader *s1 = Msg(1);
    QUEUEMSG(s1, &P->rmqSaveSet, P, 1, "test", 1);
    // Input 11 returns -1, 12 returns the current state, and 99 is unknown. The last one ends the
    // run at -1, yet that does not count as a change that releases the save set.
    for (uint32_t in : {11u, 12u, 99u}) {
        Run(rTable, 0, in);
        EXPECT_EQ(P->rmqSaveSet.gprmhNormalTop, s1) << in;
        EXPECT_EQ(P->rmqInternal.gprmhNormalTop, nullptr) << in;
    }
}

} // namespace
