// The serving procedure, examples/serve.rexx, run as the unit qvtrxr@NAME
// runs it: the environment of the shipped environment file (its device
// and group made this test's), a bus of its own, and a NOTIFY_SOCKET that
// the test listens on as the service manager does.  It tells the manager
// it is ready only once the device has answered its set-up, trying again
// while the device is away; it keeps the authentication service
// answering across an unplug and a replug; and SIGTERM ends it within 2 s,
// whatever it is waiting for.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <map>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/kzmsend.h"
#include "support/paths.h"
#include "support/regina.h"
#include "support/rsdsim_fixture.h"
#include "support/text.h"

namespace {

using Clock = std::chrono::steady_clock;
using qvt::test::RsdSim;

// An environment file as systemd reads one: NAME=value lines, blank lines
// and comments ignored.
std::map<std::string, std::string> ReadEnvironmentFile(const std::string &path)
{
    std::map<std::string, std::string> env;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        auto eq = line.find('=');
        if (eq != std::string::npos)
            env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
}

// One A frame, and the code rsdsim answers it with.
const std::string kFrame = "\x1b~~A}~G0202612221200}~G3K3Y123}~{a message of another program}\x1b~~}";

class ServingProcedure : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qvt-serve-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        bus = dir + "/bus/bus";
        notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, (dir + "/notify").c_str());
        ASSERT_EQ(bind(notify, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << std::strerror(errno);
    }
    void TearDown() override
    {
        if (serve > 0) {
            kill(serve, SIGKILL);
            waitpid(serve, nullptr, 0);
        }
        if (out >= 0)
            close(out);
        if (notify >= 0)
            close(notify);
        std::filesystem::remove_all(dir);
    }

    // The unit's environment: the example file with this test's device,
    // a group this process is in (the example's qvtrxr may not exist
    // here), the bus the unit's Environment= would name, the manager's
    // socket.
    std::map<std::string, std::string> UnitEnvironment()
    {
        std::map<std::string, std::string> env =
            ReadEnvironmentFile(qvt::test::SourceDir() + "/examples/qvtrxr.conf");
        EXPECT_EQ(env.count("QVTRXR_COM1"), 1u) << "the example names the device";
        EXPECT_EQ(env.count("QVTKZM_BUS_GROUP"), 1u) << "the example names the group";
        env["QVTRXR_COM1"] = sim.devicePath();
        if (group *g = getgrgid(getegid()))
            env["QVTKZM_BUS_GROUP"] = g->gr_name;
        env["QVTKZM_BUS"] = bus;
        env["NOTIFY_SOCKET"] = dir + "/notify";
        env["PATH"] = qvt::test::BinDir() + ":/usr/bin:/bin";
        return env;
    }

    // regina examples/serve.rexx, its standard output on a pipe.
    void Start()
    {
        std::vector<std::string> envs = qvt::test::RexxEnvironment(UnitEnvironment());
        std::vector<std::string> argv = {qvt::test::ReginaProgram(), qvt::test::SourceDir() + "/examples/serve.rexx"};
        int pipefd[2];
        ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
        serve = fork();
        if (serve == 0) {
            dup2(pipefd[1], 1);
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            std::vector<char *> cargv, cenv;
            for (auto &s : argv)
                cargv.push_back(s.data());
            cargv.push_back(nullptr);
            for (auto &s : envs)
                cenv.push_back(s.data());
            cenv.push_back(nullptr);
            if (chdir(dir.c_str()) != 0)
                _exit(126);
            execve(cargv[0], cargv.data(), cenv.data());
            _exit(127);
        }
        close(pipefd[1]);
        out = pipefd[0];
    }

    // Waits until the procedure has said what (on standard output).
    bool WaitForOutput(const std::string &what, int timeout_ms)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (said.find(what) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p{out, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
                return false;
            char buf[512];
            ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0)
                return false;
            said.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

    // The next datagram the procedure sent the manager; "" when none came
    // in timeout_ms (0: none is waiting now).
    std::string NextNotification(int timeout_ms)
    {
        pollfd p{notify, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return "";
        char buf[512];
        ssize_t n = recv(notify, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }

    std::string Authenticate(int timeout_s)
    {
        std::string file = dir + "/code";
        pid_t k = qvt::test::SpawnKzmsend(bus, {"--timeout", std::to_string(timeout_s), "authenticate",
                                               qvt::test::Hex(kFrame)},
                                          file);
        int status = qvt::test::WaitKzmsend(k);
        std::string code = qvt::test::ReadFile(file);
        return status == 0 ? code : "exit " + std::to_string(status);
    }

    // SIGTERM, as systemctl stop sends it: the exit status, and whether it
    // came within 2 s.
    std::pair<int, bool> Stop()
    {
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, serve, 0));
        kill(serve, SIGTERM);
        pollfd p{pidfd, POLLIN, 0};
        bool inTime = pidfd >= 0 && poll(&p, 1, 2000) == 1;
        if (pidfd >= 0)
            close(pidfd);
        if (!inTime)
            kill(serve, SIGKILL);
        int status = 0;
        waitpid(serve, &status, 0);
        serve = -1;
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, inTime};
    }

    RsdSim      sim;
    std::string dir, bus, said;
    int         notify = -1, out = -1;
    pid_t       serve = -1;
};

