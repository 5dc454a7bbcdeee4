// The serial line as a user meets it, end to end under regina: a port that
// cannot be opened says why, and a device that goes away (an adapter
// pulled) and comes back is used again by the same procedure.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "rexx_session.h"
#include "support/otheruser.h"
#include "support/paths.h"
#include "support/pty.h"
#include "support/regina.h"
#include "support/rsdsim_fixture.h"
#include "support/text.h"

using qvt::faults::RexxSession;
using qvt::test::RsdSim;

namespace {

using qvt::test::ReadFile;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Well inside the reply limit of 10 s: a call that waits for a reply that
// cannot come takes the whole limit.
constexpr long kAtOnceMs = 5000;

long MsSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The texts of the comment records of rxrcom in a trace file, in order.  A
// line is "<time> <process> <event> <module>:<line> <text>".
std::vector<std::string> LineTraces(const std::string &file)
{
    std::vector<std::string> out;
    std::istringstream in(ReadFile(file));
    for (std::string sLine; std::getline(in, sLine);) {
        std::istringstream words(sLine);
        std::string sTime, sProcess, sEvent, sWhere;
        if (!(words >> sTime >> sProcess >> sEvent >> sWhere) || sEvent != "33" || sWhere.rfind("rxrcom:", 0) != 0)
            continue;
        std::string sText;
        std::getline(words, sText);
        out.push_back(sText.empty() ? sText : sText.substr(1));
    }
    return out;
}

size_t CountOf(const std::vector<std::string> &texts, const std::string &text)
{
    size_t n = 0;
    for (const auto &t : texts)
        n += t == text;
    return n;
}

// The record after "Error in OpenComm": why the port could not be opened.
std::string WhyNotOpened(const std::vector<std::string> &texts)
{
    for (size_t i = 0; i + 1 < texts.size(); ++i)
        if (texts[i] == "Error in OpenComm")
            return texts[i + 1];
    return "(no \"Error in OpenComm\")";
}

class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/qvt-line.XXXXXX";
        if (mkdtemp(tmpl) != nullptr)
            path_ = tmpl;
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// ---- a port that cannot be opened says why ----------------------------------------------

// A process that holds a tty until it is killed: its advisory lock, and
// with fExclusive its exclusive use too (TIOCEXCL), as the library takes them.
class LockHolder {
public:
    explicit LockHolder(const std::string &path, bool fExclusive = false)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            int  fd = open(path.c_str(), O_RDWR | O_NOCTTY);
            bool fHeld = fd >= 0 && flock(fd, LOCK_EX) == 0 && (!fExclusive || ioctl(fd, TIOCEXCL) == 0);
            char c = fHeld ? 'y' : 'n';
            if (write(ready[1], &c, 1) != 1)
                _exit(1);
            pause();
            _exit(0);
        }
        char c = 'n';
        if (pid_ < 0 || read(ready[0], &c, 1) != 1 || c != 'y')
            pid_ = -1;
        close(ready[0]);
        close(ready[1]);
    }
    ~LockHolder()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

struct OpenCase {
    const char *name;
    std::string path;   // what QVTRXR_COM1 names
    std::string reason; // the reason the trace must give, after "COM1 = <path> (QVTRXR_COM1): "
    uid_t       uid = 0; // run by this user (0: as the test runs)
};

// Sets up COM1 on the path and returns why it failed, as the trace says.
std::string SetUpFails(const OpenCase &c, const std::string &dir)
{
    std::map<std::string, std::string> env = {{"QVTRXR_COM1", c.path}, {"QVTKZM_TRACE", dir + "/trace"}};
    std::vector<std::string> calls = {"InitializeRsdRxApi", "RSDSetup|COM1", "quit"};
    qvt::test::RexxRun run =
        c.uid == 0 ? qvt::test::RunDriver(calls, env) : qvt::test::RunDriverAs(c.uid, c.uid, calls, env);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.lines(), (std::vector<std::string>{"InitializeRsdRxApi => 0", "RSDSetup => 15"})) << run.err;
    return WhyNotOpened(LineTraces(dir + "/trace"));
}

