// kzmsend status against a procedure under regina: what the process is
// doing, answered at once, during a call too, and never a secret.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>

#include "rexx_session.h"
#include "support/paths.h"
#include "support/rsdsim_fixture.h"
#include "support/text.h"

using qvt::faults::RexxSession;
using qvt::test::RsdSim;
using namespace std::chrono_literals;

namespace {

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

// kzmsend status --json on the bus at busPath: its standard output.
std::string Status(const std::string &busPath)
{
    return Output(qvt::test::BinDir() + "/kzmsend --bus " + busPath + " --timeout 5 status --json");
}

// Finds the quoted key with its colon and reads the number right behind it; the 3 counts the two
// quotes and the colon. For "sent":512 the match is 4 + 3 = 7 characters long and the result is
// 512. Only the first occurrence counts. A missing key gives -1, and a value that is not a number,
// such as null, makes std::stol throw.
long NumberAfter(const std::string &json, const std::string &key)
{
    size_t at = json.find("\"" + key + "\":");
    return at == std::string::npos ? -1 : std::stol(json.substr(at + key.size() + 3));
}

TEST(KzmsendStatus, IdleInAPacedRSDAuthAndAfterAFailedSetUp)
{
    RsdSim sim;
    sim.start({}, {});
    const std::string file = sim.dir() + "/big.txt";
    // The temporary stream is destroyed at the end of this statement, so all 8192 bytes are in the
    // file before RSDAuth opens it.
    std::ofstream(file) << std::string(8 * 1024, 'x');
    std::map<std::string, std::string> env = {{"QVTRXR_COM1", sim.devicePath()},
                                              {"QVTRXR_COM2", sim.dir() + "/none"},
                                              {"QVTKZM_BUS", sim.dir() + "/bus"}};
    RexxSession rexx(env);
    ASSERT_EQ(rexx.call("InitializeRsdRxApi"), "0");
    // Taken before RSDSetup and before any key is sent, so it shows the state a procedure starts
    // from.
    std::string idle = Status(sim.dir() + "/bus");
    EXPECT_NE(idle.find("\"set_up\":false"), std::string::npos) << idle;
    EXPECT_NE(idle.find("\"activity\":\"idle\""), std::string::npos) << idle;
    EXPECT_NE(idle.find("\"last_failure\":null"), std::string::npos) << idle;

    ASSERT_EQ(rexx.call("RSDSetup|COM1"), "0");
    ASSERT_EQ(rexx.line("!" + qvt::test::BinDir() + "/kzmsend --bus " + sim.dir() + "/bus timestamp 202612221200"), "! rc 0");
    ASSERT_EQ(rexx.line("!" + qvt::test::BinDir() + "/kzmsend --bus " + sim.dir() + "/bus sesskey K3Y123"), "! rc 0");
    // The keys are reported as true or false only; the loop at the end checks that their values
    // are in no answer.
    std::string ready = Status(sim.dir() + "/bus");
    EXPECT_NE(ready.find("\"set_up\":true"), std::string::npos) << ready;
    EXPECT_NE(ready.find("\"port\":\"COM1\""), std::string::npos) << ready;
    EXPECT_NE(ready.find("\"path\":\"" + sim.devicePath() + "\""), std::string::npos) << ready;
    EXPECT_NE(ready.find("\"time_stamp\":true"), std::string::npos) << ready;
    EXPECT_NE(ready.find("\"session_key\":true"), std::string::npos) << ready;

    // Seventeen blocks at 500 ms: the status answers during the call, and
    // the bytes sent grow.
    std::thread call([&] { EXPECT_EQ(rexx.call("RSDAuth|" + file, 60), "202612221200"); });
    // Seventeen blocks at 500 ms take about 8.5 s, so the samples at about 1.5 s and 3 s both fall
    // well inside the call.
    std::this_thread::sleep_for(1500ms);
    std::string first = Status(sim.dir() + "/bus");
    std::this_thread::sleep_for(1500ms);
    std::string second = Status(sim.dir() + "/bus");
    // The join comes before the checks: the thread uses rexx and file by reference, and a
    // std::thread destroyed while still joinable would end the program.
    call.join();
    EXPECT_NE(first.find("\"function\":\"RSDAuth\""), std::string::npos) << first;
    EXPECT_EQ(NumberAfter(first, "total"), 8 * 1024) << first;
    EXPECT_GT(NumberAfter(second, "sent"), NumberAfter(first, "sent")) << first << second;

    // A set-up on a port that cannot be opened says why.
    ASSERT_EQ(rexx.call("InitializeRsdRxApi"), "-1");
    std::string failed;
    {
        // This session has a bus of its own because rexx is still running on the first one. The
        // status is asked while the session lives and kept in failed, which outlives the block.
        RexxSession other({{"QVTRXR_COM2", sim.dir() + "/none"}, {"QVTKZM_BUS", sim.dir() + "/bus2"}});
        ASSERT_EQ(other.call("InitializeRsdRxApi"), "0");
        ASSERT_EQ(other.call("RSDSetup|COM2"), "15");
        failed = Status(sim.dir() + "/bus2");
    }
    EXPECT_NE(failed.find("\"last_failure\":{\"function\":\"RSDSetup\",\"code\":15"), std::string::npos) << failed;
    EXPECT_NE(failed.find("no such file"), std::string::npos) << failed;
    // The time stamp is also what RSDAuth returned during this run, so the two samples from the
    // call are the likeliest places for it to slip out.
    for (const std::string &s : {idle, ready, first, second, failed}) {
        EXPECT_EQ(s.find("202612221200"), std::string::npos) << "the time stamp's value: " << s;
        EXPECT_EQ(s.find("K3Y123"), std::string::npos) << "the session key: " << s;
    }
}

// Whether a call succeeded comes from the call, not from the look of its
// value: "RSDAuth"'s time stamp is its success, whatever its digits.  The
// trace's closing line names no value, and the status shows no failure.
TEST(KzmsendStatus, ASuccessfulRSDAuthIsNoFailureWhatEverItsStampLooksLike)
{
    RsdSim sim;
    sim.start({}, {});
    const std::string bus = sim.dir() + "/bus", trace = sim.dir() + "/trace";
    const std::string kzmsend = qvt::test::BinDir() + "/kzmsend --bus " + bus + " ";
    const std::string file = sim.dir() + "/short.txt";
    RexxSession rexx({{"QVTRXR_COM1", sim.devicePath()}, {"QVTKZM_BUS", bus}, {"QVTKZM_TRACE", trace}});
    ASSERT_EQ(rexx.call("InitializeRsdRxApi"), "0");
    ASSERT_EQ(rexx.call("RSDSetup|COM1"), "0");
    ASSERT_EQ(rexx.call("RSDBlockWait|-1"), "0");
    ASSERT_EQ(rexx.line("!" + kzmsend + "sesskey K3Y123"), "! rc 0");
    for (const std::string stamp : {"975318", "7", "-42", "000024"}) {
        SCOPED_TRACE(stamp);
        std::ofstream(file) << "some text to stamp";
        ASSERT_EQ(rexx.line("!" + kzmsend + "send --type 2000 --payload-hex " + qvt::test::Hex(stamp)), "! rc 0");
        EXPECT_EQ(rexx.call("RSDAuth|" + file), stamp);
        std::string json = Status(bus);
        EXPECT_NE(json.find("\"last_failure\":null"), std::string::npos) << json;
        EXPECT_TRUE(stamp.size() < 3 || json.find(stamp) == std::string::npos) << json;
        std::string text = Output(kzmsend + "--timeout 5 status");
        EXPECT_EQ(text.find("last failure"), std::string::npos) << text;
        EXPECT_EQ(text.find(stamp == "7" ? "gave 7" : stamp), std::string::npos) << text;
    }
    EXPECT_EQ(rexx.finish(), 0) << rexx.errors();
    std::string t = qvt::test::ReadFile(trace);
    EXPECT_EQ(t.find("975318"), std::string::npos) << "a time stamp in the trace";
    EXPECT_EQ(t.find("RSDAuth: code"), std::string::npos) << "a success traced as a code";
    for (const char *closing : {"RSDAuth: text, 6 characters", "RSDAuth: text, 1 characters", "RSDAuth: text, 3 characters"})
        EXPECT_NE(t.find(closing), std::string::npos) << closing;
}

// What the device and the environment bring is shown as data: an RSD
// identifier and a tty path that hold control and high-bit bytes reach
// neither the text status raw (a terminal would act on ESC, BEL and the C1
// CSI) nor the JSON (a reader wants UTF-8).
TEST(KzmsendStatus, TheDevicesAndThePathsBytesAreShownAsData)
{
    const std::string id = "\xff\"\\\x1b\x07\x9b";
    RsdSim sim;
    sim.start({"--rsdid", id}, {});
    const std::string link = sim.dir() + "/com\x1b[31m\n\xe9";
    ASSERT_EQ(symlink(sim.devicePath().c_str(), link.c_str()), 0);
    RexxSession rexx({{"QVTRXR_COM1", link}, {"QVTKZM_BUS", sim.dir() + "/bus"}});
    ASSERT_EQ(rexx.call("InitializeRsdRxApi"), "0");
    ASSERT_EQ(rexx.call("RSDSetup|COM1"), "0");
    const std::string kzmsend = qvt::test::BinDir() + "/kzmsend --bus " + sim.dir() + "/bus --timeout 5 ";

    const std::string text = Output(kzmsend + "status");
    ASSERT_NE(text.find("set up on COM1"), std::string::npos) << text;
    for (unsigned char c : text)
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "a raw byte " << int(c) << " in:\n" << text;
    EXPECT_NE(text.find("RSD identifier: \\xff\"\\\\\\x1b\\x07\\x9b\n"), std::string::npos) << text;
    EXPECT_NE(text.find("/com\\x1b[31m\\x0a\\xe9)"), std::string::npos) << text;

    // Python's own reader takes the JSON, and gets every byte back as the
    // character of its value.
    const std::string parsed = Output(
        kzmsend + "status --json | python3 -c 'import json, sys; s = json.load(sys.stdin.buffer); "
                  "print(s[\"rsd_id\"].encode(\"latin-1\").hex(), s[\"path\"].encode(\"latin-1\").hex())'");
    EXPECT_EQ(parsed, "ff225c1b079b " + qvt::test::Hex(link) + "\n");
}

} // namespace

