// Why a call failed, end to end: regina runs the procedure, the simulator
// is told how to misbehave (or the call gets a bad argument), and the
// reason that kzmsend status gives for the call's code is the one the
// trace gives in front of the call's closing line, in the words of the
// table of reasons: which argument, which file, which status, which path.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "rexx_session.h"
#include "support/paths.h"
#include "support/rsdsim_fixture.h"
#include "support/text.h"

using qvt::faults::RexxSession;
using qvt::test::RsdSim;

namespace {

// What is done to the device or the files before the call.
enum class Before {
    Nothing,
    SetUp,       // RSDSetup('COM1')
    SetUpKeys,   // and a time stamp and a session key from kzmsend
    SetUpUnplug, // set up, then the device taken away
};

struct ReasonCase {
    const char *name;
    Before      before;
    std::string rule; // a simulator rule before the call; "" none
    std::string call; // a line for the session; {dir} is the simulator's directory
    std::string code; // the value it must give
    std::string why;  // the reason; {dir} and {link} (the device's path) filled in
};

void PrintTo(const ReasonCase &c, std::ostream *os) { *os << c.name; }

std::string Filled(std::string text, const RsdSim &sim)
{
    for (const auto &[key, value] : std::map<std::string, std::string>{{"{dir}", sim.dir()},
                                                                          {"{link}", sim.devicePath()}})
        for (size_t at; (at = text.find(key)) != std::string::npos;)
            text.replace(at, key.size(), value);
    return text;
}

// What a shell command writes on its standard output.
std::string Output(const std::string &cmd)
{
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

// kzmsend status --json, read by Python's own JSON reader: one line each
// for the last failure's function, code and reason, and the line's state
// and reason ("-" for none).
std::vector<std::string> StatusLines(const std::string &bus)
{
    const std::string json = Output(qvt::test::BinDir() + "/kzmsend --bus " + bus + " --timeout 5 status --json");
    const std::string file = bus + ".json";
    std::ofstream(file) << json;
    std::istringstream in(Output(
        "python3 -c 'import json, sys\n"
        "s = json.load(open(sys.argv[1]))\n"
        "f = s[\"last_failure\"] or {}\n"
        "l = s[\"line\"] or {}\n"
        "for v in (f.get(\"function\"), f.get(\"code\"), f.get(\"reason\"), l.get(\"state\"), l.get(\"reason\")):\n"
        "    print(\"-\" if v is None else v)' " +
        file));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    lines.resize(5);
    return lines;
}

// The texts of the trace's rxrrexx records, in order.
std::vector<std::string> CallRecords(const std::string &trace)
{
    std::istringstream in(qvt::test::ExpandTraceRepeats(qvt::test::ReadFile(trace)));
    std::vector<std::string> texts;
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find(" rxrrexx:");
        if (at == std::string::npos)
            continue;
        size_t text = line.find(' ', at + 1);
        if (text != std::string::npos)
            texts.push_back(line.substr(text + 1));
    }
    return texts;
}

class Reasons : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(Reasons, TheStatusAndTheTraceSayWhy)
{
    const ReasonCase &c = GetParam();
    RsdSim sim;
    sim.start({}, {});
    const std::string bus = sim.dir() + "/bus", trace = sim.dir() + "/trace";
    std::ofstream(sim.dir() + "/text.txt") << "some text";
    std::ofstream(sim.dir() + "/esc.txt") << "some \x1b~~P}~{ super}";
    RexxSession rexx({{"QVTRXR_COM1", sim.devicePath()},
                      {"QVTRXR_COM2", sim.dir() + "/none"},
                      {"QVTKZM_BUS", bus},
                      {"QVTKZM_TRACE", trace}});
    ASSERT_EQ(rexx.call("InitializeRsdRxApi"), "0");
    if (c.before != Before::Nothing) {
        ASSERT_EQ(rexx.call("RSDSetup|COM1"), "0");
    }
    if (c.before == Before::SetUpKeys) {
        const std::string kzmsend = "!" + qvt::test::BinDir() + "/kzmsend --bus " + bus + " ";
        ASSERT_EQ(rexx.line(kzmsend + "timestamp 202612221200"), "! rc 0");
        ASSERT_EQ(rexx.line(kzmsend + "sesskey K3Y123"), "! rc 0");
    }
    if (c.before == Before::SetUpUnplug)
        sim.unplug();
    if (!c.rule.empty())
        sim.rule(c.rule);

    const std::string call = Filled(c.call, sim);
    const std::string function = call.substr(0, call.find('|'));
    const std::string why = Filled(c.why, sim);
    ASSERT_EQ(rexx.call(call, 30), c.code);

