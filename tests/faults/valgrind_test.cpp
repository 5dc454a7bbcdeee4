// The real path under valgrind memcheck: regina loads the library and runs a
// procedure against the RSD simulator, faults on the line included.  No
// memory error may occur, and nothing of ours may be definitely lost
// (regina.supp keeps the interpreter's own leaks out).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "rexx_session.h"
#include "support/paths.h"
#include "support/rsdsim_fixture.h"
#include "support/text.h"

using qvt::faults::RexxSession;
using qvt::test::RsdSim;

namespace {

using qvt::test::ReadFile;

// One step of the session. An answer without the " => " mark is compared whole, which is how the
// SYNTAX and loop rows match.
struct Call {
    const char *rule; // simulator rule before the call, "" none
    const char *call;
    const char *want;
};

// The order of the rows matters, because they share one interpreter process and its state.
// RSDLocalSignon gives 19 before a set-up but 0 after one, and the second InitializeRsdRxApi gives
// -1. The fault rules end in "once", so a later row can expect 0 again.
const Call kCalls[] = {
    {"", "InitializeRsdRxApi", "0"},
    {"", "InitializeRsdRxApi", "-1"},
    {"", "InitializeRsdRxApi|x", "InitializeRsdRxApi !! SYNTAX 40"},
    {"", "RSDLocalSignon|x", "19"},
    {"", "RSDSetup|LPT1", "15"},
    {"X:status=020,once", "RSDSetup|COM1", "7"},
    {"X:noise=10,chunk=3,gap=2,once", "RSDSetup|COM1", "0"},
    {"", "RSDSetup|COM1", "0"},
    {"", "RSDLocalSignon|secret", "0"},
    {"", "RSDLocalSignon", "RSDLocalSignon !! SYNTAX 40"},
    {"", "RSDLocalSignon|a|b", "RSDLocalSignon !! SYNTAX 40"},
    {"", "RSDLogonAsSup|", "RSDLogonAsSup !! SYNTAX 40"},
    {"", "RSDLocalSignon|123456789", "18"},
    {"P:data=X,splitat=4,gap=10,once", "RSDLogonAsSup|super", "13"},
    {"N:noise=11,once", "RSDChangeSP|newsup", "21"},
    {"O:noisehex=0d,once", "RSDChangeUP|newuser", "21"},
    {"O:malformed,once", "RSDChangeUP|newuser", "21"},
    {"O:short=4,once", "RSDChangeUP|newuser", "21"},
    {"O:status=081,once", "RSDChangeUP|newuser", "9"},
    {"", "RSDSignon|password", "20"},
    {"", "RSDChangePswd|password", "20"},
    {"", "RSDAuth|/nonexistent", "20"},
    {"", "RSDBlockWait|250", "0"},
    {"", "RSDReset", "0"},
    {"", "RSDReset|x", "RSDReset !! SYNTAX 40"},
    {"", "loop 200 0 RSDChangeUP|newuser", "loop 200 bad 0 last 0"},
};

TEST(FaultValgrind, AProcedureRunsWithoutMemoryErrorsOrLeaks)
{
    if (!qvt::test::SanitizerPreload().empty())
        GTEST_SKIP() << "valgrind and the sanitizers do not run together";
    if (access("/usr/bin/valgrind", X_OK) != 0)
        GTEST_SKIP() << "valgrind is not installed";
    RsdSim sim;
    sim.start({}, {});
    const std::string log = sim.dir() + "/valgrind.log";
    // Only definite leaks count as errors, and an error turns the exit status into 99, which the
    // check on finish() sees.
    const std::string prefix = "/usr/bin/valgrind --tool=memcheck --error-exitcode=99 --leak-check=full "
                               "--show-leak-kinds=definite --errors-for-leak-kinds=definite "
                               "--child-silent-after-fork=yes --num-callers=40 --suppressions=" +
                               qvt::test::SourceDir() + "/tests/faults/regina.supp --log-file=" + log;
    RexxSession rexx({{"QVTRXR_COM1", sim.devicePath()}}, prefix);
    for (const Call &c : kCalls) {
        // A refused rule ends the test, since the answers after it would mean nothing; a wrong
        // answer below is recorded and the run goes on.
        if (*c.rule) {
            ASSERT_EQ(sim.command(std::string("rule ") + c.rule), "ok");
        }
        std::string answer = rexx.line(c.call, 120);
        // The mark is four characters long, so "f => 0" yields "0".
        std::string value = answer.find(" => ") == std::string::npos ? answer : answer.substr(answer.find(" => ") + 4);
        EXPECT_EQ(value, c.want) << c.rule << " / " << c.call;
    }
    // The log is judged only after the process has ended, because valgrind writes its leak check
    // and summary at exit.
    EXPECT_EQ(rexx.finish(120), 0) << ReadFile(log);
    std::string report = ReadFile(log);
    // The colon in the searched text matters: a bare "0 errors" would also match "10 errors".
    EXPECT_NE(report.find("ERROR SUMMARY: 0 errors"), std::string::npos) << report;
    EXPECT_NE(report.find("definitely lost: 0 bytes"), std::string::npos) << report;
}

} // namespace