TEST_F(ServingProcedure, ReadyOnlyOnceSetUpAndAnsweringAcrossAnUnplugUntilStopped)
{
    sim.start({}, {});
    sim.unplug(); // the device is not there when the service starts
    Start();
    ASSERT_TRUE(WaitForOutput("trying again", 15000)) << said;
    EXPECT_EQ(NextNotification(0), "") << "ready without a device";
    EXPECT_TRUE(sim.framesReceived().empty());

    sim.replug();
    std::string ready = NextNotification(15000);
    // The device answered its set-up (ESC "~~X}") before the manager was told.
    std::vector<std::string> frames = sim.framesReceived();
    ASSERT_EQ(ready.rfind("READY=1\n", 0), 0u) << "'" << ready << "'; " << said;
    EXPECT_NE(ready.find("STATUS=ready; the bus is " + bus), std::string::npos) << ready;
    ASSERT_FALSE(frames.empty());
    EXPECT_NE(frames[0].find("\x1b~~X}"), std::string::npos);
    EXPECT_TRUE(sim.waitReplies(1, 5000));

    const std::string code = qvt::test::RsdSimMac(RsdSim::kDefaultKey, kFrame) + "\n";
    EXPECT_EQ(Authenticate(15), code);
    sim.unplug();
    EXPECT_EQ(Authenticate(2), "exit 8") << "told at once that no answer comes while the device is away";
    sim.replug();
    EXPECT_EQ(Authenticate(15), code) << "the line opened again by itself";
    EXPECT_EQ(NextNotification(0), "") << "ready once";

    auto [status, inTime] = Stop();
    EXPECT_TRUE(inTime) << "SIGTERM took more than 2 s";
    EXPECT_EQ(status, 0) << said;
    EXPECT_TRUE(WaitForOutput("serve: stopped", 1000)) << said;
}

// Stopped while it waits: between two tries for an absent device, and in
// a set-up the device does not answer (a wait of 10 s).
TEST_F(ServingProcedure, SIGTERMEndsEveryWaitWithin2s)
{
    struct Case {
        const char *what;
        std::vector<std::string> rules;
        bool unplugged;
        const char *waitingSays;
    } cases[] = {
        {"the device away", {}, true, "trying again"},
        {"the set-up unanswered", {"X:silent"}, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sim.stop();
        sim.start({}, c.rules);
        if (c.unplugged)
            sim.unplug();
        said.clear();
        Start();
        if (*c.waitingSays != '\0')
            ASSERT_TRUE(WaitForOutput(c.waitingSays, 15000)) << said;
        else
            ASSERT_TRUE(sim.waitFrames(1, 15000)) << "the set-up was sent";
        auto [status, inTime] = Stop();
        EXPECT_TRUE(inTime) << "SIGTERM took more than 2 s";
        EXPECT_EQ(status, 0) << said;
        EXPECT_EQ(NextNotification(0), "") << "never ready";
        if (out >= 0)
            close(out);
        out = -1;
    }
}

} // namespace