    std::vector<std::string> status = StatusLines(bus);
    EXPECT_EQ(status[0], function);
    EXPECT_EQ(status[1], c.code);
    EXPECT_EQ(status[2], why);
    if (c.before == Before::SetUpUnplug) {
        EXPECT_EQ(status[3], "down");
        EXPECT_EQ(status[4], "COM1 = " + sim.devicePath() + " (QVTRXR_COM1): no such file");
    } else if (c.before != Before::Nothing) {
        EXPECT_EQ(status[3], "up");
    }

    EXPECT_EQ(rexx.finish(), 0) << rexx.errors();
    const std::vector<std::string> records = CallRecords(trace);
    const std::string failed = function + " failed: " + why;
    size_t at = 0;
    while (at < records.size() && records[at] != failed)
        ++at;
    ASSERT_LT(at + 1, records.size()) << "no \"" << failed << "\" in the trace:\n"
                                      << qvt::test::ReadFile(trace);
    EXPECT_EQ(records[at + 1], function + ": code " + c.code) << "the line in front of the call's own";
}

const ReasonCase kCases[] = {
    // The port: a name that is no port says how a device is named, and one
    // that cannot be opened says which path and why.
    {"PortCOM5", Before::Nothing, "", "RSDSetup|COM5", "15",
     "\"COM5\" is not a port name: RSDSetup takes COM1 to COM4, each the device that QVTRXR_COMn names "
     "(QVTRXR_COM1=/dev/ttyUSB0, then RSDSetup('COM1'))"},
    {"PortTheDeviceItself", Before::Nothing, "", "RSDSetup|/dev/ttyUSB1", "15",
     "\"/dev/ttyUSB1\" is not a port name: RSDSetup takes COM1 to COM4, each the device that QVTRXR_COMn "
     "names (QVTRXR_COM1=/dev/ttyUSB1, then RSDSetup('COM1'))"},
    {"PortWithABlank", Before::Nothing, "", "RSDSetup|COM1 ", "15",
     "\"COM1 \" is not a port name (it holds a blank): RSDSetup takes COM1 to COM4, each the device that "
     "QVTRXR_COMn names (QVTRXR_COM1=/dev/ttyUSB0, then RSDSetup('COM1'))"},
    {"PortMissingDevice", Before::Nothing, "", "RSDSetup|COM2", "15",
     "COM2 = {dir}/none (QVTRXR_COM2): no such file"},
    // The device's answers.
    {"SetUpData", Before::Nothing, "X:setupdata=01000000", "RSDSetup|COM1", "16",
     "the device's set-up data do not begin with \"00\""},
    {"LocalSignonZero", Before::SetUp, "Q:data=0", "RSDLocalSignon|secret", "10",
     "the device answered \"0\" to the local sign-on or UP change"},
    {"ChangeUPX", Before::SetUp, "O:data=X", "RSDChangeUP|newuser", "11",
     "the device answered \"X\" to the local sign-on or UP change"},
    {"LogonAsSupZero", Before::SetUp, "P:data=0", "RSDLogonAsSup|super", "12",
     "the device answered \"0\" to the supervisor log-on or SP change"},
    {"ChangeSPX", Before::SetUp, "N:data=X", "RSDChangeSP|newsup", "13",
     "the device answered \"X\" to the supervisor log-on or SP change"},
    {"Status016", Before::SetUp, "Q:status=016", "RSDLocalSignon|secret", "6",
     "the device answered status 016"},
    {"StatusUnlisted", Before::SetUpKeys, "1:status=099", "RSDSignon|password", "1",
     "the device answered status 099, which this system does not list"},
    // The file: its name and the cause, so that two are told apart.
    {"FileMissing", Before::SetUpKeys, "", "RSDAuth|{dir}/gone.txt", "14",
     "\"{dir}/gone.txt\": the file cannot be opened for reading (No such file or directory)"},
    {"FileADirectory", Before::SetUpKeys, "", "RSDAuth|{dir}", "14", "\"{dir}\": not a regular file"},
    {"FileWithAnEsc", Before::SetUpKeys, "", "RSDAuth|{dir}/esc.txt", "14",
     "\"{dir}/esc.txt\": the file's text holds an ESC byte, which the device protocol cannot carry"},
    // The arguments: which, and why.
    {"PasswordTooLong", Before::SetUp, "", "RSDLocalSignon|abcdefghi", "18",
     "the password is longer than 8 characters"},
    {"PasswordTooShort", Before::SetUpKeys, "", "RSDChangePswd|short", "18",
     "the password is shorter than 8 characters"},
    {"PasswordWithABrace", Before::SetUpKeys, "", "RSDSignon|pass}word", "18",
     "the password holds \"}\", which the device's commands cannot carry"},
    {"FileNameTooLong", Before::SetUpKeys, "", "RSDAuth|" + std::string(65, 'f'), "18",
     "the file name is longer than 64 characters"},
    // What a call needs first.
    {"NotSetUp", Before::Nothing, "", "RSDLocalSignon|secret", "19",
     "RSDSetup has not succeeded yet: no line is open to the device"},
    {"NoKeys", Before::SetUp, "", "RSDSignon|password", "20",
     "neither the time stamp nor the session key has arrived since the last set-up or reset (other programs "
     "send them: kzmsend timestamp, kzmsend sesskey)"},
    // No valid reply: the line down and why, silence, a frame that is none.
    {"LineDown", Before::SetUpUnplug, "", "RSDLocalSignon|secret", "21",
     "the line is down: COM1 = {link} (QVTRXR_COM1): no such file"},
    {"Silence", Before::SetUp, "Q:silent", "RSDLocalSignon|secret", "21",
     "no answer from the device within 10 seconds"},
    {"NoFrame", Before::SetUp, "Q:malformed", "RSDLocalSignon|secret", "21",
     "the device's answer is not a valid reply: its ESC is not followed by \"~~\""},
    {"NoCR", Before::SetUp, "Q:long=20", "RSDLocalSignon|secret", "21",
     "no whole answer from the device within 10 seconds: 26 bytes came, without the CR that ends one"},
};

INSTANTIATE_TEST_SUITE_P(Calls, Reasons, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ReasonCase> &i) { return std::string(i.param.name); });

