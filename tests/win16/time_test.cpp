// The tick count and its goals, also across the wrap of the 32-bit count.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <time.h>
#include <vector>

#include "win16.h"

namespace {

using Clock = std::chrono::steady_clock;

// The clock the tick count reads: the real one moved by gulShiftMs, or, while
// gfFrozen, the fixed time gullFrozenMs.
uint32_t gulShiftMs;
bool     gfFrozen;
uint64_t gullFrozenMs;

int MovedClock(clockid_t clock, timespec *ts)
{
    if (gfFrozen) {
        ts->tv_sec = static_cast<time_t>(gullFrozenMs / 1000);
        ts->tv_nsec = static_cast<long>(gullFrozenMs % 1000) * 1000000L;
        return 0;
    }
    if (clock_gettime(clock, ts) != 0)
        return -1;
    uint64_t ns = static_cast<uint64_t>(ts->tv_nsec) + static_cast<uint64_t>(gulShiftMs) * 1000000u;
    ts->tv_sec += static_cast<time_t>(ns / 1000000000u);
    ts->tv_nsec = static_cast<long>(ns % 1000000000u);
    return 0;
}

class TickTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Win16ResetSysCalls();
        gfFrozen = false;
        gulShiftMs = 0;
    }
    void TearDown() override { Win16ResetSysCalls(); }

    static void Freeze(uint64_t ullMs)
    {
        gfFrozen = true;
        gullFrozenMs = ullMs;
        Win16Sys().clock_gettime = MovedClock;
    }
    // Moves the running clock so that the tick count reads ulNow now.
    static void MoveTo(uint32_t ulNow)
    {
        gfFrozen = false;
        gulShiftMs = 0;
        gulShiftMs = ulNow - GetTickCount();
        Win16Sys().clock_gettime = MovedClock;
    }
};

TEST_F(TickTest, CountsMillisecondsOfTheMonotonicClock)
{
    timespec ts{};
    uint32_t ulBefore = GetTickCount();
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint32_t ulAfter = GetTickCount();
    auto     ulMs = static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + ts.tv_nsec / 1000000);
    EXPECT_LE(ulMs - ulBefore, ulAfter - ulBefore);

    // After 49.7 days the count starts again from 0.
    Freeze(0xFFFFFFFFull);
    EXPECT_EQ(GetTickCount(), 0xFFFFFFFFu);
    Freeze(0xFFFFFFFFull + 1000);
    EXPECT_EQ(GetTickCount(), 999u);
    Freeze(3 * 0x100000000ull + 12345);
    EXPECT_EQ(GetTickCount(), 12345u);
}

TEST_F(TickTest, TickPassedIsRightAcrossTheWrap)
{
    const struct {
        uint32_t ulNow, ulGoal;
        bool     fPassed;
    } cases[] = {
        {1000, 999, true},
        {1000, 1000, false}, // reached is not passed
        {1000, 1001, false},
        {0xFFFFFFF0, 0xFFFFFFEF, true},
        {0xFFFFFFF0, 0xFFFFFFF0, false},
        {0xFFFFFFF0, 0x00000005, false}, // goal beyond the wrap, not yet reached
        {0xFFFFFFFF, 0x00000000, false},
        {0x00000000, 0xFFFFFFFF, true},
        {0x00000005, 0xFFFFFFF0, true},  // passed before the wrap
        {0x00000005, 0x00000005 + 10000, false},
        {0xFFFFFFFF - 5000, 0xFFFFFFFF - 5000 + 10000, false}, // a 10 s goal that wraps
        {4999, 0xFFFFFFFF - 5000 + 10000, false},
        {5000, 0xFFFFFFFF - 5000 + 10000, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "now " << c.ulNow << " goal " << c.ulGoal);
        Freeze(c.ulNow);
        EXPECT_EQ(TickPassed(c.ulGoal), c.fPassed);
    }
}

TEST_F(TickTest, TickWaitPastSleepsUntilTheGoalHasPassed)
{
    uint32_t ulGoal = GetTickCount() + 30;
    auto     start = Clock::now();
    TickWaitPast(ulGoal);
    EXPECT_TRUE(TickPassed(ulGoal));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));

    uint32_t ulPast = GetTickCount() - 1000;
    TickWaitPast(ulPast); // long passed: returns
    EXPECT_TRUE(TickPassed(ulPast));
}

TEST_F(TickTest, TickWaitPastWaitsAcrossTheWrap)
{
    MoveTo(0xFFFFFFF0);
    uint32_t ulGoal = GetTickCount() + 40; // past the wrap
    ASSERT_LT(ulGoal, 0x100u);
    auto start = Clock::now();
    TickWaitPast(ulGoal);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(40))
        << "an unsigned comparison would not have waited at all";
    EXPECT_TRUE(TickPassed(ulGoal));
    EXPECT_LT(GetTickCount(), 0x10000u);
}

// A test's clock and sleep: the frozen clock moves only when slept on.
std::vector<int64_t> gSlept; // every sleep asked for, in nanoseconds

int SleepOnFrozenClock(clockid_t clock, int flags, const timespec *req, timespec *)
{
    EXPECT_EQ(clock, CLOCK_MONOTONIC);
    EXPECT_EQ(flags, 0);
    int64_t ns = int64_t{req->tv_sec} * 1000000000 + req->tv_nsec;
    gSlept.push_back(ns);
    gullFrozenMs += static_cast<uint64_t>(ns / 1000000);
    return 0;
}

TEST_F(TickTest, TickWaitPastSleepsThroughTheSeam)
{
    Freeze(5000);
    gSlept.clear();
    Win16Sys().sleep = SleepOnFrozenClock;
    EXPECT_TRUE(TickWaitPast(5045)); // passed at 5046: one sleep of 46 ms, no steps
    EXPECT_EQ(GetTickCount(), 5046u);
    EXPECT_EQ(gSlept, (std::vector<int64_t>{46000000}));

    // Across the wrap as well, a sleep that does not run past the goal.
    Freeze(0xFFFFFFFFull - 9);
    gSlept.clear();
    EXPECT_TRUE(TickWaitPast(25));
    EXPECT_EQ(GetTickCount(), 26u);
    EXPECT_EQ(gSlept, (std::vector<int64_t>{36000000}));
}

} // namespace
