// The line at a bound: programs turned away because every room is taken
// get a ticket, a place and a hint of when to try again, and the rooms
// that free go to them in the order of their tickets, whoever asks first.
// Their refusals are traced as a count, not one record each.
#include "bustest.h"

#include <future>
#include <map>
#include <sstream>
#include <thread>

namespace {

using namespace bustest;
using namespace std::chrono_literals;
using kzm::bus::Status;

// A verdict to a SEND: its status and the fields of its reason
// ("retry_us=N place=N ticket=N").
struct Verdict {
    Status                          status = Status::Ok;
    std::map<std::string, uint32_t> hint;
    std::string                     reason;
};

std::optional<Verdict> Told(const std::optional<Bytes> &a)
{
    if (!a || a->size() < 8 || a->at(0) != 0x83 || a->at(5) != 0x02 || a->at(7) != a->size() - 8)
        return std::nullopt;
    Verdict v;
    v.status = static_cast<Status>(a->at(6));
    v.reason.assign(a->begin() + 8, a->end());
    std::istringstream in(v.reason);
    for (std::string field; in >> field;)
        if (auto eq = field.find('='); eq != std::string::npos)
            v.hint[field.substr(0, eq)] = static_cast<uint32_t>(std::stoul(field.substr(eq + 1)));
    return v;
}

class BusLine : public BusTest {
protected:
    void SetUp() override
    {
        BusTest::SetUp();
        Publish();
        KzmLimitFromBus(2003, 1, 2); // one of a program's, two in all
    }

    // A program of its own, greeted.
    RawPeer Program()
    {
        RawPeer p = RawPeer::OfAnotherProgram(path);
        EXPECT_TRUE(p.connected());
        Pump();
        auto hello = p.Recv(1000);
        EXPECT_TRUE(hello && hello->at(0) == 0x81);
        return p;
    }

    // p asks for a room; its verdict.
    Verdict Ask(RawPeer &p)
    {
        EXPECT_TRUE(p.Send(SendFrame(P->nPid, 2003, Bytes(4, 'r'))));
        Pump();
        std::optional<Verdict> v = Told(p.Recv(1000));
        EXPECT_TRUE(v.has_value());
        return v.value_or(Verdict{Status::NoMemory, {}, "no verdict"});
    }

    // The oldest request taken is done with: its room frees.
    void Free()
    {
        msgheader *m = Take();
        ASSERT_NE(m, nullptr);
        RETMSG(m, P, 1, "test", __LINE__);
    }

    // Rooms free at the pace of a slow device: a's and b's requests take
    // their rooms, and the second frees `pace` after the first, while it
    // waited.  The hints from now on are about that many per room, and a
    // test's own steps take no time beside them.  The rooms are empty after.
    void SlowPace(RawPeer &a, RawPeer &b, std::chrono::milliseconds pace)
    {
        ASSERT_EQ(Ask(a).status, Status::Ok);
        ASSERT_EQ(Ask(b).status, Status::Ok);
        Free();
        std::this_thread::sleep_for(pace);
        Free();
    }

