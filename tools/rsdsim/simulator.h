// The simulated device: one loop over the line, the control socket and the
// signals, with no threads.  Frames are parsed as their bytes arrive, every
// complete frame gets its reply planned at once, and the transmitter puts
// the replies on the line at their times.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "control.h"
#include "device.h"
#include "framelog.h"
#include "frames.h"
#include "options.h"
#include "rules.h"
#include "transmit.h"

namespace rsdsim {

class Simulator {
public:
    explicit Simulator(Options options); // opens log, control socket and line
    ~Simulator();
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    int run(); // until quit or a signal; the exit status

private:
    std::string command(std::string_view line);
    void frame(const Frame &f);
    void sent(const std::string &bytes);
    void hangup();
    void unplug();
    void replug();
    void readLine(Clock::time_point now);
    void announce();
    void trace(const std::string &text) const;

    Options options_;
    std::map<char, Rule> rules_;
    bool pace_;
    std::mt19937_64 rng_;
    std::unique_ptr<FrameLog> log_;
    FrameParser parser_;
    Transmitter transmitter_;
    std::unique_ptr<ControlServer> control_;
    std::optional<Device> device_;
    int signals_ = -1;
    bool quit_ = false;
};

} // namespace rsdsim
