// Secrets stay out of the traces: passwords, the session key, the contents
// of an authenticated file and the buffer of an authentication request
// travel to the device and nowhere else.  Each is a distinctive value that
// is searched for in the kernel's ring after every call, and in the trace
// file at the end.
#include <gtest/gtest.h>

#include <kzmtrace.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process/global.h"
#include "process/rxrmsgs.h"
#include "process/rxrsrv.h"
#include "rexx/rsdrxini.h"
#include "rexx/rxrrexx.h"
#include "support/regina.h"
#include "support/rexxcall.h"
#include "support/rsdsim_fixture.h"
#include "support/text.h"

using qvt::test::RsdSim;

// The interpreter's registration: every name is taken.
extern "C" APIRET APIENTRY RexxRegisterFunctionDll(PCSZ, PCSZ, PCSZ) { return 0; }

namespace {

using qvt::test::ReadFile;

const std::string ESC = "\x1b";

// Pairs the value to search for with the label that failure messages print; the label "refused
// password" is also compared as text in the first test, so renaming it there or here alone breaks
// that check.
struct Secret {
    const char *what;
    std::string value;
};

// The tests repeat these values as literals, so a change here must be made there as well, or the
// searches look for something that was not used. The session key has six characters because it
// travels in a 7-byte field with a closing NUL.
const std::vector<Secret> kSecrets = {
    {"sign-on password", "Sg3vOjgqc5ucXp40"},
    {"password change", "Ch4ngePassw0rdQ"},
    {"local sign-on password", "Lc4lPw9z"},
    {"supervisor password", "Sup3rPw7"},
    {"new SP", "NewSp8Qw"},
    {"new UP", "NewUp8Qw"},
    {"refused password", "Rf}sed9z"},
    {"session key", "K7q9Zx"},
    {"file contents", "FileContentSecret-0815"},
    {"authentication request", "AuthServiceSecretData"},
};

// Every place a trace record keeps text.
void ExpectRingClean(const std::string &after)
{
    // The three texts are joined with spaces, which no secret contains, so a match cannot arise
    // across two fields. A failed ASSERT leaves this helper only; the calling test goes on.
    for (const KzmTraceRecord &r : KzmTraceSnapshot())
        for (const Secret &s : kSecrets)
            ASSERT_EQ((r.sText + " " + r.sModule + " " + r.sProcess).find(s.value), std::string::npos)
                << s.what << " in a trace record after " << after << ": " << r.sText;
}

// The fixture does not create the process node itself: each test starts with InitializeRsdRxApi,
// and Send needs gprProcNode after that.
class Secrets : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim.start({}, {});
        trace = sim.dir() + "/trace";
        setenv("QVTRXR_COM1", sim.devicePath().c_str(), 1);
        // Set before KzmTraceReopen, so that the reopen directs the trace to the file in the
        // simulator's directory.
        setenv("QVTKZM_TRACE", trace.c_str(), 1);
        ASSERT_TRUE(KzmTraceReopen());
        // Drops the records of earlier tests in this process, so that a match belongs to the test
        // now running.
        KzmTraceClear();
        other = GETEXTPROCNODE();
        strcpy(other->szName, "OTHER");
    }
    void TearDown() override
    {
        // The node is null if a test failed before its initialization.
        if (gprProcNode != nullptr)
            RxrCleanUp(gprProcNode);
        RETPROCNODE(other);
        // Unset before the reopen, so that later tests do not go on tracing into this simulator's
        // directory.
        unsetenv("QVTKZM_TRACE");
        KzmTraceReopen();
        unsetenv("QVTRXR_COM1");
    }

    std::string Call(qvt::test::RexxFunction fn, std::vector<std::string> args, const char *what)
    {
        std::string sValue = qvt::test::CallRexx(fn, std::move(args));
        ExpectRingClean(what);
        return sValue;
    }

    // The size given to GETMSG is that of the payload alone, which is copied right behind the
    // header. Sending just queues the message; the tests let RSDBlockWait handle it.
    void Send(uint32_t ulType, const std::string &payload)
    {
        msgheader *m = GETMSG(ulType, static_cast<uint32_t>(payload.size()), other, 1, "test", __LINE__);
        memcpy(m + 1, payload.data(), payload.size());
        ASSERT_EQ(SENDBYPID(gprProcNode->nPid, m, other, 1, "test", __LINE__), KZM_SEND_OK);
    }

    RsdSim      sim;
    std::string trace;
    procnode   *other = nullptr;
};

