// Another program's authentication request that gets no code, against a
// procedure under regina and the simulator: the program is told why as
// soon as the exchange is over, not at its own time limit, and the trace
// and kzmsend status say why and count it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>

#include "rexx_session.h"
#include "support/paths.h"
#include "support/rsdsim_fixture.h"
#include "support/text.h"

using qvt::faults::RexxSession;
using qvt::test::RsdSim;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qvt::test::Hex;

namespace {

const std::string kFrame = "\x1b~~A}~G0202612221200}~G3K3Y123}~{the data}\x1b~~}";

struct KzmsendRun {
    int         status = -1;
    std::string out, err;
    double      seconds = 0;
};

// kzmsend with args on the bus at busPath, to its end.
KzmsendRun Kzmsend(const std::string &busPath, const std::string &args)
{
    const std::string errFile = busPath + ".err";
    const std::string cmd = qvt::test::BinDir() + "/kzmsend --bus " + busPath + " " + args + " 2>" + errFile;
    KzmsendRun r;
    auto start = Clock::now();
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            r.out.append(buf, n);
        int st = pclose(p);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::ifstream in(errFile);
    std::stringstream ss;
    ss << in.rdbuf();
    r.err = ss.str();
    return r;
}

std::string FileText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class ServiceFailure : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim.start({}, {});
        bus = sim.dir() + "/bus";
        trace = sim.dir() + "/trace";
        rexx = std::make_unique<RexxSession>(std::map<std::string, std::string>{
            {"QVTRXR_COM1", sim.devicePath()}, {"QVTKZM_BUS", bus}, {"QVTKZM_TRACE", trace}});
        ASSERT_EQ(rexx->call("InitializeRsdRxApi"), "0");
        ASSERT_EQ(rexx->call("RSDSetup|COM1"), "0");
        ASSERT_EQ(Kzmsend(bus, "timestamp 202612221200").status, 0);
        ASSERT_EQ(Kzmsend(bus, "sesskey K3Y123").status, 0);
    }

    RsdSim                       sim;
    std::string                  bus, trace;
    std::unique_ptr<RexxSession> rexx;
};

// The device silent, then away: each request ends with 8 and its reason
// as soon as its exchange has, far inside kzmsend's own time limit.
TEST_F(ServiceFailure, ARequestToASilentOrAbsentDeviceIsToldWhyWhenItsExchangeEnds)
{
    sim.rule("A:silent");
    KzmsendRun silent = Kzmsend(bus, "--timeout 30 authenticate " + Hex(kFrame));
    EXPECT_EQ(silent.status, 8) << silent.err;
    EXPECT_GE(silent.seconds, 9.5) << "the device's 10 seconds";
    EXPECT_LT(silent.seconds, 20.0) << "kzmsend waited for its own time limit";
    EXPECT_NE(silent.err.find("no answer from the device within 10 seconds"), std::string::npos)
        << silent.err;

    // Away, the exchange is over at once, and so is kzmsend.
    sim.unplug();
    KzmsendRun away = Kzmsend(bus, "--timeout 15 authenticate " + Hex(kFrame));
    EXPECT_EQ(away.status, 8) << away.err;
    EXPECT_LT(away.seconds, 1.0) << "the line is down: the exchange ends at once";
    EXPECT_NE(away.err.find("no answer"), std::string::npos) << away.err;
    EXPECT_NE(away.err.find("the line is down: COM1 = " + sim.devicePath() +
                            " (QVTRXR_COM1): no such file"),
              std::string::npos)
        << away.err;
    EXPECT_EQ(away.out, "");

    // The process goes on: the device answers again, and so does it.
    sim.replug();
    sim.clear();
    KzmsendRun served = Kzmsend(bus, "--timeout 30 authenticate " + Hex(kFrame));
    EXPECT_EQ(served.status, 0) << served.err;
    EXPECT_EQ(served.out, qvt::test::RsdSimMac(RsdSim::kDefaultKey, kFrame) + "\n");
    EXPECT_LT(served.seconds, 5.0);
}

