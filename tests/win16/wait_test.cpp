// The one wait of the comm and time functions, and how the host's
// interrupt ends it: a real pseudo-terminal, the test's own eventfd.

#include "comm_fixture.h"

#include <chrono>
#include <functional>
#include <sys/resource.h>
#include <thread>

#include "support/interrupt.h"

namespace qvt::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The goal of every wait here: far beyond what any case takes.
constexpr uint32_t kFarMs = 30000;

// A machine under load may be late; the design is to end within 100 ms.
constexpr long kLateMs = 1000;

using WaitTest = CommTest;

struct WaitCase {
    const char *name;
    // Runs one wait on the open port; true when it says it was interrupted.
    std::function<bool(int16_t id)> wait;
};

void PrintTo(const WaitCase &c, std::ostream *os) { *os << c.name; }

const WaitCase kWaits[] = {
    {"InputWait", [](int16_t id) { return Win16CommWait(id, GetTickCount() + kFarMs, WIN16_WAKE_INPUT) == WIN16_WAIT_INTERRUPTED; }},
    {"PacingPause", [](int16_t id) { return Win16CommWait(id, GetTickCount() + kFarMs, 0) == WIN16_WAIT_INTERRUPTED; }},
    {"NoPort", [](int16_t) { return Win16CommWait(0, GetTickCount() + kFarMs, 0) == WIN16_WAIT_INTERRUPTED; }},
    {"TickWaitPast", [](int16_t) { return !TickWaitPast(GetTickCount() + kFarMs); }},
    {"GetCommErrorWithAGoal",
     [](int16_t id) {
         Win16CommInputGoal(id, GetTickCount() + kFarMs);
         COMSTAT stat{};
         GetCommError(id, &stat);
         return Win16Interrupted() && stat.cbInQue == 0;
     }},
};

class EveryWait : public CommTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(EveryWait, EndsSoonAfterTheInterrupt)
{
    int16_t id = Open();
    ASSERT_GT(id, 0);
    TestInterrupt irq;
    irq.FireAfter(150ms);
    EXPECT_TRUE(GetParam().wait(id));
    EXPECT_TRUE(irq.Fired()) << "ended before the interrupt";
    EXPECT_LT(irq.SinceFiredMs(), kLateMs);

    // Once interrupted, a wait that begins ends at once.
    auto start = Clock::now();
    EXPECT_TRUE(GetParam().wait(id));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kLateMs));
}

// The descriptor readable for another reason than this turn's interrupt:
// the wait goes on to its goal, and does not spin on the descriptor.
TEST_P(EveryWait, AWakeWithoutInterruptIsIgnoredWithoutSpinning)
{
    int16_t id = Open();
    ASSERT_GT(id, 0);
    TestInterrupt irq;
    irq.Fire(false);
    double cpu0 = CpuSeconds();
    auto   start = Clock::now();
    uint32_t ulGoal = GetTickCount() + 300;
    bool fInterrupted = false;
    if (std::string(GetParam().name) == "TickWaitPast")
        fInterrupted = !TickWaitPast(ulGoal);
    else
        fInterrupted = Win16CommWait(std::string(GetParam().name) == "NoPort" ? 0 : id, ulGoal, 0) ==
                       WIN16_WAIT_INTERRUPTED;
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_FALSE(fInterrupted);
    EXPECT_TRUE(TickPassed(ulGoal));
    EXPECT_LT(CpuSeconds() - cpu0, wall / 2) << "spins on a descriptor that stays readable";
}

INSTANTIATE_TEST_SUITE_P(Win16, EveryWait, ::testing::ValuesIn(kWaits),
                         [](const ::testing::TestParamInfo<WaitCase> &i) { return std::string(i.param.name); });

TEST_F(WaitTest, EndsWithInputTheGoalOrAHangUp)
{
    int16_t id = Open();
    ASSERT_GT(id, 0);
    uint32_t ulGoal = GetTickCount() + 100;
    EXPECT_EQ(Win16CommWait(id, ulGoal, WIN16_WAKE_INPUT), WIN16_WAIT_GOAL);
    EXPECT_TRUE(TickPassed(ulGoal));

    pty.writeMaster("x");
    EXPECT_EQ(Win16CommWait(id, GetTickCount() + kFarMs, WIN16_WAKE_INPUT), WIN16_WAIT_INPUT);
    // Input does not end a wait that was not asked to end for it.
    ulGoal = GetTickCount() + 100;
    EXPECT_EQ(Win16CommWait(id, ulGoal, 0), WIN16_WAIT_GOAL);
    // The wait took nothing from the line.
    char c = 0;
    EXPECT_EQ(ReadComm(id, &c, 1), 1);
    EXPECT_EQ(c, 'x');

    EXPECT_EQ(Win16CommWait(30000, GetTickCount() + 10, 0), IE_BADID);
}

TEST_F(WaitTest, AWriteWaitingForRoomEndsAtTheInterrupt)
{
    int16_t id = Open();
    ASSERT_GT(id, 0);
    // Nobody reads the other side: the tty's buffer fills, and the write
    // waits for room.
    std::string block(2048, 'z');
    TestInterrupt irq;
    irq.FireAfter(300ms);
    auto start = Clock::now();
    int16_t n = 0;
    for (int i = 0; i < 200 && n >= 0; ++i)
        n = WriteComm(id, block.data(), static_cast<int16_t>(block.size()));
    EXPECT_LT(n, 0) << "the writes never waited";
    EXPECT_TRUE(irq.Fired());
    EXPECT_LT(irq.SinceFiredMs(), kLateMs);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(WIN16_WRITE_STALL_MS + 300)) << "waited out the stall";
}

} // namespace
} // namespace qvt::test
