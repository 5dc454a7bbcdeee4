// The whole system end to end: a REXX procedure under regina, the library,
// the RSD simulator on a pseudo-terminal, and other programs of the machine
// reaching the RXR process over the kernel's bus with kzmsend.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "support/paths.h"
#include "support/regina.h"
#include "support/rsdsim_fixture.h"
#include "support/text.h"

using qvt::test::RsdSim;

namespace {

using qvt::test::Hex;
using qvt::test::ReadFile;

// Gives each test its own simulator, bus and trace file, all under the simulator's directory, so
// that no test meets the process or the trace of another.
class WholeSystem : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim.start({}, {});
        dir = sim.dir();
        // The procedure and the kzmsend it starts share this environment, which is how both find
        // the same bus. The build's programs come first in PATH, so shell lines can name kzmsend
        // without a path.
        env = {{"QVTRXR_COM1", sim.devicePath()},
               {"QVTKZM_BUS", dir + "/bus/socket"},
               {"QVTKZM_TRACE", dir + "/trace"},
               {"PATH", qvt::test::BinDir() + ":/usr/bin:/bin"}};
        mkdir((dir + "/bus").c_str(), 0700);
    }

    // Unlike Session in the device tests, drops lines without an arrow. Results of shell commands
    // ("! rc 7") therefore do not shift the indexes.
    std::vector<std::string> Values(const qvt::test::RexxRun &run)
    {
        std::vector<std::string> v;
        for (const auto &l : run.lines()) {
            auto arrow = l.find(" => ");
            if (arrow != std::string::npos)
                v.push_back(l.substr(arrow + 4));
        }
        return v;
    }

    RsdSim sim;
    std::string dir;
    std::map<std::string, std::string> env;
};

TEST_F(WholeSystem, AProcedureUsesEveryStepWithKeysFromAnotherProgram)
{
    std::string file = dir + "/letter.txt";
    const std::string text = "Dear device,\r\nplease sign UNIQUEFILETEXT42.\r\n";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the procedure reads it. Binary mode keeps the line ends as written.
    std::ofstream(file, std::ios::binary) << text;

    auto run = qvt::test::RunRexx(qvt::test::SourceDir() + "/tests/rexx/procs/system.rexx", "",
                                  env, {file});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    auto v = Values(run);
    ASSERT_EQ(v.size(), 10u) << run.out << run.err;
    EXPECT_EQ(v[0], "0");
    EXPECT_EQ(v[1], "0");
    EXPECT_EQ(v[2], "0") << "kzmsend timestamp";
    EXPECT_EQ(v[3], "0") << "kzmsend sesskey";
    EXPECT_EQ(v[4], "0");

    auto frames = sim.framesReceived();
    // The set-up, then one frame each for the three requests checked below.
    ASSERT_EQ(frames.size(), 4u);
    const std::string ESC = "\x1b";
    // The password field has 16 columns, filled with blanks on the right: 11 characters and 5
    // blanks. The eight-column passwords of the other requests are filled on the left.
    const std::string signon =
        ESC + "~~1}~G0202612221200}~G3K3Y123}~{Pa55w0rdXyZ     }" + ESC + "~~}";
    EXPECT_EQ(frames[1], signon);
    EXPECT_EQ(v[5].size(), 38u);
    EXPECT_EQ(v[5], std::string(RsdSim::kDefaultRsdId) + qvt::test::RsdSimAnswer(frames[1]));
    EXPECT_EQ(v[6], qvt::test::RsdSimAnswer(frames[2]));
    EXPECT_EQ(v[6].size(), 32u);

    EXPECT_EQ(v[7], "202612221200") << "RSDAuth gives the time stamp";
    std::string mac = qvt::test::RsdSimMac(RsdSim::kDefaultKey, frames[3]);
    // The first eight characters of the MAC overwrite the first eight of the file: "Dear dev"
    // goes, and "ice," and all after it stay.
    EXPECT_EQ(ReadFile(file), mac.substr(0, 8) + text.substr(8));
    // Each CR LF pair travels as one blank, so the text ends in a blank. The frame carries the
    // file as it was before the MAC was written into it.
    EXPECT_EQ(frames[3], ESC + "~~A}~G0202612221200}~G3K3Y123}~{" +
                             "Dear device, please sign UNIQUEFILETEXT42. " + "}" + ESC + "~~}");
    EXPECT_EQ(v[8], "0");
    EXPECT_EQ(v[9], "20") << "reset withdrew the keys";

    // The trace saw the exchange, and none of the secrets that went through.
    std::string trace = ReadFile(dir + "/trace");
    // The five bytes are the set-up frame. Finding these two entries also proves that the trace
    // was written; on an empty file the search for secrets below would pass without testing
    // anything.
    EXPECT_NE(trace.find("WriteComm Length=5"), std::string::npos);
    EXPECT_NE(trace.find("RsdBlockWait = -1"), std::string::npos);
    for (const char *secret : {"Pa55w0rdXyZ", "N3wPa55w0rdQ", "K3Y123", "UNIQUEFILETEXT42"})
        EXPECT_EQ(trace.find(secret), std::string::npos) << secret;
}