namespace {

// During a long paced "RSDAuth" another program's time stamp gets its
// verdict at once; the transfer keeps the time stamp it began with, and the
// call after it sends the new one.
TEST(BusDuringACall, AVerdictComesAtOnceAndTheValueCountsAfterTheCall)
{
    RsdSim sim;
    sim.start({}, {});
    const std::string file = sim.dir() + "/paced.txt";
    std::ofstream(file) << std::string(8 * 1024, 'y');
    const std::string kzmsend = qvt::test::BinDir() + "/kzmsend --bus " + sim.dir() + "/bus ";
    RexxSession rexx({{"QVTRXR_COM1", sim.devicePath()}, {"QVTKZM_BUS", sim.dir() + "/bus"}});
    ASSERT_EQ(rexx.call("InitializeRsdRxApi"), "0");
    ASSERT_EQ(rexx.call("RSDSetup|COM1"), "0");
    ASSERT_EQ(rexx.line("!" + kzmsend + "timestamp 202612221200"), "! rc 0");
    ASSERT_EQ(rexx.line("!" + kzmsend + "sesskey K3Y123"), "! rc 0");

    std::string value;
    std::atomic<bool> fDone{false};
    std::thread call([&] {
        // The result is stored before the flag is set, so a true fDone means that value is
        // complete.
        value = rexx.call("RSDAuth|" + file, 60);
        fDone = true;
    });
    std::this_thread::sleep_for(1000ms);
    auto start = std::chrono::steady_clock::now();
    // Run from the test process and not through rexx.line, because the session is busy with
    // RSDAuth in the other thread.
    int rc = std::system((kzmsend + "--timeout 5 timestamp 999999999999").c_str());
    auto took = std::chrono::steady_clock::now() - start;
    // Read before the join; after it the flag would be true in every run and would prove nothing.
    bool fInCall = !fDone;
    call.join();
    EXPECT_EQ(rc, 0) << "the time stamp was queued";
    EXPECT_TRUE(fInCall) << "the call had ended before the verdict";
    // About 7.5 s of the 8.5 s transfer remain when the command starts, so a verdict that waited
    // for the call would far exceed this limit.
    EXPECT_LT(took, 1500ms) << "the verdict waited for the call";
    EXPECT_EQ(value, "202612221200") << "the transfer keeps the time stamp it began with";
    // An ASSERT, so that back() below is not reached on a sign-on that failed.
    ASSERT_EQ(rexx.call("RSDSignon|pw").size(), 38u);
    std::string last = sim.framesReceived().back();
    EXPECT_NE(last.find("~G0999999999999}"), std::string::npos) << "the next call sends the new one";
}

} // namespace
