// The serial port belongs to one program while it is open: a second opener
// is refused, whether it runs as another user (TIOCEXCL keeps it out) or as
// root (which passes TIOCEXCL; the advisory lock keeps it out).  Tested
// from children that drop to another uid, and end to end: a second
// procedure's RSDSetup gives 15.
#include <gtest/gtest.h>

#include <win16.h>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/otheruser.h"
#include "support/paths.h"
#include "support/pty.h"
#include "support/text.h"

namespace {

using qvt::test::kNobodyGid;
using qvt::test::kNobodyUid;

enum Outcome {
    OPENED_AND_LOCKED = 0, // a second program would share the line
    OPEN_REFUSED_BUSY = 1, // TIOCEXCL
    LOCK_REFUSED = 2,      // opened, but the advisory lock is taken
    OTHER = 3,
};

// Runs fn in a child as uid (0: stays root) and returns its exit status.
template <typename F> int AsUser(uid_t uid, F fn)
{
    pid_t child = fork();
    if (child == 0) {
        if (uid != 0 && !qvt::test::BecomeUser(uid, static_cast<gid_t>(uid)))
            _exit(100);
        _exit(fn());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a program that does not use this library gets when it opens the
// line and takes the lock as the library does.
int SecondOpener(const std::string &path)
{
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return errno == EBUSY ? OPEN_REFUSED_BUSY : OTHER;
    int rc = flock(fd, LOCK_EX | LOCK_NB);
    int err = errno;
    close(fd);
    if (rc == 0)
        return OPENED_AND_LOCKED;
    return err == EWOULDBLOCK ? LOCK_REFUSED : OTHER;
}

// A second procedure under regina sets up the same device: its value.
std::string SecondProcedure(uid_t uid, const std::string &path)
{
    int out[2];
    if (pipe(out) != 0)
        return "pipe failed";
    pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        dup2(out[1], 1);
        int in[2];
        if (pipe(in) != 0)
            _exit(101);
        const char calls[] = "InitializeRsdRxApi\nRSDSetup|COM1\n";
        (void)!write(in[1], calls, sizeof calls - 1);
        close(in[1]);
        dup2(in[0], 0);
        if (uid != 0 && !qvt::test::BecomeUser(uid, static_cast<gid_t>(uid)))
            _exit(100);
        setenv("QVTRXR_COM1", path.c_str(), 1);
        setenv("LD_LIBRARY_PATH", qvt::test::LibDir().c_str(), 1);
        setenv("QVTKZM_BUS", "off", 1);
        if (!qvt::test::SanitizerPreload().empty()) {
            setenv("LD_PRELOAD", qvt::test::SanitizerPreload().c_str(), 1);
            setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        }
        std::string proc = qvt::test::DriverProcedure();
        std::string regina = qvt::test::ReginaProgram();
        execl(regina.c_str(), regina.c_str(), proc.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text = qvt::test::ReadToEnd(out[0]);
    waitpid(child, nullptr, 0);
    auto at = text.find("RSDSetup => ");
    return at == std::string::npos ? text : text.substr(at + 12, text.find('\n', at) - at - 12);
}

class SecondOpenerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Open to everyone, so that only the exclusive open can refuse.
        ASSERT_EQ(fchmod(pty.slave(), 0666), 0);
        setenv("QVTRXR_COM1", pty.path().c_str(), 1);
        id = OpenComm("COM1", 256, 2048);
        ASSERT_GT(id, 0);
    }
    void TearDown() override
    {
        if (id > 0)
            CloseComm(id);
        unsetenv("QVTRXR_COM1");
    }
    // What a second opener of another user needs: the tty.
    std::vector<qvt::test::Reach> TtyNeeds() const { return {{pty.path(), R_OK | W_OK}}; }

    qvt::test::Pty pty;
    int16_t        id = 0;
};

TEST_F(SecondOpenerTest, AnotherUserIsRefusedAtOpen)
{
    QVT_SKIP_UNLESS_REACHABLE_AS(kNobodyUid, kNobodyGid, TtyNeeds());
    EXPECT_EQ(AsUser(kNobodyUid, [&] { return SecondOpener(pty.path()); }), OPEN_REFUSED_BUSY);
    if (std::string why = qvt::test::UnreachableAs(kNobodyUid, kNobodyGid, qvt::test::DriverNeeds()); !why.empty())
        GTEST_SKIP() << "the second procedure as another user: " << why;
    EXPECT_EQ(SecondProcedure(kNobodyUid, pty.path()), "15");
}

TEST_F(SecondOpenerTest, RootPassesTheExclusiveOpenButNotTheLock)
{
    if (getuid() != 0) {
        // Without root the exclusive open refuses already.
        EXPECT_EQ(AsUser(0, [&] { return SecondOpener(pty.path()); }), OPEN_REFUSED_BUSY);
        return;
    }
    EXPECT_EQ(AsUser(0, [&] { return SecondOpener(pty.path()); }), LOCK_REFUSED);
    EXPECT_EQ(SecondProcedure(0, pty.path()), "15");
}

TEST_F(SecondOpenerTest, TheLineIsFreeAgainOnceClosed)
{
    QVT_SKIP_UNLESS_REACHABLE_AS(kNobodyUid, kNobodyGid, TtyNeeds());
    ASSERT_EQ(CloseComm(id), 0);
    id = 0;
    EXPECT_EQ(AsUser(kNobodyUid, [&] { return SecondOpener(pty.path()); }), OPENED_AND_LOCKED);
    EXPECT_EQ(AsUser(0, [&] { return SecondOpener(pty.path()); }), OPENED_AND_LOCKED);
}

} // namespace
