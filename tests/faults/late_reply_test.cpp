// A reply that comes after its call gave up, end to end: regina runs the
// procedure against the RSD simulator, whose rule answers late.  The late
// reply must reach neither the procedure's next call nor another
// program's authentication request: each gets its own answer, or none.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "rexx_session.h"
#include "support/kzmsend.h"
#include "support/paths.h"
#include "support/rsdsim_fixture.h"
#include "support/text.h"

using qvt::faults::RexxSession;
using qvt::test::RsdSim;
using namespace std::chrono_literals;

extern char **environ;

namespace {

const char kTimeStamp[] = "202612221200";
const char kSessKey[] = "K3Y123";

// The frame from its ESC on.
std::string FromEsc(const std::string &frame) { return frame.substr(std::min(frame.find('\x1b'), frame.size())); }

// What RSDSignon gives for a frame rsdsim answered at once.
std::string SignOnValue(const std::string &frame)
{
    return std::string(RsdSim::kDefaultRsdId) + qvt::test::RsdSimAnswer(FromEsc(frame));
}

class LateReply : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim.start({}, {});
        bus = sim.dir() + "/bus";
        rexx = std::make_unique<RexxSession>(
            std::map<std::string, std::string>{{"QVTRXR_COM1", sim.devicePath()}, {"QVTKZM_BUS", bus}});
        ASSERT_EQ(rexx->call("InitializeRsdRxApi"), "0");
        ASSERT_EQ(rexx->call("RSDSetup|COM1"), "0");
        const std::string kzmsend = qvt::test::BinDir() + "/kzmsend --wait ";
        ASSERT_EQ(rexx->line("!(" + kzmsend + "timestamp " + kTimeStamp + " && " + kzmsend + "sesskey " + kSessKey +
                             ") &"),
                  "! rc 0");
        // The procedure's calls are when the process takes its messages.
        std::string v;
        for (int i = 0; i < 300 && (v = rexx->call("RSDSignon|warmup")) == "20"; ++i) {
            ASSERT_EQ(rexx->call("RSDBlockWait|-1"), "0");
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(v.size(), 38u) << v;
    }
    void TearDown() override { EXPECT_EQ(rexx->finish(), 0) << rexx->errors(); }

    // The last frame the simulator took.
    std::string LastFrame()
    {
        std::vector<std::string> frames = sim.framesReceived();
        return frames.empty() ? std::string() : frames.back();
    }

    RsdSim                       sim;
    std::string                  bus;
    std::unique_ptr<RexxSession> rexx;
};

TEST_F(LateReply, TheProceduresNextCallGetsItsOwnAnswer)
{
    sim.rule("1:delay=12000,once");
    ASSERT_EQ(rexx->call("RSDSignon|first"), "21");
    const std::string late = SignOnValue(LastFrame());
    // At once: the late reply comes while the next call waits to write.
    std::string value = rexx->call("RSDSignon|second");
    ASSERT_NE(value, late) << "the late reply was taken as the next call's";
    const std::string own = SignOnValue(LastFrame());
    ASSERT_TRUE(value == own || value == "21") << value;
    EXPECT_EQ(value, own);
    // And the call after is as any other.
    std::string third = rexx->call("RSDSignon|third");
    EXPECT_EQ(third, SignOnValue(LastFrame()));
}

// The review's silent spell: two local sign-ons answered by nothing, then
// a supervisor log-on answered "X" 12 s late.  No call takes that X (11,
// read as a local sign-on's answer); the call that follows it waits for it,
// throws it away, and gets its own answer, and so does every call after.
// The second silent call waits for the first one's answer and writes
// nothing.
TEST_F(LateReply, AfterASilentSpellNoCallTakesAnotherCommandsAnswer)
{
    const size_t before = sim.framesReceived().size();
    sim.rule("Q:silent");
    EXPECT_EQ(rexx->call("RSDLocalSignon|abc"), "21");
    EXPECT_EQ(rexx->call("RSDLocalSignon|abc"), "21");
    sim.rule("Q");
    sim.rule("P:delay=12000,data=X,once");
    EXPECT_EQ(rexx->call("RSDLogonAsSup|sup"), "21");
    EXPECT_EQ(rexx->call("RSDLocalSignon|abc"), "0") << "a call took the supervisor's late answer";
    EXPECT_EQ(rexx->call("RSDLocalSignon|abc"), "0");
    std::vector<std::string> frames = sim.framesReceived();
    ASSERT_EQ(frames.size(), before + 4) << "a command went while an answer was owed";
    EXPECT_EQ(FromEsc(frames[before]).substr(0, 5), "\x1b~~Q}");
    EXPECT_EQ(FromEsc(frames[before + 1]).substr(0, 5), "\x1b~~P}");
    EXPECT_EQ(FromEsc(frames[before + 2]).substr(0, 5), "\x1b~~Q}");
}

TEST_F(LateReply, AnotherProgramGetsItsOwnCodeOrNone)
{
    const std::string frame =
        std::string("\x1b~~A}~G0") + kTimeStamp + "}~G3" + kSessKey + "}~{a text of another program}\x1b~~}";
    const std::string out = sim.dir() + "/kzmsend.out";
    sim.rule("1:delay=12000,once");
    pid_t kzmsend = -1;
    std::thread call([&] { EXPECT_EQ(rexx->call("RSDSignon|first"), "21"); });
    // The request waits on the bus while the call runs; the service takes
    // it once the call has given up, while the late reply is on its way.
    std::this_thread::sleep_for(500ms);
    kzmsend = qvt::test::SpawnKzmsend(bus, {"--timeout", "60", "authenticate", qvt::test::Hex(frame)}, out);
    ASSERT_GT(kzmsend, 0);
    call.join();
    int status = 0;
    ASSERT_EQ(waitpid(kzmsend, &status, 0), kzmsend);

    std::ostringstream printed;
    printed << std::ifstream(out).rdbuf();
    std::string code = printed.str();
    if (!code.empty() && code.back() == '\n')
        code.pop_back();
    const std::string mac = qvt::test::RsdSimMac(RsdSim::kDefaultKey, frame);
    ASSERT_TRUE(code == mac || code.empty()) << "another answer: " << code;
    EXPECT_EQ(code, mac);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The procedure's next call is as any other.
    std::string second = rexx->call("RSDSignon|second");
    EXPECT_EQ(second, SignOnValue(LastFrame()));
}

} // namespace
