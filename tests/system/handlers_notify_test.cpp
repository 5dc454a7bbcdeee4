// The notification handlers and the authentication service: values stored
// within their fields, and the answer that goes to the requesting process
// only after the device's success.
#include "handlers/rxrstate.h"
#include "port/kzmstat.h"
#include "process/rxrstates.h"
#include "rsd_testutil.h"

namespace {

using rsdtest::AuthData;
using rsdtest::Reply;
using rsdtest::WriteLengths;

// One row for each value that a notification handler is expected to take. The parameterised test
// builds a message from ulType and ulLength, copies payload in behind the header and calls handler
// directly, not through the state table. Field and Flag then use the same ulType to find what the
// handler should have changed in the global data.
struct NotifyCase {
    const char *name;
    uint32_t    ulType;
    int16_t (*handler)(msgheader *);
    // Counts the closing NUL: a width of 14 holds at most 13 characters, a width of 7 at most 6.
    size_t      cbField;                 // payload field width
    // A std::string built with an explicit length keeps its NULs: std::string("2026", 5) is four
    // digits and the literal's own NUL, while plain "abc" carries none.
    std::string payload;                 // the bytes the sender gives
    // May be smaller than the field. With "abc" and length 3 there is no NUL in the payload, so
    // the handler has to end the stored text itself.
    uint32_t    ulLength;                // the payload length the sender gives
    const char *stored;                  // what global holds afterwards
};

// GoogleTest calls this to show a parameter in its messages; without it the struct would be
// printed as raw bytes.
void PrintTo(const NotifyCase &c, std::ostream *os) { *os << c.name; }

// Serves both the parameterised test and a plain TEST_F. The plain one has no parameter, so it
// must not call GetParam(); that is why Field and Flag take the message type as an argument.
class Notifications : public rsdtest::RsdProcess, public ::testing::WithParamInterface<NotifyCase> {
protected:
    // Any type other than the two listed falls through to the session key, so a new notification
    // type needs its own case here and in Flag.
    char    *Field(uint32_t ulType)
    {
        switch (ulType) {
        case RSD_TIMESTMP_RECD: return G()->acTimeStamp;
        case RSD_ID_RECD: return G()->acRsdId;
        default: return G()->acSessKey;
        }
    }
    // Has to map the types exactly as Field does; otherwise a test would check one value's text
    // against another value's flag.
    uint8_t *Flag(uint32_t ulType)
    {
        switch (ulType) {
        case RSD_TIMESTMP_RECD: return &G()->fTimeStmpRecd;
        case RSD_ID_RECD: return &G()->fRsdIdRecd;
        default: return &G()->fSessKeyRecd;
        }
    }
};

TEST_P(Notifications, StoreFlagAndStayWithinTheField)
{
    const NotifyCase &c = GetParam();
    // An earlier, longer value must not show through behind the new one.
    memset(Field(c.ulType), 'o', c.cbField - 1);
    // A marker that no handler is expected to write. Finding it unchanged at the end shows that a
    // notification does not touch the outcome of a request.
    G()->lReturn = 4242;
    msgheader *m = Msg(c.ulType, c.ulLength);
    // Copied by size, since strcpy would stop at the first NUL. The payload must fit in ulLength;
    // in the first row 13 bytes go into a length of 14, so the last byte is not written here.
    memcpy(reinterpret_cast<char *>(m) + sizeof(msgheader), c.payload.data(), c.payload.size());
    // KZMSTAT_NOSTATE is the handler's way of asking for no state change. The message still
    // belongs to the test afterwards, which is why Ret follows.
    EXPECT_EQ(c.handler(m), KZMSTAT_NOSTATE);
    Ret(m);
    // The comparison runs to the first NUL, so a missing terminator shows: storing "7" without one
    // would read as 7 followed by the o's written above.
    EXPECT_STREQ(Field(c.ulType), c.stored);
    EXPECT_EQ(*Flag(c.ulType), 1);
    EXPECT_EQ(G()->lReturn, 4242);
}

// The rows cover a value that fills its field up to the NUL, shorter ones with their NUL and
// shorter ones without it. The lambda turns each row's name into the test's name, so names must be
// unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Values, Notifications,
    ::testing::Values(
        NotifyCase{"TimeStamp", RSD_TIMESTMP_RECD, KzmgHndlTimeStmpRecd, 14, std::string("202412241200", 13), 14, "202412241200"},
        NotifyCase{"TimeStampLongest", RSD_TIMESTMP_RECD, KzmgHndlTimeStmpRecd, 14, std::string("1234567890123", 14), 14, "1234567890123"},
        NotifyCase{"TimeStampShortPayload", RSD_TIMESTMP_RECD, KzmgHndlTimeStmpRecd, 14, "abc", 3, "abc"},
        NotifyCase{"TimeStampShortWithItsNul", RSD_TIMESTMP_RECD, KzmgHndlTimeStmpRecd, 14, std::string("2026", 5), 5, "2026"},
        NotifyCase{"TimeStampOneCharacter", RSD_TIMESTMP_RECD, KzmgHndlTimeStmpRecd, 14, "7", 1, "7"},
        NotifyCase{"RsdId", RSD_ID_RECD, KzmgHndlRsdIdRecd, 7, std::string("RSD001", 7), 7, "RSD001"},
        NotifyCase{"SessKey", RSD_SESSKEY_RECD, KzmgHndlSessKeyRecd, 7, std::string("K1\0\0\0\0", 7), 7, "K1"},
        NotifyCase{"SessKeyShortPayload", RSD_SESSKEY_RECD, KzmgHndlSessKeyRecd, 7, "KE", 2, "KE"}),
    [](const ::testing::TestParamInfo<NotifyCase> &i) { return std::string(i.param.name); });

