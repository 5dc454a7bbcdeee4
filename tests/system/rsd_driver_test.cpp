// The serial port driver on a real pseudo-terminal: what reaches the line,
// the line settings, the queue tests of ReadComPort, the write pacing, and
// the trace texts of every failure.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>

#include "rsd/rxrrsdret.h"
#include "rsd_testutil.h"

namespace {

using rsdtest::Comments;
using rsdtest::CountOf;

class Driver : public rsdtest::RsdProcess {};

TEST_F(Driver, WrittenBytesArriveUnchangedAndTheCountIsCleared)
{
    OpenPort();
    G()->sLength = 77;
    const std::string bytes = std::string("\x1b~~X}\r\n\0\x11\x13 end", 14);
    ComWrt(bytes.data(), static_cast<int16_t>(bytes.size()));
    EXPECT_EQ(pty.readMaster(bytes.size(), 2000), bytes);
    EXPECT_EQ(G()->sLength, 0);
    EXPECT_EQ(CountOf(Comments("rxrcom"), "WriteComm Length=14"), 1u);
}

TEST_F(Driver, TheLineIs9600BaudEightBitsNoParityOneStopBitRaw)
{
    OpenPort();
    int fd = Win16CommFd(G()->sIdComDev);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), B9600);
    EXPECT_EQ(cfgetispeed(&t), B9600);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & PARENB, 0u);
    EXPECT_EQ(t.c_cflag & CSTOPB, 0u);
    // The reply's CR must reach the reader as it was sent.
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(Comments("rxrcom"), std::vector<std::string>{"COM1 = " + pty.path() + " (QVTRXR_COM1): opened"})
        << "a clean open traces the tty it opened, and nothing else";
}

TEST_F(Driver, ReadComPortOnAnEmptyQueueReturnsZeroAndTracesOnlyTheCounters)
{
    OpenPort();
    KzmTraceClear(); // the open's own record
    char buf[16];
    EXPECT_EQ(ReadComPort(buf, sizeof buf), 0);
    std::vector<std::string> texts = Comments("rxrcom");
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "In Q = 0; Out Q = 0");
}

TEST_F(Driver, ReadComPortTakesWhatWaits)
{
    OpenPort();
    pty.writeMaster("\x1b~~000\r");
    std::string got;
    char buf[64];
    for (int i = 0; i < 2000 && got.size() < 7; ++i) {
        int16_t n = ReadComPort(buf, sizeof buf);
        ASSERT_GE(n, 0);
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, "\x1b~~000\r");
    int traced = 0;
    for (const std::string &t : Comments("rxrcom"))
        if (t.rfind("ReadComm Length=", 0) == 0)
            traced += std::atoi(t.c_str() + 16);
    EXPECT_EQ(traced, 7);
}

TEST_F(Driver, ReadComPortNeverAsksForMoreThanItIsAllowed)
{
    OpenPort();
    pty.writeMaster("0123456789");
    char buf[11] = {};
    std::string got;
    for (int i = 0; i < 2000 && got.size() < 10; ++i) {
        int16_t n = ReadComPort(buf, 3);
        ASSERT_GE(n, 0);
        ASSERT_LE(n, 3);
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, "0123456789");
}

// The seam: the output queue reports bytes still to be sent.
int OutQueueBusy(int fd, unsigned long request, void *arg)
{
    if (request == TIOCOUTQ) {
        *static_cast<int *>(arg) = 5;
        return 0;
    }
    return ::ioctl(fd, request, arg);
}

TEST_F(Driver, NothingIsReadWhileTheCommandIsStillLeaving)
{
    OpenPort();
    pty.writeMaster("abc");
    Win16Sys().ioctl = OutQueueBusy;
    char buf[16];
    int16_t n = 0;
    for (int i = 0; i < 50; ++i)
        n = static_cast<int16_t>(n + ReadComPort(buf, sizeof buf));
    EXPECT_EQ(n, 0);
    std::vector<std::string> texts = Comments("rxrcom");
    EXPECT_GE(CountOf(texts, "In Q = 3; Out Q = 5"), 1u);
    for (const std::string &t : texts)
        EXPECT_EQ(t.rfind("ReadComm", 0), std::string::npos) << t;
    Win16ResetSysCalls();
    std::string got;
    for (int i = 0; i < 2000 && got.size() < 3; ++i) {
        n = ReadComPort(buf, sizeof buf);
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, "abc") << "the bytes waited in the queue";
}

