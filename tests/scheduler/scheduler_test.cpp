// When other programs' messages are handled, end to end: a procedure under
// regina hosts the RXR process, the RSD simulator plays the device, and
// kzmsend and the bus client (threads of this test) are the other programs.
// What a program sent before a call is handled before the call's own
// request; what arrives during a call is handled after it; between calls
// the kernel's service handles everything at once.
#include <gtest/gtest.h>

#include <kzmclient.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bus_session.h"
#include "rexx_session.h"
#include "support/paths.h"
#include "support/rsdsim_fixture.h"
#include "support/text.h"

using qvt::faults::RexxSession;
using qvt::test::RsdSim;
namespace bus = kzm::bus;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using qvt::test::ExpandTraceRepeats;
using qvt::test::ReadFile;
using qvt::test::CountOf;

// The time stamp a sign-on or authentication frame carries.
std::string TimeStampOf(const std::string &frame)
{
    size_t at = frame.find("~G0");
    if (at == std::string::npos)
        return "";
    std::string field = frame.substr(at + 3, frame.find('}', at) - at - 3);
    return field.substr(field.find_first_not_of(' '));
}

// The frames the device received whose command code is c.
std::vector<std::string> FramesOf(const RsdSim &sim, char c)
{
    std::vector<std::string> out;
    for (const std::string &f : sim.framesReceived()) {
        size_t esc = f.find('\x1b');
        if (esc != std::string::npos && f.size() > esc + 3 && f[esc + 3] == c)
            out.push_back(f.substr(esc));
    }
    return out;
}

// An authentication request's payload: the 16-bit count, then the frame.
std::vector<uint8_t> AuthPayload(const std::string &frame)
{
    std::vector<uint8_t> p(2 + frame.size());
    p[0] = static_cast<uint8_t>(frame.size());
    p[1] = static_cast<uint8_t>(frame.size() >> 8);
    std::copy(frame.begin(), frame.end(), p.begin() + 2);
    return p;
}

std::vector<uint8_t> Text(const std::string &text, size_t field)
{
    std::vector<uint8_t> p(text.begin(), text.end());
    p.resize(field, 0);
    return p;
}

std::string AuthFrame(const std::string &data)
{
    return "\x1b~~A}~G0202612221200}~G3K3Y123}~{" + data + "}\x1b~~}";
}

// The code of an answer (RSD_RSP_AUTH): its text up to the NUL.
std::string CodeOf(const bus::Message &m)
{
    std::string code(m.payload.begin(), m.payload.end());
    return code.substr(0, code.find('\0'));
}

class Scheduler : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(rexx->call("InitializeRsdRxApi"), "0"); }
    void SetUpDevice() { ASSERT_EQ(rexx->call("RSDSetup|COM1"), "0"); }

    // A kzmsend command for the driver: "!kzmsend --bus ... args".
    std::string Kzmsend(const std::string &args) const
    {
        return "!" + qvt::test::BinDir() + "/kzmsend --bus " + busPath + " --timeout 10 " + args;
    }
    void Keys(const std::string &stamp)
    {
        SetUpDevice();
        ASSERT_EQ(rexx->line(Kzmsend("--wait timestamp " + stamp)), "! rc 0");
        ASSERT_EQ(rexx->line(Kzmsend("--wait sesskey K3Y123")), "! rc 0");
    }
    bus::Client Connect() const { return bus::Client::Connect({busPath, 15s}); }

    qvt::faults::BusSession       session;
    RsdSim                       &sim = session.sim;
    const std::string            &busPath = session.busPath, &trace = session.trace;
    std::unique_ptr<RexxSession> &rexx = session.rexx;
};

// kzmsend has exited before the call: its time stamp is the call's.
TEST_F(Scheduler, ATimeStampSentJustBeforeACallIsTheOneThatCallSends)
{
    Keys("111111111111");
    ASSERT_EQ(rexx->call("RSDSignon|pw").size(), 38u);
    for (const char *stamp : {"222222222222", "333333333333"}) {
        ASSERT_EQ(rexx->line(Kzmsend(std::string("timestamp ") + stamp)), "! rc 0");
        ASSERT_EQ(rexx->call("RSDSignon|pw").size(), 38u);
        EXPECT_EQ(TimeStampOf(FramesOf(sim, '1').back()), stamp);
    }
}