// A value that could end its field in a device command, that goes on
// behind a NUL, that fills its field without one, or that is empty, is
// refused: what was held before stays, flag and all, and the refusal is
// traced with its reason, without the value.
TEST_F(Notifications, AValueACommandCannotCarryIsRefusedAndTheOldOneStays)
{
    // Each refused value is tried on all three notifications. The text in what is more than a
    // label: the expected trace begins with it.
    struct Kind {
        const char *what;
        uint32_t    ulType;
        int16_t (*handler)(msgheader *);
        size_t      cbField;
    } kinds[] = {
        {"Time stamp", RSD_TIMESTMP_RECD, KzmgHndlTimeStmpRecd, 14},
        {"RSD identifier", RSD_ID_RECD, KzmgHndlRsdIdRecd, 7},
        {"Session key", RSD_SESSKEY_RECD, KzmgHndlSessKeyRecd, 7},
    };
    // Shared by the rows whose bytes would be read as part of a command's framing; the trace must
    // give this wording.
    const std::string frameChar = "it holds }, ~, ESC or CR, which the device's commands cannot carry";
    // With fPadded the bytes are resized to the field's width, which fills or cuts. "A}B" becomes
    // 14 bytes for the time stamp and 7 for the others, while the 16 letters of the row without a
    // NUL are cut to 14 or 7 and so fill the field completely.
    const struct Value {
        const char *name;
        std::string bytes;
        bool        fPadded; // zero-filled to the field, else carried as it stands
        std::string reason;
    } values[] = {
        {"a brace", "A}B", true, frameChar},
        {"a tilde", "~AB", true, frameChar},
        {"an ESC", "AB\x1b", true, frameChar},
        {"a CR", "A\rB", true, frameChar},
        {"a short one with a CR", "A\r", false, frameChar},
        {"text behind a NUL", std::string("AB\0C", 4), true, "text behind the NUL"},
        {"a frame", "}\x1b~~N}", true, frameChar},
        // Filling its field without a NUL: refused, not cut.
        {"no NUL in its field", "ABCDEFGHIJKLMNOP", true, "too long for its field: no NUL within it"},
        // Nothing: it would stand for a value never sent.
        {"an empty payload", "", false, "an empty value"},
        {"a NUL alone", std::string(1, '\0'), false, "an empty value"},
        {"only NULs", "", true, "an empty value"},
    };
    for (const Kind &k : kinds) {
        for (const Value &v : values) {
            SCOPED_TRACE(std::string(k.what) + " with " + v.name);
            // Both starting values are needed: a refusal that wrongly cleared the flag would go
            // unseen from 0, and one that wrongly set it would go unseen from 1.
            for (uint8_t fBefore : {uint8_t{0}, uint8_t{1}}) {
                strcpy(Field(k.ulType), "OLD");
                *Flag(k.ulType) = fBefore;
                // Cleared for each run, so that the count of one below belongs to this refusal and
                // not to an earlier one.
                KzmTraceClear();
                std::string payload = v.bytes;
                if (v.fPadded)
                    payload.resize(k.cbField, '\0');
                // The length is taken after the resize, so it matches the bytes copied in; for the
                // empty payload it is 0 and the handler gets a bare header.
                msgheader *m = Msg(k.ulType, static_cast<uint32_t>(payload.size()));
                memcpy(reinterpret_cast<char *>(m) + sizeof(msgheader), payload.data(), payload.size());
                EXPECT_EQ(k.handler(m), KZMSTAT_NOSTATE);
                Ret(m);
                EXPECT_STREQ(Field(k.ulType), "OLD");
                EXPECT_EQ(*Flag(k.ulType), fBefore);
                std::vector<std::string> traced = rsdtest::Comments("rxrstate");
                EXPECT_EQ(rsdtest::CountOf(traced, std::string(k.what) + " refused: " + v.reason), 1u);
                // The test for emptiness comes first because find("") succeeds in any string,
                // which would make the empty rows fail without cause.
                for (const std::string &t : traced)
                    EXPECT_TRUE(v.bytes.empty() || t.find(v.bytes) == std::string::npos) << t;
            }
        }
    }
}

