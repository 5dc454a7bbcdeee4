// The comm functions on a real pseudo-terminal.

#include "comm_fixture.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace qvt::test {
namespace {

using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs fn in a child process and returns what it exits with.
template <typename Fn> int InChild(Fn fn)
{
    // The child leaves by _exit, so it neither flushes the stdio buffers copied from the parent
    // nor runs the parent's exit handlers. An exit status keeps eight bits, so fn has to return 0
    // to 255.
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that a signal ended gives -1, which no exit status can be.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- opening and closing ----------------------------------------------------------

TEST_F(CommTest, OpensTheTtyNamedInTheEnvironmentRawAndExclusive)
{
    int16_t id = Open();
    ASSERT_GT(id, 0);
    int fd = Win16CommFd(id);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(isatty(fd));
    EXPECT_STREQ(ttyname(fd), pty.path().c_str());
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);

    // The settings belong to the tty and not to a descriptor, so the fixture's own slave
    // descriptor shows what OpenComm made of the line.
    termios t{};
    ASSERT_EQ(tcgetattr(pty.slave(), &t), 0);
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
    EXPECT_FALSE(t.c_oflag & OPOST);
    EXPECT_FALSE(t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP));
    // CLOCAL makes the line ignore the modem signals and CREAD turns the receiver on; without
    // CREAD nothing would come in.
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));

    // Exclusive mode makes further opens of the tty fail with EBUSY for ordinary users. It too
    // belongs to the tty, which the fixture's slave descriptor keeps alive, so CloseComm has to
    // take it off itself.
    int excl = 0;
    ASSERT_EQ(ioctl(pty.slave(), TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 1);

    // The test closes the port itself, so the identifier is taken off the list first; otherwise
    // TearDown would close it a second time.
    opened.clear();
    EXPECT_EQ(CloseComm(id), 0);
    EXPECT_EQ(Win16CommFd(id), -1);
    ASSERT_EQ(ioctl(pty.slave(), TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 0) << "exclusive mode outlived the port";
}

// The settings of a line, field by field, for a comparison that says what differs.
std::string Settings(const termios &t)
{
    // The speeds are printed as the codes that termios uses, such as B9600, and not as baud. That
    // is enough to compare two lines.
    char acFlags[160];
    std::snprintf(acFlags, sizeof acFlags, "iflag %#x oflag %#x cflag %#x lflag %#x ispeed %u ospeed %u cc",
                  unsigned(t.c_iflag), unsigned(t.c_oflag), unsigned(t.c_cflag), unsigned(t.c_lflag),
                  unsigned(cfgetispeed(&t)), unsigned(cfgetospeed(&t)));
    std::string s = acFlags;
    // The control characters count too: VMIN, VTIME and the start and stop characters are among
    // what a port may change.
    for (cc_t c : t.c_cc)
        s += " " + std::to_string(c);
    return s;
}

TEST_F(CommTest, CloseCommGivesTheTtyBackWithTheSettingsOpenCommFound)
{
    // A terminal's line, as a getty or a terminal program leaves it: none of
    // it what the port makes of the line.
    termios t{};
    ASSERT_EQ(tcgetattr(pty.slave(), &t), 0);
    t.c_iflag = ICRNL | IXON | IXOFF;
    t.c_oflag = OPOST | ONLCR;
    // The character size is a field of several bits, so it is cleared before CS7 is put in. CS7
    // merely added to CS8 would leave CS8.
    t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARODD | CSTOPB)) | CS7 | PARENB | CREAD;
    t.c_lflag = ICANON | ECHO | ECHOE | ISIG | IEXTEN;
    t.c_cc[VMIN] = 4;
    t.c_cc[VTIME] = 7;
    t.c_cc[VSTART] = 'q';
    t.c_cc[VSTOP] = 's';
    cfsetispeed(&t, B1200);
    cfsetospeed(&t, B1200);
    ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &t), 0);
    // tcsetattr succeeds when it could make just some of the changes, so the line is read back and
    // that result, not the wish, is what CloseComm has to restore.
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave(), &before), 0); // as the tty keeps them

    int16_t id = OpenRsdLine();
    ASSERT_GT(id, 0);
    termios during{};
    ASSERT_EQ(tcgetattr(pty.slave(), &during), 0);
    // Guards the comparison at the end: had the port changed nothing, a CloseComm that restores
    // nothing would pass as well.
    ASSERT_NE(Settings(during), Settings(before)) << "the port left the line as it was: nothing to put back";

    opened.clear();
    ASSERT_EQ(CloseComm(id), 0);
    termios after{};
    ASSERT_EQ(tcgetattr(pty.slave(), &after), 0);
    EXPECT_EQ(Settings(after), Settings(before));
}

