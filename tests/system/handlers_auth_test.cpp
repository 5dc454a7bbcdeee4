// The file authentication handler: the bytes that reach the device for a
// file (the text-mode conversions, the 512-byte blocks), the pause before
// every write, the outcome, and the stream closed on every path.
#include <cstdio>
#include <fstream>
#include <unistd.h>

#include "handlers/rxrstate.h"
#include "process/rxrreasons.h"
#include "process/rxrstates.h"
#include "rsd_testutil.h"

namespace {

using rsdtest::AuthData;
using rsdtest::kEsc;
using rsdtest::Reply;
using rsdtest::WriteLengths;

// Carries the time stamp and session key that SetUp stores: "~G0" is followed by 123456789012, and
// "~G3" by KEY123. Changing either value there means changing it here.
const std::string kHeader = kEsc + "~~A}~G0123456789012}~G3KEY123}~{";
const std::string kTrailer = "}" + kEsc + "~~}";
const std::string kMac = "A1B2C3D4E5F60718";

// Tells the scripted device when to answer. The length test comes first, since a shorter string
// would make the unsigned subtraction wrap. A header directly followed by the trailer, as for an
// empty file, counts as complete.
bool FrameComplete(const std::string &s)
{
    return s.size() >= kHeader.size() + kTrailer.size() &&
           s.compare(s.size() - kTrailer.size(), kTrailer.size(), kTrailer) == 0;
}

// A stream over a string whose reads can fail and whose close is seen.
struct CookieFile {
    std::string data;
    size_t      pos = 0;
    size_t      chunk = 7;         // bytes handed out per read at most
    long        failAt = -1;       // the read at this position fails
    bool        closed = false;
};

// Hands out at most chunk bytes, and 0 at the end of the data, which stdio takes as end of file.
// With failAt set, the bytes before that position are still delivered and the following read fails
// with EIO.
ssize_t CookieRead(void *pv, char *buf, size_t n)
{
    auto *c = static_cast<CookieFile *>(pv);
    if (c->failAt >= 0 && c->pos >= static_cast<size_t>(c->failAt)) {
        errno = EIO;
        return -1;
    }
    size_t take = std::min({n, c->chunk, c->data.size() - c->pos});
    // Stops the piece exactly at the failing position, so the next call meets the error. With
    // failAt 700 and pieces of 7, the hundredth read reaches 700.
    if (c->failAt >= 0)
        take = std::min(take, static_cast<size_t>(c->failAt) - c->pos);
    memcpy(buf, c->data.data() + c->pos, take);
    c->pos += take;
    return static_cast<ssize_t>(take);
}

int CookieClose(void *pv)
{
    static_cast<CookieFile *>(pv)->closed = true;
    return 0;
}

// The stream keeps a pointer to c, so c must outlive it. No write or seek function is given, as
// the handler reads the stream from front to back.
FILE *OpenCookie(CookieFile &c)
{
    cookie_io_functions_t io{CookieRead, nullptr, nullptr, CookieClose};
    return fopencookie(&c, "r", io);
}

class FileAuth : public rsdtest::RsdProcess {
protected:
    void SetUp() override
    {
        rsdtest::RsdProcess::SetUp();
        OpenPort();
        gprProcNode->sState = RXR_STATE_IDLE;
        strcpy(G()->acTimeStamp, "123456789012");
        strcpy(G()->acSessKey, "KEY123");
        G()->fTimeStmpRecd = G()->fSessKeyRecd = 1;
        G()->sBlockWait = -1;
    }
    void TearDown() override
    {
        if (!path_.empty())
            unlink(path_.c_str());
        // The pending stream is a global, so it is reset here to keep one test's pointer out of
        // the next.
        gfpAuthPending = nullptr;
        rsdtest::RsdProcess::TearDown();
    }

    // A real file holding the bytes, open for reading as "RSDAuth" opens it.
    FILE *FileWith(const std::string &bytes)
    {
        // A writable array, because mkstemp replaces the X characters in place.
        char tmpl[] = "/tmp/qvt-auth-XXXXXX";
        int fd = mkstemp(tmpl);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
        // Remembered so that TearDown can delete the file. There is room for one path, so a test
        // should create one file.
        path_ = tmpl;
        return fopen(tmpl, "rb");
    }