// Sends notifications through the state table, unlike the fixture above, so these tests also cover
// which states take them and what state follows.
class Notified : public rsdtest::RsdProcess {
protected:
    // The value is copied with its NUL, so ulLength must be at least the text's length plus one.
    void Notify(uint32_t ulType, const char *pszValue, uint32_t ulLength)
    {
        msgheader *m = Msg(ulType, ulLength);
        strcpy(reinterpret_cast<char *>(m) + sizeof(msgheader), pszValue);
        // Gets the address of sState, so the table can change the process's state as well as pick
        // the handler by it.
        CallStateMachine(&RXRStates, &gprProcNode->sState, ulType, m, gprProcNode, 1, "test", __LINE__);
        Ret(m);
    }
};

// Two stamps arrive before one sign-on; the second must replace the first, and the sign-on command
// has to be built from what is held when it is sent.
TEST_F(Notified, TheLaterTimeStampIsTheOneTheNextSignonSends)
{
    OpenPort();
    gprProcNode->sState = RXR_STATE_IDLE;
    Notify(RSD_TIMESTMP_RECD, "111111111111", 14);
    Notify(RSD_TIMESTMP_RECD, "222222222222", 14);
    Notify(RSD_SESSKEY_RECD, "KEY999", 7);
    EXPECT_EQ(gprProcNode->sState, RXR_STATE_IDLE);

    // The device replies once it has 54 bytes, the length of a sign-on with a 12-character stamp.
    // A bare status is enough, because only the bytes sent matter here.
    device.AnswerAfter(54, Reply("003"));
    msgheader *m = Msg(RXR_SIGNON, RxrPayloadSize<rxrsignon>());
    strcpy(reinterpret_cast<rxrsignon *>(m)->acPassword, "pw              ");
    // The handler is called directly, so its return value can be seen: even after a device status
    // it names IDLE as the next state.
    EXPECT_EQ(KzmgHndlSignon(m), RXR_STATE_IDLE);
    Ret(m);
    std::string sent = device.Received();
    // One search covers both values and their order: the time stamp in the ~G0 field, directly
    // followed by the session key in ~G3.
    EXPECT_NE(sent.find("~G0222222222222}~G3KEY999}"), std::string::npos) << sent;
}