TEST_F(Secrets, NeverReachTheRingOrTheTraceFile)
{
    ASSERT_EQ(Call(INITIALIZERSDRXAPI, {}, "InitializeRsdRxApi"), "0");
    ASSERT_EQ(Call(RSDSETUP, {"COM1"}, "RSDSetup"), "0");
    // The explicit length keeps the NULs, at which a plain C string would end: 12 digits and 2
    // NULs fill the 14-byte time stamp, 6 characters and 1 NUL the 7-byte key.
    Send(RSD_TIMESTMP_RECD, std::string("202612221200\0\0", 14));
    Send(RSD_SESSKEY_RECD, std::string("K7q9Zx\0", 7));
    ASSERT_EQ(Call(RSDBLOCKWAIT, {"-1"}, "the notifications"), "0");

    EXPECT_EQ(Call(RSDSIGNON, {"Sg3vOjgqc5ucXp40"}, "RSDSignon").size(), 38u);
    EXPECT_EQ(Call(RSDCHANGEPSWD, {"Ch4ngePassw0rdQ"}, "RSDChangePswd").size(), 32u);
    EXPECT_EQ(Call(RSDLOCALSIGNON, {"Lc4lPw9z"}, "RSDLocalSignon"), "0");
    EXPECT_EQ(Call(RSDLOGONASSUP, {"Sup3rPw7"}, "RSDLogonAsSup"), "0");
    EXPECT_EQ(Call(RSDCHANGESP, {"NewSp8Qw"}, "RSDChangeSP"), "0");
    EXPECT_EQ(Call(RSDCHANGEUP, {"NewUp8Qw"}, "RSDChangeUP"), "0");
    // The } would end a field of the command, so the call gives 18. The value must still not show
    // up in the trace of the refusal.
    EXPECT_EQ(Call(RSDLOCALSIGNON, {"Rf}sed9z"}, "a refused password"), "18");

    std::string file = sim.dir() + "/document.txt";
    // The temporary stream is destroyed at the end of this statement, which writes out and closes
    // the file before RSDAuth reads it.
    std::ofstream(file) << "12345678 FileContentSecret-0815\nsecond line\n";
    EXPECT_EQ(Call(RSDAUTH, {file}, "RSDAuth"), "202612221200");

    const std::string request = ESC + "~~A}~G0202612221200}~G3K7q9Zx}~{AuthServiceSecretData}" + ESC + "~~}";
    // A request is a two-byte length in the machine's byte order, then the command. Here the
    // command has 59 bytes, so usLen is 59 and the payload 61 bytes long.
    std::string payload(2, '\0');
    uint16_t usLen = static_cast<uint16_t>(request.size());
    memcpy(payload.data(), &usLen, 2);
    Send(RSD_AUTHENTICATE, payload + request);
    ASSERT_EQ(Call(RSDBLOCKWAIT, {"500"}, "the authentication request"), "0");
    // The answer arrives in the other process's own queue; once taken out, it has to be given back
    // with RETMSG.
    msgheader *answer = DEQUEUEMSG(&other->rmqInternal, other, 1, "test", __LINE__);
    ASSERT_NE(answer, nullptr) << "the authentication request was not answered";
    EXPECT_EQ(answer->ulType, RSD_RSP_AUTH);
    RETMSG(answer, other, 1, "test", __LINE__);
    ASSERT_EQ(Call(RSDRESET, {}, "RSDReset"), "0");

    // The values really went to the device: their absence from the traces
    // means something.
    std::string received;
    for (const std::string &f : sim.framesReceived())
        received += f;
    for (const Secret &s : kSecrets)
        if (std::string(s.what) != "refused password") {
            EXPECT_NE(received.find(s.value), std::string::npos) << s.what << " was not sent";
        }

    // Flushed first, so that the file holds the records of the last calls too. The search for a
    // known trace text then rules out an empty file, in which no secret would be found either.
    KzmTraceFlush();
    std::string text = ReadFile(trace);
    EXPECT_NE(text.find("WriteComm Length="), std::string::npos) << "the trace file holds the traces";
    for (const Secret &s : kSecrets)
        EXPECT_EQ(text.find(s.value), std::string::npos) << s.what << " in the trace file";
}

