// The procedure stays in control, end to end under regina against the
// simulator: Ctrl-C (SIGINT) ends every wait of the library at once and
// Regina raises HALT as it always does; a fork of the procedure and its exit
// never wait for other programs' requests on the device.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <spawn.h>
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
using qvt::test::Hex;
using qvt::test::RsdSim;
using qvt::test::RunKzmsend;
using qvt::test::SpawnKzmsend;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

extern char **environ;

namespace {

// The design bound is 100 ms; a loaded machine may add to it, the design
// may not.
constexpr auto kPrompt = 1500ms;

// A procedure that loads the package, sets the device up, says "ready",
// and then runs `body` with HALT trapped: the trap says "HALTED".  The
// session writes a line with every line it reads: the first one, which
// reads "ready", is taken and dropped before the body.
std::string Procedure(const RsdSim &sim, const std::string &name, const std::string &body)
{
    const std::string proc = sim.dir() + "/" + name + ".rexx";
    std::ofstream(proc) << "signal on halt\n"
                           "call RxFuncAdd 'InitializeRsdRxApi', 'qvtrxr', 'INITIALIZERSDRXAPI'\n"
                           "call InitializeRsdRxApi\n"
                           "say 'ready' RSDSetup('COM1')\n"
                           "parse pull .\n"
                        << body
                        << "exit 0\n"
                           "halt:\n"
                           "say 'HALTED'\n"
                           "exit 3\n";
    return proc;
}

std::map<std::string, std::string> Env(const RsdSim &sim)
{
    return {{"QVTRXR_COM1", sim.devicePath()}, {"QVTKZM_BUS", sim.dir() + "/bus"},
            {"QVTKZM_TRACE", sim.dir() + "/trace"}};
}

const std::string kAuthFrame = "\x1b~~A}~G0202612221200}~G3K3Y123}~{some data}\x1b~~}";

// Sends SIGINT to pid after delay, and says when it did.
std::future<Clock::time_point> InterruptAfter(pid_t pid, std::chrono::milliseconds delay)
{
    return std::async(std::launch::async, [pid, delay] {
        std::this_thread::sleep_for(delay);
        Clock::time_point at = Clock::now();
        kill(pid, SIGINT);
        return at;
    });
}

TEST(Interrupt, CtrlCEndsASilentSetUpAtOnce)
{
    RsdSim sim;
    sim.start({}, {"X:silent"});
    std::string proc = sim.dir() + "/setup.rexx";
    std::ofstream(proc) << "signal on halt\n"
                           "call RxFuncAdd 'InitializeRsdRxApi', 'qvtrxr', 'INITIALIZERSDRXAPI'\n"
                           "say 'ready' InitializeRsdRxApi()\n"
                           "parse pull .\n"
                           "parse pull .\n"
                           "say 'calling'\n"
                           "say 'value' RSDSetup('COM1')\n"
                           "exit 0\n"
                           "halt:\n"
                           "say 'HALTED'\n"
                           "exit 3\n";
    RexxSession rexx(Env(sim), "", proc);
    ASSERT_EQ(rexx.line("", 60), "ready 0");
    ASSERT_EQ(rexx.line("go", 30), "calling");
    ASSERT_TRUE(sim.waitFrames(1, 30000)) << "the set-up command reached the device";
    auto sent = InterruptAfter(rexx.pid(), 200ms);
    // The call returns at once with 21, and HALT comes at the next clause.
    EXPECT_EQ(rexx.line("", 30), "value 21");
    Clock::time_point returned = Clock::now();
    EXPECT_LT(returned - sent.get(), kPrompt) << "the set-up waited out its reply limit";
    EXPECT_EQ(rexx.line("", 30), "HALTED");
    EXPECT_EQ(rexx.finish(30), 3) << rexx.errors();
}

TEST(Interrupt, CtrlCEndsAPacedRSDAuthAndTheFileIsNotStamped)
{
    RsdSim sim;
    sim.start({}, {});
    const std::string file = sim.dir() + "/big.txt";
    const std::string content = std::string(25 * 1024, 'x');
    std::ofstream(file) << content;
    RexxSession rexx(Env(sim), "",
                     Procedure(sim, "auth", "parse pull .\n"
                                            "say 'calling'\n"
                                            "say 'value' RSDAuth('" + file + "')\n"));
    ASSERT_EQ(rexx.line("", 60), "ready 0");
    ASSERT_EQ(RunKzmsend(sim.dir() + "/bus", {"--wait", "timestamp", "202612221200"}), 0);
    ASSERT_EQ(RunKzmsend(sim.dir() + "/bus", {"--wait", "sesskey", "K3Y123"}), 0);
    ASSERT_EQ(rexx.line("go", 60), "calling");
    // The transfer is under way once the process says it sends the file
    // (fifty blocks at the default pause of 500 ms each).
    bool fSending = false;
    for (int i = 0; i < 300 && !fSending; ++i) {
        std::string status;
        if (FILE *p = popen((qvt::test::KzmsendPath() + " --bus " + sim.dir() + "/bus status --json").c_str(), "r")) {
            char buf[2048];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, p)) > 0)
                status.append(buf, n);
            pclose(p);
        }
        fSending = status.find("\"function\":\"RSDAuth\"") != std::string::npos &&
                   status.find("\"sent\":") != std::string::npos;
        if (!fSending)
            std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(fSending) << "the transfer began";
    auto sent = InterruptAfter(rexx.pid(), 500ms);
    EXPECT_EQ(rexx.line("", 60), "value 21");
    Clock::time_point returned = Clock::now();
    EXPECT_LT(returned - sent.get(), kPrompt) << "the transfer ran on";
    EXPECT_EQ(rexx.line("", 30), "HALTED");
    EXPECT_EQ(rexx.finish(30), 3) << rexx.errors();
    EXPECT_EQ(qvt::test::ReadFile(file), content) << "an interrupted transfer stamps nothing";
    size_t sentBytes = 0;
    for (const std::string &f : sim.framesReceived())
        sentBytes += f.size();
    EXPECT_LT(sentBytes, content.size() / 2) << "blocks went on after the interrupt";
}