// No port is opened and no state is set, so the process is still in the state that the base
// fixture left it in.
TEST_F(Notified, NotificationsAreTakenInInitAndKeepTheState)
{
    Notify(RSD_TIMESTMP_RECD, "1", 14);
    Notify(RSD_ID_RECD, "ID", 7);
    Notify(RSD_SESSKEY_RECD, "K", 7);
    EXPECT_EQ(gprProcNode->sState, RXR_STATE_INIT);
    // Each handler sets its flag to 1, so the sum reaches 3 when all three were taken.
    EXPECT_EQ(G()->fTimeStmpRecd + G()->fRsdIdRecd + G()->fSessKeyRecd, 3);
}

// A discarded message leaves no mark: no state change, the marker in lReturn still there and no
// byte on the line.
TEST_F(Notified, DiscardDoesNothing)
{
    G()->lReturn = 7;
    msgheader *m = Msg(RXR_RSD_SETUP, 5);
    EXPECT_EQ(KzmgDiscardMsg(m), KZMSTAT_NOSTATE);
    Ret(m);
    EXPECT_EQ(G()->lReturn, 7);
    EXPECT_EQ(Drain(), "");
}

// The requester is a second process of the same kernel.
class AuthService : public rsdtest::RsdProcess {
protected:
    // The base goes first because the requester's node is taken from the kernel that it sets up.
    void SetUp() override
    {
        rsdtest::RsdProcess::SetUp();
        requester = GETEXTPROCNODE();
        strcpy(requester->szName, "REQ");
    }
    // Undoes SetUp in reverse. Answers only looks at the queue, so the messages are still there
    // and have to be returned before the node that holds them.
    void TearDown() override
    {
        while (msgheader *m = DEQUEUEMSG(&requester->rmqInternal, requester, 1, "test", __LINE__))
            RETMSG(m, requester, 1, "test", __LINE__);
        RETPROCNODE(requester);
        rsdtest::RsdProcess::TearDown();
    }

    // A request as another process sends it: the count, the bytes, and the
    // payload length 2 + ulCarried.
    msgheader *Request(const std::string &bytes, uint16_t usBuffLen, uint32_t ulCarried)
    {
        // usBuffLen and ulCarried are separate so that a test can let the count claim more than
        // the payload holds.
        msgheader *m = Msg(RSD_AUTHENTICATE, RSD_AUTHENTICATE_FIXED + ulCarried);
        auto *r = reinterpret_cast<rsdauthenticate *>(m);
        r->usBuffLen = usBuffLen;
        // The bytes start behind the count. The smaller of the two sizes limits the copy, so it
        // stays inside the message that was allocated.
        memcpy(reinterpret_cast<char *>(m) + sizeof(msgheader) + RSD_AUTHENTICATE_FIXED, bytes.data(),
               std::min<size_t>(bytes.size(), ulCarried));
        // Names the process that gets the answer, which is why the tests look in the requester's
        // queue.
        m->npSender = requester->nPid;
        return m;
    }
    // Handles it as the state machine does in the given state.
    void Handle(msgheader *m, int16_t sState)
    {
        // The state is set by hand before the dispatch and expected to be the same after it: an
        // authentication request does not move the process.
        gprProcNode->sState = sState;
        CallStateMachine(&RXRStates, &gprProcNode->sState, m->ulType, m, gprProcNode, 1, "test", __LINE__);
        EXPECT_EQ(gprProcNode->sState, sState);
        Ret(m);
    }
    // Walks the queue's two lists, normal first and then priority, without taking anything out, so
    // it can be called repeatedly. The pointers stay owned by the queue until TearDown.
    std::vector<msgheader *> Answers()
    {
        std::vector<msgheader *> out;
        for (msgheader *m = requester->rmqInternal.gprmhNormalTop; m != nullptr; m = m->gprmhNext)
            out.push_back(m);
        for (msgheader *m = requester->rmqInternal.gprmhPriorityTop; m != nullptr; m = m->gprmhNext)
            out.push_back(m);
        return out;
    }

    procnode *requester = nullptr;
    // A whole A command of 48 bytes: 5 to open, 17 for the 13-character ~G0 field, 10 for the ~G3
    // field, 12 for the data in braces and 4 for the closing ESC ~~}.
    const std::string command = "\x1b~~A}~G0123456789012}~G3KEY123}~{some data}\x1b~~}";
};