TEST_F(Scheduler, NotificationsSentJustBeforeASetUpDoNotSurviveIt)
{
    // The process is in INIT.
    ASSERT_EQ(rexx->line(Kzmsend("timestamp 202612221200")), "! rc 0");
    ASSERT_EQ(rexx->line(Kzmsend("sesskey K3Y123")), "! rc 0");
    EXPECT_EQ(rexx->call("RSDSetup|COM1"), "0");
    EXPECT_EQ(rexx->call("RSDSignon|pw"), "20") << "values from before the set-up count after it";
}

// The transfer takes three pauses of 500 ms; a new time stamp comes in
// the middle.  The call returns the one its frame carried; the next call
// sends the new one.
TEST_F(Scheduler, RSDAuthReturnsTheTimeStampOfItsOwnFrameWhileAnotherArrives)
{
    Keys("OLD000000001");
    const std::string file = sim.dir() + "/doc.txt";
    std::ofstream(file) << "a text to authenticate\n";
    ASSERT_EQ(rexx->call("RSDBlockWait|500"), "0");
    ASSERT_EQ(rexx->line("!(sleep 0.5; " + Kzmsend("timestamp NEW000000002").substr(1) +
                         ") >/dev/null 2>&1 &"),
              "! rc 0");
    auto start = Clock::now();
    EXPECT_EQ(rexx->call("RSDAuth|" + file), "OLD000000001");
    EXPECT_GE(Clock::now() - start, 1400ms) << "the new time stamp came during the transfer";
    ASSERT_EQ(FramesOf(sim, 'A').size(), 1u);
    EXPECT_EQ(TimeStampOf(FramesOf(sim, 'A').back()), "OLD000000001");
    ASSERT_EQ(rexx->call("RSDSignon|pw").size(), 38u);
    EXPECT_EQ(TimeStampOf(FramesOf(sim, '1').back()), "NEW000000002");
}

// The procedure sits in a shell command; the kernel's service answers an
// authentication request at the device's speed and stores notifications.
TEST_F(Scheduler, WhileTheProcedureRunsAShellCommandOtherProgramsAreServed)
{
    Keys("202612221200");
    std::atomic<bool> slept{false};
    std::thread sleeper([&] {
        EXPECT_EQ(rexx->line("!sleep 3", 30), "! rc 0");
        slept = true;
    });
    std::this_thread::sleep_for(300ms); // regina is in the command now

    bus::Client c = Connect();
    const std::string frame = AuthFrame("while the procedure sleeps");
    c.Post("RXRPIDID", 2003, AuthPayload(frame), true);
    std::optional<bus::Message> answer = c.Receive(2500);
    EXPECT_FALSE(slept) << "answered at the device's speed, not at the next call";
    if (answer) {
        c.Post("RXRPIDID", 2000, Text("IDLE00000001", 14), true);
        EXPECT_FALSE(slept) << "queued while the procedure was busy elsewhere";
    }
    sleeper.join();
    ASSERT_TRUE(answer.has_value()) << "no answer while the procedure was busy elsewhere";
    EXPECT_EQ(answer->type, 2004u);
    EXPECT_EQ(CodeOf(*answer), qvt::test::RsdSimMac(RsdSim::kDefaultKey, frame));
    ASSERT_EQ(rexx->call("RSDSignon|pw").size(), 38u);
    EXPECT_EQ(TimeStampOf(FramesOf(sim, '1').back()), "IDLE00000001");
    EXPECT_EQ(rexx->finish(), 0) << rexx->errors();
    // Both were handled during the shell command, before the sign-on.
    std::string t = ExpandTraceRepeats(ReadFile(trace));
    size_t auth = t.find("RECEIVENEXTMSG type=2003"), stamp = t.rfind("RECEIVENEXTMSG type=2000");
    size_t signon = t.rfind("RECEIVENEXTMSG type=2203");
    EXPECT_TRUE(auth < stamp && stamp < signon) << t.substr(0, 4000);
}

