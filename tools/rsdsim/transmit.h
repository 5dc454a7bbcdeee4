// Puts replies on the line in order, each at its time: the delay after its
// frame, the gaps between its pieces, and with pacing one byte per character
// time, every byte scheduled from the piece's start on the monotonic clock
// (so that the time spent in the loop does not add up over a reply).
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "frames.h"
#include "rules.h"

namespace rsdsim {

class Transmitter {
public:
    // Called once per reply with the bytes that actually went out.
    using SentHook = std::function<void(const std::string &bytes)>;

    explicit Transmitter(SentHook sent) : sent_(std::move(sent)) {}

    void queue(ReplyPlan plan, Clock::time_point notBefore);

    struct Progress {
        bool wantWritable = false;              // blocked: wait for room in the line
        std::optional<Clock::time_point> next;  // the next byte is due then
        bool hangup = false;                    // a reply asked for a hang-up: do it now
        bool unplug = false;                    // a reply asked for an unplug: do it now
    };

    // Writes everything that is due.  With deaf set nobody is listening on
    // the line, and bytes that find no room are dropped instead of waited for.
    Progress run(int fd, Clock::time_point now, bool deaf);

    // Forgets every queued reply; the one under way counts as sent so far.
    void dropAll();

    bool idle() const { return jobs_.empty(); }

private:
    struct Job {
        ReplyPlan plan;
        Clock::time_point notBefore;
        bool started = false;
        size_t segment = 0;
        size_t done = 0; // bytes of the current segment handled
        Clock::time_point segmentStart{};
        std::string sent;
    };

    void finish();

    SentHook sent_;
    std::deque<Job> jobs_;
};

} // namespace rsdsim
