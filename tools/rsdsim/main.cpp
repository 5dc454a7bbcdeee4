// rsdsim: plays the RSD on a pseudo-terminal or a tty.  See --help.
#include <cstdio>
#include <exception>

#include "control.h"
#include "options.h"
#include "simulator.h"

// Exit status 2 is kept for a wrong command line; failures while sending or simulating give 1, so
// scripts can tell them apart.
int main(int argc, char **argv)
{
    rsdsim::Options options;
    std::string error;
    switch (rsdsim::ParseOptions(argc, argv, options, error)) {
    case rsdsim::ParseResult::Help:
        std::fputs(rsdsim::kHelp, stdout);
        return 0;
    case rsdsim::ParseResult::Version:
        std::printf("rsdsim %s\n", QVT_VERSION);
        return 0;
    case rsdsim::ParseResult::Error:
        std::fprintf(stderr, "rsdsim: %s\nTry 'rsdsim --help'.\n", error.c_str());
        return 2;
    case rsdsim::ParseResult::Send:
        try {
            // Both optionals hold a value here: ParseOptions returns Send only after it has seen
            // --send and --control.
            std::string answer = rsdsim::SendControlCommand(*options.control, *options.send);
            std::printf("%s\n", answer.c_str());
            // rfind from position 0 matches only at the start, so "error: no rule" gives 1.
            return answer == "ok" || answer.rfind("error", 0) != 0 ? 0 : 1;
        } catch (const std::exception &e) {
            std::fprintf(stderr, "rsdsim: %s\n", e.what());
            return 1;
        }
    case rsdsim::ParseResult::Run:
        break;
    }
    try {
        // Built inside the try, so that a failing constructor is reported too.
        rsdsim::Simulator sim(std::move(options));
        return sim.run();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "rsdsim: %s\n", e.what());
        return 1;
    }
}
