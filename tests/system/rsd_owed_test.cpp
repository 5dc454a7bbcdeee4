// A reply the line owes, and the host's interrupt, on a real
// pseudo-terminal: the next command waits for a late reply and throws it
// away; a dead device costs each call its own ten seconds and no more;
// every wait of an exchange ends at the interrupt.
#include <chrono>
#include <thread>

#include "rsd/rxrrsdret.h"
#include "rsd_testutil.h"
#include "support/interrupt.h"

namespace {

using namespace std::chrono_literals;
using rsdtest::Comments;
using rsdtest::Reply;
using Clock = std::chrono::steady_clock;

const std::string kLate = Reply("000", "X"); // a late local sign-on reply: 11
const std::string kOwn  = Reply("000", "0"); // the next command's own: 10

// A machine under load may be late; the design is to end within 100 ms.
constexpr long kLateMs = 1000;

long MsSince(Clock::time_point t)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

size_t CountStarting(const std::vector<std::string> &texts, const std::string &prefix)
{
    size_t n = 0;
    for (const std::string &t : texts)
        n += t.rfind(prefix, 0) == 0;
    return n;
}

class OwedReply : public rsdtest::RsdProcess {
protected:
    void TearDown() override
    {
        Win16ResetWaitHooks();
        rsdtest::RsdProcess::TearDown();
    }
    // A command written, and its reply given up at its goal just now: the
    // line owes it for ten seconds more.
    void OweAReply()
    {
        ComWrt("cmd", 3);
        ASSERT_EQ(Drain(100), "cmd");
        ComReplyMissed(GetTickCount());
    }
    // Writes the bytes on the device's side after ms, in two pieces 10 ms
    // apart, or in one (under FastTicks, where 10 ms are longer than the
    // bound on throwing bytes away).
    std::thread Later(int ms, const std::string &bytes, bool fPieces = true)
    {
        return std::thread([this, ms, bytes, fPieces] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            if (!fPieces) {
                pty.writeMaster(bytes);
                return;
            }
            pty.writeMaster(bytes.substr(0, 4));
            std::this_thread::sleep_for(10ms);
            pty.writeMaster(bytes.substr(4));
        });
    }
};

TEST_F(OwedReply, TheNextCommandWaitsForTheLateReplyAndThrowsItAway)
{
    OpenPort();
    OweAReply();
    std::thread late = Later(300, kLate);
    auto start = Clock::now();
    EXPECT_TRUE(ComFlushIn());
    late.join();
    EXPECT_GE(MsSince(start), 300) << "wrote before the late reply came";
    EXPECT_EQ(Win16CommQueued(G()->sIdComDev, nullptr, 0), 0);
    std::vector<std::string> texts = Comments("rxrcom");
    EXPECT_EQ(CountStarting(texts, "A reply is owed"), 1u);
    EXPECT_EQ(rsdtest::CountOf(texts, std::to_string(kLate.size()) + " bytes thrown away before the command"), 1u);

    // The next exchange has its own reply, and owes nothing.
    ComWrt("cmd", 3);
    pty.writeMaster(kOwn);
    EXPECT_EQ(RxrGetRSDRet(RSD_KIND_LOCAL_SIGNON), 10);
    start = Clock::now();
    EXPECT_TRUE(ComFlushIn());
    EXPECT_LT(MsSince(start), 5000);
    EXPECT_EQ(CountStarting(Comments("rxrcom"), "A reply is owed"), 1u);
}

// The reader counts the debt itself: at its goal, not at a hang-up.
TEST_F(OwedReply, AReplyGivenUpAtItsGoalIsOwed)
{
    OpenPort();
    rsdtest::FastTicks(); // the goal in half a second, the owed reply's end in another
    ComWrt("cmd", 3);
    EXPECT_EQ(RxrGetRSDRet(RSD_KIND_LOCAL_SIGNON), -1);
    std::thread late = Later(100, kLate, false);
    EXPECT_TRUE(ComFlushIn());
    late.join();
    EXPECT_EQ(CountStarting(Comments("rxrcom"), "A reply is owed"), 1u);
    ComWrt("cmd", 3);
    pty.writeMaster(kOwn);
    EXPECT_EQ(RxrGetRSDRet(RSD_KIND_LOCAL_SIGNON), 10) << "the late reply was read as this one's";
}

