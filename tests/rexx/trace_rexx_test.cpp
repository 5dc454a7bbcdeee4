// The trace file as a user reads it: one line per REXX call with its code,
// written as it happens (a procedure killed after a call loses nothing of
// it), with wall-clock times, a silent poll counted instead of repeated,
// the progress of RSDAuth, and no secret anywhere.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <cstdio>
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

using qvt::test::IsWallClockTime;

struct Line {
    std::string time;  // 2026-12-25T06:12:03.412+00:00
    std::string where; // module:line
    std::string text;
};

bool StartsWith(const std::string &s, const std::string &prefix) { return s.rfind(prefix, 0) == 0; }

// "<time> <process> <event> <module>:<line> <text>"
std::vector<Line> TraceLines(const std::string &path)
{
    std::vector<Line> v;
    std::istringstream in(ReadFile(path));
    for (std::string l; std::getline(in, l);) {
        std::istringstream fields(l);
        Line line;
        std::string process, event;
        fields >> line.time >> process >> event >> line.where;
        fields.get(); // the blank before the text
        std::getline(fields, line.text);
        if (!IsWallClockTime(line.time) || line.where.find(':') == std::string::npos) {
            ADD_FAILURE() << "not a trace line: " << l;
            continue;
        }
        v.push_back(line);
    }
    return v;
}

// The lines that end a REXX call: "NAME: code N", "NAME: text, N
// characters", "NAME: incorrect call ...".
std::vector<std::string> CallLines(const std::vector<Line> &lines)
{
    std::vector<std::string> v;
    for (const Line &l : lines) {
        auto colon = l.text.find(": ");
        if (!StartsWith(l.where, "rxrrexx:") || colon == std::string::npos)
            continue;
        std::string rest = l.text.substr(colon + 2);
        if (StartsWith(rest, "code ") || StartsWith(rest, "text, ") || StartsWith(rest, "incorrect call"))
            v.push_back(l.text);
    }
    return v;
}

// The period and count of "the last line N times more" or "the last K
// lines N times more"; false for another text.
bool RepeatCount(const std::string &text, size_t &period, unsigned long &count)
{
    unsigned long k = 0, n = 0;
    char tail[16] = {};
    if (std::sscanf(text.c_str(), "the last line %lu times mor%15s", &n, tail) == 2 &&
        std::string(tail) == "e") {
        period = 1;
        count = n;
        return true;
    }
    if (std::sscanf(text.c_str(), "the last %lu lines %lu times mor%15s", &k, &n, tail) == 3 &&
        std::string(tail) == "e") {
        period = k;
        count = n;
        return true;
    }
    return false;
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

// A silent set-up names the tty it waited on, and its wait sleeps: a
// handful of passes, not one every few milliseconds.  Calls that trace the
// same lines again and again are written once, with the count.
TEST_F(TraceFile, ASilentSetUpNamesItsTtyAndRepeatsAreWrittenOnceWithTheCount)
{
    Start({"X:silent"});
    constexpr size_t kRepeats = 30;
    std::vector<std::string> calls = {"InitializeRsdRxApi", "RSDSetup|COM1"};
    calls.insert(calls.end(), kRepeats, "RSDBlockWait|0");
    auto run = qvt::test::RunDriver(calls, env, 60);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_NE(run.out.find("RSDSetup => 21"), std::string::npos) << run.out;

    auto lines = TraceLines(trace);
    EXPECT_LT(lines.size(), 200u) << "a 10 s poll must not flood the file";
    // Expanded, the counts give back every record, in order.
    std::vector<std::string> expanded;
    size_t counts = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string here = lines[i].where + " " + lines[i].text;
        size_t period = 0;
        unsigned long times = 0;
        if (!RepeatCount(lines[i].text, period, times)) {
            if (i > 0) {
                EXPECT_NE(here, lines[i - 1].where + " " + lines[i - 1].text) << "written twice";
            }
            expanded.push_back(here);
            continue;
        }
        ++counts;
        ASSERT_LE(period, expanded.size());
        std::vector<std::string> cycle(expanded.end() - static_cast<long>(period), expanded.end());
        EXPECT_EQ(lines[i].where, lines[i - 1].where) << "the count is from the place of the line above it";
        for (unsigned long k = times; k > 0; --k)
            expanded.insert(expanded.end(), cycle.begin(), cycle.end());
    }
    EXPECT_GE(counts, 1u) << ReadFile(trace);
    size_t polls = 0, waits = 0;
    bool opened = false;
    for (const auto &e : expanded) {
        polls += e.find("In Q = 0; Out Q = 0") != std::string::npos;
        waits += e.find("RsdBlockWait = 0") != std::string::npos;
        opened = opened || e.find("(QVTRXR_COM1): opened") != std::string::npos;
    }
    EXPECT_TRUE(opened) << "the set-up names the tty it opened";
    EXPECT_LE(polls, 5u) << "the silent wait woke again and again";
    EXPECT_EQ(waits, kRepeats) << "the repeats are all counted";
    EXPECT_EQ(CallLines(lines).back(), "RSDBlockWait: code 0");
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
