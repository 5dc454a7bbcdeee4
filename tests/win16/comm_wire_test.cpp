// When what was written has left the line (Win16CommSentBy), on a real
// pseudo-terminal whose other side reads nothing, under a clock the test
// holds still or moves: a pseudo-terminal counts nothing in its output
// queue, so its wire is reckoned at the line's speed; a driver that
// counts (the seam's TIOCOUTQ) is believed.

#include "comm_fixture.h"

#include <atomic>
#include <cerrno>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace qvt::test {
namespace {

// The clock the comm functions read: held at gllNowNs.
int64_t gllNowNs;

int HeldClock(clockid_t clock, timespec *ts)
{
    if (clock != CLOCK_MONOTONIC)
        return ::clock_gettime(clock, ts);
    ts->tv_sec = static_cast<time_t>(gllNowNs / 1000000000);
    ts->tv_nsec = static_cast<long>(gllNowNs % 1000000000);
    return 0;
}

// What the seam's TIOCOUTQ answers (-1: the real ioctl), and how often it
// was asked.
int gcbOutQueue;
int gcOutQueueAsked;
int (*gRealIoctl)(int, unsigned long, void *);

int CountingIoctl(int fd, unsigned long request, void *arg)
{
    if (request != TIOCOUTQ)
        return gRealIoctl(fd, request, arg);
    ++gcOutQueueAsked;
    if (gcbOutQueue < 0)
        return gRealIoctl(fd, request, arg);
    *static_cast<int *>(arg) = gcbOutQueue;
    return 0;
}

class CommWireTest : public CommTest {
protected:
    void SetUp() override
    {
        CommTest::SetUp();
        gllNowNs = 1000LL * 1000000000; // tick 1,000,000
        Win16Sys().clock_gettime = HeldClock;
        gcbOutQueue = -1;
        gcOutQueueAsked = 0;
        gRealIoctl = Win16Sys().ioctl;
        Win16Sys().ioctl = CountingIoctl;
    }
    // The port at the line settings of lpszDef ("COM1:9600,n,8,1").
    int16_t OpenLine(const char *lpszDef)
    {
        int16_t id = Open();
        DCB     dcb{};
        if (id <= 0 || BuildCommDCB(lpszDef, &dcb) != 0 || SetCommState(&dcb) != 0)
            return -1;
        return id;
    }
    static void Write(int16_t id, size_t cb)
    {
        std::string s(cb, 'w');
        ASSERT_EQ(WriteComm(id, s.data(), static_cast<int16_t>(cb)), static_cast<int16_t>(cb));
    }
    static uint32_t Now() { return GetTickCount(); }
    // Milliseconds from now until what was written has left.
    static uint32_t LeftIn(int16_t id)
    {
        uint32_t ulTick = 0;
        EXPECT_EQ(Win16CommSentBy(id, &ulTick), 0);
        return ulTick - Now();
    }
    static void Pass(int64_t llMs) { gllNowNs += llMs * 1000000; }
};

// Each character takes its start bit, data bits, parity and stop bits on
// the wire; what follows waits behind what is ahead, and a line that has
// gone quiet starts afresh.
TEST_F(CommWireTest, TheLastByteLeavesAtTheLinesSpeedBehindWhatIsAhead)
{
    struct Case {
        const char *pszWhat;
        const char *pszLine;
        size_t      cbFirst;
        int64_t     llGapMs; // between the two writes
        size_t      cbSecond;
        uint32_t    ulLeftMs; // expected, from the second write on
    };
    const Case aCases[] = {
        {"nothing written", "COM1:9600,n,8,1", 0, 0, 0, 0},
        {"960 bytes at 9600 8N1: ten bits each", "COM1:9600,n,8,1", 960, 0, 0, 1001},
        {"two writes at once add up", "COM1:9600,n,8,1", 480, 0, 480, 1001},
        {"a write behind one still crossing", "COM1:9600,n,8,1", 960, 500, 96, 601},
        {"a write after the line went quiet", "COM1:9600,n,8,1", 960, 2000, 96, 101},
        {"half the speed, twice the time", "COM1:4800,n,8,1", 480, 0, 0, 1001},
        {"two stop bits: eleven bits", "COM1:9600,n,8,2", 960, 0, 0, 1101},
    };
    for (const Case &c : aCases) {
        SCOPED_TRACE(c.pszWhat);
        int16_t id = OpenLine(c.pszLine);
        ASSERT_GT(id, 0);
        if (c.cbFirst > 0)
            Write(id, c.cbFirst);
        Pass(c.llGapMs);
        if (c.cbSecond > 0)
            Write(id, c.cbSecond);
        EXPECT_EQ(LeftIn(id), c.ulLeftMs);
        CloseComm(id);
        opened.clear();
        // What the last case left in the pty is not the next one's.
        pty.readMaster(c.cbFirst + c.cbSecond, 1000);
    }
}

// The wire time passes with the clock, and once the far end has answered,
// nothing is on its way.
TEST_F(CommWireTest, TheWireEmptiesWithTimeAndWhenTheFarEndHasAll)
{
    int16_t id = OpenLine("COM1:9600,n,8,1");
    ASSERT_GT(id, 0);
    Write(id, 1920);
    EXPECT_EQ(LeftIn(id), 2001u);
    Pass(1500);
    EXPECT_EQ(LeftIn(id), 501u);
    EXPECT_EQ(Win16CommOutputArrived(id), 0);
    EXPECT_EQ(LeftIn(id), 0u);
    Pass(3000);
    EXPECT_EQ(LeftIn(id), 0u) << "the tick goes on, the wire stays empty";
}

// A far end that reads faster than the wire: a pseudo-terminal that took
// more than it can hold has passed the rest on, so no more than that is
// reckoned still on its way.
TEST_F(CommWireTest, NoMoreIsReckonedOnTheWayThanATtyHolds)
{
    int16_t id = OpenLine("COM1:9600,n,8,1");
    ASSERT_GT(id, 0);
    std::atomic<bool> fDone{false};
    std::thread reader([&] {
        char ab[4096];
        while (!fDone) {
            pollfd p{pty.master(), POLLIN, 0};
            if (::poll(&p, 1, 20) > 0 && ::read(pty.master(), ab, sizeof ab) < 0)
                return;
        }
    });
    for (int i = 0; i < 8; ++i)
        Write(id, 8192);
    fDone = true;
    reader.join();
    // 32 KiB at 1.0417 ms a byte, not 64 KiB.
    EXPECT_EQ(LeftIn(id), 34134u);
}

// A pseudo-terminal is not asked: its output queue reads 0 however much it
// holds.  A driver that has once counted bytes there is asked and believed,
// with a little more for the hardware behind it.
TEST_F(CommWireTest, ADriverThatCountsItsOutputQueueIsBelieved)
{
    int16_t id = OpenLine("COM1:9600,n,8,1");
    ASSERT_GT(id, 0);
    Write(id, 3000);
    EXPECT_EQ(LeftIn(id), 3126u);
    EXPECT_EQ(gcOutQueueAsked, 0) << "a driver that never counted was asked";
    COMSTAT stat{};
    GetCommError(id, &stat);
    EXPECT_EQ(gcOutQueueAsked, 1);
    EXPECT_EQ(LeftIn(id), 3126u) << "a pseudo-terminal counted nothing";
    EXPECT_EQ(gcOutQueueAsked, 1);

    // A write of nothing: the queue is asked again, as after any write.
    ASSERT_EQ(WriteComm(id, "", 0), 0);
    gcbOutQueue = 100;
    GetCommError(id, &stat);
    EXPECT_EQ(stat.cbOutQue, 100);
    struct Case {
        const char *pszWhat;
        int         cbQueued;
        uint32_t    ulLeftMs;
    };
    const Case aCases[] = {
        {"what it holds, and at most 1024 bytes more behind it", 100, 1171},
        {"all that was written, still in the queue", 3000, 3126},
        {"held back (flow control): more than the wire's time", 5000, 5209},
        {"an empty queue: the hardware may still hold some", 0, 1067},
    };
    for (const Case &c : aCases) {
        SCOPED_TRACE(c.pszWhat);
        gcbOutQueue = c.cbQueued;
        int cAsked = gcOutQueueAsked;
        EXPECT_EQ(LeftIn(id), c.ulLeftMs);
        EXPECT_EQ(gcOutQueueAsked, cAsked + 1);
    }
}

TEST_F(CommWireTest, APortNotOpenSaysNowAndWhy)
{
    uint32_t ulTick = 0;
    EXPECT_EQ(Win16CommSentBy(IE_BADID, &ulTick), IE_BADID);
    EXPECT_EQ(ulTick, Now());
    EXPECT_EQ(Win16CommOutputArrived(77), IE_BADID);
    int16_t id = Open();
    ASSERT_GT(id, 0);
    CloseComm(id);
    opened.clear();
    EXPECT_EQ(Win16CommSentBy(id, &ulTick), IE_NOPEN);
    EXPECT_EQ(Win16CommOutputArrived(id), IE_NOPEN);
}

} // namespace
} // namespace qvt::test
