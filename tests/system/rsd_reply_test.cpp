// The reply reader through a real pseudo-terminal: the frame check, the
// status map, the decoding by reply kind, replies that are short or come in
// pieces, and its trace texts.

#include <tuple>
#include <utility>

#include "rsd/rxrrsdret.h"
#include "rsd_testutil.h"
#include "support/interrupt.h"

namespace {

using rsdtest::AuthData;
using rsdtest::Comments;
using rsdtest::Reply;
using rsdtest::SetupData;
using rsdtest::SignonData;

const std::string kText32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
const std::string kMac16 = "0123456789abcdef";

struct ReplyCase {
    const char *name;
    std::string bytes;   // what the device sends
    int16_t     kind;    // reply kind
    int16_t     result;  // what the reader answers
    const char *retStr;  // acRetStr afterwards
    const char *rsdId;   // acRsdId afterwards
    const char *rsdMac;  // acRsdMac afterwards
};

void PrintTo(const ReplyCase &c, std::ostream *os) { *os << c.name; }

// The fields before each case: a reply that does not store them leaves these.
const char kOldRetStr[] = "old answer";
const char kOldId[] = "OLDID";
const char kOldMac[] = "old mac";

class ReplyTable : public rsdtest::RsdProcess, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyTable, DecodesAsTheKindSays)
{
    const ReplyCase &c = GetParam();
    OpenPort();
    strcpy(G()->acRetStr, kOldRetStr);
    strcpy(G()->acRsdId, kOldId);
    strcpy(G()->acRsdMac, kOldMac);
    pty.writeMaster(c.bytes);
    EXPECT_EQ(RxrGetRSDRet(c.kind), c.result);
    EXPECT_STREQ(G()->acRetStr, c.retStr);
    EXPECT_STREQ(G()->acRsdId, c.rsdId);
    EXPECT_STREQ(G()->acRsdMac, c.rsdMac);
}

std::string Noise(size_t n) { return std::string(n, '#'); }