TEST_F(CommTest, NameIsCaseInsensitiveAndIdentifiersAreNeverReused)
{
    int16_t id1 = OpenComm("com1", 256, 2048);
    ASSERT_GT(id1, 0);
    EXPECT_EQ(CloseComm(id1), 0);
    int16_t id2 = OpenComm("Com1", 256, 2048);
    ASSERT_GT(id2, 0);
    // A new identifier for the same port keeps a caller that still holds the old one from reaching
    // the port opened later. The old one goes on being refused below.
    EXPECT_NE(id2, id1);
    EXPECT_EQ(CloseComm(id2), 0);
    EXPECT_LT(CloseComm(id2), 0) << "closed twice";
    EXPECT_LT(CloseComm(id1), 0);
    EXPECT_LT(CloseComm(0), 0);
}

TEST_F(CommTest, RefusesNamesThatAreNotComOneToFour)
{
    // The name has to match whole, apart from case. A trailing colon or a space is refused here,
    // though BuildCommDCB takes both in its mode strings.
    for (const char *psz : {"COM0", "COM5", "COM9", "LPT1", "COM", "COM12", "COM1:", "COM1 ",
                            " COM1", "CON1", "", "AUX"}) {
        SCOPED_TRACE(psz);
        EXPECT_EQ(OpenComm(psz, 256, 2048), IE_BADID);
    }
    EXPECT_EQ(OpenComm(nullptr, 256, 2048), IE_BADID);
}

TEST_F(CommTest, MissingDeviceAndNonTtyAreHardwareErrors)
{
    setenv("QVTRXR_COM2", "/nonexistent/ttyQVT", 1);
    EXPECT_EQ(OpenComm("COM2", 256, 2048), IE_HARDWARE);

    // mkstemp makes a real, ordinary file in place of the X characters. It can be opened, so the
    // refusal has to come from its not being a tty. The descriptor is closed at once because just
    // the name is needed.
    char szFile[] = "/tmp/win16_notty_XXXXXX";
    int  fd = mkstemp(szFile);
    ASSERT_GE(fd, 0);
    close(fd);
    setenv("QVTRXR_COM2", szFile, 1);
    EXPECT_EQ(OpenComm("COM2", 256, 2048), IE_HARDWARE);
    unlink(szFile);
    unsetenv("QVTRXR_COM2");
}

TEST_F(CommTest, APortOpenHereOrInAnotherProcessIsRefused)
{
    ASSERT_GT(Open(), 0);
    EXPECT_EQ(OpenComm("COM1", 256, 2048), IE_OPEN) << "same port again";

    // The same device under another name: the lock on the device refuses it.
    setenv("QVTRXR_COM2", pty.path().c_str(), 1);
    // COM2 is not open under its own name, so a check of the names would let it pass. It leads to
    // the same pty as COM1, and that is what has to be noticed.
    EXPECT_EQ(OpenComm("COM2", 256, 2048), IE_OPEN);

    // Another process (COM2 there, so that only the lock can tell).
    auto openInChild = [] {
        // The three outcomes travel as the exit status: 0 for refused as in use, 1 for opened, 2
        // for some other failure. The last keeps an unrelated error from passing as the refusal.
        int16_t id = OpenComm("COM2", 256, 2048);
        return id == IE_OPEN ? 0 : id > 0 ? 1 : 2;
    };
    EXPECT_EQ(InChild(openInChild), 0);

    // Once the port is closed here the other process gets it.
    CloseComm(opened.back());
    opened.clear();
    // The child ends without CloseComm; the kernel closes its descriptors, and its lock goes with
    // them.
    EXPECT_EQ(InChild(openInChild), 1);
    unsetenv("QVTRXR_COM2");
}

// ---- line settings -------------------------------------------------------------------

struct DcbCase {
    // One mode string and what it has to give. Each of the two flow-control flags stands for a
    // pair of DCB fields: fXonXoff for fOutX and fInX, fHardware for fOutxCtsFlow and fRtsflow.
    const char *pszDef;
    uint16_t    usBaud;
    uint8_t     parity, byteSize, stopBits;
    bool        fXonXoff, fHardware;
};