// InitializeRsdRxApi's -1 for a process that exists already is what the
// caller asked for: no failure in the status, no reason in the trace.
TEST(InitializeRsdRxApi, MinusOneForAProcessThatExistsIsNoFailure)
{
    RsdSim sim;
    sim.start({}, {});
    const std::string bus = sim.dir() + "/bus", trace = sim.dir() + "/trace";
    RexxSession rexx({{"QVTKZM_BUS", bus}, {"QVTKZM_TRACE", trace}});
    ASSERT_EQ(rexx.call("InitializeRsdRxApi"), "0");
    ASSERT_EQ(rexx.call("InitializeRsdRxApi"), "-1");
    EXPECT_EQ(StatusLines(bus)[0], "-") << "a last failure";
    EXPECT_EQ(rexx.finish(), 0) << rexx.errors();
    const std::vector<std::string> records = CallRecords(trace);
    EXPECT_EQ(std::count(records.begin(), records.end(), "InitializeRsdRxApi: code -1"), 1);
    for (const std::string &r : records)
        EXPECT_EQ(r.find("failed"), std::string::npos) << r;
}

// While a set-up waits for the device's answer, the status names the tty
// it opened and says the line is up; once it failed, the port is closed and
// the line is none, and the reason is the device's silence.
TEST(SetUpStatus, TheWaitNamesThePathItTries)
{
    RsdSim sim;
    sim.start({}, {"X:silent"});
    const std::string bus = sim.dir() + "/bus";
    RexxSession rexx({{"QVTRXR_COM1", sim.devicePath()}, {"QVTKZM_BUS", bus}});
    ASSERT_EQ(rexx.call("InitializeRsdRxApi"), "0");
    std::string value;
    std::thread call([&] { value = rexx.call("RSDSetup|COM1", 30); });
    const std::string status = qvt::test::BinDir() + "/kzmsend --bus " + bus + " --timeout 5 status";
    const std::string waiting = "setting up on COM1 (" + sim.devicePath() + "): waiting for the device's answer";
    std::string shown;
    for (int i = 0; i < 200 && shown.find(waiting) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        shown = Output(status);
    }
    EXPECT_NE(shown.find(waiting), std::string::npos) << shown;
    EXPECT_NE(shown.find("\nline: up since "), std::string::npos) << shown;
    EXPECT_NE(shown.find("in a call: RSDSetup"), std::string::npos) << shown;
    call.join();
    EXPECT_EQ(value, "21");
    std::vector<std::string> after = StatusLines(bus);
    EXPECT_EQ(after[2], "no answer from the device within 10 seconds");
    EXPECT_EQ(after[3], "-") << "the port is closed: no line";
    EXPECT_EQ(rexx.finish(), 0) << rexx.errors();
}

} // namespace
