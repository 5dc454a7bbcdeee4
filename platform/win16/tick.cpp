// The tick count and the wrap-safe test of a goal on it.

#include "win16.h"

#include <algorithm>

#include "sleep.h"

namespace {

// The longest single sleep: short enough that a clock a test has moved is
// looked at again soon.
constexpr int32_t kMaxStepMs = 20;

bool IsPast(uint32_t ulNow, uint32_t ulGoal) { return static_cast<int32_t>(ulNow - ulGoal) > 0; }

} // namespace

uint32_t GetTickCount()
{
    timespec ts{};
    if (Win16Sys().clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return 0;
    // Unsigned arithmetic on purpose: the count wraps modulo 2 to the 32nd.
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

bool TickPassed(uint32_t ulGoal) { return IsPast(GetTickCount(), ulGoal); }

void TickWaitPast(uint32_t ulGoal)
{
    for (;;) {
        uint32_t ulNow = GetTickCount();
        if (IsPast(ulNow, ulGoal))
            return;
        // The goal is passed one millisecond after it is reached.
        int32_t lLeft = static_cast<int32_t>(ulGoal - ulNow) + 1;
        int32_t lStep = std::clamp(lLeft, int32_t{1}, kMaxStepMs);
        Win16SleepNs(int64_t{lStep} * 1000000);
    }
}