const ReplyCase kReplyCases[] = {
    // The status map.
    {"Status001", Reply("001"), 4, RSD_RET_STATUS_1, kOldRetStr, kOldId, kOldMac},
    {"Status002", Reply("002"), 4, RSD_RET_STATUS_2, kOldRetStr, kOldId, kOldMac},
    {"Status003", Reply("003"), 4, RSD_RET_STATUS_3, kOldRetStr, kOldId, kOldMac},
    {"Status010", Reply("010"), 4, RSD_RET_STATUS_10, kOldRetStr, kOldId, kOldMac},
    {"Status013", Reply("013"), 4, RSD_RET_STATUS_13, kOldRetStr, kOldId, kOldMac},
    {"Status016", Reply("016"), 4, RSD_RET_STATUS_16, kOldRetStr, kOldId, kOldMac},
    {"Status020", Reply("020"), 4, RSD_RET_STATUS_20, kOldRetStr, kOldId, kOldMac},
    {"Status080", Reply("080"), 4, RSD_RET_STATUS_80, kOldRetStr, kOldId, kOldMac},
    {"Status081", Reply("081"), 4, RSD_RET_STATUS_81, kOldRetStr, kOldId, kOldMac},
    {"Status099", Reply("099"), 4, RSD_RET_STATUS_1, kOldRetStr, kOldId, kOldMac},
    {"StatusWithBlanks", Reply(" 13"), 4, RSD_RET_STATUS_13, kOldRetStr, kOldId, kOldMac},
    {"NegativeStatusCountsAsOther", Reply("-10"), 4, RSD_RET_STATUS_1, kOldRetStr, kOldId, kOldMac},
    // An error status is never decoded, however much data the reply holds.
    {"ErrorStatusLeavesTheFields", Reply("003", SignonData("NEWID1", kText32)), 1, RSD_RET_STATUS_3,
     kOldRetStr, kOldId, kOldMac},
    // A status without digits counts as 0 and goes on to the data.
    {"StatusABCIsZero", Reply("ABC", "0"), 6, 12, kOldRetStr, kOldId, kOldMac},
    // Kinds 4 and 8: the byte at offset 7.
    {"LocalSignonZero", Reply("000", "0"), 4, 10, kOldRetStr, kOldId, kOldMac},
    {"LocalSignonX", Reply("000", "X"), 4, 11, kOldRetStr, kOldId, kOldMac},
    {"LocalSignonOther", Reply("000", "7"), 4, 0, kOldRetStr, kOldId, kOldMac},
    {"ChangeUPZero", Reply("000", "0"), 8, 10, kOldRetStr, kOldId, kOldMac},
    {"ChangeUPX", Reply("000", "X"), 8, 11, kOldRetStr, kOldId, kOldMac},
    // Kinds 6 and 7.
    {"LogonAsSupZero", Reply("000", "0"), 6, 12, kOldRetStr, kOldId, kOldMac},
    {"LogonAsSupX", Reply("000", "X"), 6, 13, kOldRetStr, kOldId, kOldMac},
    {"ChangeSPX", Reply("000", "X"), 7, 13, kOldRetStr, kOldId, kOldMac},
    {"ChangeSPOther", Reply("000", "x"), 7, 0, kOldRetStr, kOldId, kOldMac},
    // Sign-on: the identifier, then the 32 characters, in acRetStr.
    {"SignonAnswerText", Reply("000", SignonData("RSD042", kText32)), 1, 0,
     "RSD042ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", "RSD042", kOldMac},
    // Password change: only the 32 characters.
    {"ChangePswdAnswerText", Reply("000", SignonData("RSD042", kText32)), 9, 0,
     "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", "RSD042", kOldMac},
    {"Authentication", Reply("000", AuthData("RSD007", kMac16)), 5, 0, kOldRetStr, "RSD007", "0123456789abcdef"},
    // Set-up: both fields keep the new values, also when the data are refused.
    {"SetupGood", Reply("000", SetupData("00123456", "RSD777")), 2, 0, "00123456", "RSD777", kOldMac},
    {"SetupDataNot00", Reply("000", SetupData("01123456", "RSD778")), 2, 16, "01123456", "RSD778", kOldMac},
    {"SetupDataX0", Reply("000", SetupData("X0123456", "RSD779")), 2, 16, "X0123456", "RSD779", kOldMac},
    // A kind outside the table.
    {"UnknownKind", Reply("000", SignonData("RSD042", kText32)), 3, RSD_RET_STATUS_1, kOldRetStr, kOldId, kOldMac},
    // The frame.
    {"TenNoiseBytesAreSkipped", Noise(10) + Reply("000", "X"), 4, 11, kOldRetStr, kOldId, kOldMac},
    {"ElevenNoiseBytesAreTooMany", Noise(11) + Reply("000", "X"), 4, -1, kOldRetStr, kOldId, kOldMac},
    {"CRBeforeTheEsc", "ab\r" + Reply("000", "X"), 4, -1, kOldRetStr, kOldId, kOldMac},
    {"EscNotFollowedByTwoTildes", "\x1b~-000 X\r", 4, -1, kOldRetStr, kOldId, kOldMac},
    {"BytesAfterTheCRAreIgnored", Reply("000", "X") + Reply("081"), 4, 11, kOldRetStr, kOldId, kOldMac},
    // Replies too short for what their kind reads are no replies.
    {"StatusCutByTheCR", "\x1b~~00\r", 4, -1, kOldRetStr, kOldId, kOldMac},
    {"StatusOnlyErrorReply", "\x1b~~003\r", 4, RSD_RET_STATUS_3, kOldRetStr, kOldId, kOldMac},
    {"LocalSignonWithoutItsByte", "\x1b~~000 \r", 4, -1, kOldRetStr, kOldId, kOldMac},
    {"SignonCutShort", Reply("000", "-RSD042~{x" + kText32.substr(0, 31)), 1, -1, kOldRetStr, kOldId, kOldMac},
    {"SetupCutShort", Reply("000", "00123456|RSD77"), 2, -1, kOldRetStr, kOldId, kOldMac},
    {"AuthenticationCutShort", Reply("000", "-RSD007~G1{" + kMac16.substr(0, 15)), 5, -1, kOldRetStr, kOldId, kOldMac},
    {"CRInsideTheData", Reply("000", "-RSD\r42~{x" + kText32), 1, -1, kOldRetStr, kOldId, kOldMac},
    // The ESC late and the longest fields: everything stays in the buffer.
    {"LateEscLongestKind", Noise(10) + Reply("000", SignonData("RSD043", kText32)), 1, 0,
     "RSD043ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", "RSD043", kOldMac},
};

