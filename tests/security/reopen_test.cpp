// After a hang-up the line is opened again by the path the set-up used,
// and that path may by then lead to someone else's tty: another user's
// pseudo-terminal under the freed name, a tty that anyone can write.  Such a
// tty gets nothing, not even the next password: the calls give 21 as for
// a device still away, and the trace says what differs.  The device itself
// coming back (the simulator's replug) is used again as before.
#include <gtest/gtest.h>

#include <kzmtrace.h>
#include <win16.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "process/global.h"
#include "process/rxrsrv.h"
#include "rexx/rxrrexx.h"
#include "rsd/rxrcom.h"
#include "support/pty.h"
#include "support/rexxcall.h"
#include "support/rsdsim_fixture.h"

using qvt::test::CallRexx;
using qvt::test::Pty;
using qvt::test::RsdSim;

namespace {

constexpr uid_t kNobody = 65534;

std::string UserName(uid_t uid)
{
    const passwd *pw = getpwuid(uid);
    return (pw != nullptr ? std::string(pw->pw_name) : std::to_string(uid)) + " (" + std::to_string(uid) + ")";
}

// The rxrcom records since the trace was last cleared.
std::vector<std::string> LineTraces()
{
    std::vector<std::string> texts;
    for (const KzmTraceRecord &r : KzmTraceSnapshot())
        if (r.sModule == "rxrcom")
            texts.push_back(r.sText);
    return texts;
}

// Why the last failed open failed: the record after "Error in OpenComm".
std::string WhyNotOpened(const std::vector<std::string> &texts)
{
    std::string sWhy = "(no \"Error in OpenComm\")";
    for (size_t i = 0; i + 1 < texts.size(); ++i)
        if (texts[i] == "Error in OpenComm")
            sWhy = texts[i + 1];
    return sWhy;
}

class ReopenedLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim.start();
        setenv("QVTRXR_COM1", sim.devicePath().c_str(), 1);
        gprProcNode = RxrInit();
        ASSERT_NE(gprProcNode, nullptr);
        KzmTraceClear();
        ASSERT_EQ(CallRexx(RSDSETUP, {"COM1"}), "0");
        struct stat st{};
        ASSERT_EQ(stat(sim.devicePath().c_str(), &st), 0);
        setUp = st;
        std::vector<std::string> texts = LineTraces();
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "COM1 = " + sim.devicePath() + " (QVTRXR_COM1): opened"), 1)
            << "the set-up names the tty it opened";
        ASSERT_EQ(CallRexx(RSDLOCALSIGNON, {"s3cret"}), "0");
        // The device goes away; the path is free for whoever takes it.
        sim.unplug();
        ASSERT_FALSE(sim.plugged());
    }
    void TearDown() override
    {
        unlink(sim.devicePath().c_str());
        if (gprProcNode != nullptr)
            RxrCleanUp(gprProcNode);
        unsetenv("QVTRXR_COM1");
    }
    void NeedRoot()
    {
        if (getuid() != 0)
            GTEST_SKIP() << "a tty of another user or group needs root to make";
    }

    // Puts tty behind the set-up's path, as another user would.
    void Plant(const Pty &tty)
    {
        unlink(sim.devicePath().c_str());
        ASSERT_EQ(symlink(tty.path().c_str(), sim.devicePath().c_str()), 0);
    }

    // The calls that would hand a password to the tty: each gives 21, the
    // tty receives nothing, and the trace says why.
    void ExpectRefused(Pty &tty, const std::string &sWhy)
    {
        KzmTraceClear();
        EXPECT_EQ(CallRexx(RSDLOCALSIGNON, {"s3cret"}), "21");
        EXPECT_EQ(CallRexx(RSDLOGONASSUP, {"sup3r"}), "21");
        // Whatever was written is in the master's queue before the call returns.
        EXPECT_EQ(tty.readMaster(1, 100), "") << "bytes reached a tty that was not set up";
        std::string sWhyTraced = WhyNotOpened(LineTraces());
        EXPECT_EQ(sWhyTraced.rfind("COM1 = " + sim.devicePath() + " (QVTRXR_COM1): not the tty that was set up: ", 0), 0u)
            << sWhyTraced;
        EXPECT_NE(sWhyTraced.find(sWhy), std::string::npos) << sWhyTraced;
        EXPECT_TRUE(ComLineDown());
    }

    RsdSim      sim;
    struct stat setUp{};
};