// The reply buffer holds a reply only while it is decoded; "RSDReset"
// withdraws the last code and answer too.  The process's memory is read
// where they were (the state record and the reply buffer) after each step.
TEST_F(Secrets, NoCodeOrAnswerLingersInTheProcess)
{
    ASSERT_EQ(Call(INITIALIZERSDRXAPI, {}, "InitializeRsdRxApi"), "0");
    ASSERT_EQ(Call(RSDSETUP, {"COM1"}, "RSDSetup"), "0");
    Send(RSD_TIMESTMP_RECD, std::string("202612221200\0\0", 14));
    Send(RSD_SESSKEY_RECD, std::string("K7q9Zx\0", 7));
    ASSERT_EQ(Call(RSDBLOCKWAIT, {"-1"}, "the notifications"), "0");
    global *g = RxrGlobal();
    const std::string buffer0(RXR_COMM_BUFF_SIZE, '\0');
    // Copies the full size, so bytes behind a NUL count as well. It captures g by reference and
    // therefore follows the pointer when it is fetched again after the reset.
    auto buffer = [&] { return std::string(g->gpcCommBuff, RXR_COMM_BUFF_SIZE); };

    std::string answer = Call(RSDSIGNON, {"Sg3vOjgqc5ucXp40"}, "RSDSignon");
    ASSERT_EQ(answer.size(), 38u);
    EXPECT_EQ(buffer(), buffer0) << "the sign-on reply stayed in the reply buffer";
    std::string file = sim.dir() + "/document.txt";
    std::ofstream(file) << "12345678 FileContentSecret-0815\n";
    ASSERT_EQ(Call(RSDAUTH, {file}, "RSDAuth"), "202612221200");
    std::string code = g->acRsdMac;
    ASSERT_EQ(code.size(), 16u);
    EXPECT_EQ(buffer(), buffer0) << "the authentication reply stayed in the reply buffer";
    const std::string request = ESC + "~~A}~G0202612221200}~G3K7q9Zx}~{AuthServiceSecretData}" + ESC + "~~}";
    std::string payload(2, '\0');
    uint16_t usLen = static_cast<uint16_t>(request.size());
    memcpy(payload.data(), &usLen, 2);
    Send(RSD_AUTHENTICATE, payload + request);
    ASSERT_EQ(Call(RSDBLOCKWAIT, {"-1"}, "the authentication request"), "0");
    msgheader *m = DEQUEUEMSG(&other->rmqInternal, other, 1, "test", __LINE__);
    ASSERT_NE(m, nullptr);
    // Copied out before RETMSG gives the message back.
    std::string serviceCode = reinterpret_cast<rsdrspauth *>(m)->acRsdMac;
    RETMSG(m, other, 1, "test", __LINE__);
    EXPECT_EQ(buffer(), buffer0) << "the service's reply stayed in the reply buffer";
    // The service's code has replaced the one from RSDAuth in the record, so the reset has this
    // one to withdraw.
    EXPECT_EQ(std::string(g->acRsdMac), serviceCode);

    ASSERT_EQ(Call(RSDRESET, {}, "RSDReset"), "0");
    g = RxrGlobal();
    // Taken as raw bytes, so that the search covers the whole record and not just its named text
    // fields.
    std::string record(reinterpret_cast<const char *>(g), sizeof *g);
    // The answer is also searched for without its first 6 characters, leaving 32 of 38: a copy
    // whose beginning was overwritten would escape the search for the whole.
    for (const std::string &secret : {answer, answer.substr(6), code, serviceCode, std::string("K7q9Zx")}) {
        EXPECT_EQ(record.find(secret), std::string::npos) << secret << " in the state record";
        EXPECT_EQ(buffer().find(secret), std::string::npos) << secret << " in the reply buffer";
    }
    // A leading NUL makes each of the four fields an empty string.
    EXPECT_EQ(g->acRetStr[0] + g->acRsdMac[0] + g->acSessKey[0] + g->acTimeStamp[0], 0);
    EXPECT_EQ(buffer(), buffer0);
}

// The same through the interpreter: the procedure's passwords are not in
// the trace file that the library writes.
TEST(SecretsRexx, PasswordsOfAProcedureStayOutOfTheTraceFile)
{
    RsdSim sim;
    sim.start({}, {});
    const std::string trace = sim.dir() + "/trace";
    // The library runs in the interpreter's process here, so the trace path goes in through its
    // environment, and the file is read after the run. Eight calls give eight lines of output, the
    // refused password's included.
    auto run = qvt::test::RunDriver({"InitializeRsdRxApi", "RSDSetup|COM1", "RSDLocalSignon|Lc4lPw9z",
                                     "RSDLogonAsSup|Sup3rPw7", "RSDChangeSP|NewSp8Qw", "RSDChangeUP|NewUp8Qw",
                                     "RSDLocalSignon|Rf}sed9z", "RSDSignon|Sg3vOjgqc5ucXp40"},
                                    {{"QVTRXR_COM1", sim.devicePath()}, {"QVTKZM_TRACE", trace}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.lines().size(), 8u) << run.out;
    std::string text = ReadFile(trace);
    EXPECT_NE(text.find("WriteComm Length="), std::string::npos) << "the trace file holds the traces";
    for (const Secret &s : kSecrets)
        EXPECT_EQ(text.find(s.value), std::string::npos) << s.what << " in the trace file";
}

} // namespace