// A process that failed and was ended (24) makes way for a new one; the
// service, which outlives it, serves the new one between calls as well.
// A type the process does not take from other programs no longer ends it
// (it is refused at the door, and kzmsend says so); the process and its
// service go on.
TEST_F(Scheduler, AfterARefusedTypeTheProcessAndItsServiceGoOn)
{
    SetUpDevice();
    ASSERT_EQ(rexx->line(Kzmsend("--wait send --type 2004")), "! rc 7"); // no state takes it
    ASSERT_EQ(rexx->call("RSDBlockWait|0"), "0");
    std::thread sleeper([&] { EXPECT_EQ(rexx->line("!sleep 2", 30), "! rc 0"); });
    std::this_thread::sleep_for(300ms);
    bus::Client c = Connect();
    const std::string frame = AuthFrame("for the new process");
    c.Post("RXRPIDID", 2003, AuthPayload(frame), true);
    std::optional<bus::Message> answer = c.Receive(1000);
    sleeper.join();
    ASSERT_TRUE(answer.has_value()) << "the new process was not served between its calls";
    EXPECT_EQ(CodeOf(*answer), qvt::test::RsdSimMac(RsdSim::kDefaultKey, frame));
}

// Peers send requests and notifications while the procedure calls in a
// tight loop: every request answered once with its own code, every
// notification handled once, every call's value its own.
TEST_F(Scheduler, PeersAndATightLoopOfCallsShareTheProcessWithoutLossOrMixUp)
{
    Keys("202612221200");
    constexpr int kPeers = 4, kRequests = 20;
    // Each peer is a program of its own (a child process): the process takes
    // one request of each program at a time.  A child says what went wrong
    // through a pipe.
    std::vector<std::string> problems(kPeers);
    std::vector<pid_t> peers;
    std::vector<int> reports;
    for (int p = 0; p < kPeers; ++p) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child > 0) {
            close(fds[1]);
            peers.push_back(child);
            reports.push_back(fds[0]);
            continue;
        }
        close(fds[0]);
        [&, p] {
            try {
                bus::Client c = Connect();
                for (int i = 0; i < kRequests; ++i) {
                    std::string frame = AuthFrame("peer " + std::to_string(p) + " request " + std::to_string(i));
                    c.Post("RXRPIDID", 2003, AuthPayload(frame), true);
                    std::optional<bus::Message> m = c.Receive(15000);
                    if (!m || m->type != 2004 || CodeOf(*m) != qvt::test::RsdSimMac(RsdSim::kDefaultKey, frame))
                        problems[p] += "request " + std::to_string(i) + " wrongly answered; ";
                    char id[8];
                    std::snprintf(id, sizeof id, "R%d%04d", p, i);
                    c.Post("RXRPIDID", 2001, Text(id, 7), true);
                }
                if (c.Receive(300))
                    problems[p] += "an answer came twice; ";
            } catch (const std::exception &e) {
                problems[p] += e.what();
            }
        }();
        (void)!write(fds[1], problems[p].data(), problems[p].size());
        _exit(0);
    }
    auto running = [&] {
        int n = 0;
        for (pid_t &k : peers)
            if (k > 0 && waitpid(k, nullptr, WNOHANG) == 0)
                ++n;
            else
                k = -1;
        return n;
    };
    int loops = 0;
    while (running() > 0 && loops < 400) {
        ASSERT_EQ(rexx->line("loop 25 0 RSDLocalSignon|secret"), "loop 25 bad 0 last 0");
        ++loops;
    }
    for (pid_t k : peers)
        if (k > 0)
            waitpid(k, nullptr, 0);
    for (int p = 0; p < kPeers; ++p) {
        char buf[4096];
        ssize_t n;
        while ((n = read(reports[p], buf, sizeof buf)) > 0)
            problems[p].append(buf, static_cast<size_t>(n));
        close(reports[p]);
        EXPECT_EQ(problems[p], "") << "peer " << p;
    }
    EXPECT_EQ(rexx->finish(), 0) << rexx->errors();

    std::vector<std::string> auth = FramesOf(sim, 'A');
    EXPECT_EQ(auth.size(), size_t{kPeers * kRequests});
    EXPECT_EQ(std::set<std::string>(auth.begin(), auth.end()).size(), auth.size()) << "a request went twice";
    EXPECT_EQ(FramesOf(sim, 'Q').size(), size_t(loops) * 25);
    std::string t = ExpandTraceRepeats(ReadFile(trace));
    EXPECT_EQ(CountOf(t, "RECEIVENEXTMSG type=2001 "), size_t{kPeers * kRequests}) << "notifications";
    EXPECT_EQ(CountOf(t, "RECEIVENEXTMSG type=2003 "), size_t{kPeers * kRequests}) << "requests";
}