// Another program's request holds the device, which does not answer; the
// procedure's call waits for its turn, and Ctrl-C ends that wait.
TEST(Interrupt, CtrlCEndsACallsWaitBehindAnotherProgramsExchange)
{
    RsdSim sim;
    sim.start({}, {"A:silent"});
    RexxSession rexx(Env(sim), "",
                     Procedure(sim, "wait", "parse pull .\n"
                                            "say 'calling'\n"
                                            "say 'value' RSDLocalSignon('secret')\n"));
    ASSERT_EQ(rexx.line("", 60), "ready 0");
    pid_t peer = SpawnKzmsend(sim.dir() + "/bus", {"--timeout", "30", "authenticate", Hex(kAuthFrame)});
    ASSERT_GT(peer, 0);
    // The service takes the request and waits for the device.
    for (int i = 0; i < 200 && sim.framesReceived().size() < 2; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(sim.framesReceived().size(), 2u) << "the request reached the device";
    ASSERT_EQ(rexx.line("go", 60), "calling");
    // The call waits for its turn behind the exchange.
    auto sent = InterruptAfter(rexx.pid(), 500ms);
    EXPECT_EQ(rexx.line("", 60), "value 21");
    Clock::time_point returned = Clock::now();
    EXPECT_LT(returned - sent.get(), kPrompt) << "the call waited for the other program's exchange";
    EXPECT_EQ(rexx.line("", 30), "HALTED");
    EXPECT_EQ(rexx.finish(30), 3) << rexx.errors();
    int status = 0;
    waitpid(peer, &status, 0);
    EXPECT_NE(WEXITSTATUS(status), 0) << "the other program got no code";
    for (const std::string &f : sim.framesReceived())
        EXPECT_EQ(f.find("secret"), std::string::npos) << "the interrupted call wrote its command";
}

// A call refused because an interrupt ended its wait for its turn still
// tests its arguments first: "RSDReset('x')" is an incorrect call, SYNTAX
// 40, not the 21 of an interrupted wait.
TEST(Interrupt, AnIncorrectCallInterruptedWhileItWaitsIsStillSyntax40)
{
    RsdSim sim;
    sim.start({}, {"A:silent"});
    const std::string proc = sim.dir() + "/syntax.rexx";
    std::ofstream(proc) << "call on halt name halted\n"
                           "signal on syntax\n"
                           "call RxFuncAdd 'InitializeRsdRxApi', 'qvtrxr', 'INITIALIZERSDRXAPI'\n"
                           "call InitializeRsdRxApi\n"
                           "say 'ready' RSDSetup('COM1')\n"
                           "parse pull .\n"
                           "parse pull .\n"
                           "say 'calling'\n"
                           "say 'value' RSDReset('x')\n"
                           "exit 0\n"
                           "halted:\n"
                           "say 'HALTED'\n"
                           "return\n"
                           "syntax:\n"
                           "say 'SYNTAX' rc\n"
                           "exit 4\n";
    RexxSession rexx(Env(sim), "", proc);
    ASSERT_EQ(rexx.line("", 60), "ready 0");
    pid_t peer = SpawnKzmsend(sim.dir() + "/bus", {"--timeout", "30", "authenticate", Hex(kAuthFrame)});
    ASSERT_GT(peer, 0);
    for (int i = 0; i < 200 && sim.framesReceived().size() < 2; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(sim.framesReceived().size(), 2u) << "the request reached the device";
    ASSERT_EQ(rexx.line("go", 60), "calling");
    // The call waits for its turn behind the exchange.
    auto sent = InterruptAfter(rexx.pid(), 500ms);
    std::vector<std::string> said;
    for (int i = 0; i < 2 && (said.empty() || said.back() != "SYNTAX 40"); ++i)
        said.push_back(rexx.line("", 30));
    sent.get();
    EXPECT_EQ(said.back(), "SYNTAX 40") << "said first: " << said.front();
    for (const std::string &s : said)
        EXPECT_TRUE(s == "SYNTAX 40" || s == "HALTED") << s;
    EXPECT_EQ(rexx.finish(30), 4) << rexx.errors();
    int status = 0;
    waitpid(peer, &status, 0);
}

// Eight requests wait on a device that never answers: a shell command of
// the procedure and its exit do not wait for them.
TEST(Interrupt, ForksAndTheExitDoNotWaitForRequestsOnASilentDevice)
{
    RsdSim sim;
    sim.start({}, {"A:silent"});
    RexxSession rexx(Env(sim), "",
                     Procedure(sim, "fork", "parse pull .\n"
                                            "call time 'R'\n"
                                            "address system 'true'\n"
                                            "say 'forked' rc time('E')\n"
                                            "parse pull .\n"));
    ASSERT_EQ(rexx.line("", 60), "ready 0");
    std::vector<pid_t> peers;
    for (int i = 0; i < 8; ++i)
        peers.push_back(SpawnKzmsend(sim.dir() + "/bus", {"--timeout", "60", "authenticate", Hex(kAuthFrame)}));
    for (int i = 0; i < 300 && sim.framesReceived().size() < 2; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(sim.framesReceived().size(), 2u) << "the first request reached the device";
    std::this_thread::sleep_for(300ms); // the others wait behind it

    std::string forked = rexx.line("go", 60);
    ASSERT_EQ(forked.rfind("forked 0 ", 0), 0u) << forked;
    EXPECT_LT(std::stod(forked.substr(9)), 1.0) << "the fork waited for the device";

    Clock::time_point start = Clock::now();
    EXPECT_EQ(rexx.finish(30), 0) << rexx.errors();
    std::string trace = qvt::test::ReadFile(sim.dir() + "/trace");
    EXPECT_LT(Clock::now() - start, 3s) << "the exit ran the waiting requests through the device\n"
                                        << trace.substr(trace.size() > 3000 ? trace.size() - 3000 : 0);
    EXPECT_LE(sim.framesReceived().size(), 3u) << "requests queued at the exit reached the device";
    // Their programs are let go: none waits for its own time limit.
    Clock::time_point gone = Clock::now();
    for (pid_t p : peers) {
        int status = 0;
        waitpid(p, &status, 0);
        EXPECT_NE(WEXITSTATUS(status), 0);
    }
    EXPECT_LT(Clock::now() - gone, 10s);
}

} // namespace