TEST_F(WholeSystem, AnotherProgramAuthenticatesThroughTheSameProcess)
{
    const std::string ESC = "\x1b";
    const std::string request = ESC + "~~A}~G0202612221200}~G3K3Y123}~{from a shell}" + ESC + "~~}";
    std::string out = dir + "/kzmsend.out";
    // kzmsend runs in the background because the procedure must go on while the request is served.
    // The loop ends when the output file has content, or after 200 rounds of 0.1 seconds, about 20
    // seconds.
    auto run = qvt::test::RunDriver(
        {"InitializeRsdRxApi", "RSDSetup|COM1",
         "!kzmsend authenticate --timeout 20 " + Hex(request) + " >" + out + " 2>&1 &",
         // A loaded machine may start kzmsend late: the procedure waits in a
         // shell command, while the service answers it, until it has its code.
         "!n=0; while [ ! -s " + out + " ] && [ $n -lt 200 ]; do sleep 0.1; n=$((n+1)); done",
         "RSDBlockWait|-1", "RSDLocalSignon|abc"},
        env);
    ASSERT_EQ(run.status, 0) << run.err;
    auto v = Values(run);
    // The two shell lines give no value, leaving the initialisation, the set-up, the wait and the
    // sign-on.
    ASSERT_EQ(v.size(), 4u) << run.out;
    EXPECT_EQ(v[3], "0") << "the procedure's own calls go on";
    // The shell loop stops at the first byte, and kzmsend may outlive the procedure. This waits up
    // to 5 seconds more (100 times 50 ms) for the complete line.
    for (int i = 0; i < 100 && ReadFile(out).find('\n') == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto frames = sim.framesReceived();
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[1], request) << "the bytes reach the device unchanged";
    // Error output goes to the same file, so an exact match also shows that kzmsend reported
    // nothing else.
    EXPECT_EQ(ReadFile(out), qvt::test::RsdSimMac(RsdSim::kDefaultKey, request) + "\n");
}

// A message of a type no state takes, from another program, is refused at
// the door and never reaches the state machine: the process goes on with
// its set-up, and takes the keys that follow.
TEST_F(WholeSystem, AMessageNoStateTakesIsRefusedAndTheProcessGoesOn)
{
    // The local sign-on straight after the refused message shows that the process still answers;
    // the two keys sent next are what RSDSignon needs.
    auto run = qvt::test::RunDriver(
        {"InitializeRsdRxApi", "RSDSetup|COM1", "!kzmsend send --type 2004 --payload-hex 00",
         "RSDLocalSignon|abc", "!kzmsend timestamp 1", "!kzmsend sesskey 2", "RSDBlockWait|0",
         "RSDSignon|pw"},
        env);
    ASSERT_EQ(run.status, 0) << run.err;
    auto v = Values(run);
    ASSERT_EQ(v.size(), 5u) << run.out << run.err;
    EXPECT_NE(run.out.find("! rc 7"), std::string::npos) << "kzmsend says it was refused\n" << run.out;
    EXPECT_EQ(v[2], "0") << "the process did not end";
    EXPECT_EQ(v[3], "0");
    // Without keys RSDSignon gives "20", so the length alone tells that both arrived.
    EXPECT_EQ(v[4].size(), 38u) << "the same process takes the keys";
}

TEST_F(WholeSystem, KzmsendSaysWhatIsWrong)
{
    // The first kzmsend runs before InitializeRsdRxApi, when nothing serves the bus yet. The last
    // one appends with >>, so that it does not erase the message about the time stamp.
    auto run = qvt::test::RunDriver({"!kzmsend timestamp 1 2>" + dir + "/nobus",
                                     "InitializeRsdRxApi",
                                     "!kzmsend timestamp 12345678901234 2>" + dir + "/long",
                                     "!kzmsend sesskey 1234567 2>>" + dir + "/long"},
                                    env);
    auto lines = run.lines();
    // Each shell command and the initialisation give one line, so lines[1] is the initialisation.
    ASSERT_EQ(lines.size(), 4u) << run.out << run.err;
    EXPECT_NE(lines[0], "! rc 0") << "no bus";
    EXPECT_NE(lines[2], "! rc 0") << "time stamp too long";
    EXPECT_NE(lines[3], "! rc 0") << "session key too long";
    EXPECT_FALSE(ReadFile(dir + "/nobus").empty());
    // The time stamp has 14 digits and the message must name the limit, 13. Neither argument
    // contains "13", so merely echoing them would not pass.
    EXPECT_NE(ReadFile(dir + "/long").find("13"), std::string::npos);
}

} // namespace
