// The device request functions end to end: regina, the library, a pseudo-
// terminal and the RSD simulator on its other side.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "support/regina.h"
#include "support/rsdsim_fixture.h"

using qvt::test::RsdSim;
using qvt::test::RunDriver;

namespace {

// A std::string and not a bare literal, so that ESC + "~~X}" below joins the two; two literals
// cannot be added with +.
const std::string ESC = "\x1b";

// With the set-up on, the two lists are shifted against each other: the set-up's frame is in
// frames but its value is not in values, so the frame of the first call that writes is frames[1]
// while its value is values[0].
struct Outcome {
    std::vector<std::string> values; // one per call after the set-up
    std::vector<std::string> frames; // what the device received
};

// Starts a device with the rules, initialises, sets up COM1 and makes the
// calls; returns the values of the calls.
Outcome Session(const std::vector<std::string> &rules, const std::vector<std::string> &calls,
                bool setup = true)
{
    // Declared before the run and read after it: the simulator has to serve the device path for
    // the whole of RunDriver, and framesReceived() is asked only once the driver has ended.
    RsdSim sim;
    sim.start({}, rules);
    std::vector<std::string> lines = {"InitializeRsdRxApi"};
    if (setup)
        lines.push_back("RSDSetup|COM1");
    lines.insert(lines.end(), calls.begin(), calls.end());
    auto run = RunDriver(lines, {{"QVTRXR_COM1", sim.devicePath()}});
    EXPECT_EQ(run.status, 0) << run.err;
    auto out = run.lines();
    Outcome o;
    // The driver's output lines that belong to the preparation: 2 with the set-up (initialise,
    // RSDSetup), 1 without. With one call and the set-up on, out has three lines and values gets
    // just out[2].
    size_t skip = setup ? 2 : 1;
    // EXPECT and not ASSERT, since ASSERT macros return without a value and do not compile in a
    // function that returns an Outcome. That is why the indexed checks below test the size again.
    EXPECT_GE(out.size(), skip) << run.out << run.err;
    if (out.size() >= 1) {
        EXPECT_EQ(out[0], "InitializeRsdRxApi => 0");
    }
    if (setup && out.size() >= 2) {
        EXPECT_EQ(out[1], "RSDSetup => 0") << run.err;
    }
    for (size_t i = skip; i < out.size(); ++i) {
        // "RSDSetup => 0" has the arrow at 8 and its value at 12, so "0" is kept. A line without
        // an arrow is kept whole, so that an error text still reaches the test's comparison.
        auto arrow = out[i].find(" => ");
        o.values.push_back(arrow == std::string::npos ? out[i] : out[i].substr(arrow + 4));
    }
    o.frames = sim.framesReceived();
    return o;
}

// One row of the table: an empty rule leaves the simulator at its normal behaviour, and the value
// is compared as text, just as the driver prints it.
struct Case {
    const char *rule;  // device behaviour for the command
    const char *call;  // driver line
    const char *value; // the function's value
};

class DeviceValues : public ::testing::TestWithParam<Case> {};

TEST_P(DeviceValues, GivesTheValue)
{
    const Case &c = GetParam();
    std::vector<std::string> rules;
    // An empty rule is left out rather than handed to the simulator as a rule with no text.
    if (*c.rule)
        rules.push_back(c.rule);
    auto o = Session(rules, {c.call});
    // ASSERT, because the next line indexes the list.
    ASSERT_EQ(o.values.size(), 1u);
    EXPECT_EQ(o.values[0], c.value) << c.rule << " " << c.call;
}

// Every value the five functions that need no notification can give, but
// "24" and the 10-second "21" (their own tests below).
const Case kValues[] = {
    {"", "RSDLocalSignon|secret", "0"},
    {"Q:data=0", "RSDLocalSignon|secret", "10"},
    {"Q:data=X", "RSDLocalSignon|secret", "11"},
    {"Q:status=001", "RSDLocalSignon|secret", "1"},
    {"Q:status=002", "RSDLocalSignon|secret", "2"},
    {"Q:status=003", "RSDLocalSignon|secret", "3"},
    {"Q:status=010", "RSDLocalSignon|secret", "4"},
    {"Q:status=013", "RSDLocalSignon|secret", "5"},
    {"Q:status=016", "RSDLocalSignon|secret", "6"},
    {"Q:status=020", "RSDLocalSignon|secret", "7"},
    {"Q:status=080", "RSDLocalSignon|secret", "8"},
    {"Q:status=081", "RSDLocalSignon|secret", "9"},
    {"Q:status=099", "RSDLocalSignon|secret", "1"},
    {"", "RSDLocalSignon|123456789", "18"},
    {"", "RSDLocalSignon|ab}c", "18"},
    {"", "RSDLocalSignon|ab~c", "18"},
    {"Q:malformed", "RSDLocalSignon|secret", "21"},
    {"", "RSDLogonAsSup|super", "0"},
    {"P:data=0", "RSDLogonAsSup|super", "12"},
    {"P:data=X", "RSDLogonAsSup|super", "13"},
    {"P:status=080", "RSDLogonAsSup|super", "8"},
    {"", "RSDLogonAsSup|123456789", "18"},
    {"", "RSDChangeSP|newsup", "0"},
    {"N:data=0", "RSDChangeSP|newsup", "12"},
    {"N:data=X", "RSDChangeSP|newsup", "13"},
    {"N:status=016", "RSDChangeSP|newsup", "6"},
    {"", "RSDChangeSP|a~", "18"},
    {"", "RSDChangeUP|newuser", "0"},
    {"O:data=0", "RSDChangeUP|newuser", "10"},
    {"O:data=X", "RSDChangeUP|newuser", "11"},
    {"O:status=003", "RSDChangeUP|newuser", "3"},
    {"", "RSDChangeUP|}", "18"},
    {"", "RSDSignon|password", "20"},
    {"", "RSDChangePswd|password", "20"},
    {"", "RSDSetup|COM2", "0"}, // discarded in IDLE
};

std::string CaseName(const ::testing::TestParamInfo<Case> &info)
{
    // GoogleTest wants test names that are unique and made of letters, digits and underscores. The
    // index at the end keeps them apart: the calls with "ab}c" and "ab~c" both turn into
    // RSDLocalSignon_ab_c__18 and differ only in _14 and _15.
    std::string name = std::string(info.param.call) + "_" + info.param.rule + "_" + info.param.value;
    for (char &c : name)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Table, DeviceValues, ::testing::ValuesIn(kValues), CaseName);

TEST(DeviceSetup, ValuesOfTheSetUp)
{
    struct { const char *rule; const char *value; } cases[] = {
        {"", "0"}, {"X:status=020", "7"}, {"X:setupdata=01000000", "16"}, {"X:status=ABC", "0"},
        {"X:malformed", "21"}};
    for (auto c : cases) {
        std::vector<std::string> rules;
        if (*c.rule)
            rules.push_back(c.rule);
        // The set-up is itself the call under test, so Session must not make one first: a second
        // set-up sends nothing and would never meet the rule. The lower-case port name is accepted
        // as well.
        auto o = Session(rules, {"RSDSetup|com1"}, false);
        ASSERT_EQ(o.values.size(), 1u);
        EXPECT_EQ(o.values[0], c.value) << c.rule;
        ASSERT_EQ(o.frames.size(), 1u) << c.rule;
        // ESC, two tildes, the command letter and the closing brace. It is frames[0] here because
        // nothing was sent before it.
        EXPECT_EQ(o.frames[0], ESC + "~~X}") << "five bytes";
    }
}

TEST(DeviceSetup, BadPortNamesSendNothing)
{
    // Near misses of a port name: a number out of range at either end, another device, no digit, a
    // leading zero, a trailing letter, a space inside. The empty frame list shows that each is
    // refused before anything is written.
    auto o = Session({}, {"RSDSetup|COM0", "RSDSetup|COM5", "RSDSetup|LPT1", "RSDSetup|COM",
                          "RSDSetup|COM01", "RSDSetup|COM3X", "RSDSetup|COM 2"},
                     false);
    EXPECT_EQ(o.values, std::vector<std::string>(7, "15"));
    EXPECT_TRUE(o.frames.empty());
}

TEST(DeviceSetup, PortThatCannotBeOpenedGives15)
{
    RsdSim sim;
    sim.start({}, {});
    // Session only maps COM1, so the driver is run directly with COM4 pointing to a path that does
    // not exist. The name itself is good; it is the open that fails, with the same 15 as a bad
    // name.
    auto run = RunDriver({"InitializeRsdRxApi", "RSDSetup|COM4"},
                         {{"QVTRXR_COM4", "/nonexistent/tty"}});
    auto lines = run.lines();
    ASSERT_EQ(lines.size(), 2u) << run.err;
    EXPECT_EQ(lines[1], "RSDSetup => 15");
}

TEST(DeviceSetup, SecondSetUpSendsNothing)
{
    // Session has already set up COM1, so this is the second set-up. It gives 0, and the one frame
    // counted is the first one's.
    auto o = Session({}, {"RSDSetup|COM1"});
    EXPECT_EQ(o.values, std::vector<std::string>{"0"});
    EXPECT_EQ(o.frames.size(), 1u);
}

TEST(DeviceSetup, RequestsBeforeTheSetUpGive19)
{
    // The state is checked before the function's own answer: RSDSignon gives 20 after a set-up but
    // 19 here, and RSDChangeUP|x would otherwise go to the device.
    auto o = Session({}, {"RSDLocalSignon|x", "RSDLogonAsSup|x", "RSDChangeSP|x", "RSDChangeUP|x",
                          "RSDSignon|x", "RSDChangePswd|}", "RSDAuth|/etc/hostname"},
                     false);
    EXPECT_EQ(o.values, std::vector<std::string>(7, "19"));
    EXPECT_TRUE(o.frames.empty());
}

TEST(DeviceFrames, PasswordsAreSentRightAlignedInEightColumns)
{
    auto o = Session({}, {"RSDLocalSignon|abc", "RSDLogonAsSup|12345678", "RSDChangeSP|x",
                          "RSDChangeUP|pw"});
    // The set-up's frame and one for each of the four calls; the loop below starts at 1 to pass
    // over the set-up's.
    ASSERT_EQ(o.frames.size(), 5u);
    EXPECT_EQ(o.frames[1], ESC + "~~Q}~{     abc}");
    EXPECT_EQ(o.frames[2], ESC + "~~P}~{12345678}");
    EXPECT_EQ(o.frames[3], ESC + "~~N}~{       x}");
    EXPECT_EQ(o.frames[4], ESC + "~~O}~{      pw}");
    // 5 bytes up to the first brace, 2 for "~{", 8 columns of password and the closing brace make
    // 16, whatever the password's length. The table's 18 for nine characters, or for a tilde or
    // closing brace, fits this layout: there are eight columns, and both characters belong to the
    // framing.
    for (size_t i = 1; i < 5; ++i)
        EXPECT_EQ(o.frames[i].size(), 16u);
}

TEST(DeviceArguments, WrongArgumentCountsAreIncorrectCalls)
{
    auto o = Session({}, {"RSDLocalSignon", "RSDLocalSignon|a|b", "RSDLogonAsSup|", "RSDSetup",
                          "RSDReset|x", "RSDBlockWait"});
    for (const auto &v : o.values)
        EXPECT_NE(v.find("!! SYNTAX 40"), std::string::npos) << v;
    // Without this count the loop above would also pass on an empty list. The single frame is the
    // set-up's, so no incorrect call reached the device.
    EXPECT_EQ(o.values.size(), 6u);
    EXPECT_EQ(o.frames.size(), 1u);
}

TEST(DeviceProcess, CallsWithoutAProcessGive24)
{
    RsdSim sim;
    sim.start({}, {});
    // RSDSetup is registered by hand and InitializeRsdRxApi is never called, which is what leaves
    // the call without a process. Session cannot be used, as it always initialises first.
    auto run = RunDriver({"RxFuncAdd|RSDSetup|qvtrxr|RSDSETUP", "RSDSetup|COM1"},
                         {{"QVTRXR_COM1", sim.devicePath()}});
    auto lines = run.lines();
    ASSERT_EQ(lines.size(), 2u) << run.err;
    EXPECT_EQ(lines[1], "RSDSetup => 24");
    EXPECT_TRUE(sim.framesReceived().empty());
}

// The two 10-second cases.
// A command the device did not answer leaves its answer owed: the call
// right after it waits for that answer within its own ten seconds, and,
// when none comes, writes nothing and gives 21 too.  The call after that
// goes, and works.
TEST(DeviceSilence, NoReplyToTheSetUpGives21AndALaterSetUpWorks)
{
    RsdSim sim;
    sim.start({}, {"X:silent,once"});
    // Run directly, because Session expects its set-up to give 0. The rule silences one X only:
    // the first set-up writes and gets no answer, the second only waits, the third writes and is
    // answered.
    auto run = RunDriver({"InitializeRsdRxApi", "RSDSetup|COM1", "RSDSetup|COM1", "RSDSetup|COM1",
                          "RSDLocalSignon|abc"},
                         {{"QVTRXR_COM1", sim.devicePath()}});
    auto lines = run.lines();
    ASSERT_EQ(lines.size(), 5u) << run.err;
    EXPECT_EQ(lines[1], "RSDSetup => 21");
    EXPECT_EQ(lines[2], "RSDSetup => 21");
    EXPECT_EQ(lines[3], "RSDSetup => 0");
    EXPECT_EQ(lines[4], "RSDLocalSignon => 0");
    // The first and third set-ups and the sign-on: 3 frames. A fourth would mean that the second
    // set-up had written.
    EXPECT_EQ(sim.framesReceived().size(), 3u) << "the second set-up wrote while an answer was owed";
}

TEST(DeviceSilence, NoReplyToARequestGives21AndTheNextCallWorks)
{
    // The set-up is answered here, as the rule concerns O alone; the same order of 21, 21, 0 then
    // holds for a request.
    auto o = Session({"O:silent,once"}, {"RSDChangeUP|newuser", "RSDChangeUP|newuser", "RSDChangeUP|newuser"});
    EXPECT_EQ(o.values, (std::vector<std::string>{"21", "21", "0"}));
    EXPECT_EQ(o.frames.size(), 3u) << "set-up, the silent one, the last one: the second wrote nothing";
}

} // namespace