INSTANTIATE_TEST_SUITE_P(Replies, ReplyTable, ::testing::ValuesIn(kReplyCases),
                         [](const ::testing::TestParamInfo<ReplyCase> &i) { return std::string(i.param.name); });

// The decoder alone: a reply may end right behind the last position its
// kind reads, and not one byte before.
TEST(ReplyDecoder, AReplyEndsRightBehindTheLastPositionItsKindReads)
{
    const struct {
        int16_t kind;
        size_t  last; // the highest offset from the ESC that the kind reads
    } kinds[] = {{1, 48}, {2, 21}, {4, 7}, {5, 33}, {6, 7}, {7, 7}, {8, 7}, {9, 48}};
    for (const auto &k : kinds) {
        SCOPED_TRACE(testing::Message() << "kind " << k.kind);
        const std::string whole = "\x1b~~000" + std::string(k.last - 5, 'A') + "\r";
        ASSERT_EQ(whole.find('\r'), k.last + 1);
        rsdreply r = RsdDecodeReply(whole.data(), static_cast<uint16_t>(whole.size()), k.kind);
        EXPECT_GE(r.sResult, 0);
        EXPECT_TRUE(r.fTaken);
        const std::string cut = whole.substr(0, whole.size() - 2) + "\r";
        r = RsdDecodeReply(cut.data(), static_cast<uint16_t>(cut.size()), k.kind);
        EXPECT_EQ(r.sResult, -1);
        EXPECT_FALSE(r.fTaken);
        EXPECT_EQ(r.prKind, nullptr);
    }
    // Bytes without a CR are no reply yet, whatever they hold.
    const std::string open = Reply("000", "X").substr(0, 8);
    EXPECT_EQ(RsdDecodeReply(open.data(), static_cast<uint16_t>(open.size()), 4).sResult, -1);
}

class Reader : public rsdtest::RsdProcess {};

TEST_F(Reader, TracesTheTimeTheGoalAndEveryPass)
{
    OpenPort();
    pty.writeMaster(Reply("000", "X"));
    ASSERT_EQ(RxrGetRSDRet(4), 11);
    std::vector<std::string> texts = Comments("rxrsrv");
    ASSERT_GE(texts.size(), 3u);
    ASSERT_EQ(texts[0].rfind("Time is ", 0), 0u) << texts[0];
    ASSERT_EQ(texts[1].rfind("Goal is ", 0), 0u) << texts[1];
    uint32_t ulTime = static_cast<uint32_t>(std::stoul(texts[0].substr(8)));
    uint32_t ulGoal = static_cast<uint32_t>(std::stoul(texts[1].substr(8)));
    EXPECT_GE(ulGoal - ulTime, 10000u);
    EXPECT_LT(ulGoal - ulTime, 11000u);
    for (size_t i = 2; i < texts.size(); ++i)
        EXPECT_EQ(texts[i].rfind("Total is ", 0), 0u) << texts[i];
    EXPECT_EQ(texts.back(), "Total is 9");
    // Every pass polls the port once.
    size_t polls = 0;
    for (const std::string &t : Comments("rxrcom"))
        polls += t.rfind("In Q = ", 0) == 0;
    EXPECT_EQ(polls, texts.size() - 2);
}

