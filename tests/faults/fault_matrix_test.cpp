// Faults on the line, end to end: regina runs the procedure, the library
// drives the RSD simulator on a pseudo-terminal, and the simulator is told
// between two calls of the same interpreter process how to misbehave.  Every
// case ends with calls that must work as if nothing had happened.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "rexx_session.h"
#include "support/paths.h"
#include "support/rsdsim_fixture.h"

using qvt::faults::RexxSession;
using qvt::test::RsdSim;

namespace {

using Clock = std::chrono::steady_clock;

struct Step {
    std::string control; // a simulator control command first ("rule ...", "pace on"); "" none
    std::string call;    // a line for the session
    std::string want;    // the value it must give
    long        minMs = 0; // the call lasts at least this long
    long        maxMs = 0; // ... and at most this long (0: no bound)
};

// The call after a hang-up in the middle of a reply fails at once, while
// the simulator may still be putting its new device behind the link: a
// control command is answered only once it has, since the simulator does
// one thing at a time.  (Pacing is off already; this changes nothing.)
const char kAfterTheReplug[] = "pace off";

struct FaultCase {
    const char       *name;
    bool              setUp; // RSDSetup|COM1 first
    std::vector<Step> steps;
    bool              keys = false; // then a time stamp and a session key from kzmsend
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

std::string Rule(const std::string &r) { return "rule " + r; }

// The calls after a fault: both work, with the codes a good device gives.
const std::vector<Step> kStillWorks = {
    {"", "RSDLocalSignon|secret", "0"},
    {Rule("P:data=X,once"), "RSDLogonAsSup|super", "13"},
};

std::vector<Step> Then(std::vector<Step> steps)
{
    steps.insert(steps.end(), kStillWorks.begin(), kStillWorks.end());
    return steps;
}

// The local sign-on reply (9 bytes) split after each of its bytes.
std::vector<Step> SplitEveryOffset()
{
    std::vector<Step> s;
    for (int k = 1; k <= 8; ++k)
        s.push_back({Rule("Q:splitat=" + std::to_string(k) + ",gap=20,data=X,once"), "RSDLocalSignon|secret", "11"});
    return Then(s);
}

// The sign-on reply (50 bytes, the longest) split after each of its bytes;
// every answer must be the text the reply gives in one piece.
std::vector<Step> SplitSignOnEveryOffset()
{
    std::vector<Step> s;
    for (int k = 1; k <= 49; ++k)
        s.push_back({Rule("1:splitat=" + std::to_string(k) + ",gap=20,once"), "RSDSignon|password", "the answer"});
    return Then(s);
}

// 0 to 10 bytes before the ESC are skipped; the decoded byte shows that
// the reply itself was read.
std::vector<Step> NoiseUpToTen()
{
    std::vector<Step> s;
    for (int n = 0; n <= 10; ++n)
        s.push_back({Rule("Q:noise=" + std::to_string(n) + (n % 2 ? ",data=X" : ",data=0") + ",once"),
                     "RSDLocalSignon|secret", n % 2 ? "11" : "10"});
    return Then(s);
}

const FaultCase kCases[] = {
    {"SplitAtEveryOffset", true, SplitEveryOffset()},
    {"SplitSignOnAtEveryOffset", true, SplitSignOnEveryOffset(), true},
    {"NoiseUpToTenBytes", true, NoiseUpToTen()},
    {"ElevenNoiseBytes", true, Then({{Rule("Q:noise=11,once"), "RSDLocalSignon|secret", "21"}})},
    {"NulAndLfInTheNoise", true,
     Then({
         // Ten bytes of NUL and LF are noise like any other.
         {Rule("Q:noisehex=000a000a000a000a000a,data=X,once"), "RSDLocalSignon|secret", "11"},
         {Rule("Q:noisehex=0a0a0a,data=0,once"), "RSDLocalSignon|secret", "10"},
         {Rule("Q:noisehex=00000000000000000000,data=X,once"), "RSDLocalSignon|secret", "11"},
         // Eleven are too many.
         {Rule("Q:noisehex=000a000a000a000a000a00,once"), "RSDLocalSignon|secret", "21"},
         // A CR in the noise ends the reply before its ESC; the rest of it is
         // thrown away before the next command.
         {Rule("Q:noisehex=0d,data=X,once"), "RSDLocalSignon|secret", "21"},
     })},
    {"OneByteAtATime", true,
     Then({
         {Rule("Q:chunk=1,gap=3,data=X,once"), "RSDLocalSignon|secret", "11"},
         {Rule("P:chunk=1,gap=3,data=0,once"), "RSDLogonAsSup|super", "12"},
         {"pace on", "RSDChangeUP|newuser", "0"},
         {"pace off", "RSDChangeSP|newsup", "0"},
     })},
    {"TruncatedReply", true,
     Then({
         {Rule("Q:short=5,once"), "RSDLocalSignon|secret", "21"},
         {Rule("Q:malformed,once"), "RSDLocalSignon|secret", "21"},
     })},
    // The reply comes after the reader gave up; the next command must get
    // its own reply's code, not the late one's ("X" would give 11).
    {"LateReplyThenTheNextCommand", true,
     Then({
         {Rule("Q:delay=10400,data=X,once"), "RSDLocalSignon|secret", "21", 10000},
         {"", "!sleep 0.8", "! rc 0"},
     })},
    // The simulator hangs up half-way through the set-up reply and comes back
    // on a fresh pseudo-terminal behind the same link.  A line that hung up
    // brings no more: the call does not wait out the reply limit.
    {"HangUpMidReply", false,
     Then({
         {Rule("X:hangup=6,once"), "RSDSetup|COM1", "21", 0, 5000},
         {kAfterTheReplug, "RSDSetup|COM1", "0"},
     })},
    // A hang-up between two calls, the device back at once: the next call
    // opens the line again and is answered.
    {"HangUpBetweenCalls", true,
     Then({
         {"hangup", "RSDLocalSignon|secret", "0", 0, 5000},
         {Rule("Q:hangup=4,once"), "RSDLocalSignon|secret", "21", 0, 5000},
         {kAfterTheReplug, "RSDLocalSignon|secret", "0"},
     })},
    {"StormForTheWholeLimit", true, Then({{Rule("Q:storm=10000,once"), "RSDLocalSignon|secret", "21", 10000}})},
    // 300 bytes without a CR: the buffer fills, the reader waits for the
    // limit, and nothing is written past the buffer.
    {"LongerThanTheBuffer", true, Then({{Rule("Q:long=300,once"), "RSDLocalSignon|secret", "21", 10000}})},
};

class FaultMatrix : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultMatrix, GivesTheCodeAndTheNextCallWorks)
{
    const FaultCase &c = GetParam();
    RsdSim sim;
    sim.start({}, {});
    RexxSession rexx({{"QVTRXR_COM1", sim.devicePath()}, {"QVTKZM_BUS", sim.dir() + "/bus"}});
    ASSERT_EQ(rexx.call("InitializeRsdRxApi"), "0");
    if (c.setUp) {
        ASSERT_EQ(rexx.call("RSDSetup|COM1"), "0");
    }
    std::string answer; // the sign-on's answer in one piece
    if (c.keys) {
        const std::string kzmsend = qvt::test::BinDir() + "/kzmsend --wait ";
        ASSERT_EQ(rexx.line("!(" + kzmsend + "timestamp 202612221200 && " + kzmsend + "sesskey K3Y123) &"), "! rc 0");
        // The procedure's calls are when the process takes its messages (a
        // refused sign-on is not: its check comes first).
        for (int i = 0; i < 300 && (answer = rexx.call("RSDSignon|password")) == "20"; ++i) {
            ASSERT_EQ(rexx.call("RSDBlockWait|-1"), "0");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(answer.size(), 38u) << answer;
    }
    for (const Step &s : c.steps) {
        if (!s.control.empty()) {
            ASSERT_EQ(sim.command(s.control), "ok") << s.control;
        }
        auto start = Clock::now();
        std::string value = rexx.call(s.call);
        if (s.want == "the answer") {
            EXPECT_EQ(value, answer) << s.control;
        } else {
            EXPECT_EQ(value, s.want) << s.control << " / " << s.call;
        }
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        if (s.minMs > 0) {
            EXPECT_GE(ms, s.minMs) << s.call;
        }
        if (s.maxMs > 0) {
            EXPECT_LE(ms, s.maxMs) << s.control << " / " << s.call;
        }
    }
    EXPECT_EQ(rexx.finish(), 0) << rexx.errors();
}

INSTANTIATE_TEST_SUITE_P(Line, FaultMatrix, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FaultCase> &i) { return std::string(i.param.name); });

// The set-up reply (23 bytes) split after each of its bytes: a set-up is
// taken once per process, so each split has an interpreter process of its
// own; the device stays.
TEST(FaultSetUpSplit, EveryOffsetGivesTheNormalCode)
{
    RsdSim sim;
    sim.start({}, {});
    for (int k = 1; k <= 22; ++k) {
        ASSERT_EQ(sim.command(Rule("X:splitat=" + std::to_string(k) + ",gap=20,once")), "ok");
        RexxSession rexx({{"QVTRXR_COM1", sim.devicePath()}});
        ASSERT_EQ(rexx.call("InitializeRsdRxApi"), "0");
        EXPECT_EQ(rexx.call("RSDSetup|COM1"), "0") << "split after byte " << k;
        EXPECT_EQ(rexx.call("RSDLocalSignon|secret"), "0") << "split after byte " << k;
        EXPECT_EQ(rexx.finish(), 0) << rexx.errors();
    }
}

} // namespace