TEST_F(ReopenedLine, ATtyOfAnotherUserGetsNothing)
{
    NeedRoot();
    Pty tty;
    ASSERT_EQ(fchown(tty.slave(), kNobody, setUp.st_gid), 0);
    ASSERT_EQ(fchmod(tty.slave(), setUp.st_mode & 07777), 0);
    Plant(tty);
    ExpectRefused(tty, "owner " + UserName(kNobody) + ", expected " + UserName(setUp.st_uid));
}

TEST_F(ReopenedLine, ATtyOfAnotherGroupGetsNothing)
{
    NeedRoot();
    Pty tty;
    gid_t gidOther = setUp.st_gid == kNobody ? 0 : kNobody;
    ASSERT_EQ(fchown(tty.slave(), setUp.st_uid, gidOther), 0);
    ASSERT_EQ(fchmod(tty.slave(), setUp.st_mode & 07777), 0);
    Plant(tty);
    ExpectRefused(tty, "group ");
}

// Needs no second user: the caller's own tty, but writable by everyone.
TEST_F(ReopenedLine, ATtyThatOthersCanWriteGetsNothing)
{
    Pty tty;
    ASSERT_EQ(fchown(tty.slave(), setUp.st_uid, setUp.st_gid), 0);
    ASSERT_EQ(fchmod(tty.slave(), 0666), 0);
    Plant(tty);
    char acMode[8];
    std::snprintf(acMode, sizeof acMode, "%04o", static_cast<unsigned>(setUp.st_mode & 07777));
    ExpectRefused(tty, std::string("mode 0666, expected ") + acMode);
}

TEST_F(ReopenedLine, AnotherKindOfDeviceGetsNothing)
{
    unlink(sim.devicePath().c_str());
    ASSERT_EQ(symlink("/dev/null", sim.devicePath().c_str()), 0);
    KzmTraceClear();
    EXPECT_EQ(CallRexx(RSDLOCALSIGNON, {"s3cret"}), "21");
    std::string sWhy = WhyNotOpened(LineTraces());
    EXPECT_NE(sWhy.find("not the tty that was set up: device major 1, expected 136"), std::string::npos) << sWhy;
}

// The device back under its name (a USB adapter plugged in again, with the
// same owner and group): the next call works, and the trace says so.
TEST_F(ReopenedLine, TheSameDeviceBackIsUsedAgain)
{
    // A refused tty first: the line stays ready for the real one.
    Pty tty;
    ASSERT_EQ(fchmod(tty.slave(), 0666), 0);
    Plant(tty);
    EXPECT_EQ(CallRexx(RSDLOCALSIGNON, {"s3cret"}), "21");

    unlink(sim.devicePath().c_str());
    sim.replug();
    KzmTraceClear();
    EXPECT_EQ(CallRexx(RSDLOCALSIGNON, {"s3cret"}), "0");
    EXPECT_FALSE(ComLineDown());
    std::vector<std::string> texts = LineTraces();
    auto has = [&](const std::string &s) { return std::find(texts.begin(), texts.end(), s) != texts.end(); };
    EXPECT_TRUE(has("COM1 = " + sim.devicePath() + " (QVTRXR_COM1): opened")) << "the reopen names its tty";
    EXPECT_TRUE(has("COM1: the line is open again"));
    EXPECT_EQ(tty.readMaster(1, 100), "");
}

// The reopen reads no environment: the path is the one the set-up resolved,
// whatever QVTRXR_COM1 says meanwhile.
TEST_F(ReopenedLine, TheReopenGoesToThePathOfTheSetUp)
{
    Pty elsewhere;
    setenv("QVTRXR_COM1", elsewhere.path().c_str(), 1);
    sim.replug();
    EXPECT_EQ(CallRexx(RSDLOCALSIGNON, {"s3cret"}), "0");
    EXPECT_EQ(elsewhere.readMaster(1, 100), "");
}

} // namespace
