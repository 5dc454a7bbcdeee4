// The trace file as a user reads it: one line per REXX call with its code,
// written as it happens (a procedure killed after a call loses nothing of
// it), with wall-clock times, a silent poll counted instead of repeated,
// the progress of RSDAuth, and no secret anywhere.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

#include "support/paths.h"
#include "support/regina.h"
#include "support/rsdsim_fixture.h"
#include "support/text.h"

using qvt::test::ReadFile;
using qvt::test::RsdSim;

namespace {

struct Line {
    std::string time;  // 2026-12-25T06:12:03.412+00:00
    std::string where; // module:line
    std::string text;
};

std::vector<Line> TraceLines(const std::string &path)
{
    static const std::regex line(
        R"((\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{2}:\d{2}) \S+ \d+ (\S+) (.*))");
    std::vector<Line> v;
    std::istringstream in(ReadFile(path));
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (!std::regex_match(l, m, line)) {
            ADD_FAILURE() << "not a trace line: " << l;
            continue;
        }
        v.push_back({m[1], m[2], m[3]});
    }
    return v;
}

// The lines that end a REXX call: "NAME: code N", "NAME: text, N characters".
std::vector<std::string> CallLines(const std::vector<Line> &lines)
{
    static const std::regex call(R"([A-Za-z]+: (code -?\d+|text, \d+ characters|incorrect call .*))");
    std::vector<std::string> v;
    for (const Line &l : lines)
        if (l.where.rfind("rxrrexx:", 0) == 0 && std::regex_match(l.text, call))
            v.push_back(l.text);
    return v;
}

// The wall clock as the trace writes it, to the second: the local time.
std::string WallSecond(std::chrono::system_clock::time_point t)
{
    time_t tt = std::chrono::system_clock::to_time_t(t);
    tm local{};
    localtime_r(&tt, &local);
    char ac[32];
    std::strftime(ac, sizeof ac, "%Y-%m-%dT%H:%M:%S", &local);
    return ac;
}

class TraceFile : public ::testing::Test {
protected:
    void Start(const std::vector<std::string> &rules = {})
    {
        sim.start({}, rules);
        dir = sim.dir();
        trace = dir + "/trace";
        env = {{"QVTRXR_COM1", sim.devicePath()},
               {"QVTKZM_BUS", dir + "/bus/socket"},
               {"QVTKZM_TRACE", trace},
               {"PATH", qvt::test::BinDir() + ":/usr/bin:/bin"}};
        mkdir((dir + "/bus").c_str(), 0700);
    }

    RsdSim sim;
    std::string dir, trace;
    std::map<std::string, std::string> env;
};

TEST_F(TraceFile, AProcedureKilledAfterTwoCallsLeavesBothCallsLines)
{
    Start();
    auto before = std::chrono::system_clock::now();
    // The interpreter runs a command in a child of its own, whose child is
    // the shell: the oldest regina above the shell gets SIGKILL, and no
    // exit routine runs.
    const std::string killInterpreter =
        "!p=$PPID; while q=$(sed -n 's/^PPid:[[:space:]]*//p' /proc/$p/status) && "
        "[ \"$(cat /proc/$q/comm)\" = regina ]; do p=$q; done; kill -KILL $p";
    auto run = qvt::test::RunDriver(
        {"InitializeRsdRxApi", "RSDSetup|COM1", "RSDLocalSignon|abc", killInterpreter}, env, 60);
    auto after = std::chrono::system_clock::now();
    ASSERT_EQ(run.status, -1) << "the procedure was not killed: " << run.out << run.err;
    ASSERT_NE(run.out.find("RSDLocalSignon => 0"), std::string::npos) << run.out;

    auto lines = TraceLines(trace);
    EXPECT_EQ(CallLines(lines), (std::vector<std::string>{"InitializeRsdRxApi: code 0",
                                                          "RSDSetup: code 0",
                                                          "RSDLocalSignon: code 0"}));
    for (const Line &l : lines) {
        std::string second = l.time.substr(0, 19);
        EXPECT_GE(second, WallSecond(before)) << l.time;
        EXPECT_LE(second, WallSecond(after)) << l.time;
    }
    // The sign-on went through the line before its call's line.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().text, "RSDLocalSignon: code 0") << "nothing of the call came after it";
}