TEST(BuildCommDCB, ReadsModeStrings)
{
    // The speed may be shortened: 96 gives 9600, 12 gives 1200 and 19 gives 19200. Case and spaces
    // around the parts do not matter. A fifth part of x asks for XON/XOFF, p for hardware flow
    // control.
    const DcbCase cases[] = {
        {"COM1:9600,n,8,1", 9600, NOPARITY, 8, ONESTOPBIT, false, false},
        {"com2:19200,E,7,2", 19200, EVENPARITY, 7, TWOSTOPBITS, false, false},
        {"COM3:96,o,5,1.5", 9600, ODDPARITY, 5, ONE5STOPBITS, false, false},
        {"COM4:1200,m,6,1,x", 1200, MARKPARITY, 6, ONESTOPBIT, true, false},
        {"COM1:2400,s,8,1,P", 2400, SPACEPARITY, 8, ONESTOPBIT, false, true},
        {"COM1:12,n,8,1", 1200, NOPARITY, 8, ONESTOPBIT, false, false},
        {"COM1:19,n,8,1", 19200, NOPARITY, 8, ONESTOPBIT, false, false},
        {"COM1:57600,n,8,1", 57600, NOPARITY, 8, ONESTOPBIT, false, false},
        {" COM1 : 9600 , N , 8 , 1 ", 9600, NOPARITY, 8, ONESTOPBIT, false, false},
    };
    for (const DcbCase &c : cases) {
        SCOPED_TRACE(c.pszDef);
        DCB dcb;
        // The DCB starts out full of a pattern, so a checked field that BuildCommDCB forgot to set
        // shows up and does not pass as a lucky zero.
        std::memset(&dcb, 0x5A, sizeof dcb);
        ASSERT_EQ(BuildCommDCB(c.pszDef, &dcb), 0);
        EXPECT_EQ(dcb.Id, 0) << "no port of that name is open";
        EXPECT_EQ(dcb.BaudRate, c.usBaud);
        EXPECT_EQ(dcb.Parity, c.parity);
        EXPECT_EQ(dcb.ByteSize, c.byteSize);
        EXPECT_EQ(dcb.StopBits, c.stopBits);
        EXPECT_EQ(dcb.fOutX, c.fXonXoff);
        EXPECT_EQ(dcb.fInX, c.fXonXoff);
        EXPECT_EQ(dcb.fOutxCtsFlow, c.fHardware);
        EXPECT_EQ(dcb.fRtsflow, c.fHardware);
        // The two characters are filled in even when the string asks for no XON/XOFF.
        EXPECT_EQ(dcb.XonChar, 0x11);
        EXPECT_EQ(dcb.XoffChar, 0x13);
    }
}

TEST(BuildCommDCB, RefusesWhatItCannotRead)
{
    // Every part up to the stop bits is needed, and nothing may follow the flow-control letter.
    // 70000 does not fit the sixteen bits of a speed: cut down, it would pass as 4464. 96OO is
    // written with two letters O.
    for (const char *psz :
         {"COM1", "COM1:", "COM1:9600", "COM1:9600,n,8", "COM1:9600,q,8,1", "COM1:9600,n,9,1",
          "COM1:9600,n,4,1", "COM1:9600,n,8,3", "COM1:9600,n,8,1.2", "COM1:9600,n,8,1,z",
          "COM1:9600,n,8,1,x,x", "COM1:9600,n,8,1,", "COM5:9600,n,8,1", "LPT1:9600,n,8,1",
          "COM1:0,n,8,1", "COM1:70000,n,8,1", "COM1:96OO,n,8,1", "COM1:-9600,n,8,1",
          "COM1:9600,no,8,1", ":9600,n,8,1", ""}) {
        SCOPED_TRACE(psz);
        DCB dcb{};
        // None of the strings holds 1234, so a DCB that was written to before the refusal gives
        // itself away.
        dcb.BaudRate = 1234;
        EXPECT_EQ(BuildCommDCB(psz, &dcb), -1);
        EXPECT_EQ(dcb.BaudRate, 1234) << "a refused string changed the DCB";
    }
    DCB dcb{};
    EXPECT_EQ(BuildCommDCB(nullptr, &dcb), -1);
    EXPECT_EQ(BuildCommDCB("COM1:9600,n,8,1", nullptr), -1);
}

TEST_F(CommTest, BuildCommDCBNamesThePortOpenUnderThatName)
{
    int16_t id = Open();
    ASSERT_GT(id, 0);
    DCB dcb{};
    ASSERT_EQ(BuildCommDCB("com1:9600,n,8,1", &dcb), 0);
    // Because the DCB already carries the identifier, it can go straight to SetCommState, as
    // OpenRsdLine does. For a port that is not open it carries 0, which SetCommState refuses.
    EXPECT_EQ(dcb.Id, id);
    ASSERT_EQ(BuildCommDCB("COM2:9600,n,8,1", &dcb), 0);
    EXPECT_EQ(dcb.Id, 0);
}

TEST_F(CommTest, SetCommStateMakesTheLine9600EightNOneRaw)
{
    // Start from something else, so that every setting has to be made.
    termios t{};
    ASSERT_EQ(tcgetattr(pty.slave(), &t), 0);
    // Two stop bits, line editing, echo and output processing are each the opposite of what the
    // checks below expect.
    cfsetspeed(&t, B1200);
    t.c_cflag |= CSTOPB;
    t.c_lflag |= ICANON | ECHO;
    t.c_oflag |= OPOST;
    ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &t), 0);

    int16_t id = OpenRsdLine();
    ASSERT_GT(id, 0);

    ASSERT_EQ(tcgetattr(pty.slave(), &t), 0);
    // termios gives a speed as a code, so it is compared with B9600; the DCB further down holds
    // the plain number.
    EXPECT_EQ(cfgetospeed(&t), speed_t(B9600));
    EXPECT_EQ(cfgetispeed(&t), speed_t(B9600));
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_FALSE(t.c_cflag & (PARENB | CSTOPB | CRTSCTS));
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_FALSE(t.c_oflag & OPOST);
    // OpenRsdLine fills in the XON and XOFF characters, but its mode string has no x. Flow control
    // therefore stays off, and the bytes 0x11 and 0x13 pass as data.
    EXPECT_FALSE(t.c_iflag & (IXON | IXOFF | ICRNL));

    DCB dcb{};
    ASSERT_EQ(GetCommState(id, &dcb), 0);
    EXPECT_EQ(dcb.Id, id);
    EXPECT_EQ(dcb.BaudRate, 9600);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.Parity, NOPARITY);
    EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
    EXPECT_EQ(dcb.fOutX, 0);
    EXPECT_EQ(dcb.fInX, 0);
    EXPECT_EQ(dcb.fOutxCtsFlow, 0);
}

