// The real RXR process under regina hosts the bus: kzmsend, started from
// the procedure, reaches it during the procedure's later REXX calls.
#include "bustest.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/paths.h"
#include "support/regina.h"
#include "support/text.h"

namespace {

using qvt::test::ReadFile;

namespace fs = std::filesystem;

TEST(BusUnderRegina, ANotificationReachesTheRxrProcessDuringItsNextCalls)
{
    char tmpl[] = "/tmp/bus_rexx.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl, bus = dir + "/bus", trace = dir + "/trace";

    // The procedure receives the kzmsend command line as its arguments. The test judges the run by
    // the exit status, the files in dir and the trace, all read after RunRexx has returned.
    qvt::test::RexxRun run = qvt::test::RunRexx(
        qvt::test::SourceDir() + "/tests/bus/procs/notify.rexx", "",
        {{"QVTKZM_BUS", bus}, {"QVTKZM_TRACE", trace}},
        {qvt::test::BinDir() + "/kzmsend", dir, "--timeout", "10", "timestamp", "2024"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadFile(dir + "/rc"), "0\n") << ReadFile(dir + "/out");

    std::string t = ReadFile(trace);
    size_t listening = t.find("BUS listening on " + bus);
    size_t sent = t.find("BUS SEND type=2000 name=RSD_TIMESTMP_RECD length=14");
    size_t taken = t.find("RECEIVENEXTMSG type=2000 name=RSD_TIMESTMP_RECD length=14");
    size_t stopped = t.find("BUS stopped listening on " + bus);
    EXPECT_NE(listening, std::string::npos) << t;
    EXPECT_NE(sent, std::string::npos) << t;
    EXPECT_NE(taken, std::string::npos) << t;
    // Presence is checked apart from order because find gives npos, the largest size_t, for a
    // missing line: without this check a lost stop line would still satisfy taken < stopped.
    EXPECT_NE(stopped, std::string::npos) << t;
    EXPECT_TRUE(listening < sent && sent < taken && taken < stopped) << t;
    // This has to come before remove_all, which would hide a socket file left behind.
    EXPECT_FALSE(fs::exists(bus)) << "the socket went with the process";
    fs::remove_all(dir);
}

} // namespace