TEST_F(Reader, AReplyInPiecesIsCollectedWhole)
{
    OpenPort();
    std::string whole = Reply("000", SignonData("RSD044", kText32));
    device.Answer([](const std::string &) { return true; },
                  {"##" + whole.substr(0, 5), whole.substr(5, 20), whole.substr(25)});
    EXPECT_EQ(RxrGetRSDRet(1), 0);
    EXPECT_STREQ(G()->acRetStr, "RSD044ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
    int passes = 0;
    for (const std::string &t : Comments("rxrsrv"))
        passes += t.rfind("Total is ", 0) == 0;
    EXPECT_GE(passes, 3) << "one pass per piece at least";
}

// A reply carries answers and codes: once the reader has it, the port's
// receive queue keeps no byte of it, however it came.
TEST_F(Reader, TheReceiveQueueKeepsNothingOfAReplyOnceItIsRead)
{
    OpenPort();
    std::string whole = Reply("000", AuthData("RSD044", kMac16));
    device.Answer([](const std::string &) { return true; }, {whole.substr(0, 9), whole.substr(9)});
    EXPECT_EQ(RxrGetRSDRet(RSD_KIND_AUTH), 0);
    EXPECT_STREQ(G()->acRsdMac, kMac16.c_str());
    char    acQueue[RXR_COM_INQUEUE];
    int16_t n = Win16CommQueueMemory(G()->sIdComDev, acQueue, sizeof acQueue);
    ASSERT_EQ(n, RXR_COM_INQUEUE);
    EXPECT_EQ(std::string(acQueue, sizeof acQueue), std::string(sizeof acQueue, '\0'));
}

// The buffer is not cleared between replies: a short reply must not be
// completed with what an earlier one left there.
TEST_F(Reader, AShortReplyIsNotFilledUpWithAnEarlierOne)
{
    OpenPort();
    pty.writeMaster(Reply("000", SignonData("RSD045", kText32)));
    ASSERT_EQ(RxrGetRSDRet(1), 0);
    strcpy(G()->acRetStr, kOldRetStr);
    pty.writeMaster("\x1b~~000\r");
    EXPECT_EQ(RxrGetRSDRet(1), -1);
    EXPECT_STREQ(G()->acRetStr, kOldRetStr);
    pty.writeMaster("\x1b~~0\r");
    EXPECT_EQ(RxrGetRSDRet(4), -1) << "the earlier reply's status digits are not this one's";
}

// The buffer fills up without a CR; the reply limit passes on the fast clock.
TEST_F(Reader, AFullBufferWithoutCRFailsAtTheGoalWithoutOverrunning)
{
    OpenPort();
    rsdtest::FastTicks();
    pty.writeMaster(std::string(300, 'z'));
    uint32_t t0 = GetTickCount();
    EXPECT_EQ(RxrGetRSDRet(1), -1);
    EXPECT_GE(GetTickCount() - t0, 10000u);
    int last = -1;
    for (const std::string &t : Comments("rxrsrv")) {
        if (t.rfind("Total is ", 0) != 0)
            continue;
        last = std::atoi(t.c_str() + 9);
        EXPECT_LE(last, 255);
    }
    EXPECT_EQ(last, 255);
    // What did not fit stays in the input queue.
    COMSTAT stat{};
    GetCommError(G()->sIdComDev, &stat);
    EXPECT_EQ(stat.cbInQue, 300 - 255);
}

// The goal and the time it was set at, as the reader traced them.
std::pair<uint32_t, uint32_t> TracedTimeAndGoal()
{
    std::vector<std::string> texts = Comments("rxrsrv");
    uint32_t ulTime = 0, ulGoal = 0;
    for (const std::string &t : texts) {
        if (t.rfind("Time is ", 0) == 0)
            ulTime = static_cast<uint32_t>(std::stoul(t.substr(8)));
        else if (t.rfind("Goal is ", 0) == 0)
            ulGoal = static_cast<uint32_t>(std::stoul(t.substr(8)));
    }
    return {ulTime, ulGoal};
}

// A pseudo-terminal takes 9600 bytes at once, and they then cross a
// 9600-baud line for ten seconds: the device's ten seconds start after
// that.  Once it has answered, nothing of the command is on its way, and
// the next short command has its ten seconds from its own last byte.
TEST_F(Reader, TheGoalIsTenSecondsAfterTheCommandHasLeftTheLine)
{
    OpenPort();
    const std::string sLong(9600, 'z');
    device.AnswerAfter(sLong.size(), Reply("000", "X"));
    ComWrt(sLong.data(), static_cast<int16_t>(sLong.size()));
    ASSERT_EQ(RxrGetRSDRet(RSD_KIND_LOCAL_SIGNON), 11);
    auto [ulTime, ulGoal] = TracedTimeAndGoal();
    EXPECT_GE(ulGoal - ulTime, 10000u + 9900u) << "the goal counted from the write's return";
    EXPECT_LE(ulGoal - ulTime, 10000u + 10001u);

    KzmTraceClear();
    device.AnswerAfter(16, Reply("000", "X"));
    ComWrt(sLong.data(), 16);
    ASSERT_EQ(RxrGetRSDRet(RSD_KIND_LOCAL_SIGNON), 11);
    std::tie(ulTime, ulGoal) = TracedTimeAndGoal();
    EXPECT_GE(ulGoal - ulTime, 10000u);
    EXPECT_LE(ulGoal - ulTime, 10000u + 18u) << "the answered command was still counted on the line";
}

} // namespace