TEST_F(CommTest, SetCommStateSwitchesXonXoffWithTheDcbCharacters)
{
    int16_t id = Open();
    ASSERT_GT(id, 0);
    DCB dcb{};
    ASSERT_EQ(BuildCommDCB("COM1:19200,n,8,1,x", &dcb), 0);
    // Characters other than the defaults 0x11 and 0x13 show that SetCommState takes them from the
    // DCB.
    dcb.XonChar = 0x01;
    dcb.XoffChar = 0x02;
    ASSERT_EQ(SetCommState(&dcb), 0);
    termios t{};
    ASSERT_EQ(tcgetattr(pty.slave(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), speed_t(B19200));
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), tcflag_t(IXON | IXOFF));
    EXPECT_EQ(t.c_cc[VSTART], 0x01);
    EXPECT_EQ(t.c_cc[VSTOP], 0x02);

    DCB got{};
    ASSERT_EQ(GetCommState(id, &got), 0);
    EXPECT_EQ(got.fOutX, 1);
    EXPECT_EQ(got.fInX, 1);
    EXPECT_EQ(got.XonChar, 0x01);
    EXPECT_EQ(got.XoffChar, 0x02);

    // And off again.
    ASSERT_EQ(BuildCommDCB("COM1:9600,n,8,1", &dcb), 0);
    // Turning flow control off has to clear the two flags that the first call set, not merely
    // leave them out.
    ASSERT_EQ(SetCommState(&dcb), 0);
    ASSERT_EQ(tcgetattr(pty.slave(), &t), 0);
    EXPECT_FALSE(t.c_iflag & (IXON | IXOFF));
}

TEST_F(CommTest, SetCommStateRefusesSettingsAndPortsItCannotTake)
{
    int16_t id = Open();
    ASSERT_GT(id, 0);
    DCB good{};
    // Built while the port is open, so that its Id names the port. A case then fails for the
    // change it makes and not for the identifier.
    ASSERT_EQ(BuildCommDCB("COM1:9600,n,8,1", &good), 0);

    // One change to a good DCB and the code that has to answer it. The lambdas capture nothing, so
    // they fit a plain function pointer.
    struct Case {
        const char *pszWhat;
        void (*change)(DCB &);
        int16_t sExpected;
    };
    // The stop bits depend on the data bits: 1.5 is refused with eight data bits and 2 with five,
    // though BuildCommDCB reads 1.5 with five. A wrong speed or byte size has a code of its own,
    // while parity and stop bits share IE_DEFAULT.
    const Case cases[] = {
        {"14400 baud", [](DCB &d) { d.BaudRate = 14400; }, IE_BAUDRATE},
        {"0 baud", [](DCB &d) { d.BaudRate = 0; }, IE_BAUDRATE},
        {"9 data bits", [](DCB &d) { d.ByteSize = 9; }, IE_BYTESIZE},
        {"4 data bits", [](DCB &d) { d.ByteSize = 4; }, IE_BYTESIZE},
        {"parity 7", [](DCB &d) { d.Parity = 7; }, IE_DEFAULT},
        {"stop bits 3", [](DCB &d) { d.StopBits = 3; }, IE_DEFAULT},
        {"1.5 stop bits, 8 data", [](DCB &d) { d.StopBits = ONE5STOPBITS; }, IE_DEFAULT},
        {"2 stop bits, 5 data", [](DCB &d) { d.StopBits = TWOSTOPBITS; d.ByteSize = 5; }, IE_DEFAULT},
        {"identifier 0", [](DCB &d) { d.Id = 0; }, IE_BADID},
        {"identifier never given", [](DCB &d) { d.Id = 30000; }, IE_BADID},
        {"identifier negative", [](DCB &d) { d.Id = -2; }, IE_BADID},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pszWhat);
        // A fresh copy for each case, so that no change carries over into the next.
        DCB dcb = good;
        c.change(dcb);
        EXPECT_EQ(SetCommState(&dcb), c.sExpected);
    }

    DCB dcb{};
    EXPECT_EQ(GetCommState(30000, &dcb), IE_BADID);
    CloseComm(id);
    opened.clear();
    // An identifier that was given out and then closed gives IE_NOPEN, while one that was never
    // given gives IE_BADID. The good DCB still carries the closed one.
    EXPECT_EQ(SetCommState(&good), IE_NOPEN);
    EXPECT_EQ(GetCommState(id, &dcb), IE_NOPEN);
}

