// kzmsend status against a procedure under regina: what the process is
// doing, answered at once, during a call too, and never a secret.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "rexx_session.h"
#include "support/paths.h"
#include "support/rsdsim_fixture.h"

using qvt::faults::RexxSession;
using qvt::test::RsdSim;
using namespace std::chrono_literals;

namespace {

// kzmsend status --json on the session's bus: its standard output.
std::string Status(const RsdSim &sim)
{
    std::string cmd = qvt::test::BinDir() + "/kzmsend --bus " + sim.dir() + "/bus --timeout 5 status --json";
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
    std::ofstream(file) << std::string(8 * 1024, 'x');
    std::map<std::string, std::string> env = {{"QVTRXR_COM1", sim.devicePath()},
                                              {"QVTRXR_COM2", sim.dir() + "/none"},
                                              {"QVTKZM_BUS", sim.dir() + "/bus"}};
    RexxSession rexx(env);
    ASSERT_EQ(rexx.call("InitializeRsdRxApi"), "0");
    std::string idle = Status(sim);
    EXPECT_NE(idle.find("\"set_up\":false"), std::string::npos) << idle;
    EXPECT_NE(idle.find("\"activity\":\"idle\""), std::string::npos) << idle;
    EXPECT_NE(idle.find("\"last_failure\":null"), std::string::npos) << idle;

    ASSERT_EQ(rexx.call("RSDSetup|COM1"), "0");
    ASSERT_EQ(rexx.line("!" + qvt::test::BinDir() + "/kzmsend --bus " + sim.dir() + "/bus timestamp 202612221200"), "! rc 0");
    ASSERT_EQ(rexx.line("!" + qvt::test::BinDir() + "/kzmsend --bus " + sim.dir() + "/bus sesskey K3Y123"), "! rc 0");
    std::string ready = Status(sim);
    EXPECT_NE(ready.find("\"set_up\":true"), std::string::npos) << ready;
    EXPECT_NE(ready.find("\"port\":\"COM1\""), std::string::npos) << ready;
    EXPECT_NE(ready.find("\"path\":\"" + sim.devicePath() + "\""), std::string::npos) << ready;
    EXPECT_NE(ready.find("\"time_stamp\":true"), std::string::npos) << ready;
    EXPECT_NE(ready.find("\"session_key\":true"), std::string::npos) << ready;

    // Seventeen blocks at 500 ms: the status answers during the call, and
    // the bytes sent grow.
    std::thread call([&] { EXPECT_EQ(rexx.call("RSDAuth|" + file, 60), "202612221200"); });
    std::this_thread::sleep_for(1500ms);
    std::string first = Status(sim);
    std::this_thread::sleep_for(1500ms);
    std::string second = Status(sim);
    call.join();
    EXPECT_NE(first.find("\"function\":\"RSDAuth\""), std::string::npos) << first;
    EXPECT_EQ(NumberAfter(first, "total"), 8 * 1024) << first;
    EXPECT_GT(NumberAfter(second, "sent"), NumberAfter(first, "sent")) << first << second;

    // A set-up on a port that cannot be opened says why.
    ASSERT_EQ(rexx.call("InitializeRsdRxApi"), "-1");
    std::string failed;
    {
        RexxSession other({{"QVTRXR_COM2", sim.dir() + "/none"}, {"QVTKZM_BUS", sim.dir() + "/bus2"}});
        ASSERT_EQ(other.call("InitializeRsdRxApi"), "0");
        ASSERT_EQ(other.call("RSDSetup|COM2"), "15");
        std::string cmd = qvt::test::BinDir() + "/kzmsend --bus " + sim.dir() + "/bus2 status --json";
        if (FILE *p = popen(cmd.c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, p)) > 0)
                failed.append(buf, n);
            pclose(p);
        }
    }
    EXPECT_NE(failed.find("\"last_failure\":{\"function\":\"RSDSetup\",\"code\":15"), std::string::npos) << failed;
    EXPECT_NE(failed.find("no such file"), std::string::npos) << failed;
    for (const std::string &s : {idle, ready, first, second, failed}) {
        EXPECT_EQ(s.find("202612221200"), std::string::npos) << "the time stamp's value: " << s;
        EXPECT_EQ(s.find("K3Y123"), std::string::npos) << "the session key: " << s;
    }
}

} // namespace