namespace {

class ReaderClock : public rsdtest::RsdProcess {};

// Just before the 32-bit tick count wraps, the goal lies past the wrap: the
// reader must still wait for the reply, not give up at once.
TEST_F(ReaderClock, TheGoalAcrossTheTickWrapStillWaitsForTheReply)
{
    OpenPort();
    rsdtest::TickClock::Install(0xFFFFFFFFu - 500u, 10);
    device.Answer([](const std::string &) { return true; }, {Reply("000", "X")}, 300);
    uint32_t t0 = GetTickCount();
    EXPECT_EQ(RxrGetRSDRet(4), 11);
    EXPECT_GE(GetTickCount() - t0, 2000u) << "the reply came 3000 ticks later";
    EXPECT_TRUE(device.Answered());
}

TEST_F(ReaderClock, SilenceAcrossTheTickWrapEndsAtTheGoal)
{
    OpenPort();
    rsdtest::TickClock::Install(0xFFFFFFFFu - 500u, 20);
    uint32_t t0 = GetTickCount();
    EXPECT_EQ(RxrGetRSDRet(4), -1);
    uint32_t ulElapsed = GetTickCount() - t0;
    EXPECT_GE(ulElapsed, 10000u);
    EXPECT_LT(ulElapsed, 100000u) << "not a wait for a whole wrap of the count";
}

// A device that never answers: no reply ten seconds after the command
// has left the line, five seconds after its write returned here, and not
// before.
TEST_F(ReaderClock, SilenceEndsTenSecondsAfterTheCommandHasLeft)
{
    OpenPort();
    rsdtest::FastTicks();
    const std::string sCommand(4800, 'z'); // five seconds at 9600 baud
    device.Answer([&](const std::string &s) { return s.size() >= sCommand.size(); }, {});
    uint32_t t0 = GetTickCount();
    ComWrt(sCommand.data(), static_cast<int16_t>(sCommand.size()));
    EXPECT_EQ(RxrGetRSDRet(RSD_KIND_LOCAL_SIGNON), -1);
    uint32_t ulElapsed = GetTickCount() - t0;
    EXPECT_GE(ulElapsed, 15000u);
    EXPECT_LT(ulElapsed, 15000u + 1500u) << "ten seconds, and what a loaded machine adds at twenty times the speed";
    EXPECT_EQ(device.Received().size(), sCommand.size());
}

TEST_F(ReaderClock, AReplyLaterThanTheLimitIsNoReply)
{
    OpenPort();
    rsdtest::FastTicks();
    device.Answer([](const std::string &) { return true; }, {Reply("000", "X")}, 800);
    EXPECT_EQ(RxrGetRSDRet(4), -1);
    EXPECT_TRUE(device.Answered());
}

} // namespace