// ---- writing ------------------------------------------------------------------------------

TEST_F(CommTest, WrittenBytesArriveAsTheyStand)
{
    int16_t id = OpenRsdLine();
    ASSERT_GT(id, 0);
    // The tail holds bytes that a line in terminal mode could change or act on: CR, LF, 0x1A, a
    // zero and 0xFF. The s suffix keeps the zero inside the string; a plain literal would end
    // there.
    const std::string sFrame = "\x1b~~1}~G0 123456789012}~G3ABCDEF}~{secret\r\n\x1a\x00\xff}"s;
    EXPECT_EQ(WriteComm(id, sFrame.data(), static_cast<int16_t>(sFrame.size())),
              static_cast<int16_t>(sFrame.size()));
    EXPECT_EQ(pty.readMaster(sFrame.size(), 2000), sFrame);
    // Writing nothing is no error and gives 0. A negative count and an unknown identifier both
    // give a negative result.
    EXPECT_EQ(WriteComm(id, "", 0), 0);
    EXPECT_LT(WriteComm(id, "x", -1), 0);
    EXPECT_LT(WriteComm(30000, "x", 1), 0);
}

TEST_F(CommTest, ALargeWriteArrivesWholeWhileTheOtherSideReads)
{
    int16_t id = OpenRsdLine();
    ASSERT_GT(id, 0);
    // Two writes of the largest count, more than the tty buffers hold.
    std::string sData(2 * 32767, '\0');
    // A plain i * 7 would repeat after 256 bytes and hide a lost block of that size. The second
    // term shifts it: byte 0 is 0, while byte 256 is 1792 + 1, which leaves 1.
    for (size_t i = 0; i < sData.size(); ++i)
        sData[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);

    std::string       sGot;
    std::atomic<bool> fDone{false};
    // The master has to be emptied while WriteComm runs. With nobody reading, the tty would fill
    // up and the write would stall and fail.
    std::thread       reader([&] {
        while (sGot.size() < sData.size() && !fDone)
            sGot += pty.readMaster(1, 100);
    });
    int16_t s1 = WriteComm(id, sData.data(), 32767);
    int16_t s2 = WriteComm(id, sData.data() + 32767, 32767);
    auto    deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline && sGot.size() < sData.size())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Lets the reader stop when bytes are missing; without it the join would wait for them for
    // ever.
    fDone = true;
    reader.join();
    // The results are checked after the join because a failing ASSERT returns from the test, and
    // destroying a thread that can still be joined ends the process.
    EXPECT_EQ(s1, 32767);
    EXPECT_EQ(s2, 32767);
    ASSERT_EQ(sGot.size(), sData.size());
    // Compared inside EXPECT_TRUE so that a failure does not print both strings of 65534 bytes.
    EXPECT_TRUE(sGot == sData) << "bytes changed or out of order";
}

// ---- reading and the queue counters ----------------------------------------------------------

TEST_F(CommTest, ReadCommWithNothingWaitingReturnsZeroAtOnce)
{
    int16_t id = OpenRsdLine();
    ASSERT_GT(id, 0);
    char acBuf[64];
    auto start = Clock::now();
    // An empty line is no error, so the result is 0 and not negative. The half second allowed is
    // slack for a busy machine.
    EXPECT_EQ(ReadComm(id, acBuf, sizeof acBuf), 0);
    EXPECT_LT(Seconds(Clock::now() - start), 0.5);
    EXPECT_EQ(ReadComm(id, acBuf, 0), 0);
    EXPECT_LT(ReadComm(30000, acBuf, sizeof acBuf), 0);
}

TEST_F(CommTest, GetCommErrorCountsWhatWaitsAndReadCommTakesIt)
{
    int16_t id = OpenRsdLine();
    ASSERT_GT(id, 0);
    const std::string sReply = "\x1b~~000 0ABCDEF\r";
    pty.writeMaster(sReply);

    COMSTAT stat{};
    auto    deadline = Clock::now() + std::chrono::seconds(2);
    // No input goal is set, so GetCommError does not wait and the loop has to ask again until the
    // whole reply is in the queue.
    do
        EXPECT_EQ(GetCommError(id, &stat), 0);
    while (stat.cbInQue < sReply.size() && Clock::now() < deadline);
    EXPECT_EQ(stat.cbInQue, sReply.size());
    EXPECT_EQ(stat.cbOutQue, 0);

    char acBuf[8];
    // The reply has 15 bytes. Reading 5 leaves 10, and the next read is limited by its buffer to
    // 8, which leaves 2 in the queue.
    ASSERT_EQ(ReadComm(id, acBuf, 5), 5);
    EXPECT_EQ(std::string(acBuf, 5), sReply.substr(0, 5));
    EXPECT_EQ(GetCommError(id, &stat), 0);
    EXPECT_EQ(stat.cbInQue, sReply.size() - 5);
    ASSERT_EQ(ReadComm(id, acBuf, sizeof acBuf), 8);
    EXPECT_EQ(std::string(acBuf, 8), sReply.substr(5, 8));
    EXPECT_EQ(GetCommError(id, nullptr), 0) << "the counters are optional";

    // A stale count must not survive a failed call, or a caller that looks just at cbInQue would
    // go on to read. The 77 shows whether it was cleared.
    stat.cbInQue = 77;
    // CE_MODE is the top bit of sixteen, so the signed result is negative and is made unsigned
    // before the comparison.
    EXPECT_EQ(static_cast<uint16_t>(GetCommError(30000, &stat)), CE_MODE);
    EXPECT_EQ(stat.cbInQue, 0);
}