    void TearDown() override
    {
        while (msgheader *m = Take())
            RETMSG(m, P, 1, "test", __LINE__);
        BusTest::TearDown();
    }
};

TEST_F(BusLine, TheRoomsThatFreeGoToTheProgramsInTheOrderTheyWereTurnedAway)
{
    RawPeer a = Program(), b = Program(), c = Program(), d = Program(), e = Program(), f = Program();
    SlowPace(a, b, 60ms);
    EXPECT_EQ(Ask(a).status, Status::Ok);
    EXPECT_EQ(Ask(b).status, Status::Ok);
    Verdict vc = Ask(c), vd = Ask(d), ve = Ask(e);
    for (const Verdict *v : {&vc, &vd, &ve})
        EXPECT_EQ(v->status, Status::Waiting) << v->reason;
    EXPECT_EQ(vc.hint["place"], 1u);
    EXPECT_EQ(vd.hint["place"], 2u);
    EXPECT_EQ(ve.hint["place"], 3u);
    EXPECT_LT(vc.hint["ticket"], vd.hint["ticket"]);
    EXPECT_LT(vd.hint["ticket"], ve.hint["ticket"]);
    EXPECT_GT(vc.hint["retry_us"], 0u);
    EXPECT_LT(vc.hint["retry_us"], vd.hint["retry_us"]) << "the further back, the later";
    EXPECT_LT(vd.hint["retry_us"], ve.hint["retry_us"]);

    // A room frees.  The programs behind ask first, and a newcomer: all
    // are told to wait, each keeping its ticket; the first in line gets it.
    Free();
    Verdict again = Ask(e);
    EXPECT_EQ(again.status, Status::Waiting);
    EXPECT_EQ(again.hint["ticket"], ve.hint["ticket"]) << "its place is kept";
    EXPECT_EQ(again.hint["place"], 3u);
    EXPECT_EQ(Ask(d).status, Status::Waiting);
    Verdict vf = Ask(f);
    EXPECT_EQ(vf.status, Status::Waiting);
    EXPECT_EQ(vf.hint["place"], 4u) << "a newcomer goes to the back";
    EXPECT_EQ(Ask(c).status, Status::Ok) << "the program that waited longest";

    Free();
    again = Ask(e);
    EXPECT_EQ(again.status, Status::Waiting);
    EXPECT_EQ(again.hint["place"], 2u) << "one ahead of it now";
    EXPECT_EQ(Ask(f).status, Status::Waiting);
    EXPECT_EQ(Ask(d).status, Status::Ok);

    // The program's own bound: no place in line, only the hint.
    Verdict own = Ask(d);
    EXPECT_EQ(own.status, Status::Waiting);
    EXPECT_GT(own.hint["retry_us"], 0u);
    EXPECT_EQ(own.hint.count("place"), 0u) << own.reason;
    EXPECT_EQ(own.hint.count("ticket"), 0u);
}

// A room is held for a program ahead of others only until a little after
// the time it was told (two rooms' worth of the pace, and 200 us): one
// that is late does not keep the room idle, the next in line gets it, and
// the late one keeps its place for the room after.  One that does not come
// back at all loses its place (half its hint and 20 ms after that), so a
// program that gave up keeps nothing from the others.  The first in line
// is told to wait for one room: its hint is the pace.
TEST_F(BusLine, ALateProgramKeepsItsPlaceButNotTheRoomAndOneThatLeftLosesBoth)
{
    RawPeer a = Program(), b = Program(), c = Program(), d = Program(), e = Program();
    SlowPace(a, b, 150ms);
    ASSERT_EQ(Ask(a).status, Status::Ok);
    ASSERT_EQ(Ask(b).status, Status::Ok);
    const auto told = std::chrono::steady_clock::now();
    Verdict vc = Ask(c);
    ASSERT_EQ(vc.status, Status::Waiting);
    ASSERT_EQ(vc.hint["place"], 1u);
    const std::chrono::microseconds hint(vc.hint["retry_us"]);
    ASSERT_GE(hint, 100ms) << "the pace of the slow device";
    ASSERT_EQ(Ask(d).status, Status::Waiting);
    Free();
    EXPECT_EQ(Ask(d).status, Status::Waiting) << "the room is held for c, which is not late yet";

    std::this_thread::sleep_until(told + 3 * hint + 10ms);
    EXPECT_EQ(Ask(d).status, Status::Ok) << "c is late: the room goes to the next in line";
    Verdict back = Ask(c);
    EXPECT_EQ(back.status, Status::Waiting);
    EXPECT_EQ(back.hint["ticket"], vc.hint["ticket"]) << "c came back in time to keep its place";
    EXPECT_EQ(back.hint["place"], 1u);
    Free();
    EXPECT_EQ(Ask(e).status, Status::Waiting) << "the next room is c's";
    EXPECT_EQ(Ask(c).status, Status::Ok);

    // e is told to wait, and does not come back.
    Verdict ve = Ask(e);
    ASSERT_EQ(ve.status, Status::Waiting);
    const auto toldE = std::chrono::steady_clock::now();
    // Its hint is a whole number of rooms at the pace, so the pace is no more.
    std::this_thread::sleep_until(toldE + std::chrono::microseconds(ve.hint["retry_us"]) * 7 / 2 + 20ms + 50ms);
    Free();
    RawPeer f = Program();
    EXPECT_EQ(Ask(f).status, Status::Ok) << "e left: it holds neither its place nor the room";
    Verdict late = Ask(e);
    EXPECT_EQ(late.status, Status::Waiting);
    EXPECT_GT(late.hint["ticket"], ve.hint["ticket"]) << "e came back too late: a new ticket";
}

// The client asks again as a busy verdict says, within its time limit:
// it gets the room once one frees and its turn comes; with every room kept
// past its time limit, it says busy, and where it stood.
TEST_F(BusLine, TheClientAsksAgainAsItIsToldWithinItsTimeLimit)
{
    namespace bus = kzm::bus;
    RawPeer a = Program(), b = Program();
    ASSERT_EQ(Ask(a).status, Status::Ok);
    ASSERT_EQ(Ask(b).status, Status::Ok);
    const Bytes request(4, 'c');
    try {
        bus::Client::Connect({path, 300ms}).Post("RXRPIDID", 2003, request, true);
        ADD_FAILURE() << "taken with every room full";
    } catch (const bus::Error &e) {
        EXPECT_EQ(e.code(), bus::Errc::Busy);
        EXPECT_EQ(e.status(), Status::Waiting);
        EXPECT_NE(e.reason().find("place=1"), std::string::npos) << e.reason();
    }
    const size_t refusedBefore = Stats().refusedFrames;

    auto posted = std::async(std::launch::async, [&] {
        bus::Client::Connect({path, 10s}).Post("RXRPIDID", 2003, request, true);
    });
    ASSERT_TRUE(PumpUntil([&] { return Stats().refusedFrames >= refusedBefore + 2; }))
        << "told to wait, and asked again";
    EXPECT_EQ(posted.wait_for(0ms), std::future_status::timeout);
    Free();
    posted.get(); // throws if it was not taken in the end
    Free();
    msgheader *m = Take();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(reinterpret_cast<const char *>(m + 1)[0], 'c');
    RETMSG(m, P, 1, "test", __LINE__);
}

// Busy verdicts come by the hundred from programs that try again: the
// first of a spell is traced in full, the rest as one count a second later.
TEST_F(BusLine, BusyVerdictsAreTracedAsACount)
{
    RawPeer a = Program(), b = Program(), c = Program();
    ASSERT_EQ(Ask(a).status, Status::Ok);
    ASSERT_EQ(Ask(b).status, Status::Ok);
    const size_t before = TraceCount("BUS refused a frame of peer");
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(Ask(c).status, Status::Waiting);
    EXPECT_LE(TraceCount("BUS refused a frame of peer") - before, 2u) << "a record for each busy verdict";
    EXPECT_TRUE(TraceHas("busy: as many of these wait as the kernel holds: retry_us="));
    // The bus thread traces the count when the spell has lasted a second.
    EXPECT_TRUE(PumpUntil([] { return TraceHas("more frames in "); }, 5000));
    EXPECT_TRUE(TraceHas(", as the one above: busy: as many of these wait as the kernel holds"));
    EXPECT_EQ(Stats().refusedFrames >= 50, true);
}

} // namespace
