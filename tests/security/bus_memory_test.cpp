// After "RSDReset" the session key is nowhere in the procedure's process:
// not in the state record, and not in the buffers through which the bus
// took it in.  The process's writable memory is read from outside, through
// /proc, while the procedure waits.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "rexx_session.h"
#include "support/paths.h"
#include "support/rsdsim_fixture.h"

using qvt::faults::RexxSession;
using qvt::test::RsdSim;

namespace {

// How often text occurs in the writable memory of process pid.
int OccurrencesInMemory(pid_t pid, const std::string &text)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0)
        return -1;
    int found = 0;
    for (std::string line; std::getline(maps, line);) {
        std::istringstream in(line);
        std::string range, perms;
        in >> range >> perms;
        if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w')
            continue;
        unsigned long from = std::stoul(range.substr(0, range.find('-')), nullptr, 16);
        unsigned long to = std::stoul(range.substr(range.find('-') + 1), nullptr, 16);
        // A sanitizer's shadow memory is terabytes of mapping that holds
        // nothing of the program's: the process's own data is far smaller.
        if (to - from > (1ul << 30))
            continue;
        std::string bytes(to - from, '\0');
        ssize_t n = pread(mem, bytes.data(), bytes.size(), static_cast<off_t>(from));
        if (n <= 0)
            continue;
        bytes.resize(static_cast<size_t>(n));
        for (size_t at = bytes.find(text); at != std::string::npos; at = bytes.find(text, at + 1))
            ++found;
    }
    close(mem);
    return found;
}

TEST(BusMemory, AfterRSDResetNoKeyIsLeftInTheProcess)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "reading another process's memory needs root here";
    RsdSim sim;
    sim.start({}, {});
    const std::string busPath = sim.dir() + "/bus";
    RexxSession rexx({{"QVTRXR_COM1", sim.devicePath()}, {"QVTKZM_BUS", busPath}});
    ASSERT_EQ(rexx.call("InitializeRsdRxApi"), "0");
    ASSERT_EQ(rexx.call("RSDSetup|COM1"), "0");
    // The key goes from this test to kzmsend's standard input: the
    // interpreter never sees it (a command line of the procedure would
    // leave it in the interpreter's own memory), only the bus does.
    const std::string key = "Zq7Kx9";
    const std::string kzmsend = qvt::test::BinDir() + "/kzmsend --bus " + busPath;
    ASSERT_EQ(rexx.line("!" + kzmsend + " timestamp 202612221200"), "! rc 0");
    FILE *feed = popen((kzmsend + " sesskey -").c_str(), "w");
    ASSERT_NE(feed, nullptr);
    std::fputs((key + "\n").c_str(), feed);
    ASSERT_EQ(pclose(feed), 0) << "kzmsend sesskey -";
    ASSERT_EQ(rexx.call("RSDSignon|pw").size(), 38u) << "the key arrived";
    EXPECT_GE(OccurrencesInMemory(rexx.pid(), key), 1) << "the probe sees the key while it is held";
    ASSERT_EQ(rexx.call("RSDReset"), "0");
    EXPECT_EQ(OccurrencesInMemory(rexx.pid(), key), 0) << "the session key stayed in the process";
}

} // namespace
