// INITIALIZERSDRXAPI against a stand-in for the interpreter's registration.
// The program's own RexxRegisterFunctionDll takes the place of Regina's for
// the library loaded into it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process/rxrsrv.h"
#include "rexx/rsdrxini.h"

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

} // namespace
