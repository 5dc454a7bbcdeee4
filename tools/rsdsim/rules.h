// Rules: how the simulated device answers the frames of one command code.
//
//   RULE = CODE ":" SETTING { "," SETTING }     (or CODE alone: the default answer)
//   CODE = X | 1 | Q | P | N | O | A | *
#pragma once

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "frames.h"

namespace rsdsim {

struct Rule {
    char code = '*';                      // the command code it serves, '*' for every frame
    std::optional<std::string> status;    // 3 characters; "000" (or "099" unrecognised)
    std::optional<char> data;             // offset 7 of Q P N O replies; '1'
    std::optional<std::string> setupData; // offsets 7-14 of the set-up reply; "00000000"
    int delayMs = 0;                      // from the end of the frame to the first byte
    bool silent = false;                  // no answer at all
    int noise = 0;                        // random bytes (no ESC, no CR) before the reply
    std::string noiseBytes;               // exact bytes before the reply (noisehex)
    int chunk = 0;                        // write in pieces of this many bytes
    std::optional<int> gapMs;             // pause between pieces
    std::optional<int> splitAt;           // write this many bytes, pause, the rest
    bool malformed = false;               // "~~" broken to "~x"
    std::optional<int> shortLen;          // cut to this many bytes, then CR
    std::optional<int> longLen;           // ESC "~~" status and this many 'A', no CR
    std::optional<int> stormMs;           // random bytes for this long instead
    std::optional<int> hangupAt;          // this many bytes of the reply, then hang up
    std::optional<int> unplugAt;          // this many bytes of the reply, then unplug
    bool once = false;                    // dropped after its first use
    std::string text;                     // as it was given
};

// Parses RULE; on failure returns false and says why in error.
bool ParseRule(std::string_view text, Rule &rule, std::string &error);

// One write (or paced run of writes) of a reply.
struct Segment {
    std::string bytes;
    std::chrono::nanoseconds gapBefore{0}; // pause after the previous segment
    bool paced = false;                    // one byte per 9600-baud character time
    bool droppable = false;                // bytes that find no room are lost, not waited for
};

struct ReplyPlan {
    bool silent = false;
    std::chrono::milliseconds delay{0};
    std::vector<Segment> segments;
    bool hangupAfter = false;  // the line hangs up once the reply is out
    bool unplugAfter = false;  // the line is unplugged once the reply is out
    size_t replyBytes = 0; // size of the reply frame itself, noise excluded
};

// 10 bits (start, 8 data, stop) at 9600 baud.
constexpr std::chrono::nanoseconds kByteTime{1041667};

// The reply from its ESC to its CR, before any setting that distorts it.
std::string ReplyFrame(const Rule &rule, const Frame &frame, const std::string &rsdId);

// Everything that goes on the line in answer to frame.
ReplyPlan PlanReply(const Rule &rule, const Frame &frame, const std::string &rsdId, bool pace,
                    std::mt19937_64 &rng);

} // namespace rsdsim
