// Where QVTRXR_COM1 may lead "RSDSetup", and what the line may be opened
// onto again after a hang-up.  A link that another user planted, in a
// shared sticky directory or in that user's own, and a tty of another
// user, get nothing: the set-up gives 15 and says which link or tty, whose
// it is and what to do.  A pseudo-terminal named by its /dev/pts name is
// never opened again once it has hung up, whoever gets the name next; one
// behind a link comes back only when its owner points the link at the new
// one (the simulator's replug).  Another user needs root to make.
#include <gtest/gtest.h>

#include <kzmtrace.h>
#include <win16.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "process/global.h"
#include "process/rxrsrv.h"
#include "rexx/rxrrexx.h"
#include "rsd/rxrcom.h"
#include "support/otheruser.h"
#include "support/pty.h"
#include "support/rexxcall.h"
#include "support/rsdsim_fixture.h"

using qvt::test::CallRexx;
using qvt::test::kNobodyGid;
using qvt::test::kNobodyUid;
using qvt::test::Pty;
using qvt::test::RsdSim;

namespace {

namespace fs = std::filesystem;

const std::string kWhatToDo = "point QVTRXR_COM1 at the device or at a link of your own";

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
std::string WhyNotOpened()
{
    std::vector<std::string> texts = LineTraces();
    std::string sWhy = "(no \"Error in OpenComm\")";
    for (size_t i = 0; i + 1 < texts.size(); ++i)
        if (texts[i] == "Error in OpenComm")
            sWhy = texts[i + 1];
    return sWhy;
}

// A link made anew, under another name and renamed over the old one.
void MakeLink(const std::string &target, const std::string &path, uid_t owner = geteuid())
{
    std::string tmp = path + ".new";
    ASSERT_EQ(symlink(target.c_str(), tmp.c_str()), 0) << path;
    if (owner != geteuid()) {
        ASSERT_EQ(lchown(tmp.c_str(), owner, owner), 0);
    }
    ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0);
}


class PortPath : public ::testing::Test {
protected:
    void SetUp() override
    {
        char acDir[] = "/tmp/qvt-portpath-XXXXXX";
        ASSERT_NE(mkdtemp(acDir), nullptr);
        dir = acDir;
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        gprProcNode = RxrInit();
        ASSERT_NE(gprProcNode, nullptr);
    }
    void TearDown() override
    {
        if (gprProcNode != nullptr)
            RxrCleanUp(gprProcNode);
        unsetenv("QVTRXR_COM1");
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string SetUpAt(const std::string &path)
    {
        setenv("QVTRXR_COM1", path.c_str(), 1);
        KzmTraceClear();
        return CallRexx(RSDSETUP, {"COM1"});
    }
    // A directory that everyone may write, sticky, as /tmp is.
    std::string SharedDir()
    {
        std::string d = dir + "/shared";
        EXPECT_EQ(mkdir(d.c_str(), 0755), 0);
        EXPECT_EQ(chmod(d.c_str(), 01777), 0);
        return d;
    }

    std::string dir;
};

// The review's set-up: as nobody, a pty made writable for all and a link
// to it; as root, RSDSetup through the link.  Nothing reaches the tty, not
// the set-up command and not the password of the call after.
TEST_F(PortPath, ALinkOrATtyOfAnotherUserGetsNothing)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a link and a tty of another user need root to make";
    Pty tty;
    ASSERT_EQ(fchown(tty.slave(), kNobodyUid, kNobodyGid), 0);
    ASSERT_EQ(fchmod(tty.slave(), 0666), 0);
    std::string shared = SharedDir(), theirs = dir + "/theirs";
    ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
    ASSERT_EQ(chown(theirs.c_str(), kNobodyUid, kNobodyGid), 0);
    MakeLink(tty.path(), shared + "/rtcom1", kNobodyUid);
    MakeLink(tty.path(), theirs + "/com1", kNobodyUid);
    MakeLink(tty.path(), dir + "/mine");
    const struct {
        const char *what;
        std::string path;
        std::string why;
    } cases[] = {
        {"another user's link in a shared sticky directory", shared + "/rtcom1",
         "a symbolic link of nobody (65534), neither this user's nor root's: not followed; " + kWhatToDo},
        {"another user's link in that user's own directory", theirs + "/com1",
         "a symbolic link of nobody (65534), neither this user's nor root's: not followed; " + kWhatToDo},
        {"the caller's own link to another user's tty", dir + "/mine",
         "the tty belongs to nobody (65534), neither to this user nor to root: not used; " + kWhatToDo},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SetUpAt(c.path), "15");
        EXPECT_EQ(WhyNotOpened(), "COM1 = " + c.path + " (QVTRXR_COM1): " + c.why);
        char acWhy[512] = {};
        Win16CommOpenFailure(acWhy, sizeof acWhy);
        EXPECT_EQ(std::string(acWhy), "COM1 = " + c.path + " (QVTRXR_COM1): " + c.why) << "what the status says";
        EXPECT_EQ(CallRexx(RSDLOCALSIGNON, {"secret"}), "19");
        EXPECT_EQ(tty.readMaster(1, 100), "") << "bytes reached another user's tty";
    }
}

