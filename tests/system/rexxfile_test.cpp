// "RSDAuth", "RSDReset" and "RSDBlockWait", called as the interpreter calls
// them, with notifications from another process of the kernel and the RSD
// simulator on a pseudo-terminal.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <kzmtrace.h>
#include <sstream>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process/global.h"
#include "process/rxrmsgs.h"
#include "process/rxrsrv.h"
#include "support/otheruser.h"
#include "support/rexxcall.h"
#include "rexx/rxrrexx.h"
#include "rsd_testutil.h"
#include "support/rsdsim_fixture.h"

using qvt::test::RsdSim;

namespace {

using qvt::test::CallRexx;

// Calls the REXX functions with text arguments and checks the result string, the global state, the
// file on disk and the frames the simulator received. Notifications come from a second process
// node and only wait in the queue until a later REXX call lets the process handle them. Most file
// tests therefore start with SetUpAndKeys, which opens the port, sends the time stamp and session
// key, and has them handled through RSDBLOCKWAIT. Files live in a directory named after the
// process id, which TearDown removes.
class FileFunctions : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim.start({}, rules);
        setenv("QVTRXR_COM1", sim.devicePath().c_str(), 1);
        gprProcNode = RxrInit();
        ASSERT_NE(gprProcNode, nullptr);
        other = GETEXTPROCNODE();
        strcpy(other->szName, "OTHER");
        snprintf(dir, sizeof dir, "/tmp/qvt-rexxfile-%d", getpid());
        mkdir(dir, 0700);
    }
    void TearDown() override
    {
        // Puts back system calls a test may have replaced, before the process is cleaned up.
        Win16ResetSysCalls();
        // Some tests make the process end by itself, and gprProcNode is then already null.
        if (gprProcNode != nullptr)
            RxrCleanUp(gprProcNode);
        RETPROCNODE(other);
        unsetenv("QVTRXR_COM1");
        std::string cmd = std::string("rm -rf ") + dir;
        (void)!system(cmd.c_str());
    }


    void Notify(uint32_t ulType, const char *pszText)
    {
        // The text follows the header, cut to len - 1 characters: 13 for a time stamp, 6 for a
        // session key. "K3Y123" therefore just fits.
        uint32_t len = ulType == RSD_TIMESTMP_RECD ? 14 : 7;
        msgheader *m = GETMSG(ulType, len, other, 1, "test", __LINE__);
        strncpy(reinterpret_cast<char *>(m + 1), pszText, len - 1);
        ASSERT_EQ(SENDBYPID(gprProcNode->nPid, m, other, 1, "test", __LINE__), 0);
    }

    void SetUpAndKeys()
    {
        ASSERT_EQ(CallRexx(RSDSETUP, {"com1"}), "0");
        Notify(RSD_TIMESTMP_RECD, "202612221200");
        Notify(RSD_SESSKEY_RECD, "K3Y123");
        ASSERT_EQ(CallRexx(RSDBLOCKWAIT, {"-1"}), "0"); // lets them be handled; no pause
        ASSERT_EQ(RxrGlobal()->fTimeStmpRecd, 1);
    }

    std::string File(const std::string &name, const std::string &content)
    {
        std::string path = std::string(dir) + "/" + name;
        // The temporary stream is closed at the end of this statement, so the content is written
        // out before the path is returned. Binary mode keeps CR LF as given.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    std::string Read(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    RsdSim sim;
    std::vector<std::string> rules;
    procnode *other = nullptr;
    char dir[64];
};

// Each step removes the cause of the previous code, so the order shows: 19 without a set-up, 20
// without the keys, 18 for a name of 65 characters, and 14 for a file that cannot be opened. The
// missing file is named from the start, yet 14 comes last.
TEST_F(FileFunctions, ChecksComeInTheirOrder)
{
    std::string missing = std::string(dir) + "/missing";
    EXPECT_EQ(CallRexx(RSDAUTH, {missing}), "19");
    ASSERT_EQ(CallRexx(RSDSETUP, {"COM1"}), "0");
    EXPECT_EQ(CallRexx(RSDAUTH, {missing}), "20");
    Notify(RSD_TIMESTMP_RECD, "T1");
    Notify(RSD_SESSKEY_RECD, "K1");
    EXPECT_EQ(CallRexx(RSDAUTH, {missing}), "20") << "checked before waiting messages are handled";
    ASSERT_EQ(CallRexx(RSDBLOCKWAIT, {"-1"}), "0");
    EXPECT_EQ(CallRexx(RSDAUTH, {std::string(65, 'n')}), "18");
    EXPECT_EQ(CallRexx(RSDAUTH, {missing}), "14");
    EXPECT_EQ(sim.framesReceived().size(), 1u) << "nothing but the set-up was sent";
}

