// The command line of rsdsim.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rules.h"

namespace rsdsim {

struct Options {
    std::optional<std::string> link;    // --link: symlink to the pty's slave
    std::optional<std::string> tty;     // --tty: play the device on this tty instead
    std::optional<std::string> log;     // --log: RX/TX log
    std::optional<std::string> control; // --control: control socket
    std::string key = "rsdsim-key";     // --key: HMAC key of the authentication code
    std::string rsdId = "RSD001";       // --rsdid: device identifier in replies
    bool pace = false;                  // --pace: 9600-baud output
    bool quiet = false;                 // --quiet: no trace of frames on stderr
    std::vector<Rule> rules;            // --rule, in order
    int frameTimeoutMs = 0;             // --frame-timeout: drop a frame silent this long
    std::optional<uint64_t> seed;       // --seed: reproducible random bytes
    std::optional<std::string> send;    // --send: one control command to a running simulator
};

enum class ParseResult { Run, Send, Help, Version, Error };

ParseResult ParseOptions(int argc, char **argv, Options &options, std::string &error);

extern const char kHelp[];

} // namespace rsdsim
