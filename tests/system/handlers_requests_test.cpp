// The device request handlers against a scripted device on a real
// pseudo-terminal: the exact bytes of every command, the outcomes they
// store, the set-up's states and port, and replies that come too late.
#include "handlers/rxrstate.h"
#include "process/rxrreasons.h"
#include "process/rxrstates.h"
#include "rsd_testutil.h"
#include "support/interrupt.h"

namespace {

using rsdtest::kEsc;
using rsdtest::Reply;
using rsdtest::SetupData;
using rsdtest::SignonData;

// 26 letters and 6 digits, 32 characters in all, used as the text in scripted sign-on replies. A
// sign-on is expected to store it behind the six-character identifier, a password change to store
// it alone.
const std::string kText32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";

// The helpers build a message and Dispatch runs it through the state table. Dispatch also gives
// the message back, so a test must not touch it afterwards.
class Requests : public rsdtest::RsdProcess {
protected:
    // Dispatches through the state table, as the main routine does.
    void Dispatch(msgheader *m)
    {
        // The table works on the process's own sState, so the state that a test reads later is the
        // one the handler asked for.
        CallStateMachine(&RXRStates, &gprProcNode->sState, m->ulType, m, gprProcNode, 1, "test", __LINE__);
        Ret(m);
    }
    // The port name is copied with its NUL and has to fit the record's field.
    msgheader *Setup(const char *pszPort)
    {
        msgheader *m = Msg(RXR_RSD_SETUP, RxrPayloadSize<rxrrsdsetup>());
        strcpy(reinterpret_cast<rxrrsdsetup *>(m)->acCommPort, pszPort);
        return m;
    }
    // Serves four request types, the local sign-on, the supervisor log-on and the two changes
    // beside them, through the one record rxrlocalsignon. The password must fit in it with its
    // NUL.
    msgheader *Password8(uint32_t ulType, const char *pszPassword)
    {
        msgheader *m = Msg(ulType, RxrPayloadSize<rxrlocalsignon>());
        strcpy(reinterpret_cast<rxrlocalsignon *>(m)->acPassword, pszPassword);
        return m;
    }
    // Used for the sign-on and the password change, which share the record rxrsignon.
    msgheader *Password16(uint32_t ulType, const char *pszPassword)
    {
        msgheader *m = Msg(ulType, RxrPayloadSize<rxrsignon>());
        strcpy(reinterpret_cast<rxrsignon *>(m)->acPassword, pszPassword);
        return m;
    }
    // The process set up on COM1, in IDLE.
    void SetUpDone()
    {
        OpenPort();
        gprProcNode->sState = RXR_STATE_IDLE;
        // 12 and 6 characters fill their columns in the sign-on command exactly, so tests that
        // keep these values see no padding.
        strcpy(G()->acTimeStamp, "123456789012");
        strcpy(G()->acSessKey, "KEY123");
        // The values above were written straight into the global data, so the flags that a
        // notification would have set are set by hand.
        G()->fTimeStmpRecd = G()->fSessKeyRecd = 1;
    }
    // A negative descriptor for the stored device id means that no port is open.
    bool PortOpen() { return Win16CommFd(G()->sIdComDev) >= 0; }
};

struct PasswordCase {
    const char *name;
    uint32_t    ulType;
    char        cCode;     // command code
    const char *password;
    // Eight columns, aligned to the right: "abc" travels as five spaces and abc.
    const char *field;     // the password as the command carries it
    // The first data byte: ESC and two tildes take offsets 0 to 2, the status 3 to 5, and one more
    // byte stands at 6.
    char        cAnswer;   // the reply's byte at offset 7
    // Depends on the command as well as on the answer: '0' gives 10 for the local sign-on but 12
    // for the supervisor log-on, and 'X' gives 11 or 13.
    int32_t     lReturn;   // outcome
};

void PrintTo(const PasswordCase &c, std::ostream *os) { *os << c.name; }

// Adds the table's parameter to the request fixture, so each row starts from a fresh process and
// device.
class PasswordCommands : public Requests, public ::testing::WithParamInterface<PasswordCase> {};

TEST_P(PasswordCommands, SendTheExactCommandAndMapTheAnswer)
{
    const PasswordCase &c = GetParam();
    SetUpDone();
    const std::string expected = kEsc + "~~" + c.cCode + "}~{" + c.field + "}";
    // Four bytes up to the command letter, }~{ for three, eight for the password and one closing
    // brace. The device waits for this many bytes, so a wrong length stops the test here and not
    // in a wait for a reply.
    ASSERT_EQ(expected.size(), 16u);
    device.AnswerAfter(expected.size(), Reply("000", std::string(1, c.cAnswer)));
    // Outcome 0 stands for an accepted password, so the field starts from a known value.
    G()->lReturn = 0;
    Dispatch(Password8(c.ulType, c.password));
    EXPECT_EQ(device.Received(), expected);
    EXPECT_EQ(G()->lReturn, c.lReturn);
    EXPECT_EQ(gprProcNode->sState, RXR_STATE_IDLE);
    EXPECT_TRUE(PortOpen());
}

// Short and full-width passwords check the padding. The two accepted rows answer with different
// bytes, a space and a dash, since acceptance is not tied to a single one.
INSTANTIATE_TEST_SUITE_P(
    EightColumns, PasswordCommands,
    ::testing::Values(
        PasswordCase{"LocalSignonShort", RXR_LOCAL_SIGNON, 'Q', "abc", "     abc", '0', 10},
        PasswordCase{"LocalSignonFull", RXR_LOCAL_SIGNON, 'Q', "abcdefgh", "abcdefgh", 'X', 11},
        PasswordCase{"LocalSignonAccepted", RXR_LOCAL_SIGNON, 'Q', "pw", "      pw", ' ', 0},
        PasswordCase{"LogonAsSup", RXR_LOGON_AS_SUP, 'P', "abc", "     abc", '0', 12},
        PasswordCase{"LogonAsSupX", RXR_LOGON_AS_SUP, 'P', "sup12345", "sup12345", 'X', 13},
        PasswordCase{"ChangeSP", RXR_CHANGE_SP, 'N', "abc", "     abc", 'X', 13},
        PasswordCase{"ChangeSPAccepted", RXR_CHANGE_SP, 'N', "a", "       a", '-', 0},
        PasswordCase{"ChangeUP", RXR_CHANGE_UP, 'O', "abc", "     abc", '0', 10},
        PasswordCase{"ChangeUPX", RXR_CHANGE_UP, 'O', "12345678", "12345678", 'X', 11}),
    [](const ::testing::TestParamInfo<PasswordCase> &i) { return std::string(i.param.name); });

// The sign-on command with a 12-character time stamp: 54 bytes.
std::string SignonCommand(const std::string &ts12, const std::string &key6, const std::string &pw16)
{
    // 5 bytes to open, 16 for the time stamp's field, 10 for the key's, 19 for the password's and
    // 4 to close make 54. Nothing is padded here, so callers must pass values of full width.
    return kEsc + "~~1}~G0" + ts12 + "}~G3" + key6 + "}~{" + pw16 + "}" + kEsc + "~~}";
}

TEST_F(Requests, SignonSendsItsLayoutAndAnswersWithTheText)
{
    SetUpDone();
    const std::string expected = SignonCommand("123456789012", "KEY123", "abc             ");
    ASSERT_EQ(expected.size(), 54u);
    device.AnswerAfter(54, Reply("000", SignonData("RSD042", kText32)));
    Dispatch(Password16(RXR_SIGNON, "abc             "));
    EXPECT_EQ(device.Received(), expected);
    // Outcome 9999 goes with a good reply, whose result is then found in acRetStr.
    EXPECT_EQ(G()->lReturn, 9999);
    EXPECT_STREQ(G()->acRetStr, "RSD042ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
    EXPECT_EQ(gprProcNode->sState, RXR_STATE_IDLE);
}

// "12345" gets seven spaces in front, "K1" four in front, and "abc" thirteen behind it. Mixing up
// the sides would keep the length at 54, so the bytes themselves are compared.
TEST_F(Requests, SignonPadsAShortPasswordOnTheRightAndShortValuesOnTheLeft)
{
    SetUpDone();
    strcpy(G()->acTimeStamp, "12345");
    strcpy(G()->acSessKey, "K1");
    const std::string expected = SignonCommand("       12345", "    K1", "abc             ");
    device.AnswerAfter(expected.size(), Reply("003"));
    Dispatch(Password16(RXR_SIGNON, "abc"));
    EXPECT_EQ(device.Received(), expected);
    EXPECT_EQ(G()->lReturn, 3);
}

// Twelve columns are the minimum, not a limit: a thirteenth character makes the command 55 bytes
// long and must not be cut off.
TEST_F(Requests, AThirteenCharacterTimeStampIsSentWhole)
{
    SetUpDone();
    strcpy(G()->acTimeStamp, "1234567890123");
    const std::string expected = kEsc + "~~1}~G01234567890123}~G3KEY123}~{" + std::string(16, 'p') + "}" + kEsc + "~~}";
    ASSERT_EQ(expected.size(), 55u);
    device.AnswerAfter(expected.size(), Reply("000", SignonData("RSD042", kText32)));
    Dispatch(Password16(RXR_SIGNON, "pppppppppppppppp"));
    EXPECT_EQ(device.Received(), expected);
    EXPECT_EQ(G()->lReturn, 9999);
}

// The sign-on runs first to give the bytes to compare with. The password change then sends the
// same command but stores its reply in another way.
TEST_F(Requests, PasswordChangeSendsTheSignonBytesAndReadsOnlyTheText)
{
    SetUpDone();
    device.AnswerAfter(54, Reply("000", SignonData("RSD042", kText32)));
    Dispatch(Password16(RXR_SIGNON, "secret          "));
    std::string signon = device.Received();

    // Overwrites the sign-on's text, which ends in the same 32 characters, so that what is read
    // below comes from the second reply.
    strcpy(G()->acRetStr, "old");
    device.AnswerAfter(54, Reply("000", SignonData("RSD043", kText32)));
    Dispatch(Password16(RXR_CHANGE_PSWD, "secret          "));
    EXPECT_EQ(device.Received(), signon);
    EXPECT_EQ(signon, SignonCommand("123456789012", "KEY123", "secret          "));
    EXPECT_EQ(G()->lReturn, 9999);
    EXPECT_STREQ(G()->acRetStr, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
    // The identifier is left out of the text but still kept from the reply.
    EXPECT_STREQ(G()->acRsdId, "RSD043");
}

TEST_F(Requests, ARecordWithoutItsNulCannotOverrunTheCommand)
{
    SetUpDone();
    msgheader *m = Msg(RXR_SIGNON, RxrPayloadSize<rxrsignon>());
    // Sixteen characters and one more where the NUL belongs. The command must carry 16 and stop
    // there, without looking for a terminator behind them.
    memset(reinterpret_cast<rxrsignon *>(m)->acPassword, 'q', 17);
    device.AnswerAfter(54, Reply("003"));
    Dispatch(m);
    EXPECT_EQ(device.Received(), SignonCommand("123456789012", "KEY123", std::string(16, 'q')));
    EXPECT_EQ(G()->lReturn, 3);
}

TEST_F(Requests, ADeviceStatusIsTheOutcomeAndThePortStaysOpen)
{
    SetUpDone();
    device.AnswerAfter(16, Reply("081"));
    Dispatch(Password8(RXR_LOCAL_SIGNON, "abc"));
    // Outcomes are not simply the status as a number: 003 gives 3 in the tests above, while 081
    // gives 9.
    EXPECT_EQ(G()->lReturn, 9);
    EXPECT_EQ(gprProcNode->sState, RXR_STATE_IDLE);
    EXPECT_TRUE(PortOpen());
}

// A reply that comes after the reader gave up must not be taken for the
// answer to the next command.
TEST_F(Requests, ALateReplyIsNotReadAsTheNextCommandsAnswer)
{
    SetUpDone();
    rsdtest::FastTicks();
    // The answer is held back until the handler has given up, which shows as outcome 21 below.
    device.AnswerAfter(16, Reply("000", "0"), 1200);
    Dispatch(Password8(RXR_LOCAL_SIGNON, "abc"));
    EXPECT_EQ(G()->lReturn, 21);
    ASSERT_TRUE(device.Answered()) << "the late reply is in the input queue now";

    G()->lReturn = 0;
    // The late reply carries '0', which would give 10; this one carries 'X', which gives 11. The
    // outcome therefore tells which of the two was read.
    device.AnswerAfter(16, Reply("000", "X"));
    Dispatch(Password8(RXR_LOCAL_SIGNON, "abc"));
    EXPECT_EQ(G()->lReturn, 11);
    EXPECT_EQ(gprProcNode->sState, RXR_STATE_IDLE);
    EXPECT_TRUE(PortOpen());
}

TEST_F(Requests, NoReplyIsOutcome21AndTheStateStaysIdle)
{
    SetUpDone();
    rsdtest::FastTicks();
    Dispatch(Password16(RXR_CHANGE_PSWD, "abc             "));
    EXPECT_EQ(G()->lReturn, 21);
    EXPECT_EQ(gprProcNode->sState, RXR_STATE_IDLE);
    EXPECT_TRUE(PortOpen());
}

// Sets the three notification flags before each set-up, since a cleared flag means something only
// if it was 1 before.
class SetupRequest : public Requests {
protected:
    void SetUp() override
    {
        Requests::SetUp();
        G()->fRsdIdRecd = G()->fSessKeyRecd = G()->fTimeStmpRecd = 1;
    }
    // Shared by the tests for success, for a port that does not open and for a failed exchange: a
    // set-up that is taken withdraws the earlier notifications however it ends.
    void ExpectFlagsCleared()
    {
        EXPECT_EQ(G()->fRsdIdRecd, 0);
        EXPECT_EQ(G()->fSessKeyRecd, 0);
        EXPECT_EQ(G()->fTimeStmpRecd, 0);
    }
};

TEST_F(SetupRequest, SuccessMovesToIdleWithThePortOpen)
{
    // The set-up command is just ESC ~~X}, so the reply follows after five bytes.
    device.AnswerAfter(5, Reply("000", SetupData("00123456", "RSD777")));
    G()->lReturn = 0;
    Dispatch(Setup("COM1"));
    EXPECT_EQ(device.Received(), kEsc + "~~X}");
    EXPECT_EQ(gprProcNode->sState, RXR_STATE_IDLE);
    EXPECT_EQ(G()->fRsdSetupDone, 1);
    ExpectFlagsCleared();
    // Success is seen in the state and in fRsdSetupDone; the outcome stays 0.
    EXPECT_EQ(G()->lReturn, 0);
    EXPECT_STREQ(G()->acRsdId, "RSD777");
    EXPECT_TRUE(PortOpen());
}

TEST_F(SetupRequest, APortThatCannotBeOpenedIs15AndNothingIsSent)
{
    // The variable maps COM3 to a path that does not exist. It applies to the whole test program,
    // so it is removed right after the dispatch.
    setenv("QVTRXR_COM3", "/nonexistent/rsd-tty", 1);
    Dispatch(Setup("COM3"));
    unsetenv("QVTRXR_COM3");
    EXPECT_EQ(G()->lReturn, 15);
    EXPECT_EQ(gprProcNode->sState, RXR_STATE_INIT);
    EXPECT_EQ(G()->fRsdSetupDone, 0);
    ExpectFlagsCleared();
    EXPECT_EQ(Drain(), "");
}

struct SetupFailure {
    const char *name;
    std::string reply;
    int32_t     lReturn;
};

void PrintTo(const SetupFailure &c, std::ostream *os) { *os << c.name; }

class SetupFails : public SetupRequest, public ::testing::WithParamInterface<SetupFailure> {};

// The port is opened before the exchange can fail, so a failure has to close it again; otherwise
// INIT would be left with an open device.
TEST_P(SetupFails, ClosesThePortAndStaysInInit)
{
    const SetupFailure &c = GetParam();
    device.AnswerAfter(5, c.reply);
    Dispatch(Setup("COM1"));
    EXPECT_EQ(G()->lReturn, c.lReturn);
    EXPECT_EQ(gprProcNode->sState, RXR_STATE_INIT);
    EXPECT_EQ(G()->fRsdSetupDone, 0);
    ExpectFlagsCleared();
    EXPECT_FALSE(PortOpen());
}

// Three ways to fail after opening: a device status gives its own outcome, a good status whose
// data begins with 01 gives 16, and a frame with a broken opening gives 21, the same outcome as
// silence.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, SetupFails,
    ::testing::Values(SetupFailure{"DeviceStatus", Reply("003"), 3},
                      SetupFailure{"DataNotBeginningWith00", Reply("000", SetupData("01123456", "RSD777")), 16},
                      SetupFailure{"MalformedReply", "\x1b~=000\r", 21}),
    [](const ::testing::TestParamInfo<SetupFailure> &i) { return std::string(i.param.name); });

// The set-up that follows a silent one at once first waits for the reply
// the silent one still owes, within its own ten seconds, and writes nothing
// when that does not come; the one after it goes.
TEST_F(SetupRequest, ASilentDeviceIs21AndALaterSetupCanStillSucceed)
{
    rsdtest::FastTicks();
    Dispatch(Setup("COM1"));
    EXPECT_EQ(G()->lReturn, 21);
    EXPECT_EQ(gprProcNode->sState, RXR_STATE_INIT);
    EXPECT_FALSE(PortOpen());
    EXPECT_EQ(device.Received(), "") << "no answer was scripted";
    // The first set-up did write its command; no reply was scripted for it, so the bytes are still
    // there to be drained.
    EXPECT_EQ(Drain(), kEsc + "~~X}");

    G()->lReturn = 0;
    Dispatch(Setup("COM1"));
    EXPECT_EQ(G()->lReturn, 21);
    EXPECT_EQ(Drain(), "") << "written while the first one's reply was owed";

    device.AnswerAfter(5, Reply("000", SetupData("00000000", "RSD778")));
    G()->lReturn = 0;
    Dispatch(Setup("COM1"));
    EXPECT_EQ(G()->lReturn, 0);
    EXPECT_EQ(gprProcNode->sState, RXR_STATE_IDLE);
    EXPECT_TRUE(PortOpen());
}

TEST_F(SetupRequest, ASecondSetupInIdleIsDiscarded)
{
    device.AnswerAfter(5, Reply("000", SetupData("00123456", "RSD777")));
    Dispatch(Setup("COM1"));
    ASSERT_EQ(gprProcNode->sState, RXR_STATE_IDLE);
    // Lets the scripted device finish, so that the Drain below sees only what the second set-up
    // may have written.
    device.Join();
    int16_t id = G()->sIdComDev;
    // The first set-up cleared this flag. Setting it again shows whether the second one gets as
    // far as clearing it.
    G()->fTimeStmpRecd = 1;

    G()->lReturn = 0;
    // Another port name on purpose: if the request were taken, the device id or the state of the
    // port would change.
    Dispatch(Setup("COM2"));
    EXPECT_EQ(Drain(), "");
    EXPECT_EQ(G()->lReturn, 0);
    EXPECT_EQ(gprProcNode->sState, RXR_STATE_IDLE);
    EXPECT_EQ(G()->sIdComDev, id);
    EXPECT_TRUE(PortOpen());
    EXPECT_EQ(G()->fTimeStmpRecd, 1) << "a discarded set-up withdraws nothing";
}

} // namespace

namespace {

// Each exchange that gives no good reply notes why, in the words that the
// call's status and trace give: the device's status as it sent it, its
// silence, the reply it still owes, a hang-up, a line that is down and
// why, an interrupt.
class RequestReasons : public Requests {
protected:
    std::string Why(int32_t lCode) { return RxrCallWhyFor(lCode); }
    // Forgets the last reason first, so that Why cannot return one from an earlier call.
    void        LocalSignon()
    {
        RxrCallWhyForget();
        G()->lReturn = 0;
        Dispatch(Password8(RXR_LOCAL_SIGNON, "abc"));
    }
};

TEST_F(RequestReasons, SilenceThenTheOwedReplyThenAStatus)
{
    SetUpDone();
    rsdtest::FastTicks();
    LocalSignon();
    EXPECT_EQ(G()->lReturn, 21);
    EXPECT_EQ(Why(21), "no answer from the device within 10 seconds");
    // The first command's reply is still owed, so this one is not written at all. The outcome is
    // 21 again; only the reason tells the two apart.
    LocalSignon();
    EXPECT_EQ(G()->lReturn, 21);
    EXPECT_EQ(Why(21), "the device has not answered the command before this one: the request was not written");
    Win16ResetSysCalls();
    // The device answers again, with a status the reader does not list.
    pty.writeMaster(Reply("000", "7"));
    // The reply written just above settles the debt, so this command is sent and gets its own
    // answer. A status that is not listed gives outcome 1, and its digits survive in the reason.
    device.AnswerAfter(16, Reply("042"));
    LocalSignon();
    EXPECT_EQ(G()->lReturn, 1);
    EXPECT_EQ(Why(1), "the device answered status 042, which this system does not list");
}

TEST_F(RequestReasons, AHangUpThenALineThatIsDown)
{
    SetUpDone();
    // Sends only the beginning of a frame, so the handler is still waiting for the rest when the
    // line goes away.
    device.Answer([](const std::string &s) { return s.size() >= 16; }, {"\x1b~~0"});
    // Waits until the partial reply is out, pauses for 100 ms and closes the far end, all while
    // the sign-on runs in the test's own thread.
    std::thread away([this] {
        device.Join();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pty.closeMaster();
    });
    LocalSignon();
    // The thread uses the fixture's device and pty, so it must have ended before the test goes on.
    away.join();
    EXPECT_EQ(G()->lReturn, 21);
    EXPECT_EQ(Why(21), "the line hung up during the exchange");
    // A pseudo-terminal named by its /dev/pts name does not come back.
    LocalSignon();
    EXPECT_EQ(G()->lReturn, 21);
    // Finding the text at position 0 checks only the beginning; whatever the reason adds behind it
    // is left open.
    EXPECT_EQ(Why(21).rfind("the line is down: COM1 = " + pty.path() +
                            " (QVTRXR_COM1): a pseudo-terminal named by its /dev/pts name never comes back",
                            0),
              0u)
        << Why(21);
}

TEST_F(RequestReasons, AnInterruptedWait)
{
    SetUpDone();
    qvt::test::TestInterrupt irq;
    // No reply is scripted and the ticks are left as they are, so the interrupt comes long before
    // the ten-second limit.
    irq.FireAfter(std::chrono::milliseconds(100));
    LocalSignon();
    EXPECT_EQ(G()->lReturn, 21);
    EXPECT_EQ(Why(21), "interrupted (Ctrl-C, or the procedure is ending): the exchange was cut short");
}

} // namespace