TEST_F(FileFunctions, SuccessStampsTheFileAndGivesTheTimeStamp)
{
    SetUpAndKeys();
    std::string path = File("text", "first line\r\nsecond line\r\n");
    EXPECT_EQ(CallRexx(RSDAUTH, {path}), "202612221200");
    ASSERT_EQ(sim.framesReceived().size(), 2u);
    std::string frame = sim.framesReceived()[1];
    std::string mac = qvt::test::RsdSimMac(RsdSim::kDefaultKey, frame);
    EXPECT_STREQ(RxrGlobal()->acRsdMac, mac.c_str());
    // The first eight characters of the code overwrite the file in place: "first li" is replaced
    // and "ne" remains, with the rest of the file unmoved.
    EXPECT_EQ(Read(path), mac.substr(0, 8) + "ne\r\nsecond line\r\n");
    EXPECT_NE(frame.find("first line second line "), std::string::npos);
}

TEST_F(FileFunctions, AShortFileGrowsToEightBytes)
{
    SetUpAndKeys();
    // Three bytes are fewer than the stamp's eight, so writing it over the start also lengthens
    // the file.
    std::string path = File("short", "abc");
    EXPECT_EQ(CallRexx(RSDAUTH, {path}), "202612221200");
    std::string stamp = Read(path);
    EXPECT_EQ(stamp.size(), 8u);
    EXPECT_EQ(stamp, std::string(RxrGlobal()->acRsdMac, 8));
}