// Follows one good exchange from end to end: the bytes out, the single answer in the requester's
// queue, and the code and identifier kept in the global data.
TEST_F(AuthService, SuccessSendsExactlyOneAnswerWithTheCode)
{
    OpenPort();
    device.AnswerAfter(command.size(), Reply("000", AuthData("RSD009", "FEDCBA9876543210")));
    G()->lReturn = 555;
    Handle(Request(command, static_cast<uint16_t>(command.size()), static_cast<uint32_t>(command.size())),
           RXR_STATE_IDLE);
    EXPECT_EQ(device.Received(), command) << "the bytes go as they came";
    std::vector<msgheader *> answers = Answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]->ulType, RSD_RSP_AUTH);
    // The 16 characters of the code and their NUL.
    EXPECT_EQ(answers[0]->ulLength, 17u);
    EXPECT_EQ(answers[0]->npSender, gprProcNode->nPid);
    EXPECT_STREQ(reinterpret_cast<rsdrspauth *>(answers[0])->acRsdMac, "FEDCBA9876543210");
    EXPECT_STREQ(G()->acRsdMac, "FEDCBA9876543210");
    EXPECT_STREQ(G()->acRsdId, "RSD009");
    // The result travels in the answer message, so the outcome used by the other requests must
    // still hold its marker.
    EXPECT_EQ(G()->lReturn, 555);
    EXPECT_EQ(WriteLengths(), std::vector<int>{static_cast<int>(command.size())});
}

// Only one A command, whole, goes to the device: anything else is refused
// before the port is touched, unanswered, and traced.
TEST_F(AuthService, AnythingButOneACommandIsRefusedWithoutTouchingTheDevice)
{
    const std::string E = "\x1b";
    // The rows break the form in one place at a time: a wrong command letter, something before or
    // behind the command, an ESC inside it, or no proper closing. Two good commands in a row are
    // refused as well.
    const std::vector<std::pair<const char *, std::string>> refused = {
        {"a password change", E + "~~N}~{  hacker}"},
        {"a supervisor log-on closed like an A command", E + "~~P}~{  hacker}" + E + "~~}"},
        {"two A commands", command + command},
        {"an A command and a password change behind it", command + E + "~~N}~{  hacker}"},
        {"an ESC inside", E + "~~A}~G0123456789012}~G3KEY123}~{da" + E + "~~N}ta}" + E + "~~}"},
        {"no closing", E + "~~A}~G0123456789012}~G3KEY123}~{data}"},
        {"bytes before the ESC", "x" + command},
        {"bytes behind the closing", command + "x"},
        {"the opening and the closing overlapping", E + "~~A}~~}"},
        {"nothing", ""},
    };
    OpenPort();
    for (const auto &[name, bytes] : refused) {
        SCOPED_TRACE(name);
        KzmTraceClear();
        // The count agrees with the payload here, so a refusal can only come from the bytes
        // themselves.
        Handle(Request(bytes, static_cast<uint16_t>(bytes.size()), static_cast<uint32_t>(bytes.size())),
               RXR_STATE_IDLE);
        EXPECT_TRUE(WriteLengths().empty()) << "the device was written to";
        EXPECT_TRUE(Answers().empty());
        EXPECT_EQ(rsdtest::CountOf(rsdtest::Comments("rxrstate"),
                                   "Authentication request refused: not one A command"),
                  1u);
    }
    // Read at the far end of the line after all the refusals, as a second check beside the write
    // lengths.
    EXPECT_EQ(Drain(), "");

    // The shortest A command there is still goes, byte for byte.
    const std::string shortest = E + "~~A}" + E + "~~}";
    // Opening and closing alone, 5 + 4 = 9 bytes, which marks the lower edge of what is accepted.
    device.AnswerAfter(shortest.size(), Reply("000", AuthData("RSD012", "0123012301230123")));
    Handle(Request(shortest, static_cast<uint16_t>(shortest.size()), static_cast<uint32_t>(shortest.size())),
           RXR_STATE_IDLE);
    EXPECT_EQ(device.Received(), shortest);
    EXPECT_EQ(Answers().size(), 1u);
}