// The receive queue holds what fits; the rest waits in the tty, and every
// byte comes out once, in the order it came.
TEST_F(CommTest, WhatTheReceiveQueueCannotHoldWaitsInTheTtyInOrder)
{
    // A queue of four bytes against ten sent: abcd fits and the rest has to wait in the tty.
    int16_t id = OpenComm("COM1", 4, 2048);
    ASSERT_GT(id, 0);
    opened.push_back(id);
    pty.writeMaster("abcdefghij");

    COMSTAT stat{};
    auto    deadline = Clock::now() + std::chrono::seconds(2);
    do
        GetCommError(id, &stat);
    while (stat.cbInQue < 4 && Clock::now() < deadline);
    EXPECT_EQ(stat.cbInQue, 4) << "the queue counts what it holds, at most its size";

    std::string got;
    char        acBuf[16];
    // Taking ab leaves cd. The next GetCommError fetches ef, so the count is 4 again.
    int16_t     n = ReadComm(id, acBuf, 2);
    ASSERT_EQ(n, 2);
    got.append(acBuf, 2);
    EXPECT_EQ(GetCommError(id, &stat), 0);
    EXPECT_EQ(stat.cbInQue, 4) << "the queue is topped up from the tty";
    // One read may give fewer bytes than asked for, so the loop goes on until all ten are there.
    // The check for a negative result comes before the cast, which would turn it into a huge
    // length.
    while (got.size() < 10 && Clock::now() < deadline) {
        n = ReadComm(id, acBuf, sizeof acBuf);
        ASSERT_GE(n, 0);
        got.append(acBuf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, "abcdefghij");
    EXPECT_EQ(ReadComm(id, acBuf, sizeof acBuf), 0);
}

// The reply reader's wait: with an input goal an empty queue sleeps, once,
// until the goal; without one GetCommError does not wait at all.
TEST_F(CommTest, WithAnInputGoalAnEmptyQueueSleepsUntilTheGoalWithoutSpinning)
{
    int16_t id = OpenRsdLine();
    ASSERT_GT(id, 0);
    COMSTAT stat{};
    auto    start = Clock::now();
    GetCommError(id, &stat);
    EXPECT_LT(Seconds(Clock::now() - start), 0.25) << "no goal, no wait";

    // The goal is a point on GetTickCount's clock and not a duration, so it is worked out from the
    // present count.
    ASSERT_EQ(Win16CommInputGoal(id, GetTickCount() + 300), 0);
    double cpu0 = CpuSeconds();
    start = Clock::now();
    EXPECT_EQ(GetCommError(id, &stat), 0);
    double wall = Seconds(Clock::now() - start), cpu = CpuSeconds() - cpu0;
    EXPECT_EQ(stat.cbInQue, 0);
    EXPECT_GE(wall, 0.29) << "the call returned before its goal"; // a whole tick: up to 1 ms less
    EXPECT_LT(cpu, wall / 2) << "the wait spins: " << cpu << " s of CPU in " << wall << " s";

    // A byte ends the wait at once, however far the goal.
    ASSERT_EQ(Win16CommInputGoal(id, GetTickCount() + 30000), 0);
    // The byte comes from another thread because this one is asleep inside GetCommError when it is
    // sent.
    std::thread device([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pty.writeMaster("\r");
    });
    start = Clock::now();
    EXPECT_EQ(GetCommError(id, &stat), 0);
    device.join();
    EXPECT_EQ(stat.cbInQue, 1);
    // Ten seconds is far more than the 100 ms needed, yet well short of the goal of 30 seconds, so
    // it tells a wait that the byte ended from one that ran out.
    EXPECT_LT(Seconds(Clock::now() - start), 10.0);
    EXPECT_EQ(Win16CommNoInputGoal(id), 0);
    EXPECT_EQ(Win16CommInputGoal(30000, 0), IE_BADID);
}

TEST_F(CommTest, AfterTheOtherSideHangsUpGetCommErrorDoesNotWaitForItsGoal)
{
    // A pty of the test's own, opened as COM3. Its slave descriptor stays open here, so closing
    // the master is the one thing that changes on the line.
    int  master = -1, slave = -1;
    char szName[128] = {};
    termios raw{};
    cfmakeraw(&raw);
    ASSERT_EQ(openpty(&master, &slave, szName, &raw, nullptr), 0);
    setenv("QVTRXR_COM3", szName, 1);
    int16_t id = Open("COM3");
    ASSERT_GT(id, 0);
    close(master);

    // The goal is far: a hang-up ends every wait for it at once.
    ASSERT_EQ(Win16CommInputGoal(id, GetTickCount() + 60000), 0);
    // A single call that waited for the goal would take 60 seconds, so the limit of 30 for the
    // whole loop catches even one such wait among the 200.
    constexpr int kCalls = 200;
    COMSTAT       stat{};
    uint16_t      fsSeen = 0;
    auto          start = Clock::now();
    // The error bits are gathered over the calls, so it does not matter which of them reports the
    // hang-up first.
    for (int i = 0; i < kCalls; ++i)
        fsSeen |= static_cast<uint16_t>(GetCommError(id, &stat));
    EXPECT_TRUE(fsSeen & CE_IOE) << "the hang-up was not reported";
    EXPECT_EQ(stat.cbInQue, 0);
    EXPECT_LT(Seconds(Clock::now() - start), 30.0) << "a call waited for its goal after the hang-up";
    // The wait has to name the hang-up as its reason; a caller that was told of a timeout might
    // simply wait again.
    EXPECT_EQ(Win16CommWait(id, GetTickCount() + 60000, WIN16_WAKE_INPUT), WIN16_WAIT_HUNGUP);

    char acBuf[16];
    EXPECT_LE(ReadComm(id, acBuf, sizeof acBuf), 0);
    close(slave);
    unsetenv("QVTRXR_COM3");
}

// ---- a line that hangs up ----------------------------------------------------------------

// Fills the receive queue until it holds cb bytes (or 2 s pass).
uint16_t QueueUntil(int16_t id, uint16_t cb)
{
    // Returns what the queue holds at the end, which is less than cb when the two seconds ran out,
    // so callers check it. With a cb larger than the queue it would always use up the whole time.
    COMSTAT stat{};
    auto    deadline = Clock::now() + std::chrono::seconds(2);
    do
        GetCommError(id, &stat);
    while (stat.cbInQue < cb && Clock::now() < deadline);
    return stat.cbInQue;
}

TEST_F(CommTest, AHangUpIsKeptAndSaidByEveryCallButWhatCameBeforeIsStillRead)
{
    int16_t id = OpenRsdLine();
    ASSERT_GT(id, 0);
    EXPECT_EQ(Win16CommHungUp(id), 0);
    pty.writeMaster("\x1b~~000 1\r");
    // The nine bytes have to be in the queue before the master closes, since what is still in the
    // tty may be lost with the hang-up.
    ASSERT_EQ(QueueUntil(id, 9), 9) << "what came did not reach the queue";
    pty.closeMaster();

    // The line is dead from here on, but what the queue holds is the device's.
    std::string got;
    char        acBuf[16];
    auto        deadline = Clock::now() + std::chrono::seconds(2);
    // The errors that GetCommError gives in between are ignored on purpose: they must not keep
    // ReadComm from handing out what the queue still holds.
    while (got.size() < 9 && Clock::now() < deadline) {
        GetCommError(id, nullptr);
        int16_t n = ReadComm(id, acBuf, sizeof acBuf);
        if (n > 0)
            got.append(acBuf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, "\x1b~~000 1\r");
    EXPECT_EQ(Win16CommHungUp(id), 1);
    // Unlike a single read error, which is reported once and cleared, a hang-up sets CE_IOE again
    // on each call.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(GetCommError(id, nullptr) & CE_IOE, CE_IOE) << "call " << i;
    EXPECT_LE(ReadComm(id, acBuf, sizeof acBuf), 0);
    EXPECT_LT(WriteComm(id, "x", 1), 0);
    EXPECT_EQ(Win16CommHungUp(id), 1) << "a hang-up is for good";
}

TEST_F(CommTest, AHangUpWhileNobodyLooksIsFoundWithoutWaiting)
{
    int16_t id = OpenRsdLine();
    ASSERT_GT(id, 0);
    pty.closeMaster();
    auto start = Clock::now();
    // Nothing has read, written or asked for errors since the master closed, so Win16CommHungUp
    // has to look at the line itself and cannot rely on a note from an earlier call.
    EXPECT_EQ(Win16CommHungUp(id), 1);
    EXPECT_LT(Seconds(Clock::now() - start), 1.0);
    // The answer has three forms: 1 for hung up, 0 for up, and a negative code for a bad
    // identifier. A plain test for non-zero would take the last for a hang-up.
    EXPECT_EQ(Win16CommHungUp(0), IE_BADID);
}

TEST_F(CommTest, APortThatHungUpOpensAgainOnTheSamePath)
{
    // The link stands for a device path that stays the same while the device behind it changes.
    // The process number keeps test runs side by side from sharing it, and a link left over under
    // that name is removed first.
    std::string sLink = "/tmp/qvt-comm-link-" + std::to_string(getpid());
    unlink(sLink.c_str());
    ASSERT_EQ(symlink(pty.path().c_str(), sLink.c_str()), 0);
    setenv("QVTRXR_COM2", sLink.c_str(), 1);
    int16_t id = Open("COM2");
    ASSERT_GT(id, 0);
    pty.closeMaster();
    ASSERT_EQ(Win16CommHungUp(id), 1);

    Pty again;
    unlink(sLink.c_str());
    ASSERT_EQ(symlink(again.path().c_str(), sLink.c_str()), 0);
    // The dead port still has to be closed, and that succeeds. Until then COM2 counts as open and
    // could not be opened again.
    EXPECT_EQ(CloseComm(id), 0);
    int16_t idAgain = Open("COM2");
    ASSERT_GT(idAgain, 0);
    EXPECT_EQ(Win16CommHungUp(idAgain), 0);
    EXPECT_EQ(WriteComm(idAgain, "X", 1), 1);
    // The byte has to come out of the new pty, which shows that the path was looked up afresh.
    EXPECT_EQ(again.readMaster(1, 2000), "X");
    unlink(sLink.c_str());
    unsetenv("QVTRXR_COM2");
}

// ---- the receive queue keeps no copy of what was read ----------------------------------

TEST_F(CommTest, BytesReadOutOfTheReceiveQueueAreWipedThere)
{
    int16_t id = OpenComm("COM1", 8, 2048);
    ASSERT_GT(id, 0);
    opened.push_back(id);
    // Shows the raw storage of the queue, including places that no longer count as filled. A wrong
    // size comes back as text, so that it appears in the failure message.
    auto memory = [&] {
        char    ac[8];
        int16_t n = Win16CommQueueMemory(id, ac, sizeof ac);
        return n == 8 ? std::string(ac, sizeof ac) : std::string("size ") + std::to_string(n);
    };
    pty.writeMaster("ABCDEFGHIJKL");
    ASSERT_EQ(QueueUntil(id, 8), 8);
    char acBuf[16];
    ASSERT_EQ(ReadComm(id, acBuf, 5), 5);
    // Eight of the twelve bytes fit, so IJKL waits in the tty. Reading five takes A to E, whose
    // places must now be zero, while FGH has not moved.
    EXPECT_EQ(memory(), "\0\0\0\0\0FGH"s);
    // Topping the queue up moves what is left to its front: no second copy
    // of it stays behind.
    ASSERT_EQ(QueueUntil(id, 7), 7);
    // FGH goes to the front and IJKL follows it, seven bytes in all. The eighth place held H
    // before the move and has to be wiped.
    EXPECT_EQ(memory(), "FGHIJKL\0"s);
    ASSERT_EQ(ReadComm(id, acBuf, sizeof acBuf), 7);
    EXPECT_EQ(std::string(acBuf, 7), "FGHIJKL");
    EXPECT_EQ(memory(), std::string(8, '\0'));
}

// ---- why an open failed -------------------------------------------------------------------

std::string WhyItFailed()
{
    // Win16CommOpenFailure returns the length of the text without its closing zero, which is
    // checked on each use.
    char acWhy[256];
    int16_t n = Win16CommOpenFailure(acWhy, sizeof acWhy);
    EXPECT_EQ(static_cast<size_t>(n), std::strlen(acWhy));
    return acWhy;
}

TEST_F(CommTest, WhyAnOpenFailedIsKeptUntilAnOpenSucceeds)
{
    setenv("QVTRXR_COM2", "/nonexistent/rsd", 1);
    EXPECT_EQ(OpenComm("COM2", 256, 2048), IE_HARDWARE);
    EXPECT_EQ(WhyItFailed(), "COM2 = /nonexistent/rsd (QVTRXR_COM2): no such file");
    // Ten bytes hold nine characters and the closing zero, so the text is cut short and still ends
    // properly.
    char acShort[10];
    EXPECT_EQ(Win16CommOpenFailure(acShort, sizeof acShort), 9);
    EXPECT_STREQ(acShort, "COM2 = /n");
    unsetenv("QVTRXR_COM2");

    EXPECT_EQ(OpenComm("LPT1", 256, 2048), IE_BADID);
    EXPECT_EQ(WhyItFailed(), "not a port name (COM1 to COM4)");
    EXPECT_GT(Open(), 0);
    // A successful open clears the reason, so an old text cannot be taken for the cause of a later
    // failure.
    EXPECT_EQ(WhyItFailed(), "");
    EXPECT_EQ(Open(), IE_OPEN);
    EXPECT_EQ(WhyItFailed(), "COM1 = " + pty.path() + " (QVTRXR_COM1): in use: this process has it open already");

    // Without the variable the text names the default path and says that it is the default. Just
    // the beginning is compared, because the reason that follows depends on the machine.
    unsetenv("QVTRXR_COM4");
    EXPECT_LT(OpenComm("COM4", 256, 2048), 0);
    EXPECT_EQ(WhyItFailed().rfind("COM4 = /dev/ttyS3 (the default; QVTRXR_COM4 is not set): ", 0), 0u)
        << WhyItFailed();
}

} // namespace
} // namespace qvt::test
