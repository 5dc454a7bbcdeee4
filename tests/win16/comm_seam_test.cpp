// The comm functions when the OS misbehaves: the system-call table made to
// fail as a tty can (EIO, EAGAIN, short counts, hang-up), on a real
// pseudo-terminal.

#include "comm_fixture.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvt::test {
namespace {

using Clock = std::chrono::steady_clock;

// What the replacements below need: captureless functions, so they live here.
Win16SysCalls gReal;
// Set back to 0 by SetUp only, so within one test it runs on even when a replacement is exchanged
// for another.
int           gCalls;      // calls of the replaced entry so far
int           gPolls;      // poll calls asking for room to write
int           gMasterFd;   // the pty master, for a replacement that plays the device
// What the replaced open was given on its latest call, with the device its path led to at that
// moment.
std::string   gLastPath;
int           gLastFlags;
dev_t         gLastRdev;
// The errno the replaced open fails with. SetUp does not reset it, so a test sets it before its
// first OpenComm.
int           gOpenErrno;

// Keeps a copy of the system-call table before a test replaces entries in it. A replacement that
// wants the real call goes through gReal: through Win16Sys() it would find itself again and
// recurse without end.
class CommSeamTest : public CommTest {
protected:
    void SetUp() override
    {
        CommTest::SetUp();
        gReal = Win16Sys();
        gCalls = gPolls = 0;
        gMasterFd = pty.master();
        gLastPath.clear();
        gLastFlags = 0;
    }
};

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

ssize_t WriteFailsEio(int, const void *, size_t)
{
    errno = EIO;
    return -1;
}

ssize_t WriteEagain(int, const void *, size_t)
{
    errno = EAGAIN;
    return -1;
}

// 4 bytes really written, then fn.
template <ssize_t (*fn)(int, const void *, size_t)>
ssize_t FourThen(int fd, const void *pv, size_t cb)
{
    // Only the first write of a test gets through, and only in part: of "0123456789" it takes 4
    // bytes, and the call for the other 6 goes to fn. A write of 4 bytes or fewer may be done
    // before fn is reached.
    if (gCalls++ == 0)
        return gReal.write(fd, pv, std::min<size_t>(cb, 4));
    return fn(fd, pv, cb);
}

int PollCountingRoom(pollfd *fds, nfds_t nfds, int timeout)
{
    // Waits for input pass uncounted, so gPolls shows only that a writer waited for room.
    if (nfds == 1 && (fds[0].events & POLLOUT))
        ++gPolls;
    return gReal.poll(fds, nfds, timeout);
}

// ---- opening ---------------------------------------------------------------------------------

// The path is walked first, outside the seam; the device the walk found is
// then opened through the seam, by the name that designates it alone.
TEST_F(CommSeamTest, OpenUsesTheDefaultPathsAndFlagsAndMapsErrors)
{
    // The stat is done during the call, because a path under /proc/self/fd means something only
    // while that descriptor is open. errno is set last, since a failing stat would overwrite it.
    Win16Sys().open = [](const char *path, int flags, mode_t) {
        gLastPath = path;
        gLastFlags = flags;
        struct stat st{};
        gLastRdev = stat(path, &st) == 0 ? st.st_rdev : 0;
        errno = gOpenErrno;
        return -1;
    };
    gOpenErrno = ENOENT;
    setenv("QVTRXR_COM2", "", 1); // empty counts as not set
    for (int n = 1; n <= 4; ++n) {
        std::string sName = "COM" + std::to_string(n);
        SCOPED_TRACE(sName);
        unsetenv(("QVTRXR_COM" + std::to_string(n)).c_str());
        // On a machine that has such a device the replaced open still fails with ENOENT, so no
        // real serial port is opened by this test.
        EXPECT_EQ(OpenComm(sName.c_str(), 256, 2048), IE_HARDWARE);
        char acWhy[256] = {};
        Win16CommOpenFailure(acWhy, sizeof acWhy);
        // COM numbers start at 1 and ttyS numbers at 0: COM1 is /dev/ttyS0, COM4 is /dev/ttyS3.
        // Only this beginning is compared, as the reason after it may differ between machines.
        std::string sDefault = sName + " = /dev/ttyS" + std::to_string(n - 1) + " (the default; QVTRXR_" + sName +
                               " is not set): ";
        EXPECT_EQ(std::string(acWhy).rfind(sDefault, 0), 0u) << acWhy;
    }
    unsetenv("QVTRXR_COM2");

    struct stat stPty{};
    ASSERT_EQ(stat(pty.path().c_str(), &stPty), 0);
    // The pseudo-terminal exists and can be walked to, so from here on the replaced open is
    // reached and its errno decides the result.
    setenv("QVTRXR_COM1", pty.path().c_str(), 1);
    EXPECT_EQ(OpenComm("COM1", 256, 2048), IE_HARDWARE);
    EXPECT_EQ(gLastPath.rfind("/proc/self/fd/", 0), 0u) << gLastPath;
    // The descriptor path does not tell which tty it stands for; the device number does.
    EXPECT_EQ(gLastRdev, stPty.st_rdev) << "the open was not of the tty the path leads to";
    int fsWanted = O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    // O_ACCMODE in the mask takes in both access-mode bits, so the mode must be O_RDWR exactly.
    // Flags beyond the wanted ones are not looked at.
    EXPECT_EQ(gLastFlags & (fsWanted | O_ACCMODE), fsWanted);

    // A device that is absent or dead, one that is busy, a process out of descriptors and a lack
    // of permission each have their own code, which is all a Win16 caller gets to see.
    const struct {
        int     err;
        int16_t sCode;
    } errors[] = {
        {ENOENT, IE_HARDWARE}, {ENXIO, IE_HARDWARE}, {ENODEV, IE_HARDWARE}, {EIO, IE_HARDWARE},
        {EBUSY, IE_OPEN},      {EMFILE, IE_MEMORY},  {EACCES, IE_DEFAULT},  {EPERM, IE_DEFAULT},
    };
    for (const auto &e : errors) {
        SCOPED_TRACE(e.err);
        gOpenErrno = e.err;
        EXPECT_EQ(OpenComm("COM1", 256, 2048), e.sCode);
    }
}

TEST_F(CommSeamTest, AFailedOpenLeavesNothingOpen)
{
    Win16Sys().close = [](int fd) {
        ++gCalls;
        return gReal.close(fd);
    };
    // The open itself succeeds and the set-up after it fails, so there is a descriptor to give
    // back.
    Win16Sys().tcsetattr = [](int, int, const termios *) {
        errno = EIO;
        return -1;
    };
    EXPECT_EQ(OpenComm("COM1", 256, 2048), IE_HARDWARE);
    // Exactly one: 0 would be a leak, and a second close could hit a descriptor that someone else
    // has been given meanwhile.
    EXPECT_EQ(gCalls, 1) << "the descriptor was not closed";

    Win16ResetSysCalls();
    // EWOULDBLOCK is how flock says that another holder has the lock, hence IE_OPEN and not
    // IE_HARDWARE.
    Win16Sys().flock = [](int, int) {
        errno = EWOULDBLOCK;
        return -1;
    };
    EXPECT_EQ(OpenComm("COM1", 256, 2048), IE_OPEN);
    Win16ResetSysCalls();
    // With the real calls back, the same port must open: a lock or a port entry left over from
    // either failure would show here.
    EXPECT_GT(Open(), 0) << "a failed open kept the port";
}

// ---- reading ------------------------------------------------------------------------------------

TEST_F(CommSeamTest, AReadErrorIsNegativeAndReportedOnce)
{
    int16_t id = OpenRsdLine();
    ASSERT_GT(id, 0);
    Win16Sys().read = [](int, void *, size_t) -> ssize_t {
        errno = EIO;
        return -1;
    };
    char acBuf[16];
    EXPECT_LT(ReadComm(id, acBuf, sizeof acBuf), 0);
    COMSTAT stat{};
    EXPECT_EQ(GetCommError(id, &stat) & CE_IOE, CE_IOE);
    EXPECT_EQ(GetCommError(id, &stat), 0) << "the error bits were not cleared";
    EXPECT_EQ(Win16CommHungUp(id), 0) << "an EIO of a line that is up is no hang-up";

    Win16ResetSysCalls();
    pty.writeMaster("ok");
    auto deadline = Clock::now() + std::chrono::seconds(2);
    // Waits until both bytes are counted, so that the read below can get them in one call; the
    // deadline turns a lost byte into a failure instead of a hang.
    while (stat.cbInQue < 2 && Clock::now() < deadline)
        GetCommError(id, &stat);
    EXPECT_EQ(ReadComm(id, acBuf, sizeof acBuf), 2);
}

TEST_F(CommSeamTest, GetCommErrorSeesAByteThatArrivesWhileItWaits)
{
    int16_t id = OpenRsdLine();
    ASSERT_GT(id, 0);
    // The device answers just as the wait begins.
    Win16Sys().poll = [](pollfd *fds, nfds_t nfds, int) {
        // The byte is written inside the wait, after any look at the queue that came before it.
        // The real poll then gets a second of its own, whatever timeout was asked for. Each
        // further poll would add another byte, so the counts of 1 below also show that one wait
        // was enough.
        ++gCalls;
        (void)!::write(gMasterFd, "\r", 1);
        return gReal.poll(fds, nfds, 1000);
    };
    COMSTAT stat{};
    EXPECT_EQ(GetCommError(id, &stat), 0);
    EXPECT_EQ(gCalls, 1);
    EXPECT_EQ(stat.cbInQue, 1);
}

TEST_F(CommSeamTest, AFailingPollDoesNotMakeGetCommErrorSpin)
{
    int16_t id = OpenRsdLine();
    ASSERT_GT(id, 0);
    Win16Sys().poll = [](pollfd *, nfds_t, int) {
        errno = ENOMEM;
        return -1;
    };
    // The reply reader's wait: it cannot see the line, yet it sleeps.
    ASSERT_EQ(Win16CommInputGoal(id, GetTickCount() + 200), 0);
    COMSTAT stat{};
    double  cpu0 = CpuSeconds();
    auto    start = Clock::now();
    GetCommError(id, &stat);
    double wall = SecondsSince(start), cpu = CpuSeconds() - cpu0;
    EXPECT_GE(wall, 0.19); // the goal is a whole tick: up to a millisecond less
    // The failing poll returns at once, so a loop that merely retried until the goal would use
    // about as much CPU time as wall time. Of some 0.2 s, less than half may be CPU time.
    EXPECT_LT(cpu, wall / 2);
    EXPECT_EQ(stat.cbInQue, 0);
}

// ---- writing ---------------------------------------------------------------------------------------

TEST_F(CommSeamTest, ShortWritesStillWriteEveryByte)
{
    int16_t id = OpenRsdLine();
    ASSERT_GT(id, 0);
    Win16Sys().write = [](int fd, const void *pv, size_t cb) {
        ++gCalls;
        return gReal.write(fd, pv, std::min<size_t>(cb, 3));
    };
    const std::string sData = "\x1b~~A}~G0  20240101120}";
    EXPECT_EQ(WriteComm(id, sData.data(), static_cast<int16_t>(sData.size())),
              static_cast<int16_t>(sData.size()));
    // The 22 bytes need at least 8 writes of up to 3: seven full ones and one of a single byte.
    EXPECT_GE(gCalls, static_cast<int>((sData.size() + 2) / 3));
    EXPECT_EQ(pty.readMaster(sData.size(), 2000), sData);
    EXPECT_EQ(GetCommError(id, nullptr), 0);
}

TEST_F(CommSeamTest, AFullBufferIsWaitedForThenWritten)
{
    int16_t id = OpenRsdLine();
    ASSERT_GT(id, 0);
    Win16Sys().write = [](int fd, const void *pv, size_t cb) -> ssize_t {
        // The first two attempts are refused as by a full buffer, the third goes through.
        if (gCalls++ < 2) {
            errno = EAGAIN;
            return -1;
        }
        return gReal.write(fd, pv, cb);
    };
    Win16Sys().poll = PollCountingRoom;
    const std::string sData = "\x1b~~X}";
    EXPECT_EQ(WriteComm(id, sData.data(), 5), 5);
    EXPECT_GE(gPolls, 1) << "did not wait for room";
    EXPECT_EQ(pty.readMaster(5, 2000), sData);
    EXPECT_EQ(GetCommError(id, nullptr), 0);
}

TEST_F(CommSeamTest, AWriteErrorGivesMinusTheBytesWritten)
{
    int16_t id = OpenRsdLine();
    ASSERT_GT(id, 0);
    Win16Sys().write = FourThen<WriteFailsEio>;
    EXPECT_EQ(WriteComm(id, "0123456789", 10), -4);
    EXPECT_EQ(pty.readMaster(4, 2000), "0123");
    EXPECT_EQ(GetCommError(id, nullptr) & CE_IOE, CE_IOE);
    EXPECT_EQ(GetCommError(id, nullptr), 0);

    // With no byte out, minus the count would be 0, which reads as success, so the result is -1.
    Win16Sys().write = WriteFailsEio;
    EXPECT_EQ(WriteComm(id, "0123456789", 10), -1) << "nothing written";
    EXPECT_EQ(GetCommError(id, nullptr) & CE_IOE, CE_IOE);
    EXPECT_EQ(Win16CommHungUp(id), 0) << "an EIO of a line that is up is no hang-up";
}

TEST_F(CommSeamTest, AWriteThatMakesNoProgressGivesUpWithoutSpinning)
{
    int16_t id = OpenRsdLine();
    ASSERT_GT(id, 0);
    Win16Sys().write = FourThen<WriteEagain>;
    // The line never has room: every wait runs out.
    Win16Sys().poll = [](pollfd *, nfds_t, int timeout) { return gReal.poll(nullptr, 0, timeout); };
    double cpu0 = CpuSeconds();
    auto   start = Clock::now();
    EXPECT_EQ(WriteComm(id, "0123456789", 10), -4);
    double wall = SecondsSince(start), cpu = CpuSeconds() - cpu0;
    // Giving up is allowed only after the whole stall time has passed without progress; the first
    // 4 bytes still count in the result.
    EXPECT_GE(wall, WIN16_WRITE_STALL_MS / 1000.0);
    EXPECT_LT(cpu, wall / 2);
    EXPECT_EQ(GetCommError(id, nullptr) & CE_IOE, CE_IOE);
}

TEST_F(CommSeamTest, AWriteThatClaimsRoomButTakesNothingDoesNotSpin)
{
    int16_t id = OpenRsdLine();
    ASSERT_GT(id, 0);
    // Here poll returns at once, so waiting in it costs no time: the writer has to sleep by some
    // other means between its attempts.
    Win16Sys().write = WriteEagain; // the real poll says the pty has room
    double cpu0 = CpuSeconds();
    auto   start = Clock::now();
    EXPECT_EQ(WriteComm(id, "0123456789", 10), -1);
    double wall = SecondsSince(start), cpu = CpuSeconds() - cpu0;
    EXPECT_GE(wall, WIN16_WRITE_STALL_MS / 1000.0);
    EXPECT_LT(cpu, wall / 2);
}

TEST_F(CommSeamTest, AHangUpDuringAWriteFailsWithoutWaitingOut)
{
    int16_t id = OpenRsdLine();
    ASSERT_GT(id, 0);
    Win16Sys().write = WriteEagain;
    Win16Sys().poll = [](pollfd *fds, nfds_t, int) {
        fds[0].revents = POLLHUP;
        return 1;
    };
    auto start = Clock::now();
    EXPECT_EQ(WriteComm(id, "0123456789", 10), -1);
    // Dividing by 2000 gives half the stall time in seconds: the hang-up must end the write well
    // before the stall limit would.
    EXPECT_LT(SecondsSince(start), WIN16_WRITE_STALL_MS / 2000.0);
    EXPECT_EQ(GetCommError(id, nullptr) & CE_IOE, CE_IOE);
}

} // namespace
} // namespace qvt::test