// The device does reply, but with a status other than 000; the requester gets no message, not even
// one that reports the failure.
TEST_F(AuthService, ADeviceStatusSendsNoAnswer)
{
    OpenPort();
    device.AnswerAfter(command.size(), Reply("020"));
    Handle(Request(command, static_cast<uint16_t>(command.size()), static_cast<uint32_t>(command.size())),
           RXR_STATE_IDLE);
    EXPECT_TRUE(Answers().empty());
}

TEST_F(AuthService, SilenceSendsNoAnswer)
{
    OpenPort();
    // Called before the request, so that the handler reaches its reply limit in the test's time.
    rsdtest::FastTicks();
    Handle(Request(command, static_cast<uint16_t>(command.size()), static_cast<uint32_t>(command.size())),
           RXR_STATE_IDLE);
    // The command did go out in full; what is missing is the device's reply, not the write.
    EXPECT_EQ(Drain(), command);
    EXPECT_TRUE(Answers().empty());
}

// The count says 49 while 48 bytes are carried. The request is refused as a whole; it is not
// shortened to what is there.
TEST_F(AuthService, ACountBeyondThePayloadIsRefused)
{
    OpenPort();
    Handle(Request(command, static_cast<uint16_t>(command.size() + 1), static_cast<uint32_t>(command.size())),
           RXR_STATE_IDLE);
    EXPECT_EQ(Drain(), "");
    EXPECT_TRUE(Answers().empty());
    EXPECT_TRUE(WriteLengths().empty());
}

TEST_F(AuthService, APayloadWithoutTheCountIsRefused)
{
    OpenPort();
    // Built by hand, because Request makes room for the two-byte count in every message. A payload
    // of one byte is too short to hold even that.
    msgheader *m = Msg(RSD_AUTHENTICATE, 1);
    m->npSender = requester->nPid;
    Handle(m, RXR_STATE_IDLE);
    EXPECT_EQ(Drain(), "");
    EXPECT_TRUE(Answers().empty());
}

TEST_F(AuthService, ALongBufferGoesInPiecesTheOutputQueueHolds)
{
    OpenPort();
    const std::string head = "\x1b~~A}~G0123456789012}~G3KEY123}~{", tail = "}\x1b~~}";
    std::string big(5000, '\0');
    // The pattern repeats every 26 bytes and 2048 is not a multiple of 26, so pieces sent twice or
    // in the wrong order would change the text.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + i % 26);
    // Both replacements put in as many bytes as they take out, so the total stays 5000 and the
    // middle is made of plain letters.
    big.replace(0, head.size(), head);
    big.replace(big.size() - tail.size(), tail.size(), tail);
    device.AnswerAfter(big.size(), Reply("000", AuthData("RSD010", "0000111122223333")));
    Handle(Request(big, static_cast<uint16_t>(big.size()), static_cast<uint32_t>(big.size())), RXR_STATE_IDLE);
    EXPECT_EQ(device.Received(), big);
    // 5000 = 2048 + 2048 + 904: full pieces first, then the rest.
    EXPECT_EQ(WriteLengths(), (std::vector<int>{2048, 2048, 904}));
    ASSERT_EQ(Answers().size(), 1u);
    EXPECT_STREQ(reinterpret_cast<rsdrspauth *>(Answers()[0])->acRsdMac, "0000111122223333");
}

// Without OpenPort and in INIT, a well-formed command must still write nothing and answer nobody.
TEST_F(AuthService, BeforeTheSetupThereIsNoPortAndNoAnswer)
{
    Handle(Request(command, static_cast<uint16_t>(command.size()), static_cast<uint32_t>(command.size())),
           RXR_STATE_INIT);
    EXPECT_EQ(Drain(), "");
    EXPECT_TRUE(Answers().empty());
}