TEST_F(FileFunctions, AnUnwritableFileGives14AfterTheDeviceComputedTheCode)
{
    SetUpAndKeys();
    std::string path = File("readonly", "keep me as I am");
    chmod(path.c_str(), 0444);
    // The directory was made with mode 0700; another user needs search permission on it to reach
    // the file.
    chmod(dir, 0755);
    // Root writes whatever the mode says, so the call is made with the
    // rights of another user, given up for the call and taken back after
    // it (a forked child may not call the library: its process is the
    // parent's).  That user must still read the file, or it is refused for
    // another reason.  Only the effective ids change: the supplementary
    // groups go with them, as they would for that user.
    const bool fRoot = geteuid() == 0;
    std::vector<gid_t> groups;
    if (fRoot) {
        QVT_SKIP_UNLESS_REACHABLE_AS(qvt::test::kNobodyUid, qvt::test::kNobodyGid,
                                     (std::vector<qvt::test::Reach>{{path, R_OK}}));
        // The first call only returns the number of groups, the second fills the list.
        groups.resize(static_cast<size_t>(getgroups(0, nullptr)));
        groups.resize(static_cast<size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
        // The groups and the group id go first, because changing them needs the root rights that
        // the change of user id gives up.
        ASSERT_EQ(setgroups(0, nullptr), 0);
        ASSERT_EQ(setresgid(static_cast<gid_t>(-1), qvt::test::kNobodyGid, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(setresuid(static_cast<uid_t>(-1), qvt::test::kNobodyUid, static_cast<uid_t>(-1)), 0);
    }
    // The result is kept and checked only after the rights are back, so a failed expectation
    // cannot leave the test running as the other user.
    std::string result = CallRexx(RSDAUTH, {path});
    if (fRoot) {
        // The real and saved user ids stayed 0, which is what allows this. The user id comes back
        // first, since restoring the group id and the groups needs root again.
        ASSERT_EQ(setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)), 0);
        ASSERT_EQ(setresgid(static_cast<gid_t>(-1), 0, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(setgroups(groups.size(), groups.data()), 0);
    }
    EXPECT_EQ(result, "14");
    EXPECT_EQ(sim.framesReceived().size(), 2u) << "the device computed the code";
    EXPECT_EQ(Read(path), "keep me as I am");
}

TEST_F(FileFunctions, SilenceGives21AndLeavesTheFileUnchanged)
{
    SetUpAndKeys();
    // Added after the set-up, which needs its answer; from here on the authentication frame gets
    // none.
    sim.rule("A:silent");
    std::string path = File("quiet", "untouched text");
    rsdtest::FastTicks(); // the reply limit passes in half a second
    EXPECT_EQ(CallRexx(RSDAUTH, {path}), "21");
    EXPECT_EQ(Read(path), "untouched text");
    EXPECT_EQ(gfpAuthPending, nullptr);
}

// No set-up is made here, so a wrong count or an empty name is refused ahead of the check that
// would give 19.
TEST_F(FileFunctions, WrongArgumentsAreIncorrectCalls)
{
    APIRET rc = 0;
    CallRexx(RSDAUTH, {}, &rc);
    EXPECT_EQ(rc, 1u);
    CallRexx(RSDAUTH, {"a", "b"}, &rc);
    EXPECT_EQ(rc, 1u);
    CallRexx(RSDAUTH, {""}, &rc);
    EXPECT_EQ(rc, 1u);
    CallRexx(RSDBLOCKWAIT, {}, &rc);
    EXPECT_EQ(rc, 1u);
}

TEST_F(FileFunctions, ResetWithdrawsTheKeysAndLetsWaitingOnesCount)
{
    SetUpAndKeys();
    // Given a value so that the check below can see the reset clear it.
    strcpy(RxrGlobal()->acRsdMac, "0123456789ABCDEF");
    APIRET rc = 0;
    EXPECT_EQ(CallRexx(RSDRESET, {"x"}, &rc), "0");
    EXPECT_EQ(rc, 1u);
    EXPECT_EQ(RxrGlobal()->fTimeStmpRecd, 1) << "a refused call resets nothing";

    EXPECT_EQ(CallRexx(RSDRESET, {}), "0");
    const global *g = RxrGlobal();
    EXPECT_EQ(g->fTimeStmpRecd + g->fSessKeyRecd, 0);
    EXPECT_EQ(g->acTimeStamp[0] + g->acSessKey[0] + g->acRsdMac[0], 0);
    EXPECT_EQ(g->fRsdSetupDone, 1);
    // The set-up survives the reset, so the sign-on fails with 20 for the missing keys and not
    // with 19.
    EXPECT_EQ(CallRexx(RSDSIGNON, {"password"}), "20");

    // Notifications already waiting are handled after the reset, and count.
    Notify(RSD_TIMESTMP_RECD, "T2");
    Notify(RSD_SESSKEY_RECD, "K2");
    EXPECT_EQ(CallRexx(RSDRESET, {}), "0");
    EXPECT_EQ(RxrGlobal()->fTimeStmpRecd, 1);
    EXPECT_STREQ(RxrGlobal()->acSessKey, "K2");
}

TEST_F(FileFunctions, BlockWaitReadsLikeAtoiAndStaysWithin16Bits)
{
    // Leading blanks and a plus sign are accepted and reading stops at the first other character,
    // so " +12x" gives 12 and "abc" gives 0. Values outside 16 bits go to the nearest limit: 99999
    // becomes 32767.
    struct { const char *arg; int16_t want; } cases[] = {
        {"250", 250}, {"abc", 0}, {"-5", -5}, {" +12x", 12}, {"99999", 32767}, {"-99999", -32768}};
    for (auto c : cases) {
        // Cleared for each case, so that a record of an earlier value cannot satisfy the search.
        KzmTraceClear();
        EXPECT_EQ(CallRexx(RSDBLOCKWAIT, {c.arg}), "0") << c.arg;
        EXPECT_EQ(RxrGlobal()->sBlockWait, c.want) << c.arg;
        bool traced = false;
        for (const auto &r : KzmTraceSnapshot())
            traced |= r.sText == "RsdBlockWait = " + std::to_string(c.want) && r.sModule == "rxrrexx";
        EXPECT_TRUE(traced) << c.arg;
    }
}

TEST_F(FileFunctions, AnEndedProcessGives24)
{
    msgheader *m = GETMSG(RSD_RSP_AUTH, 17, other, 1, "test", __LINE__); // no state takes it
    ASSERT_EQ(SENDBYPID(gprProcNode->nPid, m, other, 1, "test", __LINE__), 0);
    // The waiting message is handled during this call and ends the process, so the call itself
    // already reports 24.
    EXPECT_EQ(CallRexx(RSDBLOCKWAIT, {"5"}), "24");
    EXPECT_EQ(gprProcNode, nullptr);
    EXPECT_EQ(CallRexx(RSDRESET, {}), "24");
    // The port was never set up in this test, so 24 instead of 19 shows that the ended process is
    // noticed first.
    EXPECT_EQ(CallRexx(RSDAUTH, {"/etc/hostname"}), "24");
    EXPECT_EQ(CallRexx(RSDLOCALSIGNON, {"x"}), "24");
}

TEST_F(FileFunctions, AStreamNeverHandedOverIsClosed)
{
    SetUpAndKeys();
    // A message no state takes, ahead of the request: the process ends
    // before the file's handler runs.
    msgheader *m = GETMSG(RSD_RSP_AUTH, 17, other, 1, "test", __LINE__);
    ASSERT_EQ(SENDBYPID(gprProcNode->nPid, m, other, 1, "test", __LINE__), 0);
    std::string path = File("never", "text");
    int fdsBefore = 0, fdsAfter = 0;
    // fcntl gives -1 for a descriptor that is not open, so this counts the open ones among the
    // first 1024.
    for (int fd = 0; fd < 1024; ++fd) fdsBefore += fcntl(fd, F_GETFD) != -1;
    EXPECT_EQ(CallRexx(RSDAUTH, {path}), "24");
    for (int fd = 0; fd < 1024; ++fd) fdsAfter += fcntl(fd, F_GETFD) != -1;
    EXPECT_EQ(gfpAuthPending, nullptr);
    // The count may fall below the earlier one, because the port that was open before the call is
    // closed when the process ends.
    EXPECT_LE(fdsAfter, fdsBefore) << "the file is closed, and so is the port";
}

} // namespace
