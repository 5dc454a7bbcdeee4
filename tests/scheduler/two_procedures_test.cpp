// One bus per procedure: two procedures of one user on the default bus,
// where the second has none and says so, and on buses of their own, where
// each gets only what is sent to it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "rexx_session.h"
#include "support/paths.h"
#include "support/rsdsim_fixture.h"

using qvt::faults::RexxSession;
using qvt::test::RsdSim;

namespace {

// The constructor starts the simulator, so each Device declared in a test is a running one with
// its own directory and device path.
struct Device {
    RsdSim sim;
    Device() { sim.start({}, {}); }
};

// Builds a line for RexxSession::line, where the leading "!" marks a command to run, answered by
// "! rc" and its exit code.
std::string Kzmsend(const std::string &args)
{
    return "!" + qvt::test::BinDir() + "/kzmsend --timeout 10 " + args;
}

TEST(TwoProcedures, OnTheDefaultBusTheSecondSaysItHasNone)
{
    Device a, b;
    const std::string run = a.sim.dir() + "/run";
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    // The default: no QVTKZM_BUS, the bus in the runtime directory.
    std::map<std::string, std::string> env = {{"QVTKZM_BUS", ""}, {"XDG_RUNTIME_DIR", run}};
    env["QVTRXR_COM1"] = a.sim.devicePath();
    RexxSession first(env);
    // Only the device differs between the two sessions; the runtime directory stays the same, so
    // both arrive at the same bus path.
    env["QVTRXR_COM1"] = b.sim.devicePath();
    RexxSession second(env);
    // The order decides who gets the bus: the first session takes it and must still be running
    // when the second initializes. The second call also returns 0, so a missing bus does not fail
    // the initialization; it shows only in the error output.
    ASSERT_EQ(first.call("InitializeRsdRxApi"), "0");
    ASSERT_EQ(second.call("InitializeRsdRxApi"), "0");
    // Both sessions are finished before their errors are compared, so that the output is complete.
    EXPECT_EQ(first.finish(), 0);
    EXPECT_EQ(second.finish(), 0);
    EXPECT_EQ(first.errors(), "");
    const std::string bus = run + "/qvtkzm/bus";
    EXPECT_NE(second.errors().find("qvtkzm: no bus for this process: " + bus + " is in use by a live kernel"),
              std::string::npos)
        << second.errors();
    EXPECT_NE(second.errors().find("give each procedure its own QVTKZM_BUS"), std::string::npos);

    RexxSession off(std::map<std::string, std::string>{{"QVTKZM_BUS", "off"}}); // a choice: nothing said
    ASSERT_EQ(off.call("InitializeRsdRxApi"), "0");
    EXPECT_EQ(off.finish(), 0);
    EXPECT_EQ(off.errors(), "");
}

TEST(TwoProcedures, WithABusEachTheirOwnNotificationsStayTheirOwn)
{
    Device a, b;
    const std::string busA = a.sim.dir() + "/bus", busB = b.sim.dir() + "/bus";
    RexxSession first({{"QVTRXR_COM1", a.sim.devicePath()}, {"QVTKZM_BUS", busA}});
    RexxSession second({{"QVTRXR_COM1", b.sim.devicePath()}, {"QVTKZM_BUS", busB}});
    for (RexxSession *s : {&first, &second}) {
        ASSERT_EQ(s->call("InitializeRsdRxApi"), "0");
        ASSERT_EQ(s->call("RSDSetup|COM1"), "0");
    }
    // Both keys go to busA only; nothing is ever sent to busB.
    ASSERT_EQ(first.line(Kzmsend("--bus " + busA + " --wait timestamp 202612221200")), "! rc 0");
    ASSERT_EQ(first.line(Kzmsend("--bus " + busA + " --wait sesskey AAAAAA")), "! rc 0");
    EXPECT_EQ(first.call("RSDSignon|pw").size(), 38u);
    // Without keys of its own the second session gets 20 instead of the 38 characters the first
    // one got, and its device sees no further frame.
    EXPECT_EQ(second.call("RSDSignon|pw"), "20") << "the other procedure's keys reached this one";
    EXPECT_EQ(b.sim.framesReceived().size(), 1u) << "only the set-up";
    EXPECT_EQ(first.finish(), 0);
    EXPECT_EQ(second.finish(), 0);
    EXPECT_EQ(first.errors() + second.errors(), "");
}

} // namespace
