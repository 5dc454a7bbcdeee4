// The handlers against the RSD simulator: the device's code over the file
// authentication frame and its answer to a sign-on come back into global
// exactly as the simulator computed them over the bytes it received.
#include <chrono>
#include <thread>
#include <unistd.h>

#include "handlers/rxrstate.h"
#include "process/rxrstates.h"
#include "rsd_testutil.h"
#include "support/interrupt.h"
#include "support/rsdsim_fixture.h"

namespace {

using qvt::test::RsdSim;
using rsdtest::kEsc;

class WithSimulator : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim.start({}, rules);
        setenv("QVTRXR_COM1", sim.devicePath().c_str(), 1);
        gprProcNode = RxrInit();
        ASSERT_NE(gprProcNode, nullptr);
        msgheader *m = GETMSG(RXR_RSD_SETUP, RxrPayloadSize<rxrrsdsetup>(), gprProcNode, 1, "test", __LINE__);
        strcpy(reinterpret_cast<rxrrsdsetup *>(m)->acCommPort, "COM1");
        // The handler runs inside this call, so its results stand in global when it returns and
        // the message can be given back at once.
        CallStateMachine(&RXRStates, &gprProcNode->sState, m->ulType, m, gprProcNode, 1, "test", __LINE__);
        RETMSG(m, gprProcNode, 1, "test", __LINE__);
        ASSERT_EQ(gprProcNode->sState, RXR_STATE_IDLE);
        ASSERT_TRUE(sim.waitFrames(1, 5000));
        strcpy(G()->acTimeStamp, "123456789012");
        strcpy(G()->acSessKey, "KEY123");
        G()->fTimeStmpRecd = G()->fSessKeyRecd = 1;
        // A negative block wait means no pause before the write, so the file authentication frame
        // goes out without delay.
        G()->sBlockWait = -1;
    }
    void TearDown() override
    {
        if (gprProcNode != nullptr)
            RxrCleanUp(gprProcNode);
        unsetenv("QVTRXR_COM1");
        gfpAuthPending = nullptr;
    }
    global *G() { return RxrGlobal(); }

    // Runs one message through the state machine.
    void Dispatch(msgheader *m)
    {
        CallStateMachine(&RXRStates, &gprProcNode->sState, m->ulType, m, gprProcNode, 1, "test", __LINE__);
        RETMSG(m, gprProcNode, 1, "test", __LINE__);
    }
    // An RSDAuth of text, as the REXX function hands it over.
    void Authenticate(const std::string &text)
    {
        char path[] = "/tmp/qvt-sim-auth-XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
        FILE *fp = fopen(path, "rb");
        unlink(path);
        ASSERT_NE(fp, nullptr);
        msgheader *m = GETMSG(RXR_AUTH, RxrPayloadSize<rxrauth>(), gprProcNode, 1, "test", __LINE__);
        reinterpret_cast<rxrauth *>(m)->fp = fp;
        gfpAuthPending = fp;
        Dispatch(m);
    }
    void LocalSignon(const char *pszPassword)
    {
        msgheader *m = GETMSG(RXR_LOCAL_SIGNON, RxrPayloadSize<rxrlocalsignon>(), gprProcNode, 1, "test", __LINE__);
        strcpy(reinterpret_cast<rxrlocalsignon *>(m)->acPassword, pszPassword);
        Dispatch(m);
    }

    RsdSim                   sim;
    std::vector<std::string> rules;
};

// Text of three blocks, none of it special.
std::string ThreeBlocks()
{
    std::string s(3 * 512, 'x');
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<char>('a' + i % 26);
    return s;
}

const std::string kHeader = kEsc + "~~A}~G0123456789012}~G3KEY123}~{";
const std::string kTrailer = "}" + kEsc + "~~}";

// Ctrl-C in the pause before the second block: no further block goes, but
// the frame is closed, so that the device takes the next command as a
// command and not as text of the frame.  Its answer to the frame is owed,
// and thrown away before the next command, which gets its own.
TEST_F(WithSimulator, AnRSDAuthInterruptedMidTextClosesItsFrameBeforeTheNextCommand)
{
    G()->sBlockWait = 400;
    {
        qvt::test::TestInterrupt irq;
        irq.FireAfter(std::chrono::milliseconds(1000)); // header at 400 ms, the first block at 800
        Authenticate(ThreeBlocks());
        ASSERT_TRUE(irq.Fired());
    }
    EXPECT_EQ(G()->lReturn, 21);
    G()->sBlockWait = -1;
    G()->lReturn = 0;
    LocalSignon("abc");
    EXPECT_EQ(G()->lReturn, 0) << "the Q command got another answer than its own";
    ASSERT_TRUE(sim.waitFrames(3, 5000));
    std::vector<std::string> frames = sim.framesReceived();
    ASSERT_EQ(frames.size(), 3u);
    // The header, some whole blocks (one, unless the machine was slow), the trailer.
    const std::string &a = frames[1];
    ASSERT_GE(a.size(), kHeader.size() + kTrailer.size());
    EXPECT_EQ(a.substr(0, kHeader.size()), kHeader);
    EXPECT_EQ(a.substr(a.size() - kTrailer.size()), kTrailer) << "the frame was not closed";
    std::string text = a.substr(kHeader.size(), a.size() - kHeader.size() - kTrailer.size());
    EXPECT_LT(text.size(), ThreeBlocks().size()) << "a block went after the interrupt";
    EXPECT_EQ(text, ThreeBlocks().substr(0, text.size()));
    EXPECT_EQ(text.size() % 512, 0u);
    EXPECT_EQ(frames[2], kEsc + "~~Q}~{     abc}");
}