ssize_t ReadFails(int, void *, size_t)
{
    errno = EIO;
    return -1;
}

TEST_F(Driver, AReadErrorGivesZeroNeverANegativeCountAndLosesNothing)
{
    OpenPort();
    pty.writeMaster("abc");
    Win16Sys().read = ReadFails;
    char buf[16];
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(ReadComPort(buf, sizeof buf), 0);
    EXPECT_EQ(CountOf(Comments("rxrcom"), "ReadComm Length=0"), 0u);

    Win16ResetSysCalls();
    std::string got;
    for (int i = 0; i < 2000 && got.size() < 3; ++i) {
        int16_t n = ReadComPort(buf, sizeof buf);
        ASSERT_GE(n, 0);
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, "abc");
}

ssize_t WriteFails(int, const void *, size_t)
{
    errno = EIO;
    return -1;
}

TEST_F(Driver, AWriteErrorIsTracedAndNotRepeated)
{
    OpenPort();
    KzmTraceClear(); // the open's own record
    Win16Sys().write = WriteFails;
    ComWrt("\x1b~~X}", 5);
    Win16ResetSysCalls();
    std::vector<std::string> texts = Comments("rxrcom");
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "WriteComm Length=5");
    EXPECT_EQ(texts[1].rfind("WriteComm Error RC=-", 0), 0u) << texts[1];
    EXPECT_EQ(G()->sLength, 0);
    EXPECT_EQ(Drain(), "");
}

struct PacingCase {
    const char *name;
    uint8_t     fAuthInProcess;
    int16_t     sBlockWait;
    uint32_t    ulMinTicks; // the write comes no earlier than this
    bool        fPrompt;    // the write comes at once
};

void PrintTo(const PacingCase &c, std::ostream *os) { *os << c.name; }

class Pacing : public rsdtest::RsdProcess, public ::testing::WithParamInterface<PacingCase> {};

TEST_P(Pacing, TheWriteWaitsAsTheBlockWaitSays)
{
    const PacingCase &c = GetParam();
    OpenPort();
    G()->fAuthInProcess = c.fAuthInProcess;
    G()->sBlockWait = c.sBlockWait;
    uint32_t t0 = GetTickCount();
    ComWrt("x", 1);
    uint32_t t1 = GetTickCount();
    EXPECT_GE(t1 - t0, c.ulMinTicks);
    if (c.fPrompt) {
        EXPECT_LT(t1 - t0, 400u) << "no wait expected";
    }
    EXPECT_EQ(pty.readMaster(1, 2000), "x");
}

INSTANTIATE_TEST_SUITE_P(
    BlockWait, Pacing,
    ::testing::Values(PacingCase{"Wait500", 1, 500, 501, false},
                      PacingCase{"WaitZeroUntilTheTickMoves", 1, 0, 1, false},
                      PacingCase{"NegativeMeansNoWait", 1, -5, 0, true},
                      PacingCase{"MostNegativeMeansNoWait", 1, -32768, 0, true},
                      PacingCase{"NoFileAuthenticationNoWait", 0, 500, 0, true}),
    [](const ::testing::TestParamInfo<PacingCase> &i) { return std::string(i.param.name); });

// Just before the tick count wraps, the goal of the pause lies past the
// wrap: the write still waits the whole pause.
TEST_F(Driver, ThePauseAcrossTheTickWrapIsWaitedInFull)
{
    OpenPort();
    rsdtest::TickClock::Install(0xFFFFFFFFu - 100u, 1);
    G()->fAuthInProcess = 1;
    G()->sBlockWait = 500;
    uint32_t t0 = GetTickCount();
    ComWrt("x", 1);
    uint32_t ulElapsed = GetTickCount() - t0;
    EXPECT_GE(ulElapsed, 501u);
    EXPECT_LT(ulElapsed, 100000u) << "not a wait for a whole wrap of the count";
    EXPECT_EQ(pty.readMaster(1, 2000), "x");
}

TEST_F(Driver, ClosingTwiceTracesCloseCommOnceAndKeepsTheIdentifier)
{
    OpenPort();
    int16_t id = G()->sIdComDev;
    CloseCom();
    EXPECT_EQ(Win16CommFd(id), -1);
    EXPECT_EQ(CountOf(Comments("rxrcom"), "CloseComm"), 0u);
    CloseCom();
    EXPECT_EQ(CountOf(Comments("rxrcom"), "CloseComm"), 1u);
    EXPECT_EQ(G()->sIdComDev, id);
}