// The procedure ends while the device works on one request and another
// waits on the bus: the process ends cleanly, under valgrind without an
// error or a leak of ours.
TEST(SchedulerExit, AProcedureThatEndsWhileARequestWaitsEndsCleanly)
{
    const bool valgrind = qvt::test::SanitizerPreload().empty() && access("/usr/bin/valgrind", X_OK) == 0;
    RsdSim sim;
    sim.start({}, {});
    const std::string busPath = sim.dir() + "/bus", log = sim.dir() + "/valgrind.log";
    const std::string prefix =
        valgrind ? "/usr/bin/valgrind --tool=memcheck --error-exitcode=99 --leak-check=full "
                   "--show-leak-kinds=definite --errors-for-leak-kinds=definite "
                   "--child-silent-after-fork=yes --num-callers=40 --suppressions=" +
                       qvt::test::SourceDir() + "/tests/faults/regina.supp --log-file=" + log
                 : "";
    RexxSession rexx({{"QVTRXR_COM1", sim.devicePath()}, {"QVTKZM_BUS", busPath}}, prefix);
    ASSERT_EQ(rexx.call("InitializeRsdRxApi", 120), "0");
    ASSERT_EQ(rexx.call("RSDSetup|COM1", 120), "0");
    sim.rule("A:delay=1500,once");
    bus::Client c = bus::Client::Connect({busPath, 30s});
    c.Post("RXRPIDID", 2003, AuthPayload(AuthFrame("first")), true);
    c.Post("RXRPIDID", 2003, AuthPayload(AuthFrame("second")), false);
    ASSERT_TRUE(sim.waitFrames(2, 10000)) << "the device is working on the first request";
    EXPECT_EQ(rexx.finish(120), 0) << rexx.errors() << ReadFile(log);
    if (valgrind) {
        std::string report = ReadFile(log);
        EXPECT_NE(report.find("ERROR SUMMARY: 0 errors"), std::string::npos) << report;
        EXPECT_NE(report.find("definitely lost: 0 bytes"), std::string::npos) << report;
    }
}

// Ctrl-C still reaches the interpreter: a procedure in a loop of calls,
// with the bus and its service thread running, is halted and can go on.
TEST(SchedulerSignals, SigintToAProcedureInALoopStillRaisesHalt)
{
    RsdSim sim;
    sim.start({}, {});
    const std::string proc = sim.dir() + "/halt.rexx";
    std::ofstream(proc) << "signal on halt\n"
                           "call RxFuncAdd 'InitializeRsdRxApi', 'qvtrxr', 'INITIALIZERSDRXAPI'\n"
                           "call InitializeRsdRxApi\n"
                           "say 'ready' RSDSetup('COM1')\n"
                           "do forever\n"
                           "  call RSDBlockWait 0\n"
                           "end\n"
                           "halt:\n"
                           "say 'HALTED' RSDBlockWait(0)\n"
                           "exit 3\n";
    RexxSession rexx({{"QVTRXR_COM1", sim.devicePath()}, {"QVTKZM_BUS", sim.dir() + "/bus"}}, "", proc);
    ASSERT_EQ(rexx.line("", 60), "ready 0");
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(kill(rexx.pid(), SIGINT), 0);
    EXPECT_EQ(rexx.line("", 30), "HALTED 0");
    EXPECT_EQ(rexx.finish(30), 3) << rexx.errors();
}

} // namespace
