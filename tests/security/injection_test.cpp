// What other programs send stays data: a notification value cannot put a
// command of its own on the line at the next sign-on, and the
// authentication service passes one A command and nothing else.  Another
// process of the kernel plays the other program; the device is the
// simulator, whose frame log shows what reached it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "process/global.h"
#include "process/rxrmsgs.h"
#include "process/rxrsrv.h"
#include "rexx/rxrrexx.h"
#include "support/rexxcall.h"
#include "support/rsdsim_fixture.h"

using qvt::test::CallRexx;
using qvt::test::RsdSim;

namespace {

const std::string ESC = "\x1b";

class Injection : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim.start({}, {});
        setenv("QVTRXR_COM1", sim.devicePath().c_str(), 1);
        gprProcNode = RxrInit();
        ASSERT_NE(gprProcNode, nullptr);
        other = GETEXTPROCNODE();
        strcpy(other->szName, "OTHER");
        ASSERT_EQ(CallRexx(RSDSETUP, {"COM1"}), "0");
    }
    void TearDown() override
    {
        while (msgheader *m = DEQUEUEMSG(&other->rmqInternal, other, 1, "test", __LINE__))
            RETMSG(m, other, 1, "test", __LINE__);
        if (gprProcNode != nullptr)
            RxrCleanUp(gprProcNode);
        RETPROCNODE(other);
        unsetenv("QVTRXR_COM1");
    }

    void Send(uint32_t ulType, const std::string &payload)
    {
        msgheader *m = GETMSG(ulType, static_cast<uint32_t>(payload.size()), other, 1, "test", __LINE__);
        memcpy(m + 1, payload.data(), payload.size());
        ASSERT_EQ(SENDBYPID(gprProcNode->nPid, m, other, 1, "test", __LINE__), KZM_SEND_OK);
    }
    static std::string Field(const std::string &value, size_t size)
    {
        std::string f = value;
        f.resize(size, '\0');
        return f;
    }
    // Lets what the other process sent be handled.
    void Handle() { ASSERT_EQ(CallRexx(RSDBLOCKWAIT, {"-1"}), "0"); }

    std::vector<std::string> Answers()
    {
        std::vector<std::string> out;
        while (msgheader *m = DEQUEUEMSG(&other->rmqInternal, other, 1, "test", __LINE__)) {
            if (m->ulType == RSD_RSP_AUTH)
                out.emplace_back(reinterpret_cast<rsdrspauth *>(m)->acRsdMac);
            RETMSG(m, other, 1, "test", __LINE__);
        }
        return out;
    }

    RsdSim    sim;
    procnode *other = nullptr;
};

// A time stamp or a session key that holds a frame character would end
// its field in the sign-on command and could open a command of its own
// (here a supervisor password change).  It is refused; the sign-on goes out
// with the values held before.
TEST_F(Injection, ANotificationValueCannotAddACommandToTheNextSignon)
{
    Send(RSD_TIMESTMP_RECD, Field("202612221200", 14));
    Send(RSD_SESSKEY_RECD, Field("K3Y123", 7));
    Handle();
    const std::string good = ESC + "~~1}~G0202612221200}~G3K3Y123}~{password        }" + ESC + "~~}";

    const std::vector<std::pair<const char *, std::string>> bad = {
        {"brace", "}" + ESC + "~~N}"}, {"tilde", "12~G3x"},       {"ESC", "12" + ESC},
        {"CR", "12\r"},                {"NUL", std::string("12\0N}", 5)},
    };
    for (const auto &[what, value] : bad) {
        SCOPED_TRACE(what);
        size_t before = sim.framesReceived().size();
        Send(RSD_TIMESTMP_RECD, Field(value, 14));
        Send(RSD_SESSKEY_RECD, Field(value.substr(0, 6), 7));
        Send(RSD_ID_RECD, Field(value.substr(0, 6), 7));
        EXPECT_EQ(CallRexx(RSDSIGNON, {"password"}).size(), 38u);
        std::vector<std::string> frames = sim.framesReceived();
        ASSERT_EQ(frames.size(), before + 1) << "one command, and only one";
        EXPECT_EQ(frames.back(), good) << "the sign-on carries the old values";
        EXPECT_EQ(RxrGlobal()->fTimeStmpRecd + RxrGlobal()->fSessKeyRecd, 2);
    }

    // A good value is still taken.
    Send(RSD_TIMESTMP_RECD, Field("202701010000", 14));
    EXPECT_EQ(CallRexx(RSDSIGNON, {"password"}).size(), 38u);
    EXPECT_NE(sim.framesReceived().back().find("~G0202701010000}"), std::string::npos);
}

// The service takes exactly one A command, whole.  Anything else would let
// another program send a command of its choice through the process, or a
// second one behind the first: it is refused without touching the device,
// and without an answer.
TEST_F(Injection, TheServicePassesOneACommandAndNothingElse)
{
    const std::string good = ESC + "~~A}~G0202612221200}~G3K3Y123}~{the data}" + ESC + "~~}";
    const std::vector<std::pair<const char *, std::string>> refused = {
        {"a supervisor password change", ESC + "~~N}~{  hacker}"},
        {"two A commands", good + good},
        {"an A command with a password change inside", ESC + "~~A}~G0202612221200}~G3K3Y123}~{x}" + ESC +
                                                           "~~N}~{  hacker}" + ESC + "~~}"},
        {"an A command without its closing", ESC + "~~A}~G0202612221200}~G3K3Y123}~{the data}"},
    };
    auto request = [](const std::string &bytes) {
        std::string p(2, '\0');
        uint16_t len = static_cast<uint16_t>(bytes.size());
        memcpy(p.data(), &len, 2);
        return p + bytes;
    };
    const size_t before = sim.framesReceived().size();
    for (const auto &[what, bytes] : refused) {
        SCOPED_TRACE(what);
        Send(RSD_AUTHENTICATE, request(bytes));
        Handle();
        EXPECT_TRUE(Answers().empty());
        EXPECT_EQ(sim.framesReceived().size(), before) << "something reached the device";
    }

    Send(RSD_AUTHENTICATE, request(good));
    Handle();
    std::vector<std::string> frames = sim.framesReceived();
    ASSERT_EQ(frames.size(), before + 1);
    EXPECT_EQ(frames.back(), good) << "the accepted command goes as it came";
    std::vector<std::string> answers = Answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], qvt::test::RsdSimMac(RsdSim::kDefaultKey, good));
}

} // namespace