TEST(LineOpenFailures, EachGives15AndItsOwnReasonInTheTrace)
{
    TempDir dir;
    const std::string plain = dir.path() + "/plain";
    std::ofstream(plain) << "not a tty\n";
    qvt::test::Pty locked;
    LockHolder holder(locked.path());
    ASSERT_GT(holder.pid(), 0) << "no process took the lock";

    const OpenCase cases[] = {
        {"MissingPath", dir.path() + "/ttyUSB0", "no such file"},
        {"RegularFile", plain, "not a tty (a regular file)"},
        {"DevNull", "/dev/null", "not a tty (a character device that is not a tty)"},
        {"Directory", dir.path(), "not a tty (a directory)"},
        {"Locked", locked.path(), "in use: locked by another process (pid " + std::to_string(holder.pid()) + ")"},
    };
    for (const OpenCase &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir.path() + "/trace");
        EXPECT_EQ(SetUpFails(c, dir.path()), "COM1 = " + c.path + " (QVTRXR_COM1): " + c.reason);
    }
}

// What a user who is not root meets: a tty of a group the user is not in,
// as /dev/ttyUSB0 of group dialout is to a new user; and a tty that another
// program uses, which such a user cannot take over.  The user runs as
// nobody, dropped from root.
TEST(LineOpenFailures, AsAnotherUserEachGives15AndItsOwnReason)
{
    using qvt::test::kNobodyGid;
    using qvt::test::kNobodyUid;
    // Root, to become nobody, and a build that nobody can run.
    QVT_SKIP_UNLESS_REACHABLE_AS(kNobodyUid, kNobodyGid, qvt::test::DriverNeeds());
    TempDir dir;
    ASSERT_EQ(chown(dir.path().c_str(), kNobodyUid, kNobodyGid), 0);

    qvt::test::Pty ttyOfAGroup;
    const group *grDialout = getgrnam("dialout");
    gid_t gid = grDialout != nullptr ? grDialout->gr_gid : 20;
    ASSERT_EQ(chown(ttyOfAGroup.path().c_str(), 0, gid), 0);
    ASSERT_EQ(chmod(ttyOfAGroup.path().c_str(), 0660), 0);
    const group *gr = getgrgid(gid);
    std::string sGroup = gr != nullptr ? gr->gr_name : std::to_string(gid);

    qvt::test::Pty ttyInUse;
    ASSERT_EQ(chmod(ttyInUse.path().c_str(), 0666), 0);
    LockHolder holder(ttyInUse.path(), true);
    ASSERT_GT(holder.pid(), 0) << "no process took the tty";

    // Where the trace goes, and the ttys: the first is to be refused by its
    // own mode, not by the way to it.
    QVT_SKIP_UNLESS_REACHABLE_AS(kNobodyUid, kNobodyGid,
                                 (std::vector<qvt::test::Reach>{
                                     {dir.path(), W_OK | X_OK},
                                     {fs::path(ttyOfAGroup.path()).parent_path().string(), X_OK},
                                     {ttyInUse.path(), R_OK | W_OK},
                                 }));

    const OpenCase cases[] = {
        {"NoPermission", ttyOfAGroup.path(), "permission denied: the user is not in the tty's group " + sGroup,
         kNobodyUid},
        {"InUse", ttyInUse.path(), "in use: locked by another process (pid " + std::to_string(holder.pid()) + ")",
         kNobodyUid},
    };
    for (const OpenCase &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir.path() + "/trace");
        EXPECT_EQ(SetUpFails(c, dir.path()), "COM1 = " + c.path + " (QVTRXR_COM1): " + c.reason);
    }
}

// ---- a device that goes away and comes back ---------------------------------------------