// A reply nobody read stays owed until twenty seconds after its command
// left the line, however long the line took to carry it.
TEST_F(OwedReply, AReplyIsOwedTwentySecondsAfterItsCommandHasLeft)
{
    OpenPort();
    rsdtest::FastTicks();
    const std::string sCommand(4800, 'z'); // five seconds at 9600 baud
    uint32_t t0 = GetTickCount();
    ComWrt(sCommand.data(), static_cast<int16_t>(sCommand.size()));
    ASSERT_EQ(Drain().size(), sCommand.size());
    // The next command comes when its own ten seconds would end after the
    // owed reply's twenty.
    ASSERT_TRUE(TickWaitPast(t0 + 16000));
    EXPECT_FALSE(ComFlushIn()) << "the owed reply did not come, and the command may not go";
    EXPECT_GE(GetTickCount() - t0, 25000u);
    std::vector<std::string> texts = Comments("rxrcom");
    const std::string sOwed = "A reply is owed: waiting for it until ";
    ASSERT_EQ(CountStarting(texts, sOwed), 1u);
    for (const std::string &t : texts)
        if (t.rfind(sOwed, 0) == 0) {
            uint32_t ulUntil = static_cast<uint32_t>(std::stoul(t.substr(sOwed.size())));
            EXPECT_GE(ulUntil - t0, 25000u) << t;
            EXPECT_LE(ulUntil - t0, 25100u) << t;
        }
}

// One exchange as the handlers make it: the line readied, the command
// written only when the driver says it may go, the reply read.  What the
// reader gave, or -1 for a command that did not go; *pfWritten says which.
int16_t Exchange(bool *pfWritten)
{
    *pfWritten = ComFlushIn();
    if (!*pfWritten)
        return -1;
    ComWrt("cmd", 3);
    return RxrGetRSDRet(RSD_KIND_LOCAL_SIGNON);
}

// A device that is off: every call gives up within its own ten seconds,
// and every other call writes (the one between waits for the reply its
// predecessor's command still owes, until that reply's twenty seconds are
// over).
TEST_F(OwedReply, ADeadDeviceCostsEachCallItsTenSecondsAndEveryOtherCallWrites)
{
    OpenPort();
    rsdtest::FastTicks();
    std::vector<bool> written;
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        uint32_t t0 = GetTickCount();
        bool     fWritten = false;
        EXPECT_EQ(Exchange(&fWritten), -1);
        written.push_back(fWritten);
        // Ten seconds, and what a loaded machine adds at twenty times the speed.
        EXPECT_LE(GetTickCount() - t0, 10000u + 1500u) << "a call of a dead device took longer than its limit";
    }
    EXPECT_EQ(written, (std::vector<bool>{true, false, true, false, true}));
    EXPECT_EQ(Drain(100), "cmdcmdcmd");
}

// The silent spell of the review: two calls answered by nothing, then a
// command answered 16 s after it, once its reader has given up.  The next
// call, begun before that answer, waits for it and throws it away, and gets
// its own; so does every call after it: the line comes right.
TEST_F(OwedReply, AnAnswerAfterASilentSpellIsTakenByNoOtherCommand)
{
    OpenPort();
    rsdtest::FastTicks();
    bool fWritten = false;
    EXPECT_EQ(Exchange(&fWritten), -1); // silent
    EXPECT_EQ(Exchange(&fWritten), -1); // waits out the first one's reply
    EXPECT_FALSE(fWritten);
    Drain(50);
    // The device: the third command answered 16 s of ticks late; the
    // fourth answered at once.
    std::thread dev([this] {
        if (pty.readMaster(3, 5000).size() < 3)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(16000 / 20));
        pty.writeMaster(kLate);
        if (pty.readMaster(3, 5000).size() == 3)
            pty.writeMaster(kOwn);
    });
    EXPECT_EQ(Exchange(&fWritten), -1);
    EXPECT_TRUE(fWritten);
    EXPECT_EQ(Exchange(&fWritten), 10) << "the late answer was taken as the next command's";
    dev.join();
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        device.AnswerAfter(3, kOwn);
        EXPECT_EQ(Exchange(&fWritten), 10);
        EXPECT_TRUE(fWritten);
    }
    std::vector<std::string> texts = Comments("rxrcom");
    EXPECT_EQ(rsdtest::CountOf(texts, std::to_string(kLate.size()) + " bytes thrown away before the command"), 1u);
}

