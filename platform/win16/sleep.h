// The one sleep of the comm and time functions, through the seam.
#pragma once

#include <cstdint>

// Sleeps llNs nanoseconds of CLOCK_MONOTONIC with Win16Sys().sleep, to the
// end also when a signal comes; nothing for llNs <= 0.
void Win16SleepNs(int64_t llNs);