    // Runs the handler on the stream as "RSDAuth" hands it over.
    int16_t Authenticate(FILE *fp)
    {
        msgheader *m = Msg(RXR_AUTH, RxrPayloadSize<rxrauth>());
        reinterpret_cast<rxrauth *>(m)->fp = fp;
        // The handler takes the stream only when it is also registered here.
        // AStreamNotHandedOverIsLeftAlone shows the same message without this step.
        gfpAuthPending = fp;
        int16_t sState = KzmgHndlAuth(m);
        Ret(m);
        EXPECT_EQ(G()->fAuthInProcess, 0);
        EXPECT_EQ(gfpAuthPending, nullptr) << "the handler took the stream";
        return sState;
    }

    // Waits for the whole frame, not a fixed number of bytes, because the converted text differs
    // in length from the file.
    void DeviceAnswers(const std::string &reply = Reply("000", AuthData("RSD321", kMac)))
    {
        device.Answer(FrameComplete, {reply});
    }

    std::string path_;
};

struct ConversionCase {
    const char      *name;
    std::string      file;      // the file's bytes
    std::string      sent;      // what goes between header and trailer
    std::vector<int> blocks;    // the writes of the text
};

// Lets GoogleTest print the case's name in a failure message, not the raw bytes of the struct.
void PrintTo(const ConversionCase &c, std::ostream *os) { *os << c.name; }

class Conversions : public FileAuth, public ::testing::WithParamInterface<ConversionCase> {};

TEST_P(Conversions, TheDeviceGetsTheConvertedTextInBlocks)
{
    const ConversionCase &c = GetParam();
    DeviceAnswers();
    EXPECT_EQ(Authenticate(FileWith(c.file)), RXR_STATE_IDLE);
    const std::string &got = device.Received();
    EXPECT_EQ(got, kHeader + c.sent + kTrailer);
    // The header and the trailer are writes of their own, with the text blocks between them, so an
    // empty text leaves just two writes.
    std::vector<int> writes{static_cast<int>(kHeader.size())};
    writes.insert(writes.end(), c.blocks.begin(), c.blocks.end());
    writes.push_back(static_cast<int>(kTrailer.size()));
    EXPECT_EQ(WriteLengths(), writes);
    EXPECT_EQ(G()->lReturn, 9999);
    EXPECT_STREQ(G()->acRsdMac, kMac.c_str());
    EXPECT_STREQ(G()->acRsdId, "RSD321");
}

std::string Repeat(const std::string &s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// Blocks are counted after conversion: 200 times "ab\r\n" is 800 bytes in the file but 600 on the
// line, sent as 512 and 88. The boundary cases put CR at byte 512, so its LF, if there is one,
// arrives with the next 512 bytes. Literals are split after \x1a where a following letter such as
// d would be read as part of the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Files, Conversions,
    ::testing::Values(
        ConversionCase{"EmptyFile", "", "", {}},
        ConversionCase{"TwoCrLfLines", "line one\r\nline two\r\n", "line one line two ", {18}},
        ConversionCase{"LoneCrStaysLoneLfIsABlank", "a\rb\nc\r", "a\rb c\r", {6}},
        ConversionCase{"CrCrLf", "a\r\r\nb", "a\r b", {4}},
        ConversionCase{"LfCr", "a\n\rb", "a \rb", {4}},
        ConversionCase{"CtrlZEndsTheText", "abc\x1a" "def\r\nghi", "abc", {3}},
        ConversionCase{"CrBeforeCtrlZ", "ab\r\x1a" "zz", "ab\r", {3}},
        ConversionCase{"CtrlZFirst", "\x1a" "abc", "", {}},
        ConversionCase{"OtherBytesPassUnchanged", std::string("\0\x7f\xff\t}~", 6), std::string("\0\x7f\xff\t}~", 6), {6}},
        ConversionCase{"SixHundredConvertedBytes", Repeat("ab\r\n", 200), Repeat("ab ", 200), {512, 88}},
        ConversionCase{"CrLfAcrossTheReadBoundary", std::string(511, 'x') + "\r\nyz", std::string(511, 'x') + " yz", {512, 2}},
        ConversionCase{"CrAtTheEndOfAReadAlone", std::string(511, 'x') + "\ryz", std::string(511, 'x') + "\ryz", {512, 2}},
        ConversionCase{"ExactlyOneBlock", std::string(512, 'q'), std::string(512, 'q'), {512}},
        ConversionCase{"ManyBlocks", Repeat("0123456789\n", 300), Repeat("0123456789 ", 300), {512, 512, 512, 512, 512, 512, 228}}),
    [](const ::testing::TestParamInfo<ConversionCase> &i) { return std::string(i.param.name); });

TEST_F(FileAuth, TheStreamIsClosedAndReadInShortPiecesAlike)
{
    CookieFile c;
    c.data = "first\r\nsecond\r\n";
    // One byte per read separates each CR from its LF, so the conversion has to carry the CR over
    // from one read to the next.
    c.chunk = 1;
    DeviceAnswers();
    Authenticate(OpenCookie(c));
    EXPECT_TRUE(c.closed);
    EXPECT_EQ(device.Received(), kHeader + "first second " + kTrailer);
    EXPECT_EQ(G()->lReturn, 9999);
}

TEST_F(FileAuth, ADeviceStatusIsTheOutcome)
{
    CookieFile c;
    c.data = "text";
    // Device status 013 is stored as outcome 5, not as the number 13.
    DeviceAnswers(Reply("013"));
    Authenticate(OpenCookie(c));
    EXPECT_TRUE(c.closed);
    EXPECT_EQ(G()->lReturn, 5);
}

TEST_F(FileAuth, SilenceIs21WithTheStreamClosed)
{
    rsdtest::FastTicks();
    CookieFile c;
    c.data = "text\r\n";
    EXPECT_EQ(Authenticate(OpenCookie(c)), RXR_STATE_IDLE);
    EXPECT_TRUE(c.closed);
    EXPECT_EQ(G()->lReturn, 21);
    // No answer was scripted, so the bytes sent are still on the line and are read with Drain.
    EXPECT_EQ(Drain(), kHeader + "text " + kTrailer);
}

// A read error ends the transfer: the frame is still closed and its reply
// collected, but the code over a cut text is not the outcome.
TEST_F(FileAuth, AReadErrorEndsTheTransferWith14)
{
    CookieFile c;
    c.data = std::string(2000, 'r');
    c.failAt = 700;
    strcpy(G()->acRsdMac, "previous");
    DeviceAnswers();
    RxrCallWhyForget();
    RxrCallWhySubject("f.txt", 5);
    Authenticate(OpenCookie(c));
    EXPECT_TRUE(c.closed);
    EXPECT_EQ(G()->lReturn, 14);
    EXPECT_STREQ(RxrCallWhyFor(14), "\"f.txt\": the file could not be read whole during the transfer; nothing stamped");
    EXPECT_STREQ(G()->acRsdMac, "");
    const std::string &got = device.Received();
    ASSERT_TRUE(FrameComplete(got));
    EXPECT_EQ(got, kHeader + std::string(700, 'r') + kTrailer);
    COMSTAT stat{};
    GetCommError(G()->sIdComDev, &stat);
    EXPECT_EQ(stat.cbInQue, 0) << "the reply was collected";
}

// A file whose text gained an ESC since "RSDAuth" looked at it is cut
// there; the frame is closed and its reply collected, whatever it says,
// and the reason is the file's change, not the device's answer to the cut
// frame.
TEST_F(FileAuth, AnEscMetDuringTheTransferIs14ForTheFilesChange)
{
    CookieFile c;
    c.data = "before" + kEsc + "after";
    DeviceAnswers(Reply("013"));
    RxrCallWhyForget();
    RxrCallWhySubject("f.txt", 5);
    Authenticate(OpenCookie(c));
    EXPECT_EQ(G()->lReturn, 14);
    EXPECT_EQ(device.Received(), kHeader + kTrailer) << "nothing of the block the ESC was in";
    EXPECT_STREQ(RxrCallWhyFor(14), "\"f.txt\": the file changed during the transfer: its text now holds an ESC "
                                    "byte; nothing stamped");
}

// A line that takes no more bytes ends the transfer at the write that
// failed: no further block, no wait for a reply.  The trailer is tried, so
// that the device is not left inside the frame; a line that does not take
// it either has the frame closed by the next command, before that command.
int gWrites = 0;

TEST_F(FileAuth, AWriteErrorEndsTheTransferAtOnceWith21)
{
    gWrites = 0;
    Win16Sys().write = [](int fd, const void *pv, size_t cb) -> ssize_t {
        if (++gWrites < 3)
            return ::write(fd, pv, cb);
        errno = EIO;
        return -1;
    };
    CookieFile c;
    c.data = std::string(4 * 512, 'w');
    G()->lReturn = 0;
    RxrCallWhyForget();
    EXPECT_EQ(Authenticate(OpenCookie(c)), RXR_STATE_IDLE);
    EXPECT_TRUE(c.closed);
    EXPECT_EQ(G()->lReturn, 21);
    EXPECT_STREQ(RxrCallWhyFor(21), "the request could not be written to the device");
    EXPECT_EQ(WriteLengths(), (std::vector<int>{static_cast<int>(kHeader.size()), 512, 512, 5}));
    EXPECT_EQ(Drain(), kHeader + std::string(512, 'w'));
    EXPECT_FALSE(ComLineDown()) << "the line is up: the error was the line's, not a hang-up";

    // The line takes bytes again: the frame is closed, its answer awaited
    // and thrown away, and only then does the next command go.
    Win16ResetSysCalls();
    device.AnswerAfter(kTrailer.size(), Reply("002"));
    EXPECT_TRUE(ComFlushIn());
    EXPECT_EQ(device.Received(), kTrailer);
    ComWrt("\x1b~~Q}~{      pw}", 16);
    EXPECT_EQ(Drain(), "\x1b~~Q}~{      pw}");
}

TEST_F(FileAuth, AStreamNotHandedOverIsLeftAlone)
{
    CookieFile c;
    c.data = "text";
    FILE *fp = OpenCookie(c);
    msgheader *m = Msg(RXR_AUTH, RxrPayloadSize<rxrauth>());
    reinterpret_cast<rxrauth *>(m)->fp = fp;
    gfpAuthPending = nullptr;
    // An arbitrary value that must survive, showing that no outcome is stored when the stream is
    // not taken over.
    G()->lReturn = 31;
    EXPECT_EQ(KzmgHndlAuth(m), RXR_STATE_IDLE);
    Ret(m);
    EXPECT_FALSE(c.closed);
    EXPECT_EQ(G()->lReturn, 31);
    EXPECT_EQ(Drain(), "");
    // The handler left the stream open, so the test still owns it and closes it.
    fclose(fp);
}

// Gives nanoseconds on the monotonic clock, so that the start time can be compared with the
// ullTimeNs of the trace records.
uint64_t MonotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

TEST_F(FileAuth, EveryWriteWaitsTheBlockWaitFirst)
{
    G()->sBlockWait = 250;
    DeviceAnswers();
    // Taken before the handler starts, so the pause before the header is measured too. With four
    // writes at 250 ms, this test takes at least a second.
    uint64_t ullStart = MonotonicNs();
    Authenticate(FileWith(Repeat("ab\r\n", 200)));
    EXPECT_EQ(G()->lReturn, 9999);
    std::vector<KzmTraceRecord> writes = rsdtest::CommentRecords("rxrcom", "WriteComm Length=");
    ASSERT_EQ(writes.size(), 4u) << "header, 512, 88, trailer";
    const uint64_t ullPause = 250u * 1000000u;
    EXPECT_GE(writes[0].ullTimeNs - ullStart, ullPause);
    for (size_t i = 1; i < writes.size(); ++i)
        EXPECT_GE(writes[i].ullTimeNs - writes[i - 1].ullTimeNs, ullPause) << "before write " << i;
}

TEST_F(FileAuth, TheAuthenticationServiceIsNotPaced)
{
    // A single pause of this length would take 30 seconds, so finishing below that shows the block
    // wait was not applied to this service.
    G()->sBlockWait = 30000;
    std::string cmd = kHeader + "x" + kTrailer;
    DeviceAnswers();
    msgheader *m = Msg(RSD_AUTHENTICATE, static_cast<uint32_t>(RSD_AUTHENTICATE_FIXED + cmd.size()));
    reinterpret_cast<rsdauthenticate *>(m)->usBuffLen = static_cast<uint16_t>(cmd.size());
    memcpy(reinterpret_cast<char *>(m) + sizeof(msgheader) + RSD_AUTHENTICATE_FIXED, cmd.data(), cmd.size());
    m->npSender = 0;
    uint32_t t0 = GetTickCount();
    KzmgHndlAuthenticate(m);
    EXPECT_LT(GetTickCount() - t0, 30000u);
    Ret(m);
    EXPECT_EQ(device.Received(), cmd);
}

} // namespace