// The device gone in the middle of the text: nothing more goes, and the
// line opened again once it is back starts afresh, inside no frame.
TEST_F(WithSimulator, AnRSDAuthWhoseLineWentAwayLeavesTheReopenedLineClean)
{
    G()->sBlockWait = 300;
    std::thread pull([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(750)); // after the first block
        sim.unplug();
    });
    Authenticate(ThreeBlocks());
    pull.join();
    EXPECT_EQ(G()->lReturn, 21);
    sim.replug();
    G()->sBlockWait = -1;
    G()->lReturn = 0;
    LocalSignon("abc");
    EXPECT_EQ(G()->lReturn, 0);
    ASSERT_TRUE(sim.waitFrames(3, 5000));
    std::vector<std::string> frames = sim.framesReceived();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[2], kEsc + "~~Q}~{     abc}") << "the new line began with something else";
}

TEST_F(WithSimulator, TheSetupStoresTheDevicesIdentifier)
{
    EXPECT_EQ(G()->fRsdSetupDone, 1);
    EXPECT_STREQ(G()->acRsdId, RsdSim::kDefaultRsdId);
    EXPECT_EQ(sim.framesReceived().at(0), kEsc + "~~X}");
}

TEST_F(WithSimulator, TheCodeOfAFileIsTheOneTheDeviceComputedOverTheFrame)
{
    char path[] = "/tmp/qvt-sim-auth-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string text;
    for (int i = 0; i < 40; ++i)
        text += "line " + std::to_string(i) + " of the file\r\n";
    // The literal is split because "a" and "f" are hex digits and would otherwise be read as part
    // of the \x1a escape. The text behind the 0x1A byte must not show up in the frame.
    text += "\x1a" "after the end";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);

    FILE *fp = fopen(path, "rb");
    ASSERT_NE(fp, nullptr);
    msgheader *m = GETMSG(RXR_AUTH, RxrPayloadSize<rxrauth>(), gprProcNode, 1, "test", __LINE__);
    reinterpret_cast<rxrauth *>(m)->fp = fp;
    gfpAuthPending = fp;
    CallStateMachine(&RXRStates, &gprProcNode->sState, m->ulType, m, gprProcNode, 1, "test", __LINE__);
    RETMSG(m, gprProcNode, 1, "test", __LINE__);
    unlink(path);

    EXPECT_EQ(G()->lReturn, 9999);
    // Frame 0 is the set-up's, so the authentication is the second one, at index 1.
    ASSERT_TRUE(sim.waitFrames(2, 5000));
    std::string frame = sim.framesReceived().at(1);
    std::string converted;
    for (int i = 0; i < 40; ++i)
        converted += "line " + std::to_string(i) + " of the file ";
    EXPECT_EQ(frame, kEsc + "~~A}~G0123456789012}~G3KEY123}~{" + converted + "}" + kEsc + "~~}");
    EXPECT_EQ(std::string(G()->acRsdMac), qvt::test::RsdSimMac(RsdSim::kDefaultKey, frame));
    EXPECT_EQ(strlen(G()->acRsdMac), 16u);
}

TEST_F(WithSimulator, TheSignonAnswerIsTheIdentifierAndTheDevicesText)
{
    msgheader *m = GETMSG(RXR_SIGNON, RxrPayloadSize<rxrsignon>(), gprProcNode, 1, "test", __LINE__);
    strcpy(reinterpret_cast<rxrsignon *>(m)->acPassword, "secret          ");
    CallStateMachine(&RXRStates, &gprProcNode->sState, m->ulType, m, gprProcNode, 1, "test", __LINE__);
    RETMSG(m, gprProcNode, 1, "test", __LINE__);
    EXPECT_EQ(G()->lReturn, 9999);
    ASSERT_TRUE(sim.waitFrames(2, 5000));
    std::string frame = sim.framesReceived().at(1);
    EXPECT_EQ(std::string(G()->acRetStr), std::string(RsdSim::kDefaultRsdId) + qvt::test::RsdSimAnswer(frame));
}

class WithNoisySimulator : public WithSimulator {
protected:
    void SetUp() override
    {
        // The rules must be in place before the base SetUp runs, because it hands them to
        // sim.start.
        rules = {"Q:noise=10,data=X", "P:chunk=3,gap=30,data=0"};
        WithSimulator::SetUp();
    }
};

TEST_F(WithNoisySimulator, NoiseAndPiecesStillMakeAReply)
{
    msgheader *m = GETMSG(RXR_LOCAL_SIGNON, RxrPayloadSize<rxrlocalsignon>(), gprProcNode, 1, "test", __LINE__);
    strcpy(reinterpret_cast<rxrlocalsignon *>(m)->acPassword, "abc");
    CallStateMachine(&RXRStates, &gprProcNode->sState, m->ulType, m, gprProcNode, 1, "test", __LINE__);
    RETMSG(m, gprProcNode, 1, "test", __LINE__);
    EXPECT_EQ(G()->lReturn, 11);

    // Cleared so that the value checked below comes from the second request and not from the 11 of
    // the first.
    G()->lReturn = 0;
    m = GETMSG(RXR_LOGON_AS_SUP, RxrPayloadSize<rxrlogonassup>(), gprProcNode, 1, "test", __LINE__);
    strcpy(reinterpret_cast<rxrlogonassup *>(m)->acPassword, "abc");
    CallStateMachine(&RXRStates, &gprProcNode->sState, m->ulType, m, gprProcNode, 1, "test", __LINE__);
    RETMSG(m, gprProcNode, 1, "test", __LINE__);
    EXPECT_EQ(G()->lReturn, 12);
}

} // namespace