// The caller's own link, in a shared directory too, to the simulator's
// pseudo-terminal (through the simulator's own link): the set-up works.
TEST_F(PortPath, TheCallersOwnLinkToTheSimulatorWorks)
{
    RsdSim sim;
    sim.start();
    std::string link = SharedDir() + "/com1";
    MakeLink(sim.devicePath(), link);
    EXPECT_EQ(SetUpAt(link), "0");
    EXPECT_EQ(CallRexx(RSDLOCALSIGNON, {"secret"}), "0");
    std::vector<std::string> texts = LineTraces();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "COM1 = " + link + " (QVTRXR_COM1): opened"), 1);
}

// ---- after a hang-up --------------------------------------------------------------------------

class AfterAHangUp : public PortPath {
protected:
    void SetUp() override
    {
        PortPath::SetUp();
        sim.start();
        name = sim.slavePath();
        ASSERT_EQ(name.rfind("/dev/pts/", 0), 0u) << name;
    }
    // The device pulled; the call that finds it gone gives 21 and closes
    // the dead line, so that its /dev/pts name is free; another
    // pseudo-terminal of this user then takes that name.  Each call after
    // gives 21, and that pseudo-terminal gets nothing.
    void ExpectNothingForTheNextOneUnderTheName(const std::string &sWhy)
    {
        sim.unplug();
        EXPECT_EQ(CallRexx(RSDLOCALSIGNON, {"secret"}), "21");
        qvt::test::PtyNamed again(name, 5000);
        if (again.found() == nullptr)
            GTEST_SKIP() << "the name " << name << " stayed another program's pseudo-terminal for 5 s";
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            KzmTraceClear();
            EXPECT_EQ(CallRexx(RSDLOCALSIGNON, {"secret"}), "21");
            std::string sTraced = WhyNotOpened();
            EXPECT_NE(sTraced.find(sWhy), std::string::npos) << sTraced;
        }
        EXPECT_EQ(again.found()->readMaster(1, 100), "") << "bytes reached the pseudo-terminal that took the name";
        EXPECT_TRUE(ComLineDown());
    }

    RsdSim      sim;
    std::string name; // the set-up's /dev/pts name
};

// The review's second finding: QVTRXR_COM1=/dev/pts/N, the device gone, and
// another pty of the same user under that name got six passwords.
TEST_F(AfterAHangUp, APseudoTerminalNamedByItsPtsNameIsNeverOpenedAgain)
{
    ASSERT_EQ(SetUpAt(name), "0");
    ExpectNothingForTheNextOneUnderTheName("a pseudo-terminal named by its /dev/pts name never comes back once it "
                                           "has hung up");
    if (IsSkipped())
        return;
    EXPECT_NE(WhyNotOpened().find("name a link to it in QVTRXR_COM1"), std::string::npos) << WhyNotOpened();
}

// The same through a link that nobody made anew: the name at its end is a
// freed one, whoever's pseudo-terminal has it now.
TEST_F(AfterAHangUp, ALinkThatStillNamesTheOldPtsNameLeadsNowhere)
{
    std::string link = dir + "/com1";
    MakeLink(name, link);
    ASSERT_EQ(SetUpAt(link), "0");
    ExpectNothingForTheNextOneUnderTheName("a pseudo-terminal comes back only behind a link its owner has made anew");
}

// The simulator's unplug and replug, and its hang-up, through its --link:
// the link is made anew for the new pseudo-terminal, and the next call
// works.
TEST_F(AfterAHangUp, TheSimulatorsLinkMadeAnewBringsTheDeviceBack)
{
    ASSERT_EQ(SetUpAt(sim.devicePath()), "0");
    sim.unplug();
    EXPECT_EQ(CallRexx(RSDLOCALSIGNON, {"secret"}), "21");
    sim.replug();
    EXPECT_EQ(CallRexx(RSDLOCALSIGNON, {"secret"}), "0");
    sim.hangup();
    EXPECT_EQ(CallRexx(RSDLOCALSIGNON, {"secret"}), "0");
    std::vector<std::string> texts = LineTraces();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "COM1: the line is open again"), 2);
}

} // namespace