TEST_F(TraceFile, ASilentSetUpWritesItsPollOnceWithTheCount)
{
    Start({"X:silent"});
    auto run = qvt::test::RunDriver({"InitializeRsdRxApi", "RSDSetup|COM1"}, env, 60);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_NE(run.out.find("RSDSetup => 21"), std::string::npos) << run.out;

    auto lines = TraceLines(trace);
    EXPECT_LT(lines.size(), 200u) << "a 10 s poll must not flood the file";
    // Expanded, the counts give back the poll's records, pass by pass.
    static const std::regex count(R"(the last (line|(\d+) lines) (\d+) times more)");
    std::vector<std::string> expanded;
    size_t counts = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        std::string here = lines[i].where + " " + lines[i].text;
        if (!std::regex_match(lines[i].text, m, count)) {
            if (i > 0) {
                EXPECT_NE(here, lines[i - 1].where + " " + lines[i - 1].text) << "written twice";
            }
            expanded.push_back(here);
            continue;
        }
        ++counts;
        size_t period = m[2].matched ? std::stoul(m[2]) : 1;
        ASSERT_LE(period, expanded.size());
        std::vector<std::string> cycle(expanded.end() - static_cast<long>(period), expanded.end());
        EXPECT_EQ(lines[i].where, lines[i - 1].where) << "the count is from the place of the line above it";
        for (unsigned long k = std::stoul(m[3]); k > 0; --k)
            expanded.insert(expanded.end(), cycle.begin(), cycle.end());
    }
    EXPECT_GE(counts, 1u) << ReadFile(trace);
    size_t polls = 0;
    for (const auto &e : expanded)
        polls += e.find("In Q = 0; Out Q = 0") != std::string::npos;
    EXPECT_GT(polls, 10u) << "the poll's passes are all counted";
    EXPECT_EQ(CallLines(lines).back(), "RSDSetup: code 21");
}

TEST_F(TraceFile, AShortTourGivesEachCallsNameAndCodeAndNoSecret)
{
    Start();
    std::string file = dir + "/report.txt";
    std::string text;
    for (int i = 0; text.size() < 10000; ++i)
        text += "UNIQUEFILETEXT line " + std::to_string(i) + " of the report\n";
    std::ofstream(file, std::ios::binary) << text;

    auto run = qvt::test::RunDriver(
        {"InitializeRsdRxApi", "RSDSetup|COM1", "RSDLocalSignon|Pa55w0rd",
         "!echo 202612221200 | kzmsend --wait timestamp -", "!echo K3Y123 | kzmsend --wait sesskey -",
         "RSDSignon|S1gnOnPass99", "RSDChangePswd|N3wPa55w0rdQ", "RSDBlockWait|-1", "RSDAuth|" + file,
         "RSDReset", "RSDLocalSignon|far too long", "RSDSetup"},
        env);
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> values;
    for (const auto &l : run.lines()) {
        auto arrow = l.find(" => ");
        if (arrow != std::string::npos)
            values.push_back(l.substr(arrow + 4));
    }
    ASSERT_EQ(values.size(), 9u) << run.out; // and the incorrect call's SYNTAX
    ASSERT_EQ(values[3].size(), 38u) << "the sign-on's answer";
    ASSERT_EQ(values[4].size(), 32u) << "the change's answer";
    ASSERT_EQ(values[6], "202612221200") << "RSDAuth's text";

    auto lines = TraceLines(trace);
    EXPECT_EQ(CallLines(lines), (std::vector<std::string>{
                                    "InitializeRsdRxApi: code 0",
                                    "RSDSetup: code 0",
                                    "RSDLocalSignon: code 0",
                                    "RSDSignon: text, 38 characters",
                                    "RSDChangePswd: text, 32 characters",
                                    "RSDBlockWait: code 0",
                                    "RSDAuth: text, 12 characters",
                                    "RSDReset: code 0",
                                    "RSDLocalSignon: code 18",
                                    "RSDSetup: incorrect call (REXX error 40)",
                                }));

    // RSDAuth's progress: the total, then each tenth of it, in bytes.
    std::vector<std::string> progress;
    for (const Line &l : lines)
        if (l.text.rfind("RSDAuth: ", 0) == 0 && l.text.find(" bytes") != std::string::npos)
            progress.push_back(l.text);
    const uint64_t total = text.size();
    ASSERT_EQ(progress.size(), 11u) << ReadFile(trace);
    EXPECT_EQ(progress[0], "RSDAuth: " + std::to_string(total) + " bytes to send");
    uint64_t last = 0;
    for (size_t i = 1; i < progress.size(); ++i) {
        unsigned long long sent = 0, of = 0;
        ASSERT_EQ(std::sscanf(progress[i].c_str(), "RSDAuth: %llu of %llu bytes sent", &sent, &of), 2)
            << progress[i];
        EXPECT_EQ(of, total);
        EXPECT_GE(sent * 10, total * i) << "line " << i << " at its tenth";
        EXPECT_LT(sent * 10, total * i + 10 * 512) << "line " << i << " within a block of its tenth";
        EXPECT_GT(sent, last);
        last = sent;
    }
    EXPECT_EQ(last, total);

    std::string all = ReadFile(trace);
    for (const std::string &secret :
         {std::string("Pa55w0rd"), std::string("S1gnOnPass99"), std::string("N3wPa55w0rdQ"),
          std::string("202612221200"), std::string("K3Y123"), std::string("UNIQUEFILETEXT"), values[3],
          values[3].substr(6), values[4]})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    std::string stamped = ReadFile(file).substr(0, 8);
    EXPECT_EQ(all.find(stamped), std::string::npos) << "the device's code " << stamped;
}

} // namespace
