// Fair turns: three programs send requests back to back to a device that
// answers each in a second; a call made in the middle waits only for the
// requests sent before it, and no request sent after it began is answered
// before it ends.
#include <gtest/gtest.h>

#include <kzmclient.h>
#include <rxrclient.h>

#include <chrono>
#include <cstdio>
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

using qvt::faults::RexxSession;
using qvt::test::RsdSim;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

long long NowNs() { return Clock::now().time_since_epoch().count(); }

struct Request {
    long long sent, answered; // steady clock, ns; answered 0: no answer
};

// One program: kRequests requests, each sent when the one before has its
// answer; their times go to fd, a line each.
void RunProgram(const std::string &busPath, int program, int requests, int fd)
{
    std::string out;
    try {
        kzm::bus::Client c = kzm::bus::Client::Connect({busPath, 30s});
        for (int i = 0; i < requests; ++i) {
            std::string data = "program " + std::to_string(program) + " request " + std::to_string(i);
            std::string frame = "\x1b~~A}~G0202612221200}~G3K3Y123}~{" + data + "}\x1b~~}";
            long long sent = NowNs(), answered = 0;
            try {
                rxr::Authenticate(c, std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(frame.data()),
                                                              frame.size()));
                answered = NowNs();
            } catch (const std::exception &) {
            }
            out += std::to_string(sent) + " " + std::to_string(answered) + "\n";
        }
    } catch (const std::exception &) {
    }
    (void)!write(fd, out.data(), out.size());
}