// A silent reply wait sleeps until its goal: a pass when something came,
// or at the goal, and none in between.
TEST_F(OwedReply, ASilentReplyWaitMakesOnlyAHandfulOfPasses)
{
    OpenPort();
    rsdtest::FastTicks();
    ComWrt("cmd", 3);
    EXPECT_EQ(RxrGetRSDRet(RSD_KIND_LOCAL_SIGNON), -1);
    EXPECT_LE(CountStarting(Comments("rxrsrv"), "Total is "), 3u);
    EXPECT_LE(CountStarting(Comments("rxrcom"), "In Q = "), 3u);
}

// ---- the interrupt ------------------------------------------------------------------------

class Interrupted : public OwedReply {};

TEST_F(Interrupted, TheReplyWaitEndsWithNoReplyAndTheLineOwesIt)
{
    OpenPort();
    ComWrt("cmd", 3);
    qvt::test::TestInterrupt irq;
    irq.FireAfter(200ms);
    EXPECT_EQ(RxrGetRSDRet(RSD_KIND_LOCAL_SIGNON), -1);
    EXPECT_TRUE(irq.Fired());
    EXPECT_LT(irq.SinceFiredMs(), kLateMs);
    EXPECT_EQ(rsdtest::CountOf(Comments("rxrsrv"), "Interrupted"), 1u);

    // The next turn waits for the reply the interrupted one left owed.
    irq.Clear();
    std::thread late = Later(200, kLate);
    EXPECT_TRUE(ComFlushIn());
    late.join();
    EXPECT_EQ(CountStarting(Comments("rxrcom"), "A reply is owed"), 1u);
}

TEST_F(Interrupted, ThePacingPauseEndsAndNothingIsWritten)
{
    OpenPort();
    G()->fAuthInProcess = 1;
    G()->sBlockWait     = 30000;
    qvt::test::TestInterrupt irq;
    irq.FireAfter(200ms);
    ComWrt("block", 5);
    EXPECT_TRUE(irq.Fired());
    EXPECT_LT(irq.SinceFiredMs(), kLateMs);
    EXPECT_TRUE(ComWriteFailed());
    // Every later write of the turn is refused at once, pause or none.
    auto start = Clock::now();
    ComWrt("block", 5);
    G()->sBlockWait = -1;
    ComWrt("block", 5);
    EXPECT_LT(MsSince(start), kLateMs);
    G()->fAuthInProcess = 0;
    EXPECT_EQ(Drain(100), "");
}

TEST_F(Interrupted, TheGuardWaitEndsWithoutWritingAndTheReplyIsStillOwed)
{
    OpenPort();
    OweAReply();
    qvt::test::TestInterrupt irq;
    irq.FireAfter(200ms);
    EXPECT_FALSE(ComFlushIn());
    EXPECT_TRUE(irq.Fired());
    EXPECT_LT(irq.SinceFiredMs(), kLateMs);

    irq.Clear();
    std::thread late = Later(200, kLate);
    auto start = Clock::now();
    EXPECT_TRUE(ComFlushIn());
    late.join();
    EXPECT_GE(MsSince(start), 200) << "the debt was lost at the interrupt";
    EXPECT_EQ(Win16CommQueued(G()->sIdComDev, nullptr, 0), 0);
}

// A turn that is not interrupted, with a wake that is not for it, waits as
// it always did.
TEST_F(Interrupted, AWakeThatIsNoInterruptChangesNothing)
{
    OpenPort();
    qvt::test::TestInterrupt irq;
    irq.Fire(false);
    ComWrt("cmd", 3);
    device.AnswerAfter(3, kOwn, 300);
    EXPECT_EQ(RxrGetRSDRet(RSD_KIND_LOCAL_SIGNON), 10);
    EXPECT_TRUE(device.Answered());
}

} // namespace