namespace {

// What the decoder says of bytes in front of a CR that are no reply, and
// the status it read: what the reason of a failure names.
TEST(ReplyDecoder, SaysWhyBytesAreNoReplyAndWhichStatusItRead)
{
    const struct {
        const char *what;
        std::string bytes;
        int16_t     kind;
        int16_t     result;
        uint8_t     bad;
        long        status;
    } cases[] = {
        {"a reply", Reply("000", "X"), 4, 11, RSD_BAD_NONE, 0},
        {"a listed status", Reply("013"), 4, RSD_RET_STATUS_13, RSD_BAD_NONE, 13},
        {"an unlisted status", Reply("099"), 4, RSD_RET_STATUS_1, RSD_BAD_NONE, 99},
        {"a negative status", Reply("-10"), 4, RSD_RET_STATUS_1, RSD_BAD_NONE, -10},
        {"no ESC at all", "no frame\r", 4, -1, RSD_BAD_NO_ESC, 0},
        {"the ESC after eleven bytes", Noise(11) + Reply("000", "X"), 4, -1, RSD_BAD_NO_ESC, 0},
        {"a CR before its status", "\x1b~~00\r", 4, -1, RSD_BAD_NO_STATUS, 0},
        {"no tildes", "\x1b~-000 X\r", 4, -1, RSD_BAD_NO_TILDES, 0},
        {"too short for its kind", "\x1b~~000 \r", 4, -1, RSD_BAD_SHORT, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        rsdreply r = RsdDecodeReply(c.bytes.data(), static_cast<uint16_t>(c.bytes.size()), c.kind);
        EXPECT_EQ(r.sResult, c.result);
        EXPECT_EQ(r.eBad, c.bad);
        EXPECT_EQ(r.lStatus, c.status);
    }
}

// How the reader's wait ended, as its record says: silence and bytes
// without their CR both end at the goal, and are told apart by what came,
// not by the time it took.
class ReaderRecord : public rsdtest::RsdProcess {};

TEST_F(ReaderRecord, TellsSilenceFromBytesWithoutTheirCRAndFromAFrameThatIsNoReply)
{
    OpenPort();
    rsdtest::FastTicks();
    EXPECT_EQ(RxrGetRSDRet(4), -1);
    EXPECT_EQ(RsdLastOutcome().eEnd, RSD_END_SILENT);
    EXPECT_EQ(RsdLastOutcome().usBytes, 0u);

    pty.writeMaster("\x1b~~000 ");
    EXPECT_EQ(RxrGetRSDRet(4), -1);
    EXPECT_EQ(RsdLastOutcome().eEnd, RSD_END_NO_CR);
    EXPECT_EQ(RsdLastOutcome().usBytes, 7u);

    Win16ResetSysCalls();
    pty.writeMaster("\r");
    EXPECT_EQ(RxrGetRSDRet(4), -1) << "the CR ends what came before it";
    pty.writeMaster("\x1b~-000 X\r");
    EXPECT_EQ(RxrGetRSDRet(4), -1);
    EXPECT_EQ(RsdLastOutcome().eEnd, RSD_END_REPLY);
    EXPECT_EQ(RsdLastOutcome().eBad, RSD_BAD_NO_TILDES);

    pty.writeMaster(Reply("016"));
    EXPECT_EQ(RxrGetRSDRet(4), RSD_RET_STATUS_16);
    EXPECT_EQ(RsdLastOutcome().eEnd, RSD_END_REPLY);
    EXPECT_EQ(RsdLastOutcome().lStatus, 16);
}

TEST_F(ReaderRecord, SaysTheLineHungUpOrTheTurnWasInterrupted)
{
    OpenPort();
    {
        qvt::test::TestInterrupt irq;
        irq.FireAfter(std::chrono::milliseconds(100));
        EXPECT_EQ(RxrGetRSDRet(4), -1);
        EXPECT_EQ(RsdLastOutcome().eEnd, RSD_END_INTERRUPTED);
    }
    pty.writeMaster("\x1b~~0");
    pty.closeMaster();
    EXPECT_EQ(RxrGetRSDRet(4), -1);
    EXPECT_EQ(RsdLastOutcome().eEnd, RSD_END_HUNG_UP);
}

} // namespace
