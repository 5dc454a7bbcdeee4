// The one wait of the comm and time functions: a deadline on the tick
// count, a descriptor to watch, and the interrupt of the running turn.
#pragma once

#include <cstdint>

namespace win16 {

// Whether the tick count ulNow is past ulGoal, across the count's wrap.
inline bool IsPast(uint32_t ulNow, uint32_t ulGoal) { return static_cast<int32_t>(ulNow - ulGoal) > 0; }

enum class WaitEnd {
    Goal,        // the tick count passed the goal
    Ready,       // the descriptor is ready for the events asked for
    HungUp,      // the descriptor hung up (POLLHUP or POLLERR)
    Interrupted, // the running turn was interrupted
};

// Sleeps until TickPassed(ulGoal), fd (when >= 0) is ready for events or
// hangs up, or the running turn is interrupted: whichever comes first.
// events 0 watches fd for a hang-up alone.  A descriptor the system says is
// not open (POLLNVAL) is watched no more, the goal still is: the wait never
// spins.  When it ends Ready or HungUp and prevents is not null, *prevents
// gets what the system said of fd then, so the caller need not ask again.
WaitEnd WaitUntil(int fd, short events, uint32_t ulGoal, short *prevents = nullptr);

// The interrupt hooks' answer, for waits that poll on their own.
bool Interrupted();
// The wake descriptor to poll, -1 for none.
int WakeFd();

} // namespace win16
