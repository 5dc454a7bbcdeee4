// INITIALIZERSDRXAPI against a stand-in for the interpreter's registration.
// The program's own RexxRegisterFunctionDll takes the place of Regina's for
// the library loaded into it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "kzmjournal.h"
#include "process/rxrsrv.h"
#include "rexx/rsdrxini.h"
#include "rexx/rxrrexx.h"
#include "support/rexxcall.h"

namespace {

// Records what INITIALIZERSDRXAPI asks of the interpreter and plays back prepared answers. The
// library's calls land in the RexxRegisterFunctionDll defined here, which appends to gCalls and
// answers from gAnswers; both are globals because the C function gets no test object. The fixture
// empties them before a test and ends a process that the call left behind, since a living one
// changes the next call's result to "-1".
struct Registration {
    std::string name, module, entry;
};
std::vector<Registration> gCalls;
std::vector<APIRET> gAnswers; // answer for call i; 0 past the end

} // namespace

extern "C" APIRET APIENTRY RexxRegisterFunctionDll(PCSZ name, PCSZ module, PCSZ entry)
{
    // The index is taken before the call is appended, so the first call gets gAnswers[0].
    size_t i = gCalls.size();
    gCalls.push_back({name, module, entry});
    return i < gAnswers.size() ? gAnswers[i] : 0;
}

namespace {

class Registering : public ::testing::Test {
protected:
    void SetUp() override
    {
        gCalls.clear();
        gAnswers.clear();
    }
    void TearDown() override
    {
        if (gprProcNode != nullptr)
            RxrCleanUp(gprProcNode);
    }

    // Calls INITIALIZERSDRXAPI; returns its return value and fills value.
    APIRET Call(std::string &value, ULONG argc = 0)
    {
        char acBuf[256] = "untouched";
        // The length 9 is that of "untouched", so a call that leaves the result alone gives back
        // exactly that word.
        RXSTRING r{9, acBuf};
        RXSTRING arg{1, const_cast<char *>("x")};
        APIRET rc = INITIALIZERSDRXAPI("InitializeRsdRxApi", argc, &arg, "SESSION", &r);
        value.assign(r.strptr, r.strlength);
        return rc;
    }
};

// The order is part of the check: entry i must be the i-th name registered.
const std::vector<std::string> kNames = {"RSDSetup",      "RSDChangePswd", "RSDLocalSignon",
                                         "RSDSignon",     "RSDAuth",       "RSDLogonAsSup",
                                         "RSDChangeSP",   "RSDChangeUP",   "RSDBlockWait",
                                         "RSDReset"};

TEST_F(Registering, TenNamesInTableOrderWithTheModuleAndTheSameEntry)
{
    std::string value;
    EXPECT_EQ(Call(value), 0u);
    EXPECT_EQ(value, "0");
    ASSERT_EQ(gCalls.size(), 10u);
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(gCalls[i].name, kNames[i]);
        EXPECT_EQ(gCalls[i].module, "QVTRXR.DLL");
        EXPECT_EQ(gCalls[i].entry, kNames[i]);
    }
    EXPECT_NE(gprProcNode, nullptr);
}

TEST_F(Registering, AlreadyRegisteredCountsAsSuccess)
{
    // An answer of 10 means the name is already registered; mixed with a 0, it still gives "0" and
    // all ten calls.
    gAnswers = {10, 0, 10, 10, 10, 10, 10, 10, 10, 10};
    std::string value;
    EXPECT_EQ(Call(value), 0u);
    EXPECT_EQ(value, "0");
    EXPECT_EQ(gCalls.size(), 10u);
}

TEST_F(Registering, RefusalOfTheFifthNameStopsTheLoop)
{
    // The 10 at the third name does not stop the loop, but the 1002 at the fifth does. That code
    // becomes the REXX result, while the function itself still returns 0.
    gAnswers = {0, 0, 10, 0, 1002};
    std::string value;
    EXPECT_EQ(Call(value), 0u);
    EXPECT_EQ(value, "1002");
    EXPECT_EQ(gCalls.size(), 5u);
}

TEST_F(Registering, SecondCallWhileTheProcessLivesGivesMinusOne)
{
    std::string value;
    Call(value);
    gCalls.clear();
    EXPECT_EQ(Call(value), 0u);
    EXPECT_EQ(value, "-1");
    EXPECT_TRUE(gCalls.empty());

    // Once the process has ended, a new one is made and registered again.
    RxrCleanUp(gprProcNode);
    EXPECT_EQ(Call(value), 0u);
    EXPECT_EQ(value, "0");
    EXPECT_EQ(gCalls.size(), 10u);
}

// What the journal gets for the call's end: its priority, and its reason.
std::vector<std::map<std::string, std::string>> gJournal;