TEST_F(Driver, AMissingDeviceFailsToOpen)
{
    setenv("QVTRXR_COM2", "/nonexistent/rsd-tty", 1);
    int16_t id = OpenCom("COM2");
    unsetenv("QVTRXR_COM2");
    EXPECT_LT(id, 0);
    EXPECT_EQ(G()->sIdComDev, id);
    // The record of the failure, then one that says which path, from where,
    // and why.
    std::vector<std::string> texts = Comments("rxrcom");
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "Error in OpenComm");
    EXPECT_EQ(texts[1], "COM2 = /nonexistent/rsd-tty (QVTRXR_COM2): no such file");
}

TEST_F(Driver, ANameLongerThanFiveCharactersIsRefusedBeforeAnyOpen)
{
    setenv("QVTRXR_COM1", pty.path().c_str(), 1);
    for (const char *pszName : {"COM1:9600", "COM123", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"}) {
        KzmTraceClear();
        EXPECT_LT(OpenCom(pszName), 0) << pszName;
        EXPECT_EQ(CountOf(Comments("rxrcom"), "Error in OpenComm"), 1u) << pszName;
    }
    // The port was never taken: the next open of it succeeds.
    EXPECT_GT(OpenCom("COM1"), 0);
}

TEST_F(Driver, AnUnknownPortNameFailsToOpen)
{
    EXPECT_LT(OpenCom("LPT1"), 0);
    EXPECT_EQ(CountOf(Comments("rxrcom"), "Error in OpenComm"), 1u);
}

TEST_F(Driver, FlushingTheInputThrowsAwayWhatWaits)
{
    OpenPort();
    pty.writeMaster("\x1b~~000 late reply\r");
    int fd = Win16CommFd(G()->sIdComDev);
    int waiting = 0;
    for (int i = 0; i < 200 && waiting < 18; ++i) {
        ASSERT_EQ(::ioctl(fd, FIONREAD, &waiting), 0);
        if (waiting < 18)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(waiting, 18);
    ComFlushIn();
    ASSERT_EQ(::ioctl(fd, FIONREAD, &waiting), 0);
    EXPECT_EQ(waiting, 0);
    char buf[32];
    EXPECT_EQ(ReadComPort(buf, sizeof buf), 0);
}

// ---- when the flush reads the line ----------------------------------------------------------

const std::string kAnswer = "\x1b~~000 1\r";  // local sign-on: 0
const std::string kStale = "\x1b~~000 0\r";   // the same kind, another answer: 10

// Waits until the port's tty holds n bytes.
void AwaitOnLine(int fd, int n)
{
    int waiting = 0;
    for (int i = 0; i < 400 && waiting < n; ++i) {
        ASSERT_EQ(::ioctl(fd, FIONREAD, &waiting), 0);
        if (waiting < n)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(waiting, n);
}

int gReads = 0;
ssize_t CountedRead(int fd, void *buf, size_t count)
{
    ++gReads;
    return ::read(fd, buf, count);
}

// Even right after a whole reply the flush reads the line: the reply taken
// may not have been this command's (one later than every wait), and then
// the command's own may be on its way.
TEST_F(Driver, RightAfterAWholeReplyTheFlushStillReadsTheLine)
{
    OpenPort();
    ComWrt("cmd", 3);
    pty.writeMaster(kAnswer);
    ASSERT_EQ(RxrGetRSDRet(RSD_KIND_LOCAL_SIGNON), 0);
    gReads = 0;
    Win16Sys().read = CountedRead;
    ComFlushIn();
    EXPECT_GE(gReads, 1) << "the flush did not read the line";
}

// Whatever the last exchange did, what waits is thrown away, and the next
// reply read is the next command's own.
TEST_F(Driver, WhatCameUnaskedIsThrownAwayBeforeTheNextCommand)
{
    struct Case {
        const char *what;
        void (*before)(qvt::test::Pty &line, int fd); // leaves stale bytes on the line
    } cases[] = {
        {"a port just opened",
         [](qvt::test::Pty &line, int fd) {
             line.writeMaster(kStale);
             AwaitOnLine(fd, static_cast<int>(kStale.size()));
         }},
        {"a reply the reader refused",
         [](qvt::test::Pty &line, int fd) {
             ComWrt("cmd", 3);
             line.writeMaster("no frame\r");
             EXPECT_EQ(RxrGetRSDRet(RSD_KIND_LOCAL_SIGNON), -1);
             line.writeMaster(kStale);
             AwaitOnLine(fd, static_cast<int>(kStale.size()));
         }},
        {"a reply of the wrong kind",
         [](qvt::test::Pty &line, int fd) {
             ComWrt("cmd", 3);
             line.writeMaster("\x1b~~000\r");
             EXPECT_EQ(RxrGetRSDRet(RSD_KIND_LOCAL_SIGNON), -1);
             line.writeMaster(kStale);
             AwaitOnLine(fd, static_cast<int>(kStale.size()));
         }},
        {"bytes left in the input queue behind the reply",
         [](qvt::test::Pty &line, int fd) {
             ComWrt("cmd", 3);
             line.writeMaster(kAnswer + std::string(300, '#'));
             AwaitOnLine(fd, 300);
             EXPECT_EQ(RxrGetRSDRet(RSD_KIND_LOCAL_SIGNON), 0);
         }},
        {"a reply taken whole just now",
         [](qvt::test::Pty &line, int fd) {
             ComWrt("cmd", 3);
             line.writeMaster(kAnswer);
             EXPECT_EQ(RxrGetRSDRet(RSD_KIND_LOCAL_SIGNON), 0);
             line.writeMaster(kStale);
             AwaitOnLine(fd, static_cast<int>(kStale.size()));
         }},
        {"a command written after the reply, its own reply not read",
         [](qvt::test::Pty &line, int fd) {
             ComWrt("cmd", 3);
             line.writeMaster(kAnswer);
             EXPECT_EQ(RxrGetRSDRet(RSD_KIND_LOCAL_SIGNON), 0);
             ComWrt("cmd", 3);
             line.writeMaster(kStale);
             AwaitOnLine(fd, static_cast<int>(kStale.size()));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        OpenPort();
        c.before(pty, Win16CommFd(G()->sIdComDev));
        EXPECT_TRUE(ComFlushIn());
        ComWrt("cmd", 3);
        pty.writeMaster(kAnswer);
        EXPECT_EQ(RxrGetRSDRet(RSD_KIND_LOCAL_SIGNON), 0);
        Win16ResetSysCalls();
        CloseCom();
        Drain(20);
    }
}

// A quiet line that then stays idle past the noise window is read again.
TEST_F(Driver, AfterTheLineWasIdleTheFlushReadsItAgain)
{
    OpenPort();
    ComWrt("cmd", 3);
    pty.writeMaster(kAnswer);
    ASSERT_EQ(RxrGetRSDRet(RSD_KIND_LOCAL_SIGNON), 0);
    pty.writeMaster(kStale);
    AwaitOnLine(Win16CommFd(G()->sIdComDev), static_cast<int>(kStale.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ComFlushIn();
    pty.writeMaster(kAnswer);
    EXPECT_EQ(RxrGetRSDRet(RSD_KIND_LOCAL_SIGNON), 0);
}

// ---- a line that never stops talking -------------------------------------------------------

// The device's end of the line writes, and writes, until it is told to
// stop: noise on a long cable, a device gone mad.  It never stops by
// itself before its limit, long after any flush's bound.
class Chatter {
public:
    explicit Chatter(qvt::test::Pty &pty) : fd_(pty.master()), flags_(fcntl(fd_, F_GETFL))
    {
        // Non-blocking, so that the stop is seen even while the line is full.
        fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
        thread_ = std::thread([this] { Talk(); });
    }
    ~Chatter()
    {
        stop_ = true;
        thread_.join();
        fcntl(fd_, F_SETFL, flags_);
    }
    Chatter(const Chatter &) = delete;
    Chatter &operator=(const Chatter &) = delete;

    bool gaveUp() const { return gaveUp_; }

private:
    static constexpr auto kLimit = std::chrono::seconds(5);

    void Talk()
    {
        const std::string block(4096, '#');
        auto              end = std::chrono::steady_clock::now() + kLimit;
        while (!stop_) {
            if (std::chrono::steady_clock::now() >= end) {
                gaveUp_ = true;
                return;
            }
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            ssize_t n = ::write(fd_, block.data(), block.size());
            (void)n; // a full line takes nothing: the next pass tries again
        }
    }

    int               fd_;
    int               flags_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> gaveUp_{false};
    std::thread       thread_;
};

// A pseudo-terminal refills what its reader sees a moment after a read has
// emptied it, and a read in that moment finds nothing: to a flush, a line
// that pauses so has stopped talking.  Each read here first waits for the
// byte the talker is about to write, so the line never pauses.
ssize_t ReadATalkingLine(int fd, void *buf, size_t count)
{
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 1000);
    return ::read(fd, buf, count);
}

// A flush throws away what waits for at most 100 ms: a line that keeps
// talking does not hold the next command, whether a reply was owed or not.
// The time allowed is ten times the bound, for a loaded machine; the
// talker is still talking when the flush returns.
TEST_F(Driver, ALineThatNeverStopsTalkingDoesNotHoldTheFlushBeyondItsBound)
{
    struct Case {
        const char *what;
        bool        fOwed;
    } cases[] = {{"nothing owed", false}, {"a reply owed", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        OpenPort();
        if (c.fOwed) {
            ComWrt("cmd", 3);
            ASSERT_EQ(Drain(100), "cmd");
            ComReplyMissed(GetTickCount());
        }
        KzmTraceClear();
        {
            Chatter chatter(pty);
            AwaitOnLine(Win16CommFd(G()->sIdComDev), 1);
            Win16Sys().read = ReadATalkingLine;
            auto start = std::chrono::steady_clock::now();
            EXPECT_TRUE(ComFlushIn());
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            EXPECT_FALSE(chatter.gaveUp()) << "the flush returned only once the line fell silent";
            EXPECT_LT(ms.count(), 1000);
            Win16ResetSysCalls();
        }
        bool fThrown = false;
        for (const std::string &t : Comments("rxrcom"))
            fThrown = fThrown || t.find("bytes thrown away before the command") != std::string::npos;
        EXPECT_TRUE(fThrown);
        ComForget();
        CloseCom();
        Drain(20);
    }
}

// ---- a line that hangs up ----------------------------------------------------------------

// COM1 as a link to a pseudo-terminal, as udev names an adapter: pulled,
// the link goes; plugged in again, it leads to a new tty.
class LineThatHangsUp : public rsdtest::RsdProcess {
protected:
    void SetUp() override
    {
        rsdtest::RsdProcess::SetUp();
        link_ = "/tmp/qvt-line-" + std::to_string(getpid());
        PointLinkAt(pty.path());
        setenv("QVTRXR_COM1", link_.c_str(), 1);
        OpenPort();
        KzmTraceClear();
    }
    void TearDown() override
    {
        unlink(link_.c_str());
        rsdtest::RsdProcess::TearDown();
    }
    // A link made anew, as udev and rsdsim make one: under another name,
    // renamed over the old.
    void PointLinkAt(const std::string &target)
    {
        std::string tmp = link_ + ".new";
        unlink(tmp.c_str());
        ASSERT_EQ(symlink(target.c_str(), tmp.c_str()), 0);
        ASSERT_EQ(rename(tmp.c_str(), link_.c_str()), 0);
    }
    void Unplug()
    {
        pty.closeMaster();
        unlink(link_.c_str());
    }
    // Waits until the port's receive queue holds cb bytes.
    void QueueHolds(uint16_t cb)
    {
        COMSTAT stat{};
        for (int i = 0; i < 2000 && stat.cbInQue < cb; ++i)
            GetCommError(G()->sIdComDev, &stat);
        ASSERT_EQ(stat.cbInQue, cb);
    }
    static long MsSince(std::chrono::steady_clock::time_point t)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
    }

    std::string link_;
};

TEST_F(LineThatHangsUp, AReplyThatCameBeforeTheHangUpIsStillRead)
{
    pty.writeMaster(rsdtest::Reply("000", "X"));
    QueueHolds(9);
    pty.closeMaster();
    EXPECT_EQ(RxrGetRSDRet(RSD_KIND_LOCAL_SIGNON), 11);
}

TEST_F(LineThatHangsUp, TheWaitForAReplyEndsAtOnceAndTheNextExchangeOpensTheLineAgain)
{
    pty.writeMaster("\x1b~~00");
    QueueHolds(5);
    pty.closeMaster();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RxrGetRSDRet(RSD_KIND_LOCAL_SIGNON), -1);
    EXPECT_LT(MsSince(start), 5000) << "waited for a reply on a line that hung up";
    EXPECT_TRUE(ComLineDown());
    EXPECT_EQ(CountOf(Comments("rxrcom"), "COM1: the line hung up"), 1u);

    qvt::test::Pty again;
    PointLinkAt(again.path());
    int16_t idOld = G()->sIdComDev;
    ComFlushIn();
    EXPECT_FALSE(ComLineDown());
    EXPECT_NE(G()->sIdComDev, idOld);
    EXPECT_EQ(Win16CommFd(idOld), -1) << "the dead port was not closed";
    EXPECT_EQ(CountOf(Comments("rxrcom"), "COM1: the line is open again"), 1u);
    ComWrt("\x1b~~Q}", 5);
    EXPECT_FALSE(ComWriteFailed());
    EXPECT_EQ(again.readMaster(5, 2000), "\x1b~~Q}");
}

TEST_F(LineThatHangsUp, AHangUpBetweenExchangesIsFoundBeforeTheNextCommand)
{
    pty.closeMaster();
    qvt::test::Pty again;
    PointLinkAt(again.path());
    ComFlushIn();
    ComWrt("\x1b~~Q}", 5);
    EXPECT_EQ(again.readMaster(5, 2000), "\x1b~~Q}");
    std::vector<std::string> texts = Comments("rxrcom");
    EXPECT_EQ(CountOf(texts, "COM1: the line hung up"), 1u);
    EXPECT_EQ(CountOf(texts, "COM1: the line is open again"), 1u);
}

// A hang-up right after a whole reply is found by the next flush, which
// opens the line again: the command goes to the line plugged in again, and
// once.
TEST_F(LineThatHangsUp, AHangUpRightAfterAWholeReplyIsFoundBeforeTheCommand)
{
    ComWrt("cmd", 3);
    pty.writeMaster(kAnswer);
    ASSERT_EQ(RxrGetRSDRet(RSD_KIND_LOCAL_SIGNON), 0);
    pty.closeMaster();
    qvt::test::Pty again;
    PointLinkAt(again.path());
    KzmTraceClear();

    EXPECT_TRUE(ComFlushIn());
    EXPECT_FALSE(ComLineDown());
    ComWrt("\x1b~~Q}", 5);
    EXPECT_FALSE(ComWriteFailed());
    EXPECT_EQ(again.readMaster(5, 2000), "\x1b~~Q}");
    std::vector<std::string> texts = Comments("rxrcom");
    EXPECT_EQ(CountOf(texts, "COM1: the line hung up"), 1u);
    EXPECT_EQ(CountOf(texts, "COM1: the line is open again"), 1u);
    EXPECT_EQ(CountOf(texts, "WriteComm Length=5"), 1u) << "written on the new line alone";
}

TEST_F(LineThatHangsUp, WhileTheDeviceIsAwayNothingIsWrittenAndNoReplyIsAwaited)
{
    Unplug();
    G()->fAuthInProcess = 1;
    G()->sBlockWait = 3000; // a pause before a write that cannot be made is a pause for nothing
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        KzmTraceClear();
        auto start = std::chrono::steady_clock::now();
        ComFlushIn();
        ComWrt("\x1b~~Q}", 5);
        EXPECT_TRUE(ComWriteFailed());
        EXPECT_EQ(RxrGetRSDRet(RSD_KIND_LOCAL_SIGNON), -1);
        EXPECT_LT(MsSince(start), 2000);
        std::vector<std::string> texts = Comments("rxrcom");
        EXPECT_EQ(CountOf(texts, "Error in OpenComm"), 1u);
        EXPECT_EQ(CountOf(texts, "COM1 = " + link_ + " (QVTRXR_COM1): no such file"), 1u);
        EXPECT_EQ(CountOf(texts, "COM1: the line is down; 5 bytes not written"), 1u);
    }
    G()->fAuthInProcess = 0;

    qvt::test::Pty again;
    PointLinkAt(again.path());
    ComFlushIn();
    ComWrt("\x1b~~Q}", 5);
    EXPECT_EQ(again.readMaster(5, 2000), "\x1b~~Q}");
}

} // namespace
