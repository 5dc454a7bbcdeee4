// The wait every sleep of the comm and time functions goes through, and the
// hooks by which the host tells a wait to end early.

#include "wait.h"

#include "win16.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include "sleep.h"

namespace {

int  NoWakeFd() { return -1; }
bool NeverInterrupted() { return false; }

constexpr Win16WaitHooks kNoHooks = {.wakeFd = NoWakeFd, .interrupted = NeverInterrupted};

// Plain pointers, as the seam: nothing to destroy at unload.
Win16WaitHooks gHooks = kNoHooks;

// How long a wait sleeps at most while poll fails (no memory): without it
// the wait could not see its descriptors, so it looks again this often.
constexpr int32_t kPollFailedStepMs = 50;

} // namespace

Win16WaitHooks &Win16Hooks() { return gHooks; }

void Win16ResetWaitHooks() { gHooks = kNoHooks; }

bool Win16Interrupted() { return win16::Interrupted(); }

namespace win16 {

bool Interrupted() { return gHooks.interrupted != nullptr && gHooks.interrupted(); }

int WakeFd() { return gHooks.wakeFd != nullptr ? gHooks.wakeFd() : -1; }

WaitEnd WaitUntil(int fd, short events, uint32_t ulGoal, short *prevents)
{
    if (Interrupted())
        return WaitEnd::Interrupted;
    int  wakeFd = WakeFd();
    bool fWatchFd = fd >= 0;
    for (;;) {
        uint32_t ulNow = GetTickCount();
        if (IsPast(ulNow, ulGoal))
            return WaitEnd::Goal;
        // The goal is passed one millisecond after it is reached.
        int32_t lLeft = static_cast<int32_t>(ulGoal - ulNow) + 1;

        pollfd  afds[2];
        nfds_t  nfds = 0;
        int     iFd = -1, iWake = -1;
        if (fWatchFd) {
            iFd = static_cast<int>(nfds);
            afds[nfds++] = pollfd{fd, events, 0};
        }
        if (wakeFd >= 0) {
            iWake = static_cast<int>(nfds);
            afds[nfds++] = pollfd{wakeFd, POLLIN, 0};
        }
        // Nothing to watch: a plain sleep, through the seam, so that a test's
        // clock may move instead.
        if (nfds == 0) {
            Win16SleepNs(int64_t{lLeft} * 1000000);
            continue;
        }

        int n = Win16Sys().poll(afds, nfds, static_cast<int>(std::min<int32_t>(lLeft, INT_MAX)));
        if (n < 0) {
            if (errno != EINTR)
                Win16SleepNs(int64_t{std::min(lLeft, kPollFailedStepMs)} * 1000000);
            continue;
        }
        if (n == 0)
            continue;
        if (iWake >= 0 && afds[iWake].revents != 0) {
            if ((afds[iWake].revents & POLLIN) != 0 && Interrupted())
                return WaitEnd::Interrupted;
            // Readable for another reason than this turn's interrupt: a
            // descriptor that stays so must not make the wait spin.
            wakeFd = -1;
        }
        if (iFd >= 0) {
            short revents = afds[iFd].revents;
            if (prevents != nullptr)
                *prevents = revents;
            if ((revents & events) != 0)
                return WaitEnd::Ready;
            if ((revents & (POLLHUP | POLLERR)) != 0)
                return WaitEnd::HungUp;
            if ((revents & POLLNVAL) != 0)
                fWatchFd = false;
        }
    }
}

} // namespace win16
