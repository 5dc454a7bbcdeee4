// A long "RSDAuth" over the real wire's pace, end to end under regina: the
// bench's wire emulator (bench_wire) carries the frame at 9600 baud to
// rsdsim, and the pseudo-terminal the library writes to holds some 20 KB
// of it, 21 s of wire, when the trailer's write returns.  The device's
// answer comes once the whole frame has crossed, and the call takes it:
// the reply's ten seconds start when the command has left the line.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "rexx_session.h"
#include "support/paths.h"
#include "support/rsdsim_fixture.h"
#include "support/text.h"

using qvt::faults::RexxSession;
using namespace std::chrono_literals;

extern char **environ;

namespace {

const char kTimeStamp[] = "202612221200";
const char kSessKey[] = "K3Y123";

// A program of the test, ended with SIGTERM when it goes.
class Child {
public:
    Child(const std::vector<std::string> &args, const std::string &out)
    {
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

bool WaitFor(const std::string &path)
{
    for (int i = 0; i < 500; ++i) {
        if (access(path.c_str(), F_OK) == 0)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

class Wire : public ::testing::Test {
protected:
    void SetUp() override
    {
        char acDir[] = "/tmp/qvt-wire-XXXXXX";
        ASSERT_NE(mkdtemp(acDir), nullptr);
        dir = acDir;
        wire = std::make_unique<Child>(
            std::vector<std::string>{QVT_BENCH_WIRE, dir + "/com1", dir + "/device"}, dir + "/wire.out");
        ASSERT_TRUE(wire->started());
        ASSERT_TRUE(WaitFor(dir + "/com1") && WaitFor(dir + "/device")) << qvt::test::ReadFile(dir + "/wire.out");
        sim = std::make_unique<Child>(
            std::vector<std::string>{qvt::test::BinDir() + "/rsdsim", "--tty", dir + "/device", "--quiet",
                                     "--control", dir + "/ctl"},
            dir + "/rsdsim.out");
        ASSERT_TRUE(sim->started());
        ASSERT_TRUE(WaitFor(dir + "/ctl")) << qvt::test::ReadFile(dir + "/rsdsim.out");
        rexx = std::make_unique<RexxSession>(
            std::map<std::string, std::string>{{"QVTRXR_COM1", dir + "/com1"}, {"QVTKZM_BUS", dir + "/bus"}});
        ASSERT_EQ(rexx->call("InitializeRsdRxApi"), "0");
        ASSERT_EQ(rexx->call("RSDSetup|COM1"), "0");
        const std::string kzmsend = qvt::test::BinDir() + "/kzmsend --wait ";
        ASSERT_EQ(rexx->line("!" + kzmsend + "timestamp " + kTimeStamp + " && " + kzmsend + "sesskey " + kSessKey),
                  "! rc 0");
    }
    void TearDown() override
    {
        if (rexx != nullptr) {
            EXPECT_EQ(rexx->finish(), 0) << rexx->errors();
        }
        rexx.reset();
        sim.reset();
        wire.reset();
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }

    std::string                  dir;
    std::unique_ptr<Child>       wire, sim;
    std::unique_ptr<RexxSession> rexx;
};

// 100 KB without a pause: the pseudo-terminal fills, the writes wait for
// room as the wire drains it, and when the trailer goes some 20 KB are
// still to cross.
TEST_F(Wire, A100KBRSDAuthWithoutAPauseCrossesAndIsAnswered)
{
    std::string sText;
    for (size_t i = 0; sText.size() < 100000; ++i)
        sText += static_cast<char>('a' + i % 26);
    const std::string file = dir + "/text";
    std::ofstream(file, std::ios::binary) << sText;
    const std::string frame = std::string("\x1b~~A}~G0") + kTimeStamp + "}~G3" + kSessKey + "}~{" + sText + "}\x1b~~}";

    ASSERT_EQ(rexx->call("RSDBlockWait|-1"), "0");
    EXPECT_EQ(rexx->call("RSDAuth|" + file, 300), kTimeStamp) << "the device's answer was not taken";
    std::string stamp = qvt::test::ReadFile(file).substr(0, 8);
    EXPECT_EQ(stamp, qvt::test::RsdSimMac(qvt::test::RsdSim::kDefaultKey, frame).substr(0, 8));
}

} // namespace
