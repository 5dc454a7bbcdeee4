// "RSDAuth" against files that try to be more than text: an ESC that would
// end the frame and put commands of its own on the line, things that are
// not regular files (which would block or never end), and a file that is
// swapped, renamed, cut or changed while it is being sent.  The device is
// the simulator; what it received is read from its frame log.  Moments
// "during the transfer" are the writes to the line, seen through the comm
// layer's system-call seam.
#include <gtest/gtest.h>

#include <kzmtrace.h>
#include <win16.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <chrono>
#include <functional>
#include <poll.h>
#include <sys/syscall.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "process/global.h"
#include "process/rxrmsgs.h"
#include "process/rxrsrv.h"
#include "rexx/rxrrexx.h"
#include "support/rexxcall.h"
#include "support/rsdsim_fixture.h"
#include "support/text.h"

using qvt::test::CallRexx;
using qvt::test::RsdSim;

namespace {

using qvt::test::ReadFile;

const std::string ESC = "\x1b";
const std::string kHeader = ESC + "~~A}~G0202612221200}~G3K3Y123}~{";
const std::string kTrailer = "}" + ESC + "~~}";

// Runs before each write to the line, with the number of the write.
std::function<void(int)> gBeforeWrite;
int gWrites = 0;
ssize_t (*gRealWrite)(int, const void *, size_t) = nullptr;

ssize_t WatchedWrite(int fd, const void *buf, size_t count)
{
    ++gWrites;
    if (gBeforeWrite)
        gBeforeWrite(gWrites);
    return gRealWrite(fd, buf, count);
}

void Write(const std::string &path, const std::string &content)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Text of three blocks, none of it special.
std::string ThreeBlocks()
{
    std::string s(1500, 'x');
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<char>('a' + i % 26);
    return s;
}

// Waits (10 s at most) until the thread tid is inside an open, as
// /proc/self/task/TID/syscall shows it: the number of the call it sleeps in.
bool InOpen(const std::atomic<pid_t> &tid)
{
    for (int i = 0; i < 10000; ++i) {
        if (tid != 0) {
            std::istringstream in(ReadFile("/proc/self/task/" + std::to_string(tid.load()) + "/syscall"));
            long lCall = -1;
            if (in >> lCall && lCall == SYS_openat)
                return true;
#ifdef SYS_open
            if (lCall == SYS_open)
                return true;
#endif
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

class HostileFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim.start({}, {});
        setenv("QVTRXR_COM1", sim.devicePath().c_str(), 1);
        gprProcNode = RxrInit();
        ASSERT_NE(gprProcNode, nullptr);
        other = GETEXTPROCNODE();
        strcpy(other->szName, "OTHER");
        dir = sim.dir() + "/files";
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);

        ASSERT_EQ(CallRexx(RSDSETUP, {"COM1"}), "0");
        Notify(RSD_TIMESTMP_RECD, std::string("202612221200\0\0", 14));
        Notify(RSD_SESSKEY_RECD, std::string("K3Y123\0", 7));
        ASSERT_EQ(CallRexx(RSDBLOCKWAIT, {"-1"}), "0");
        framesBefore = sim.framesReceived().size();

        Win16ResetSysCalls();
        gRealWrite = Win16Sys().write;
        Win16Sys().write = WatchedWrite;
        gWrites = 0;
        gBeforeWrite = nullptr;
        KzmTraceClear();
    }
    void TearDown() override
    {
        gBeforeWrite = nullptr;
        Win16ResetSysCalls();
        if (gprProcNode != nullptr)
            RxrCleanUp(gprProcNode);
        RETPROCNODE(other);
        unsetenv("QVTRXR_COM1");
    }

    void Notify(uint32_t ulType, const std::string &payload)
    {
        msgheader *m = GETMSG(ulType, static_cast<uint32_t>(payload.size()), other, 1, "test", __LINE__);
        memcpy(m + 1, payload.data(), payload.size());
        ASSERT_EQ(SENDBYPID(gprProcNode->nPid, m, other, 1, "test", __LINE__), KZM_SEND_OK);
    }

    // The frames the device received since the set-up and the keys.
    std::vector<std::string> NewFrames() const
    {
        std::vector<std::string> all = sim.framesReceived();
        return std::vector<std::string>(all.begin() + static_cast<long>(framesBefore), all.end());
    }

    bool Traced(const std::string &text) const
    {
        for (const KzmTraceRecord &r : KzmTraceSnapshot())
            if (r.sText == text)
                return true;
        return false;
    }

    // A file whose times lie in the past, so that any write to it during
    // the transfer changes its modification time, however coarse the clock.
    std::string OldFile(const std::string &name, const std::string &content)
    {
        std::string path = dir + "/" + name;
        Write(path, content);
        timespec past[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
        EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
        return path;
    }

    RsdSim      sim;
    procnode   *other = nullptr;
    std::string dir;
    size_t      framesBefore = 0;
};

// The protocol has no escape: an ESC in the text would close the frame
// early, and what follows would reach the device as commands of its own.
// Such a file is refused before any byte of the frame is written.
TEST_F(HostileFiles, ATextWithAnEscIsRefusedBeforeAnythingIsSent)
{
    const std::vector<std::pair<const char *, std::string>> texts = {
        {"a lone ESC", "some text " + ESC + " more text"},
        {"a closing and a password change behind it", "data}" + ESC + "~~}" + ESC + "~~N}~{  hacker}"},
        {"the closing of the frame and a tail", "12345678 text}" + ESC + "~~} and a tail"},
        {"an ESC in the third block", std::string(1100, 'q') + ESC + "x"},
        {"an ESC behind a CR LF", "line\r\n" + ESC + "~~P}~{  hacker}"},
    };
    for (const auto &[what, text] : texts) {
        SCOPED_TRACE(what);
        std::string path = dir + "/esc";
        Write(path, text);
        KzmTraceClear();
        EXPECT_EQ(CallRexx(RSDAUTH, {path}), "14");
        EXPECT_EQ(gWrites, 0) << "bytes went to the line";
        EXPECT_TRUE(Traced("RSDAuth: the file's text holds an ESC byte, which the device protocol cannot carry"));
        EXPECT_EQ(ReadFile(path), text) << "the file was changed";
        for (const KzmTraceRecord &r : KzmTraceSnapshot())
            EXPECT_EQ(r.sText.find("hacker"), std::string::npos) << "the trace holds the file's text";
    }
    EXPECT_TRUE(NewFrames().empty());

    // The text ends at the first Ctrl-Z: an ESC behind it is not sent, and
    // the file is authenticated.
    std::string path = dir + "/after-ctrl-z";
    Write(path, "the text\x1a" + ESC + "~~N}");
    EXPECT_EQ(CallRexx(RSDAUTH, {path}), "202612221200");
    ASSERT_EQ(NewFrames().size(), 1u);
    EXPECT_EQ(NewFrames()[0], kHeader + "the text" + kTrailer);
}

// What is not a regular file would block the open (a FIFO without a
// writer) or never end (a device): each gives 14 at once, nothing sent.
TEST_F(HostileFiles, OnlyRegularFilesAreRead)
{
    std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    alarm(60); // a call that blocks ends this program instead of the test run
    for (const std::string &path : {fifo, std::string("/dev/zero"), std::string("/dev/null"), dir}) {
        SCOPED_TRACE(path);
        KzmTraceClear();
        EXPECT_EQ(CallRexx(RSDAUTH, {path}), "14");
        EXPECT_TRUE(Traced("RSDAuth: not a regular file"));
    }
    alarm(0);
    EXPECT_EQ(gWrites, 0);
    EXPECT_TRUE(NewFrames().empty());
}

// A name that leads to the file through a symbolic link reaches it: the
// stamp goes into the file that was read, and the link stays a link.
TEST_F(HostileFiles, ANameThroughASymbolicLinkStampsTheFileItNames)
{
    std::string target = dir + "/target", link = dir + "/link";
    Write(target, "12345678 linked text");
    ASSERT_EQ(symlink("target", link.c_str()), 0);
    EXPECT_EQ(CallRexx(RSDAUTH, {link}), "202612221200");
    EXPECT_EQ(ReadFile(target).substr(0, 8), std::string(RxrGlobal()->acRsdMac, 8));
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// A link in a sticky directory that others can write (/tmp) is followed
// only when it is the caller's (or root's): another user's link there
// leads the stamp nowhere, wherever it points, also as a part of the name,
// and whoever owns the directory.  The library keeps this rule itself:
// this machine's kernel may have its own (fs.protected_symlinks) switched
// off, and that one would follow the directory owner's link.
TEST_F(HostileFiles, ALinkThatAnotherUserPlantedInASharedDirectoryIsNotFollowed)
{
    if (getuid() != 0)
        GTEST_SKIP() << "a link of another user needs root to make (lchown)";
    constexpr uid_t kNobody = 65534;
    const std::string shared = dir + "/shared", mine = dir + "/mine";
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string text = "12345678 the caller's own file";
    Write(mine, text);
    struct Case {
        const char *what;
        std::string link, name; // the link made, the name given
        const char *target;
        uid_t       linkOwner, dirOwner;
        bool        followed;
    } cases[] = {
        {"another user's link to the file", shared + "/report.txt", shared + "/report.txt", "../mine", kNobody, 0,
         false},
        {"another user's link to its directory", shared + "/d", shared + "/d/mine", "..", kNobody, 0, false},
        {"a link of the directory's owner", shared + "/report.txt", shared + "/report.txt", "../mine", kNobody,
         kNobody, false},
        {"the caller's own link", shared + "/report.txt", shared + "/report.txt", "../mine", 0, kNobody, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Write(mine, text);
        ASSERT_EQ(chown(shared.c_str(), c.dirOwner, c.dirOwner), 0);
        ASSERT_EQ(symlink(c.target, c.link.c_str()), 0);
        ASSERT_EQ(lchown(c.link.c_str(), c.linkOwner, c.linkOwner), 0);
        KzmTraceClear();
        if (c.followed) {
            EXPECT_EQ(CallRexx(RSDAUTH, {c.name}), "202612221200");
            EXPECT_EQ(ReadFile(mine).substr(0, 8), std::string(RxrGlobal()->acRsdMac, 8));
        } else {
            EXPECT_EQ(CallRexx(RSDAUTH, {c.name}), "14");
            EXPECT_TRUE(Traced("RSDAuth: a symbolic link of nobody (65534), neither this user's nor root's; "
                               "not followed"));
            EXPECT_EQ(ReadFile(mine), text) << "the file behind the link was changed";
        }
        ASSERT_EQ(unlink(c.link.c_str()), 0);
    }
}

// The review's third finding: as nobody, a directory of nobody's own with a
// link in it to a file of root's; root's RSDAuth of that link stamped the
// file and sent its text.  The link is nobody's, wherever it stands: 14,
// nothing sent, the file as it was.
TEST_F(HostileFiles, ALinkThatAnotherUserMadeInTheirOwnDirectoryIsNotFollowed)
{
    if (getuid() != 0)
        GTEST_SKIP() << "a link of another user needs root to make (lchown)";
    constexpr uid_t kNobody = 65534;
    const std::string theirs = dir + "/ndir", mine = dir + "/file", link = theirs + "/doc";
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
    ASSERT_EQ(chown(theirs.c_str(), kNobody, kNobody), 0);
    const std::string text = "12345678 a file of root's";
    Write(mine, text);
    ASSERT_EQ(symlink(mine.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(CallRexx(RSDAUTH, {link}), "14");
    EXPECT_TRUE(Traced("RSDAuth: a symbolic link of nobody (65534), neither this user's nor root's; not followed"));
    EXPECT_EQ(ReadFile(mine), text) << "the file behind the link was changed";
    EXPECT_TRUE(NewFrames().empty()) << "the file's text reached the device";
}

// The caller's own link in a shared directory needs no second user.
TEST_F(HostileFiles, TheCallersOwnLinkInASharedDirectoryIsFollowed)
{
    const std::string shared = dir + "/shared", mine = dir + "/mine", link = shared + "/report.txt";
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    Write(mine, "12345678 the caller's own file");
    ASSERT_EQ(symlink("../mine", link.c_str()), 0);
    EXPECT_EQ(CallRexx(RSDAUTH, {link}), "202612221200");
    EXPECT_EQ(ReadFile(mine).substr(0, 8), std::string(RxrGlobal()->acRsdMac, 8));
}

// What is behind a link is known before anything opens it for reading: a
// FIFO whose writer waits for a reader gets none, as a device would not.
TEST_F(HostileFiles, ALinkToAFifoDoesNotOpenIt)
{
    const std::string fifo = dir + "/fifo", link = dir + "/link-to-fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0);
    int opened[2];
    ASSERT_EQ(pipe(opened), 0);
    // The writer's open returns once any reader has opened the FIFO.
    std::atomic<pid_t> tid{0};
    std::thread writer([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        int fd = open(fifo.c_str(), O_WRONLY);
        (void)!write(opened[1], "o", 1);
        if (fd >= 0)
            close(fd);
    });
    ASSERT_TRUE(InOpen(tid)) << "the writer never came to wait in its open";
    EXPECT_EQ(CallRexx(RSDAUTH, {link}), "14");
    EXPECT_TRUE(Traced("RSDAuth: not a regular file"));
    // A reader that came and went has already let the writer through: give
    // the writer's thread a moment to say so.
    pollfd p{opened[0], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 300), 0) << "the FIFO was opened for reading";
    int fdRelease = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    writer.join();
    close(fdRelease);
    close(opened[0]);
    close(opened[1]);
    EXPECT_EQ(gWrites, 0);
}

// While the file's blocks go out, its name is made to lead elsewhere, or
// the file is cut, grown or written.  The code then covers no file that is
// there to be stamped: 14, and no file gets the stamp.
TEST_F(HostileFiles, AFileChangedOrSwappedDuringTheTransferIsNotStamped)
{
    const std::string text = ThreeBlocks();
    struct Case {
        const char *what;
        std::function<void(const std::string &path, const std::string &elsewhere)> act;
        const char *traced;
    } cases[] = {
        {"a symbolic link to another file put in its place",
         [](const std::string &path, const std::string &elsewhere) {
             ASSERT_EQ(rename(path.c_str(), (path + ".moved").c_str()), 0);
             ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
         },
         "RSDAuth: the name no longer designates the file that was read; nothing stamped"},
        {"renamed, and another file made under its name",
         [&](const std::string &path, const std::string &) {
             ASSERT_EQ(rename(path.c_str(), (path + ".moved").c_str()), 0);
             Write(path, text);
         },
         "RSDAuth: the name no longer designates the file that was read; nothing stamped"},
        {"renamed away", [](const std::string &path, const std::string &) {
             ASSERT_EQ(rename(path.c_str(), (path + ".moved").c_str()), 0);
         },
         "RSDAuth: the file cannot be opened for the stamp (No such file or directory)"},
        {"cut short", [](const std::string &path, const std::string &) { ASSERT_EQ(truncate(path.c_str(), 100), 0); },
         "RSDAuth: the file changed during the transfer; nothing stamped"},
        {"grown", [](const std::string &path, const std::string &) {
             std::ofstream(path, std::ios::binary | std::ios::app) << "more";
         },
         "RSDAuth: the file changed during the transfer; nothing stamped"},
        {"written in place, its size kept", [](const std::string &path, const std::string &) {
             std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
             f.seekp(1000);
             f << "XYZ";
         },
         "RSDAuth: the file changed during the transfer; nothing stamped"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = OldFile("doc", text);
        std::string elsewhere = dir + "/elsewhere";
        Write(elsewhere, "someone else's file, not to be stamped");
        // The first block is on its way: the header went, the rest is to come.
        gBeforeWrite = [&](int n) {
            if (n == 2)
                c.act(path, elsewhere);
        };
        gWrites = 0;
        KzmTraceClear();
        EXPECT_EQ(CallRexx(RSDAUTH, {path}), "14");
        gBeforeWrite = nullptr;
        EXPECT_GE(gWrites, 3) << "the transfer was under way";
        EXPECT_TRUE(Traced(c.traced));
        EXPECT_EQ(ReadFile(elsewhere), "someone else's file, not to be stamped");
        std::string left = ReadFile(path + ".moved").empty() ? ReadFile(path) : ReadFile(path + ".moved");
        EXPECT_EQ(left.substr(0, 8), text.substr(0, 8)) << "a stamp was written";
        if (std::string(c.what) == "grown") {
            EXPECT_EQ(NewFrames().back(), kHeader + text + kTrailer) << "only the size it had was sent";
        }
        std::error_code ec;
        std::filesystem::remove(path, ec);
        std::filesystem::remove(path + ".moved", ec);
    }
}

// An ESC written into the file after it was checked never reaches the
// line: the transfer stops in front of the block that holds it, the frame
// is closed, and the outcome is 14.
TEST_F(HostileFiles, AnEscWrittenAfterTheCheckIsNotSent)
{
    const std::string text = ThreeBlocks();
    std::string path = OldFile("late", text);
    gBeforeWrite = [&](int n) {
        if (n == 1) { // the header: the check has passed, nothing is read yet
            std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
            f.seekp(700);
            f << ESC + "~~N}~{  hacker}";
        }
    };
    EXPECT_EQ(CallRexx(RSDAUTH, {path}), "14");
    gBeforeWrite = nullptr;
    ASSERT_EQ(NewFrames().size(), 1u);
    EXPECT_EQ(NewFrames()[0], kHeader + text.substr(0, 512) + kTrailer) << "the block with the ESC stayed behind";
    EXPECT_EQ(RxrGlobal()->acRsdMac[0], '\0') << "the code of a cut text is nobody's";
    EXPECT_EQ(ReadFile(path).substr(0, 8), text.substr(0, 8));
}

} // namespace