int CatchJournal(const struct iovec *iov, int n)
{
    std::map<std::string, std::string> e;
    for (int i = 0; i < n; ++i) {
        std::string field(static_cast<const char *>(iov[i].iov_base), iov[i].iov_len);
        auto eq = field.find('=');
        e[field.substr(0, eq)] = eq == std::string::npos ? "" : field.substr(eq + 1);
    }
    if (e["QVTKZM_CALL"] == "InitializeRsdRxApi")
        gJournal.push_back(e);
    return 0;
}

// A process that exists already is what the caller asked for: its -1 is
// no failure, and the journal gets it at info, without a reason; a -1 for
// a process that cannot be made, and a registration the interpreter
// refuses, are failures, with their reason.
TEST_F(Registering, MinusOneForAProcessThatExistsIsNoFailureInTheJournal)
{
    setenv("QVTKZM_LOG", "journal", 1);
    kzm::JournalReset();
    kzm::JournalSink before = kzm::SetJournalSink(CatchJournal);
    gJournal.clear();
    std::string value;
    Call(value);
    EXPECT_EQ(Call(value), 0u);
    EXPECT_EQ(value, "-1");
    RxrCleanUp(gprProcNode);
    gCalls.clear();
    gAnswers = {0, 1002};
    EXPECT_EQ(Call(value), 0u);
    EXPECT_EQ(value, "1002");
    kzm::SetJournalSink(before);
    unsetenv("QVTKZM_LOG");
    kzm::JournalReset();

    ASSERT_EQ(gJournal.size(), 3u);
    EXPECT_EQ(gJournal[0]["MESSAGE"], "InitializeRsdRxApi: code 0");
    EXPECT_EQ(gJournal[1]["MESSAGE"], "InitializeRsdRxApi: code -1");
    EXPECT_EQ(gJournal[1]["PRIORITY"], "6") << "info: no failure";
    EXPECT_EQ(gJournal[1].count("QVTKZM_REASON"), 0u);
    EXPECT_EQ(gJournal[2]["PRIORITY"], "4");
    EXPECT_EQ(gJournal[2]["QVTKZM_REASON"], "the interpreter refused to register RSDChangePswd (code 1002)");
}

TEST_F(Registering, AnArgumentLeavesTheResultUntouched)
{
    std::string value;
    // A wrong argument count is reported by the return value 1, before a process is made or a name
    // registered.
    EXPECT_EQ(Call(value, 1), 1u);
    EXPECT_EQ(value, "untouched");
    EXPECT_TRUE(gCalls.empty());
    EXPECT_EQ(gprProcNode, nullptr);
}

// In the child of a fork no call gets its turn, and each still tests its
// arguments first: an incorrect call returns 1 and leaves the value as it
// was; a correct one gives 24 at once, with the return value 0.
TEST_F(Registering, InAForkedChildEveryFunctionTestsItsArgumentsFirst)
{
    std::string value;
    ASSERT_EQ(Call(value), 0u);
    ASSERT_EQ(value, "0");
    using qvt::test::RexxFunction;
    const struct Case {
        const char              *name;
        RexxFunction             fn;
        std::vector<std::string> wrong, right;
    } cases[] = {
        {"InitializeRsdRxApi", INITIALIZERSDRXAPI, {"x"}, {}},
        {"RSDSetup", RSDSETUP, {}, {"COM1"}},
        {"RSDChangePswd", RSDCHANGEPSWD, {"password1", "x"}, {"password1"}},
        {"RSDLocalSignon", RSDLOCALSIGNON, {""}, {"pw"}},
        {"RSDSignon", RSDSIGNON, {}, {"pw"}},
        {"RSDAuth", RSDAUTH, {"a", "b"}, {"/etc/hostname"}},
        {"RSDLogonAsSup", RSDLOGONASSUP, {}, {"pw"}},
        {"RSDChangeSP", RSDCHANGESP, {}, {"pw"}},
        {"RSDChangeUP", RSDCHANGEUP, {}, {"pw"}},
        {"RSDBlockWait", RSDBLOCKWAIT, {}, {"5"}},
        {"RSDReset", RSDRESET, {"x"}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::vector<RXSTRING> argv;
            std::vector<std::string> wrong = c.wrong;
            for (std::string &a : wrong)
                argv.push_back(RXSTRING{a.size(), a.data()});
            char acBuf[16] = "untouched";
            RXSTRING r{9, acBuf};
            if (c.fn(c.name, argv.size(), argv.data(), "SESSION", &r) != 1)
                _exit(1);
            if (std::string(r.strptr, r.strlength) != "untouched")
                _exit(2);
            APIRET rc = 0;
            if (qvt::test::CallRexx(c.fn, c.right, &rc) != "24" || rc != 0)
                _exit(3);
            _exit(0);
        }
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: an incorrect call did not return 1; 2: its value was "
                                             "written; 3: a correct call did not give 24";
    }
}

} // namespace
