// Loading the package into the real interpreter.
#include <gtest/gtest.h>

#include "support/regina.h"

using qvt::test::RunDriver;

namespace {

// Used both to build the queries and to label failures, so the order here is the order of the
// output lines from the third on.
const char *const kNames[] = {"RSDSetup",     "RSDChangePswd", "RSDLocalSignon", "RSDSignon",
                              "RSDAuth",      "RSDLogonAsSup", "RSDChangeSP",    "RSDChangeUP",
                              "RSDBlockWait", "RSDReset"};

TEST(RexxRegistration, InitializeRegistersTheTenFunctionsOnce)
{
    std::vector<std::string> calls = {"InitializeRsdRxApi", "InitializeRsdRxApi"};
    for (const char *name : kNames)
        calls.push_back(std::string("RxFuncQuery|") + name);
    auto run = RunDriver(calls);
    ASSERT_EQ(run.status, 0) << run.err;
    auto lines = run.lines();
    // Two initialisations and ten queries, one line each.
    ASSERT_EQ(lines.size(), 12u) << run.out << run.err;
    EXPECT_EQ(lines[0], "InitializeRsdRxApi => 0");
    // A repeated call gives -1 but leaves the registrations standing, as the queries after it
    // show.
    EXPECT_EQ(lines[1], "InitializeRsdRxApi => -1");
    // RxFuncQuery gives 0 for a registered function and 1 for an unknown one.
    for (size_t i = 0; i < 10; ++i)
        EXPECT_EQ(lines[2 + i], "RxFuncQuery => 0") << kNames[i];
}

TEST(RexxRegistration, AnArgumentIsAnIncorrectCall)
{
    auto run = RunDriver({"InitializeRsdRxApi|extra", "InitializeRsdRxApi"});
    ASSERT_EQ(run.status, 0) << run.err;
    auto lines = run.lines();
    ASSERT_EQ(lines.size(), 2u) << run.out << run.err;
    // The error replaces the value, so this line has no arrow.
    EXPECT_EQ(lines[0], "InitializeRsdRxApi !! SYNTAX 40");
    // A 0 and not the -1 of a repeated call, so the refused call did not count as the first.
    EXPECT_EQ(lines[1], "InitializeRsdRxApi => 0") << "nothing was made by the refused call";
}

} // namespace