// A request right behind one the device did not answer waits for that
// answer within its own ten seconds, and is not written when none comes:
// it is told so, not that it was interrupted.
TEST_F(ServiceFailure, ARequestBehindAnUnansweredOneIsToldItWasNotWritten)
{
    const size_t before = sim.framesReceived().size();
    sim.rule("A:silent");
    KzmsendRun silent = Kzmsend(bus, "--timeout 30 authenticate " + Hex(kFrame));
    EXPECT_EQ(silent.status, 8) << silent.err;
    KzmsendRun behind = Kzmsend(bus, "--timeout 30 authenticate " + Hex(kFrame));
    EXPECT_EQ(behind.status, 8) << behind.err;
    EXPECT_LT(behind.seconds, 12.0) << "more than its own ten seconds";
    EXPECT_NE(behind.err.find("the device has not answered the command before this one: the request was not "
                              "written"),
              std::string::npos)
        << behind.err;
    EXPECT_EQ(sim.framesReceived().size(), before + 1) << "the second request was written";
}

long NumberAfter(const std::string &json, const std::string &key)
{
    size_t at = json.find("\"" + key + "\":");
    return at == std::string::npos ? -1 : std::stol(json.substr(at + key.size() + 3));
}

// A device status: the program is told which, the trace and the status
// say so, and the failures are counted beside the requests served and
// refused.
TEST_F(ServiceFailure, ADeviceStatusIsTracedShownAndCounted)
{
    KzmsendRun before = Kzmsend(bus, "status --json");
    ASSERT_EQ(before.status, 0) << before.err;
    EXPECT_EQ(NumberAfter(before.out, "requests_failed"), 0) << before.out;
    EXPECT_EQ(NumberAfter(before.out, "requests_served"), 2) << "the time stamp and the key";
    EXPECT_NE(before.out.find("\"last_service_failure\":null"), std::string::npos) << before.out;

    sim.rule("A:status=013");
    for (int i = 1; i <= 2; ++i) {
        KzmsendRun r = Kzmsend(bus, "--timeout 15 authenticate " + Hex(kFrame));
        EXPECT_EQ(r.status, 8) << r.err;
        EXPECT_LT(r.seconds, 5.0);
        EXPECT_NE(r.err.find("the device answered status 013"), std::string::npos) << r.err;
        KzmsendRun json = Kzmsend(bus, "status --json");
        EXPECT_EQ(NumberAfter(json.out, "requests_failed"), i) << json.out;
        EXPECT_NE(json.out.find("\"last_service_failure\":{\"request\":\"type 2003 from process "),
                  std::string::npos)
            << json.out;
        EXPECT_NE(json.out.find("\"reason\":\"the device answered status 013\"}"), std::string::npos)
            << json.out;
        size_t at = json.out.find("\"at\":\"");
        ASSERT_NE(at, std::string::npos) << json.out;
        EXPECT_TRUE(qvt::test::IsWallClockTime(json.out.substr(at + 6, 29))) << json.out;
    }
    EXPECT_EQ(qvt::test::CountOf(FileText(trace), "not answered: the device answered status 013"), 2u)
        << FileText(trace);

    // A value the door refuses counts as refused, and is the last failure.
    KzmsendRun refused = Kzmsend(bus, "send --type 2000 --payload-hex 417d4200");
    EXPECT_EQ(refused.status, 7) << refused.err;
    KzmsendRun json = Kzmsend(bus, "status --json");
    EXPECT_EQ(NumberAfter(json.out, "requests_refused"), 1) << json.out;
    EXPECT_EQ(NumberAfter(json.out, "requests_failed"), 2) << json.out;
    EXPECT_NE(json.out.find("\"request\":\"type 2000 from process "), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("the receiver refuses the message"), std::string::npos) << json.out;

    KzmsendRun text = Kzmsend(bus, "status");
    EXPECT_NE(text.out.find("requests of other programs: 2 served, 1 refused, 2 failed"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("last service failure: type 2000 from process "), std::string::npos)
        << text.out;
    for (const std::string &s : {before.out, json.out, text.out})
        EXPECT_EQ(s.find("K3Y123"), std::string::npos) << "the session key: " << s;
}

} // namespace