TEST(FairTurns, ACallWaitsOnlyForTheRequestsSentBeforeIt)
{
    RsdSim sim;
    sim.start({}, {"A:delay=1000"});
    const std::string busPath = sim.dir() + "/bus";
    RexxSession rexx({{"QVTRXR_COM1", sim.devicePath()}, {"QVTKZM_BUS", busPath}});
    ASSERT_EQ(rexx.call("InitializeRsdRxApi"), "0");
    ASSERT_EQ(rexx.call("RSDSetup|COM1"), "0");

    constexpr int kPrograms = 3, kRequests = 5;
    std::vector<pid_t> children;
    std::vector<int> reports;
    for (int p = 0; p < kPrograms; ++p) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            RunProgram(busPath, p, kRequests, fds[1]);
            _exit(0);
        }
        close(fds[1]);
        children.push_back(child);
        reports.push_back(fds[0]);
    }
    std::this_thread::sleep_for(2500ms); // the device is busy with the programs
    long long callStart = NowNs();
    EXPECT_EQ(rexx.call("RSDLocalSignon|secret", 60), "0");
    long long callEnd = NowNs();

    std::vector<Request> all;
    for (int p = 0; p < kPrograms; ++p) {
        waitpid(children[p], nullptr, 0);
        std::string text;
        char buf[1024];
        ssize_t n;
        while ((n = read(reports[p], buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(n));
        close(reports[p]);
        std::istringstream in(text);
        Request r{};
        while (in >> r.sent >> r.answered)
            all.push_back(r);
    }
    ASSERT_EQ(all.size(), size_t{kPrograms * kRequests});
    int before = 0;
    for (const Request &r : all) {
        EXPECT_NE(r.answered, 0) << "a request got no answer";
        if (r.sent > callStart)
            EXPECT_GE(r.answered, callEnd) << "a request sent after the call began was answered before it ended";
        else if (r.answered > callStart)
            ++before; // in progress or waiting when the call came
    }
    EXPECT_LE(before, kPrograms) << "each program has one request at a time";
    // Each request before it is one exchange of a second: the call waits
    // for those and its own, with room for a loaded machine.
    auto waited = std::chrono::nanoseconds(callEnd - callStart);
    EXPECT_LT(waited, std::chrono::milliseconds(1000 * before + 2500))
        << "the call waited behind requests sent after it (" << before << " before it)";
}

// A time stamp and a key that their senders were told were queued before
// a call are there for the call's own checks, even when the process could
// not run them before the call came: here the service is in another
// program's exchange, and the call takes the host first.
TEST(FairTurns, NotificationsQueuedBeforeACallAreThereForItsChecks)
{
    RsdSim sim;
    sim.start({}, {"A:delay=1500"});
    const std::string busPath = sim.dir() + "/bus";
    RexxSession rexx({{"QVTRXR_COM1", sim.devicePath()}, {"QVTKZM_BUS", busPath}});
    ASSERT_EQ(rexx.call("InitializeRsdRxApi"), "0");
    ASSERT_EQ(rexx.call("RSDSetup|COM1"), "0");

    pid_t peer = fork();
    ASSERT_GE(peer, 0);
    if (peer == 0) {
        int fds[2];
        if (pipe(fds) != 0)
            _exit(1);
        RunProgram(busPath, 9, 1, fds[1]);
        _exit(0);
    }
    // The service takes the other program's request and waits for the device.
    ASSERT_TRUE(sim.waitFrames(2, 5000)) << "the request reached the device";
    EXPECT_EQ(qvt::test::RunKzmsend(busPath, {"timestamp", "202612221200"}), 0);
    EXPECT_EQ(qvt::test::RunKzmsend(busPath, {"sesskey", "K3Y123"}), 0);
    EXPECT_LT(sim.framesReceived().size(), 3u) << "the exchange was still under way";
    std::string answer = rexx.call("RSDSignon|S1gnOnPass99", 60);
    EXPECT_EQ(answer.size(), 38u) << "the sign-on's answer, not " << answer;
    int status = 0;
    waitpid(peer, &status, 0);
}

// "RSDReset" clears first, then lets what was waiting be handled: a time
// stamp and a key queued before it, while the service was in another
// program's exchange, count after the reset, and the sign-on sends them.
TEST(FairTurns, NotificationsQueuedBeforeARSDResetCountAfterIt)
{
    RsdSim sim;
    sim.start({}, {"A:delay=1500"});
    const std::string busPath = sim.dir() + "/bus";
    RexxSession rexx({{"QVTRXR_COM1", sim.devicePath()}, {"QVTKZM_BUS", busPath}});
    ASSERT_EQ(rexx.call("InitializeRsdRxApi"), "0");
    ASSERT_EQ(rexx.call("RSDSetup|COM1"), "0");
    // Values from before, which the reset withdraws.
    EXPECT_EQ(qvt::test::RunKzmsend(busPath, {"timestamp", "111111111111"}), 0);
    EXPECT_EQ(qvt::test::RunKzmsend(busPath, {"sesskey", "OLDKEY"}), 0);

    pid_t peer = fork();
    ASSERT_GE(peer, 0);
    if (peer == 0) {
        int fds[2];
        if (pipe(fds) != 0)
            _exit(1);
        RunProgram(busPath, 9, 1, fds[1]);
        _exit(0);
    }
    ASSERT_TRUE(sim.waitFrames(2, 5000)) << "the request reached the device";
    EXPECT_EQ(qvt::test::RunKzmsend(busPath, {"timestamp", "202612221200"}), 0);
    EXPECT_EQ(qvt::test::RunKzmsend(busPath, {"sesskey", "K3Y123"}), 0);
    EXPECT_LT(sim.framesReceived().size(), 3u) << "the exchange was still under way";
    EXPECT_EQ(rexx.call("RSDReset", 60), "0");
    std::string answer = rexx.call("RSDSignon|S1gnOnPass99", 60);
    EXPECT_EQ(answer.size(), 38u) << "the sign-on's answer, not " << answer;
    std::string signon;
    for (const std::string &f : sim.framesReceived())
        if (f.find("\x1b~~1}") != std::string::npos)
            signon = f;
    EXPECT_NE(signon.find("~G0202612221200}~G3K3Y123}"), std::string::npos)
        << "the sign-on sent the values queued before the reset";
    int status = 0;
    waitpid(peer, &status, 0);
}

} // namespace
