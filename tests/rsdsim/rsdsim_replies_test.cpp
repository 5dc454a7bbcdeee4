// The simulator as the host sees it: the reply layout of every command code,
// the log of every byte, and how the byte stream is cut into frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host.h"
#include "support/rsdsim_fixture.h"

namespace qvt::test {
namespace {

// Drives a simulator process over its serial line and compares the bytes a host gets back with
// replies worked out here from the frame itself. SignOn, Auth and Short build the frames and
// Expected derives the matching reply, so a change to the wire format has to be made on both
// sides. Tests send through a Host and read the answer; where the log matters, they wait for it to
// catch up before comparing it. Two parameterised suites cover reply layout and the cutting of the
// stream, and separate tests look at timeouts, memory use, reopening and reply order.
const std::string ESC = "\x1b";
const std::string CR = "\r";

// The password field is exactly 16 characters: resize pads "pw" with 14 spaces and would cut
// anything longer than 16.
std::string SignOn(const std::string &password)
{
    std::string pw = password;
    pw.resize(16, ' ');
    return ESC + "~~1}~G0931231235959}~G3SK1234}~{" + pw + "}" + ESC + "~~}";
}

std::string Auth(const std::string &data)
{
    return ESC + "~~A}~G0931231235959}~G3SK1234}~{" + data + "}" + ESC + "~~}";
}

// The password is not padded here, so callers pass all eight characters themselves, right-aligned
// as in "  secret".
std::string Short(char code, const std::string &password8)
{
    return ESC + "~~" + code + "}~{" + password8 + "}";
}

// The reply the device owes a frame with the default settings.
std::string Expected(const std::string &frame, const std::string &key = RsdSim::kDefaultKey,
                     const std::string &id = RsdSim::kDefaultRsdId)
{
    // The command code is at index 3, after ESC and two tildes, so the frame must begin at its ESC
    // and hold at least four bytes. Junk and unknown codes would fall into the default branch and
    // get a wrong expectation; those cases use kUnknown instead.
    switch (frame[3]) {
    case 'X': return ESC + "~~000 00000000 " + id + CR;
    case '1': return ESC + "~~000 S" + id + "   " + RsdSimAnswer(frame) + CR;
    case 'A': return ESC + "~~000 M" + id + "    " + RsdSimMac(key, frame) + CR;
    default: return ESC + "~~000 1" + CR;
    }
}

TEST(RsdSimHelpers, MacIsHmacSha256CutToEightBytes)
{
    // RFC 4231, test case 2.
    EXPECT_EQ(RsdSimMac("Jefe", "what do ya want for nothing?"), "5BDCC146BF60754E");
    // FIPS 180-2: SHA-256("abc").
    EXPECT_EQ(RsdSimAnswer("abc"), "BA7816BF8F01CFEA414140DE5DAE2223");
}

struct LayoutCase {
    const char *name;
    std::string frame;
    // A literal size checks the reply independently of Expected. For sign-on, 8 bytes up to the S,
    // 6 of identifier, 3 spaces, 32 hex digits and the CR make 50.
    size_t replySize;
};

void PrintTo(const LayoutCase &c, std::ostream *os) { *os << '"' << c.name << '"'; }

class RsdSimLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(RsdSimLayout, ReplyAndLogHoldTheExactBytes)
{
    const auto &c = GetParam();
    RsdSim sim;
    sim.start();
    Host host(sim.devicePath());
    host.send(c.frame);
    std::string reply = host.reply().bytes();
    EXPECT_EQ(reply, Expected(c.frame));
    EXPECT_EQ(reply.size(), c.replySize);
    // Having the reply at the host does not by itself show that the log entry is complete, so wait
    // for it before reading the log.
    ASSERT_TRUE(sim.waitReplies(1, 2000));
    EXPECT_EQ(sim.framesReceived(), std::vector<std::string>{c.frame});
    EXPECT_EQ(sim.repliesSent(), std::vector<std::string>{reply});
}

// The raw-byte case gives its string an explicit length of 7, because the NUL after the first
// letter would otherwise end it there. All three file authentications owe 35 bytes, whatever their
// data: the reply carries a MAC of fixed length, not the data.
INSTANTIATE_TEST_SUITE_P(
    EveryCode, RsdSimLayout,
    ::testing::Values(LayoutCase{"SetUp", ESC + "~~X}", 23}, LayoutCase{"SignOn", SignOn("password"), 50},
                      LayoutCase{"LocalSignOn", Short('Q', "  secret"), 9},
                      LayoutCase{"LogOnAsSupervisor", Short('P', "12345678"), 9},
                      LayoutCase{"ChangeSP", Short('N', "     abc"), 9},
                      LayoutCase{"ChangeUP", Short('O', "      pw"), 9},
                      LayoutCase{"FileAuthentication", Auth("hello world "), 35},
                      // Data bytes are taken as they stand: NUL, CR, LF, bytes
                      // above 127, and an ESC that opens no trailer.
                      LayoutCase{"FileAuthenticationOfRawBytes",
                                 Auth(std::string("a\0b\r\n\xff\x80", 7) + ESC + "~x" + ESC + ESC + "~~z"), 35},
                      LayoutCase{"EmptyFileAuthentication", Auth(""), 35}),
    [](const auto &i) { return std::string(i.param.name); });

TEST(RsdSimLayout, KeyAndIdentifierComeFromTheCommandLine)
{
    RsdSim sim;
    sim.start({"--key", "another key", "--rsdid", "ZQ9876"});
    Host host(sim.devicePath());
    for (const std::string &frame : {ESC + "~~X}", SignOn("pw"), Auth("text")}) {
        host.send(frame);
        EXPECT_EQ(host.reply().bytes(), Expected(frame, "another key", "ZQ9876"));
    }
    // Shows that the two keys really give different MACs, so the match in the loop cannot come
    // from a simulator that ignored --key.
    EXPECT_NE(RsdSimMac("another key", Auth("text")), RsdSimMac(RsdSim::kDefaultKey, Auth("text")));
}

TEST(RsdSimLayout, SignOnAnswerDependsOnEveryByteOfTheFrame)
{
    RsdSim sim;
    sim.start();
    Host host(sim.devicePath());
    host.send(SignOn("password1"));
    std::string a = host.reply().bytes();
    host.send(SignOn("password2"));
    std::string b = host.reply().bytes();
    ASSERT_EQ(a.size(), 50u);
    ASSERT_EQ(b.size(), 50u);
    // The first 17 bytes are status, letter, identifier and padding, which do not depend on the
    // password. The next 32 are the answer, and one changed password character must alter it.
    EXPECT_EQ(a.substr(0, 17), b.substr(0, 17));
    EXPECT_NE(a.substr(17, 32), b.substr(17, 32));
}

// How bytes become frames.  Each case sends its pieces (pausing pauseMs
// between them) and expects these log lines and these replies.
struct FramingCase {
    const char *name;
    std::vector<std::string> pieces;
    int pauseMs;
    // Dropped incomplete frames are logged too, so this list can be longer than replies.
    std::vector<std::string> frames;
    std::vector<std::string> replies;
};

void PrintTo(const FramingCase &c, std::ostream *os) { *os << '"' << c.name << '"'; }

class RsdSimFraming : public ::testing::TestWithParam<FramingCase> {};

TEST_P(RsdSimFraming, CutsTheStreamIntoFrames)
{
    const auto &c = GetParam();
    RsdSim sim;
    sim.start();
    Host host(sim.devicePath());
    std::string got;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
        // Collecting doubles as the pause. Its bytes must be kept, since a reply to an earlier
        // piece may arrive before the next piece is sent, as when "zz" is answered during the 60
        // ms silence.
        if (i > 0) got += host.collect(c.pauseMs).bytes();
        host.send(c.pieces[i]);
    }
    std::string expected;
    for (auto &r : c.replies) expected += r;
    // Several replies may be due, so read until the expected length is reached. An empty read
    // means nothing came in time; breaking then lets the comparison fail instead of looping
    // forever.
    while (got.size() < expected.size()) {
        auto r = host.reply(2000);
        if (r.pieces.empty()) break;
        got += r.bytes();
    }
    EXPECT_EQ(got, expected);
    ASSERT_TRUE(sim.waitFrames(c.frames.size(), 2000));
    // Nothing more comes (an incomplete frame is dropped without an answer).
    EXPECT_EQ(host.collect(100).bytes(), "");
    EXPECT_EQ(sim.framesReceived(), c.frames);
    EXPECT_TRUE(sim.waitReplies(c.replies.size(), 2000));
    EXPECT_EQ(sim.repliesSent(), c.replies);
}

const std::string kX = ESC + "~~X}";
const std::string kQ = Short('Q', "  secret");
const std::string kUnknown = ESC + "~~099 " + CR;

// The cut points matter. The fields before the data take 33 bytes, so cutting Auth at 38 and 48
// puts both pauses inside the data, and cutting Auth("x") at 36 separates the trailer's ESC from
// the rest of it. A sign-on cut at 40 stops seven characters into the password. A 60 ms silence
// ends junk, yet 100 ms inside a file authentication must not end the frame.
INSTANTIATE_TEST_SUITE_P(
    Streams, RsdSimFraming,
    ::testing::Values(
        FramingCase{"BytesWithoutEscAreAnswered099", {"hello"}, 0, {"hello"}, {kUnknown}},
        FramingCase{"UnknownCodeIsAnswered099", {ESC + "~~Z}~{x}"}, 0, {ESC + "~~Z}~{x}"}, {kUnknown}},
        FramingCase{"BrokenHeaderIsAnswered099", {ESC + "~x"}, 0, {ESC + "~x"}, {kUnknown}},
        FramingCase{"BytesBeforeTheEscGoWithTheFrame", {"ab\n" + kX}, 0, {"ab\n" + kX}, {Expected(kX)}},
        FramingCase{"RepeatedEscStartsTheFrameAtTheLastOne", {ESC + ESC + kX}, 0, {ESC + ESC + kX},
                    {Expected(kX)}},
        FramingCase{"TwoFramesInOneWrite", {kX + kQ}, 0, {kX, kQ}, {Expected(kX), Expected(kQ)}},
        FramingCase{"AnIncompleteFrameIsDroppedWhenTheNextBegins",
                    {ESC + "~~Q}~{ sec" + kX}, 0, {ESC + "~~Q}~{ sec", kX}, {Expected(kX)}},
        FramingCase{"AnIncompleteSignOnIsDroppedWhenTheNextBegins",
                    {SignOn("pw").substr(0, 40), kQ}, 30, {SignOn("pw").substr(0, 40), kQ}, {Expected(kQ)}},
        FramingCase{"JunkEndsWhereAFrameBegins", {"zz" + ESC + "~q" + kX}, 0, {"zz" + ESC + "~q", kX},
                    {kUnknown, Expected(kX)}},
        FramingCase{"SilenceBetweenJunkAndAFrameSeparatesThem", {"zz", kX}, 60, {"zz", kX},
                    {kUnknown, Expected(kX)}},
        FramingCase{"AFileAuthenticationMayPauseBetweenBlocks",
                    {Auth("first block second block").substr(0, 38), Auth("first block second block").substr(38, 10),
                     Auth("first block second block").substr(48)},
                    100, {Auth("first block second block")}, {Expected(Auth("first block second block"))}},
        FramingCase{"ATrailerSplitAcrossWrites", {Auth("x").substr(0, 36), Auth("x").substr(36)}, 50,
                    {Auth("x")}, {Expected(Auth("x"))}}),
    [](const auto &i) { return std::string(i.param.name); });

TEST(RsdSimFraming, AFrameTimeOutDropsAStalledFrame)
{
    RsdSim sim;
    sim.start({"--frame-timeout", "100"});
    Host host(sim.devicePath());
    host.send(ESC + "~~Q}~{ sec");
    // The stalled frame must reach the log before anything else is sent; otherwise kX, not the
    // timeout, could be what ended it.
    ASSERT_TRUE(sim.waitFrames(1, 2000));
    EXPECT_EQ(sim.framesReceived(), std::vector<std::string>{ESC + "~~Q}~{ sec"});
    host.send(kX);
    EXPECT_EQ(host.reply().bytes(), Expected(kX));
    ASSERT_TRUE(sim.waitReplies(1, 2000));
    EXPECT_EQ(sim.repliesSent(), std::vector<std::string>{Expected(kX)});
}

TEST(RsdSimFraming, AMegabyteFileStreamsThroughInLittleMemory)
{
    RsdSim sim;
    sim.start();
    Host host(sim.devicePath());
    host.send(kX); // everything the simulator needs is in use once
    ASSERT_EQ(host.reply().bytes(), Expected(kX));
    // The figure is a peak and cannot fall, so the baseline is taken after one full exchange to
    // keep start-up costs out of the difference.
    const long before = PeakResidentKb(sim.pid());
    ASSERT_GT(before, 0);

    std::string data(1 << 20, '\0');
    // A fixed seed makes the data the same on each run, and the unsigned arithmetic wraps by
    // definition.
    uint32_t x = 12345;
    for (auto &c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>('a' + (x >> 16) % 26); // no ESC: the trailer is the only one
    }
    const std::string frame = Auth(data);
    host.send(frame);
    auto reply = host.reply(20000);
    EXPECT_EQ(reply.bytes(), Expected(frame));

    const long after = PeakResidentKb(sim.pid());
    // Holding the frame, or its hex, would take 1 MB or 2 MB more.
    EXPECT_LT(after - before, 768) << "peak resident grew from " << before << " kB to " << after << " kB";
    ASSERT_TRUE(sim.waitReplies(2, 2000));
    auto frames = sim.framesReceived();
    ASSERT_EQ(frames.size(), 2u);
    // Compared with == inside EXPECT_TRUE so that a failure does not print two strings of a
    // megabyte.
    EXPECT_TRUE(frames[1] == frame) << "the log does not hold the frame's bytes";
}

TEST(RsdSimLine, TheHostMayCloseAndReopenTheLine)
{
    RsdSim sim;
    sim.start();
    for (int i = 0; i < 3; ++i) {
        Host host(sim.devicePath());
        host.send(kX);
        EXPECT_EQ(host.reply().bytes(), Expected(kX)) << "open number " << i + 1;
    }
    // A host that writes and closes at once still has its frame read.
    {
        Host host(sim.devicePath());
        host.send(kQ);
    }
    EXPECT_TRUE(sim.waitFrames(4, 2000));
    // And its frame answered: the answer waits in the line for whoever
    // opens it next, and only an open after it has gone out empties it.
    // The frame's log line comes before its answer, so an open right after
    // that line can be passed by the answer, and read it as its own.
    EXPECT_TRUE(sim.waitReplies(4, 2000));
    Host host(sim.devicePath());
    host.send(kX);
    EXPECT_EQ(host.reply().bytes(), Expected(kX));
}

TEST(RsdSimLine, RepliesGoOutInTheOrderOfTheirFrames)
{
    RsdSim sim;
    sim.start({}, {"X:delay=150"});
    Host host(sim.devicePath());
    host.send(kX);
    host.send(kQ);
    std::string got;
    // 32 is the 23-byte set-up reply plus the 9-byte reply to kQ. The delayed kX must still be
    // answered first.
    while (got.size() < 32) {
        auto r = host.reply(2000);
        if (r.pieces.empty()) break;
        got += r.bytes();
    }
    EXPECT_EQ(got, Expected(kX) + Expected(kQ));
}

} // namespace
} // namespace qvt::test
