// The trace file and the bus are private to their owner (0600, the bus's
// directory 0700) whatever the umask, and the library never gets there by
// changing the process's umask, not even for a moment; the trace file does
// not follow a symbolic link put in its place.
#include <gtest/gtest.h>

#include <kzmtrace.h>
#include <qvtkzm.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "support/hostlock.h"

namespace {

// The umask as the kernel reports it, read without changing it.
int ProcessUmask()
{
    std::ifstream in("/proc/self/status");
    for (std::string l; std::getline(in, l);)
        if (l.rfind("Umask:", 0) == 0)
            return static_cast<int>(std::strtol(l.c_str() + 6, nullptr, 8));
    return -1;
}

class PrivateFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qvt-security-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        saved = umask(022);
        umask(saved);
    }
    void TearDown() override
    {
        unsetenv("QVTKZM_TRACE");
        KzmTraceReopen();
        umask(saved);
        std::string cmd = "rm -rf " + dir;
        (void)!system(cmd.c_str());
    }
    mode_t ModeOf(const std::string &path)
    {
        struct stat st{};
        return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    std::string dir;
    mode_t      saved = 022;
};

TEST_F(PrivateFiles, TheTraceFileIsCreatedPrivateWhateverTheUmask)
{
    for (mode_t mask : {0000, 0022, 0077, 0777}) {
        umask(mask);
        std::string path = dir + "/trace-" + std::to_string(mask);
        setenv("QVTKZM_TRACE", path.c_str(), 1);
        ASSERT_TRUE(KzmTraceReopen()) << std::oct << mask;
        EXPECT_EQ(ModeOf(path), 0600u) << "umask " << std::oct << mask;
        EXPECT_EQ(ProcessUmask(), static_cast<int>(mask)) << "the umask changed";
    }
}

TEST_F(PrivateFiles, AnExistingTraceFileIsMadePrivate)
{
    std::string path = dir + "/old-trace";
    std::ofstream(path) << "older lines\n";
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    setenv("QVTKZM_TRACE", path.c_str(), 1);
    ASSERT_TRUE(KzmTraceReopen());
    EXPECT_EQ(ModeOf(path), 0600u);
}

TEST_F(PrivateFiles, TheUmaskIsNeverChangedWhileTheTraceFileIsMade)
{
    umask(027);
    std::atomic<bool> stop{false};
    std::atomic<int>  seen{027};
    std::thread watcher([&] {
        while (!stop) {
            int m = ProcessUmask();
            if (m != 027)
                seen = m;
        }
    });
    for (int i = 0; i < 300; ++i) {
        std::string path = dir + "/t" + std::to_string(i);
        setenv("QVTKZM_TRACE", path.c_str(), 1);
        KzmTraceReopen();
    }
    stop = true;
    watcher.join();
    EXPECT_EQ(seen.load(), 027) << "the umask was changed while a trace file was made";
}

// The bus: its directory 0700 and its socket 0600 whatever the umask, and
// the umask never touched while the kernel starts and stops listening.
TEST_F(PrivateFiles, TheBusIsMadePrivateWithoutTheUmask)
{
    const std::string busDir = dir + "/run", busPath = busDir + "/bus";
    setenv("QVTKZM_BUS", busPath.c_str(), 1);
    umask(0);
    std::atomic<bool> stop{false};
    std::atomic<int>  seen{0};
    std::thread watcher([&] {
        while (!stop) {
            int m = ProcessUmask();
            if (m != 0)
                seen = m;
        }
    });
    qvt::test::HostLock lock; // the bus's service thread starts with the bus
    procnode *P = GETEXTPROCNODE();
    const char name[] = "RXRPIDID";
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(CREATERECORD(*P->nExt.rWinExt.gpgpvBTreeRoot, sizeof name, name, sizeof P->nPid, &P->nPid, P, 1,
                               "test", __LINE__),
                  KZM_RECORD_OK);
        ASSERT_EQ(ModeOf(busDir), 0700u) << "turn " << i;
        ASSERT_EQ(ModeOf(busPath), 0600u) << "turn " << i;
        ASSERT_EQ(DELETERECORD(*P->nExt.rWinExt.gpgpvBTreeRoot, sizeof name, name, P, 1, "test", __LINE__),
                  KZM_RECORD_OK);
    }
    RETPROCNODE(P);
    stop = true;
    watcher.join();
    unsetenv("QVTKZM_BUS");
    EXPECT_EQ(seen.load(), 0) << "the umask was changed while the bus was made";
    EXPECT_EQ(ProcessUmask(), 0);
}

TEST_F(PrivateFiles, TheTraceFileFollowsNoSymbolicLink)
{
    std::string target = dir + "/someone-elses-file";
    std::ofstream(target) << "precious\n";
    ASSERT_EQ(chmod(target.c_str(), 0644), 0);
    std::string link = dir + "/trace-link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    setenv("QVTKZM_TRACE", link.c_str(), 1);
    EXPECT_FALSE(KzmTraceReopen());
    EXPECT_EQ(ModeOf(target), 0644u);
    std::ifstream in(target);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "precious\n");
}


// The trace file is this user's alone: an existing file of another user
// (even when the process is root), a file that others can write, and a
// link are refused with a message, and the file is left as it was.
TEST_F(PrivateFiles, TheTraceFileRefusesAFileThatIsNotThisUsersAlone)
{
    const passwd *other = getpwnam("nobody");
    if (geteuid() != 0 || other == nullptr)
        GTEST_SKIP() << "needs root and the user nobody, to make a file of another user";
    std::string target = dir + "/nobodys-file";
    std::ofstream(target) << "precious\n";
    ASSERT_EQ(chown(target.c_str(), other->pw_uid, other->pw_gid), 0);
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    std::string link = dir + "/link-to-nobodys";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    std::string mine = dir + "/mine-but-writable";
    std::ofstream(mine) << "mine\n";
    ASSERT_EQ(chmod(mine.c_str(), 0666), 0);

    struct Case {
        std::string path, target, why;
        mode_t      mode;
    } cases[] = {
        {target, target, "belongs to nobody (uid 65534), not to this user (uid 0)", 0600},
        {link, target, "a symbolic link, which is not followed", 0600},
        {mine, mine, "others can write it (mode 0666)", 0666},
    };
    for (const Case &c : cases) {
        setenv("QVTKZM_TRACE", c.path.c_str(), 1);
        KzmTraceClear();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(KzmTraceReopen()) << c.path;
        std::string err = testing::internal::GetCapturedStderr();
        std::string want = "trace file " + c.path + ": " + c.why + "; not used";
        EXPECT_NE(err.find("qvtkzm: " + want), std::string::npos) << err;
        auto ring = KzmTraceSnapshot();
        ASSERT_FALSE(ring.empty());
        EXPECT_EQ(ring.back().sText, want) << "the ring says it too";

        std::ifstream in(c.target);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, c.target == mine ? "mine\n" : "precious\n") << c.path;
        struct stat st{};
        ASSERT_EQ(stat(c.target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.path;
        EXPECT_EQ(st.st_uid, c.target == mine ? 0u : other->pw_uid) << c.path;
    }
}

} // namespace
