// The trace file on a disk that fills and frees: the file stays open, what
// could not be written is counted, and once there is room again the file
// says how much was lost and goes on with whole lines.  The disk is a small
// tmpfs of the test's own, which needs root; elsewhere the test is skipped.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kzmtest.h"
#include "support/text.h"

using kzmtest::KernelTest;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

std::string FileText(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> Lines(const std::string &s)
{
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string line; std::getline(in, line);)
        v.push_back(line);
    return v;
}

size_t Count(const std::string &s, const std::string &part)
{
    size_t n = 0;
    for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1))
        ++n;
    return n;
}

// The write system calls this process has made so far; -1 when the system
// does not say.
long WriteCalls()
{
    std::ifstream in("/proc/self/io");
    for (std::string key; in >> key;) {
        long value = -1;
        in >> value;
        if (key == "syscw:")
            return value;
    }
    return -1;
}

// Standard error goes to a file while the object lives.
class StderrToFile {
public:
    explicit StderrToFile(const fs::path &path)
    {
        std::fflush(stderr);
        saved_ = dup(2);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    ~StderrToFile()
    {
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
    }

private:
    int saved_ = -1;
};

class FullDisk : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        char acDir[] = "/tmp/kzmdiskXXXXXX";
        ASSERT_NE(mkdtemp(acDir), nullptr);
        top = acDir;
        disk = top / "disk";
        fs::create_directory(disk);
        if (geteuid() != 0)
            GTEST_SKIP() << "mounting a small tmpfs needs root";
        if (mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                  "size=64k,mode=0700") != 0)
            GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
        mounted = true;
    }
    void TearDown() override
    {
        unsetenv("QVTKZM_TRACE");
        KzmTraceReopen(); // closes the file
        if (mounted) {
            EXPECT_EQ(umount2(disk.c_str(), MNT_DETACH), 0) << std::strerror(errno);
        }
        std::error_code ec;
        fs::remove_all(top, ec);
        KernelTest::TearDown();
    }

    void Comment(const std::string &text) { _SendTrace(P, COMMNT_EVENT, "test", 1, text.c_str()); }

    // Fills the disk with a file of its own; the trace file keeps what room
    // its last page has left.
    void Fill()
    {
        int fd = open((disk / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::vector<char> block(4096, 'f');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        EXPECT_EQ(errno, ENOSPC);
        close(fd);
    }
    void Free() { fs::remove(disk / "filler"); }

    fs::path top, disk;
    bool     mounted = false;
};

// Records long enough that the disk fills in the middle of one.
std::string Text(const char *what, int i)
{
    return std::string(what) + " " + std::to_string(i) + " " + std::string(90, '.');
}

TEST_F(FullDisk, TheFileGoesOnOnceThereIsRoomAndSaysWhatWasLost)
{
    const fs::path trace = disk / "trace";
    setenv("QVTKZM_TRACE", trace.c_str(), 1);
    ASSERT_TRUE(KzmTraceReopen());
    const fs::path errors = top / "stderr";
    std::optional<StderrToFile> redirected(errors);

    for (int i = 0; i < 10; ++i)
        Comment(Text("before", i));
    Fill();
    // The disk is full once a record fails: the first one that does not
    // fit in the room left says so on standard error.
    int during = 0;
    while (Count(FileText(errors), "trace file write failed") == 0 && during < 1000)
        Comment(Text("during", during++));
    ASSERT_LT(during, 1000) << "the disk never filled";
    // While writes fail a record costs no write: one try a second at most.
    const long writesBefore = WriteCalls();
    for (int i = 0; i < 5000; ++i)
        Comment(Text("during", during++));
    const long writesAfter = WriteCalls();
    if (writesBefore >= 0) {
        EXPECT_LE(writesAfter - writesBefore, 2) << "records of a spell try the file for each";
    }

    Free();
    int after = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (Count(FileText(trace), "records not written") == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        Comment(Text("after", after++));
        std::this_thread::sleep_for(2ms);
    }
    for (int i = 0; i < 3; ++i)
        Comment(Text("after", after++));
    redirected.reset();

    const std::vector<std::string> lines = Lines(FileText(trace));
    const std::string text = FileText(trace);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(Count(FileText(errors), "trace file write failed"), 1u)
        << "standard error is told once a spell: " << FileText(errors);

    // before 0..9, during 0..k-1, perhaps the cut line, the count, after j..
    size_t at = 0;
    for (int i = 0; i < 10; ++i, ++at) {
        ASSERT_LT(at, lines.size());
        EXPECT_EQ(lines[at].substr(30), "TEST 33 test:1 " + Text("before", i)) << at;
    }
    int whole = 0;
    while (at < lines.size() && lines[at].size() > 30 &&
           lines[at].substr(30) == "TEST 33 test:1 " + Text("during", whole)) {
        ++whole;
        ++at;
    }
    ASSERT_LT(at, lines.size());
    if (lines[at].find(" qvtkzm:0 trace file: ") == std::string::npos) {
        // The record the disk filled in the middle of: ended with a line
        // end, so that the line after it is whole.
        const std::string full = "TEST 33 test:1 " + Text("during", whole);
        EXPECT_LT(lines[at].size(), 30 + full.size()) << lines[at];
        if (lines[at].size() > 30) {
            EXPECT_EQ(full.substr(0, lines[at].size() - 30), lines[at].substr(30)) << lines[at];
        }
        ++at;
    }
    ASSERT_LT(at, lines.size());
    const std::string &count = lines[at];
    ASSERT_TRUE(qvt::test::IsWallClockTime(count.substr(0, 29))) << count;
    unsigned long lost = 0;
    char from[32] = {}, to[32] = {};
    ASSERT_EQ(std::sscanf(count.c_str() + 30,
                          "- 40 qvtkzm:0 trace file: %lu records not written, from %29s to %29s", &lost,
                          from, to),
              3)
        << count;
    EXPECT_TRUE(qvt::test::IsWallClockTime(from)) << count;
    EXPECT_TRUE(qvt::test::IsWallClockTime(to)) << count;
    EXPECT_LE(std::string(from), std::string(to)) << count;
    EXPECT_NE(count.find("(No space left on device)"), std::string::npos) << count;
    ++at;

    // Everything after the count is whole, in order, up to the last record.
    ASSERT_LT(at, lines.size());
    int first = -1;
    ASSERT_EQ(std::sscanf(lines[at].c_str() + 30, "TEST 33 test:1 after %d", &first), 1) << lines[at];
    for (int i = first; i < after; ++i, ++at) {
        ASSERT_LT(at, lines.size()) << "after " << i;
        EXPECT_TRUE(qvt::test::IsWallClockTime(lines[at].substr(0, 29))) << lines[at];
        EXPECT_EQ(lines[at].substr(30), "TEST 33 test:1 " + Text("after", i));
    }
    EXPECT_EQ(at, lines.size());
    // Every record is either whole in the file or counted.
    EXPECT_EQ(lost, static_cast<unsigned long>(during - whole + first));
    EXPECT_EQ(KzmTraceFileBytes(), text.size()) << "the bytes the file took, not those it lost";
}

// A file closed while its writes still fail says what it lost, if it can.
TEST_F(FullDisk, AFileClosedInASpellSaysWhatItLostWhenItCan)
{
    const fs::path trace = disk / "trace";
    setenv("QVTKZM_TRACE", trace.c_str(), 1);
    ASSERT_TRUE(KzmTraceReopen());
    const fs::path errors = top / "stderr";
    {
        StderrToFile redirected(errors);
        Comment(Text("before", 0));
        Fill();
        for (int i = 0; i < 200; ++i)
            Comment(Text("during", i));
        Free();
        unsetenv("QVTKZM_TRACE");
        KzmTraceReopen(); // no wait for the next second: the count goes now
    }
    const std::string text = FileText(trace);
    EXPECT_EQ(Count(text, "records not written"), 1u) << text;
    EXPECT_EQ(text.back(), '\n');
}

} // namespace