class Procedure {
public:
    explicit Procedure(RsdSim &sim)
        : rexx_({{"QVTRXR_COM1", sim.devicePath()},
                 {"QVTKZM_BUS", sim.dir() + "/bus"},
                 {"QVTKZM_TRACE", sim.dir() + "/trace"}}),
          trace_(sim.dir() + "/trace")
    {
    }
    RexxSession &rexx() { return rexx_; }
    std::string call(const std::string &c) { return rexx_.call(c); }
    // The time stamp and the session key from another program, then the
    // sign-on's answer once they have been taken.
    std::string SignOnWithKeys()
    {
        const std::string kzmsend = qvt::test::BinDir() + "/kzmsend --wait ";
        EXPECT_EQ(rexx_.line("!(" + kzmsend + "timestamp 202612221200 && " + kzmsend + "sesskey K3Y123) &"), "! rc 0");
        std::string answer;
        for (int i = 0; i < 300 && (answer = call("RSDSignon|password")) == "20"; ++i) {
            EXPECT_EQ(call("RSDBlockWait|-1"), "0");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return answer;
    }
    // After the end of the procedure: the line's records of its trace.
    std::vector<std::string> LineTraces() { return ::LineTraces(trace_); }

private:
    RexxSession rexx_;
    std::string trace_;
};

TEST(LineUnplug, OneProcedureGoesOnAcrossAnUnplugAndAReplug)
{
    RsdSim sim;
    sim.start();
    Procedure proc(sim);
    ASSERT_EQ(proc.call("InitializeRsdRxApi"), "0");
    ASSERT_EQ(proc.call("RSDSetup|COM1"), "0");
    const std::string answer = proc.SignOnWithKeys();
    ASSERT_EQ(answer.size(), 38u) << answer;

    // The adapter is pulled while the sign-on's reply is on its way.
    sim.rule("1:unplug=20,once");
    auto start = Clock::now();
    EXPECT_EQ(proc.call("RSDSignon|password"), "21");
    EXPECT_LT(MsSince(start), kAtOnceMs) << "the call waited for a reply from a line that hung up";
    ASSERT_TRUE(sim.waitUnplugged(2000));

    // While it is away, every call fails at once.
    for (const char *pszCall : {"RSDLocalSignon|secret", "RSDSignon|password", "RSDChangeUP|newuser"}) {
        start = Clock::now();
        EXPECT_EQ(proc.call(pszCall), "21") << pszCall;
        EXPECT_LT(MsSince(start), kAtOnceMs) << pszCall;
    }
    // A set-up is done: it is still ignored, and the device needs none.
    EXPECT_EQ(proc.call("RSDSetup|COM1"), "0");

    // Plugged in again: the next call opens the line and gets its answer.
    sim.replug();
    EXPECT_EQ(proc.call("RSDSignon|password"), answer);
    EXPECT_EQ(proc.call("RSDLocalSignon|secret"), "0");
    EXPECT_EQ(proc.rexx().finish(), 0) << proc.rexx().errors();

    std::vector<std::string> texts = proc.LineTraces();
    EXPECT_EQ(CountOf(texts, "COM1: the line hung up"), 1u);
    EXPECT_EQ(CountOf(texts, "Error in OpenComm"), 3u) << "one failed open for each call while away";
    EXPECT_EQ(WhyNotOpened(texts), "COM1 = " + sim.devicePath() + " (QVTRXR_COM1): no such file");
    EXPECT_EQ(CountOf(texts, "COM1: the line is open again"), 1u);
}

// A file of 24 blocks with a second's pause before each: the device goes
// away after the second block, and the transfer ends within the block under
// way instead of waiting out the pauses of the other 22.
TEST(LineUnplug, AFileAuthenticationEndsWithinOneBlockOfTheDeviceGoingAway)
{
    RsdSim sim;
    sim.start();
    Procedure proc(sim);
    const std::string file = sim.dir() + "/big.txt";
    std::ofstream(file) << std::string(24 * 512, 'x');
    ASSERT_EQ(proc.call("InitializeRsdRxApi"), "0");
    ASSERT_EQ(proc.call("RSDSetup|COM1"), "0");
    ASSERT_EQ(proc.SignOnWithKeys().size(), 38u);
    ASSERT_EQ(proc.call("RSDBlockWait|1000"), "0");

    // The frame log grows as the bytes come: 2 hex digits a byte.
    std::atomic<long> unpluggedAt{-1};
    auto t0 = Clock::now();
    std::thread pull([&] {
        const auto logSize = [&] {
            std::error_code ec;
            auto n = fs::file_size(sim.logPath(), ec);
            return ec ? 0 : static_cast<long>(n);
        };
        long before = logSize();
        auto deadline = Clock::now() + std::chrono::seconds(30);
        while (logSize() < before + 2 * (33 + 2 * 512) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        sim.unplug();
        unpluggedAt = MsSince(t0);
    });
    std::string value = proc.call("RSDAuth|" + file);
    long endedAt = MsSince(t0);
    pull.join();

    EXPECT_EQ(value, "21");
    ASSERT_GE(unpluggedAt.load(), 0);
    EXPECT_LT(endedAt - unpluggedAt.load(), 1000 + 1000) << "more than one block time after the device went";
    EXPECT_EQ(ReadFile(file), std::string(24 * 512, 'x')) << "the file was stamped";
    EXPECT_EQ(proc.rexx().finish(), 0) << proc.rexx().errors();
}

} // namespace