TEST_F(AuthService, AStaleReplyIsNotTakenForTheAnswer)
{
    OpenPort();
    // An earlier exchange's reply, answered too late, waits in the queue.
    pty.writeMaster(Reply("000", AuthData("RSD000", "STALESTALESTALE!")));
    // Gives the stale bytes time to reach the input queue before the handler starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Both codes are 16 characters long and both replies are well formed, so only the text tells
    // which one was used.
    device.AnswerAfter(command.size(), Reply("000", AuthData("RSD011", "FRESHFRESHFRESH!")));
    Handle(Request(command, static_cast<uint16_t>(command.size()), static_cast<uint32_t>(command.size())),
           RXR_STATE_IDLE);
    ASSERT_EQ(Answers().size(), 1u);
    EXPECT_STREQ(reinterpret_cast<rsdrspauth *>(Answers()[0])->acRsdMac, "FRESHFRESHFRESH!");
}

} // namespace

namespace {

// A request that gets no code is told why: the reason is traced with the
// requester, in one sentence that names what went wrong and nothing that
// the request or the device's answer held.  How the wait ended is what the
// reader saw, not how long it took: bytes without their CR at the limit
// are no silence.
TEST_F(AuthService, EachRequestWithoutACodeHasItsReason)
{
    struct Case {
        const char *what;
        bool        fSetUp;   // the port is open, the process in IDLE
        std::string reply;    // the device's answer; "" for none
        bool        fSilent;  // the reply limit passes (without a CR)
        int32_t     extra;    // bytes the count claims beyond the payload
        // Follows the requester's pid in the traced sentence; the test joins the two and expects
        // the result once.
        const char *reason;
    } cases[] = {
        {"a status", true, Reply("020"), false, 0, "the device answered status 020"},
        {"a status the reader does not list", true, Reply("099"), false, 0,
         "the device answered status 099, which this system does not list"},
        {"a reply that is no reply", true, "no frame at all\r", false, 0,
         "the device's answer is not a valid reply: no ESC among its first 11 bytes"},
        {"an ESC without its tildes", true, "\x1b~x000 M\r", false, 0,
         "the device's answer is not a valid reply: its ESC is not followed by \"~~\""},
        {"a frame too short for an answer", true, Reply("000", "M"), false, 0,
         "the device's answer is not a valid reply: it is too short for the fields of its command"},
        {"silence", true, "", true, 0, "no answer from the device within 10 seconds"},
        {"bytes without their CR", true, "\x1b~~000 M", true, 0,
         "no whole answer from the device within 10 seconds: 8 bytes came, without the CR that ends one"},
        {"no set-up", false, "", false, 0,
         "RSDSetup has not succeeded yet: no line is open to the device"},
        {"a count beyond the payload", true, "", false, 1,
         "the request holds fewer bytes than its count says"},
    };
    // All cases run in one fixture, so each has to undo its port, its tick setting and its flag
    // before the next.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.fSetUp)
            OpenPort();
        if (c.fSilent)
            rsdtest::FastTicks();
        if (!c.reply.empty())
            device.AnswerAfter(command.size(), c.reply);
        KzmTraceClear();
        // Only the count is raised by extra; the payload keeps its real length, so 1 gives a claim
        // of 49 bytes against 48.
        Handle(Request(command, static_cast<uint16_t>(command.size() + c.extra),
                       static_cast<uint32_t>(command.size())),
               c.fSetUp ? RXR_STATE_IDLE : RXR_STATE_INIT);
        // Waits for the scripted device to finish before its line is drained and closed.
        device.Join();
        EXPECT_TRUE(Answers().empty());
        const std::string traced = "Authentication request of pid " +
                                   std::to_string(requester->nPid) + " not answered: " + c.reason;
        EXPECT_EQ(rsdtest::CountOf(rsdtest::Comments("rxrstate"), traced), 1u)
            << traced << "\n" << ::testing::PrintToString(rsdtest::Comments("rxrstate"));
        // The command's data must not appear in any trace, whatever the reason was.
        for (const std::string &t : rsdtest::Comments("rxrstate"))
            EXPECT_EQ(t.find("some data"), std::string::npos) << t;
        Win16ResetSysCalls();
        if (c.fSetUp) {
            Drain(50); // what the silent device did not read
            CloseCom();
            ComForget(); // a reply the last case left owed: the next starts afresh
            // The case without a set-up runs after others that had one, so a flag left at 1 would
            // hide the reason it expects.
            G()->fRsdSetupDone = 0;
        }
    }
}

} // namespace
