// The tick count and the wrap-safe test of a goal on it.

#include "win16.h"

#include "wait.h"

using win16::IsPast;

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

bool TickWaitPast(uint32_t ulGoal) { return win16::WaitUntil(-1, 0, ulGoal) == win16::WaitEnd::Goal; }
