// Where the port's path may lead, and onto what a reopen may go: the path
// walked as every name from outside is (a link of the caller's or root's
// only, a tty of the caller's or root's only), and a reopen onto the
// device that was set up and no other: a pseudo-terminal only behind a
// link made anew, a USB adapter by its sysfs identity, any other device by
// its number.  Real pseudo-terminals and devices; sysfs as a tree of the
// test's own where a USB adapter is needed.  Another user's link or tty
// needs root to make.
#include "comm_fixture.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace qvt::test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

std::string Why()
{
    char ac[512] = {};
    Win16CommOpenFailure(ac, sizeof ac);
    return ac;
}

bool StartsWith(const std::string &s, const std::string &prefix) { return s.rfind(prefix, 0) == 0; }

class CommPathTest : public CommTest {
protected:
    void SetUp() override
    {
        CommTest::SetUp();
        char acDir[] = "/tmp/qvt-port-XXXXXX";
        ASSERT_NE(mkdtemp(acDir), nullptr);
        dir = acDir;
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    }
    void TearDown() override
    {
        Win16CommSetSysfsRoot(nullptr);
        CommTest::TearDown();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void NeedRoot()
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "a link or a tty of another user needs root to make";
    }
    std::string Link(const std::string &target, const std::string &name, uid_t owner = geteuid())
    {
        // Made under another name and renamed over the old one, as rsdsim
        // and ln -sf do: a link made anew is always another link.
        std::string path = dir + "/" + name, tmp = path + ".new";
        EXPECT_EQ(symlink(target.c_str(), tmp.c_str()), 0);
        if (owner != geteuid()) {
            EXPECT_EQ(lchown(tmp.c_str(), owner, owner), 0);
        }
        EXPECT_EQ(rename(tmp.c_str(), path.c_str()), 0);
        return path;
    }
    // Opens COM1 at path; the record of what it found.
    COMMTTY OpenAt(const std::string &path)
    {
        setenv("QVTRXR_COM1", path.c_str(), 1);
        COMMTTY r{};
        int16_t id = Open();
        EXPECT_GT(id, 0) << Why();
        if (id > 0) {
            EXPECT_EQ(Win16CommTty(id, &r), 0);
        }
        return r;
    }
    int16_t Reopen(const COMMTTY &r)
    {
        int16_t id = Win16ReopenComm(&r, 256, 2048);
        if (id > 0)
            opened.push_back(id);
        return id;
    }
    void CloseAll()
    {
        for (int16_t id : opened)
            CloseComm(id);
        opened.clear();
    }

    std::string dir;
};

// ---- the open ---------------------------------------------------------------------------------

TEST_F(CommPathTest, TheCallersOwnLinkLeadsToTheTty)
{
    COMMTTY r = OpenAt(Link(pty.path(), "com1"));
    EXPECT_EQ(std::string(r.szPath), dir + "/com1") << "the link stays the path";
    EXPECT_EQ(r.fPty, 1);
    EXPECT_EQ(r.fViaLink, 1);
}

// Nothing that is not a character device is opened: a FIFO would block a
// reader, a file is no line.
TEST_F(CommPathTest, OnlyACharacterDeviceIsOpened)
{
    std::string file = dir + "/file", fifo = dir + "/fifo";
    std::ofstream(file) << "x";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string path;
        const char *why;
    } cases[] = {{file, "not a tty (a regular file)"}, {fifo, "not a tty (a FIFO)"}, {dir, "not a tty (a directory)"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        setenv("QVTRXR_COM1", c.path.c_str(), 1);
        EXPECT_EQ(Open(), IE_HARDWARE);
        EXPECT_EQ(Why(), "COM1 = " + c.path + " (QVTRXR_COM1): " + c.why);
    }
}

// Another user's link is not followed, wherever it stands; the caller's
// own link to another user's tty leads to a tty that is not taken.  The
// reason names the link or the tty, its owner, and what to do.
TEST_F(CommPathTest, AnotherUsersLinkOrTtyIsRefusedAndNamed)
{
    NeedRoot();
    ASSERT_EQ(fchown(pty.slave(), kNobody, kNobody), 0);
    ASSERT_EQ(fchmod(pty.slave(), 0666), 0);
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave(), &before), 0);
    std::string shared = dir + "/shared", theirs = dir + "/theirs";
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
    ASSERT_EQ(chown(theirs.c_str(), kNobody, kNobody), 0);
    const std::string kWhat = "point QVTRXR_COM1 at the device or at a link of your own";
    const struct {
        std::string path;
        std::string why;
    } cases[] = {
        {Link(pty.path(), "shared/rtcom1", kNobody),
         "a symbolic link of nobody (65534), neither this user's nor root's: not followed; " + kWhat},
        {Link(pty.path(), "theirs/com1", kNobody),
         "a symbolic link of nobody (65534), neither this user's nor root's: not followed; " + kWhat},
        {Link("theirs/com1", "mine"),
         "it leads through " + dir +
             "/theirs/com1, a symbolic link of nobody (65534), neither this user's nor root's: not followed; " + kWhat},
        {Link(pty.path(), "own"), "the tty belongs to nobody (65534), neither to this user nor to root: not used; " + kWhat},
        {pty.path(), "the tty belongs to nobody (65534), neither to this user nor to root: not used; " + kWhat},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        setenv("QVTRXR_COM1", c.path.c_str(), 1);
        EXPECT_EQ(Open(), IE_DEFAULT);
        EXPECT_EQ(Why(), "COM1 = " + c.path + " (QVTRXR_COM1): " + c.why);
    }
    // Not even opened: its settings are as they were, and nothing came.
    termios after{};
    ASSERT_EQ(tcgetattr(pty.slave(), &after), 0);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "the line was set up";
    EXPECT_EQ(pty.readMaster(1, 50), "");
}

// ---- the reopen -------------------------------------------------------------------------------

// A pseudo-terminal whose far end closed is gone for good; its name goes
// to the next one opened (PtyNamed plays that one).
class PtyReopen : public CommPathTest {
protected:
    // The set-up's pseudo-terminal hangs up and goes away; the next calls
    // see a dead line, close it, and may reopen.
    void HangUpAndFree(std::unique_ptr<Pty> &line)
    {
        CloseAll();
        line->closeMaster();
        line->closeSlave();
        line.reset();
    }
};

TEST_F(PtyReopen, OneNamedByItsPtsNameIsNeverOpenedAgain)
{
    auto line = std::make_unique<Pty>();
    std::string name = line->path();
    COMMTTY r = OpenAt(name);
    HangUpAndFree(line);
    qvt::test::PtyNamed again(name, 5000);
    if (again.found() == nullptr)
        GTEST_SKIP() << "the name " << name << " stayed another program's pseudo-terminal for 5 s";
    termios before{};
    ASSERT_EQ(tcgetattr(again.found()->slave(), &before), 0);
    EXPECT_EQ(Reopen(r), IE_HARDWARE);
    EXPECT_TRUE(StartsWith(Why(), "COM1 = " + name + " (QVTRXR_COM1): a pseudo-terminal named by its /dev/pts name "
                                                      "never comes back"))
        << Why();
    EXPECT_NE(Why().find("name a link to it in QVTRXR_COM1"), std::string::npos) << Why();
    termios after{};
    ASSERT_EQ(tcgetattr(again.found()->slave(), &after), 0);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "the new pseudo-terminal was set up";
}

TEST_F(PtyReopen, BehindALinkThatWasNotMadeAnewItIsNotOpenedAgain)
{
    auto line = std::make_unique<Pty>();
    std::string name = line->path();
    std::string link = Link(name, "com1");
    COMMTTY r = OpenAt(link);
    HangUpAndFree(line);
    qvt::test::PtyNamed again(name, 5000);
    if (again.found() == nullptr)
        GTEST_SKIP() << "the name " << name << " stayed another program's pseudo-terminal for 5 s";
    EXPECT_EQ(Reopen(r), IE_HARDWARE);
    EXPECT_TRUE(StartsWith(Why(), "COM1 = " + link + " (QVTRXR_COM1): not the tty that was set up: a pseudo-terminal "
                                                      "comes back only behind a link its owner has made anew"))
        << Why();

    // Made anew, even to the same name: the device is back.
    Link(name, "com1");
    EXPECT_GT(Reopen(r), 0) << Why();
}

TEST_F(PtyReopen, BehindALinkPointedAtTheNewOneItIsOpenedAgain)
{
    auto line = std::make_unique<Pty>();
    std::string link = Link(line->path(), "com1");
    COMMTTY r = OpenAt(link);
    HangUpAndFree(line);
    Pty next;
    Link(next.path(), "com1");
    int16_t id = Reopen(r);
    ASSERT_GT(id, 0) << Why();
    EXPECT_EQ(WriteComm(id, "\x1b~~X}", 5), 5);
    EXPECT_EQ(next.readMaster(5, 1000), "\x1b~~X}");
}

// ---- a device that is no pseudo-terminal --------------------------------------------------------

// /dev/null and /dev/zero stand in for two adapters: the same kind of
// device, the same owner, group and mode, another device number.  What the
// reopen decides shows in why it refused: "not the tty that was set up"
// when it took the device for another; "not a tty" when it took it for the
// same and opened it.
class DeviceReopen : public CommPathTest {
protected:
    COMMTTY RecordOf(const std::string &path, const char *pszUsbId)
    {
        struct stat st{};
        EXPECT_EQ(stat("/dev/null", &st), 0);
        COMMTTY r{};
        r.nPort = 1;
        r.fFromEnv = 1;
        std::snprintf(r.szPath, sizeof r.szPath, "%s", path.c_str());
        r.uid = st.st_uid;
        r.gid = st.st_gid;
        r.mode = st.st_mode & 07777;
        r.ulKind = major(st.st_rdev);
        r.ullRdev = st.st_rdev;
        std::snprintf(r.szUsbId, sizeof r.szUsbId, "%s", pszUsbId);
        return r;
    }
    // A sysfs of the test's own: the character device rdev is the tty of
    // interface 00 of a USB adapter with this serial number (none: "").
    void Adapter(dev_t rdev, const std::string &serial, const std::string &port = "1-1")
    {
        std::string sys = dir + "/sys";
        std::string usb = sys + "/devices/usb1/" + port;
        std::string tty = usb + "/" + port + ":1.0/ttyUSB" + std::to_string(minor(rdev));
        fs::create_directories(tty + "/tty");
        fs::create_directories(sys + "/dev/char");
        std::ofstream(usb + "/idVendor") << "0403\n";
        std::ofstream(usb + "/idProduct") << "6001\n";
        if (!serial.empty())
            std::ofstream(usb + "/serial") << serial << "\n";
        std::ofstream(usb + "/" + port + ":1.0/bInterfaceNumber") << "00\n";
        std::string entry = sys + "/dev/char/" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
        fs::create_directories(entry);
        fs::remove(entry + "/device");
        fs::create_directory_symlink(tty, entry + "/device");
        Win16CommSetSysfsRoot(sys.c_str());
    }
    static dev_t Rdev(const char *path)
    {
        struct stat st{};
        stat(path, &st);
        return st.st_rdev;
    }
};

TEST_F(DeviceReopen, SysfsNamesTheAdapterAsItIsPluggedIn)
{
    Adapter(Rdev("/dev/null"), "A12345");
    Adapter(Rdev("/dev/zero"), "", "1-2");
    char ac[128];
    Win16CommUsbIdentity(Rdev("/dev/null"), ac, sizeof ac);
    EXPECT_STREQ(ac, "0403:6001 serial A12345 if 00");
    Win16CommUsbIdentity(Rdev("/dev/zero"), ac, sizeof ac);
    EXPECT_STREQ(ac, "0403:6001 at USB port 1-2 if 00") << "an adapter without a serial number";
    EXPECT_EQ(Win16CommUsbIdentity(Rdev("/dev/full"), ac, sizeof ac), 0) << "no USB device above it";
    Win16CommSetSysfsRoot(nullptr);
    EXPECT_EQ(Win16CommUsbIdentity(Rdev("/dev/null"), ac, sizeof ac), 0) << "the real sysfs";
}

// The same adapter back under another device number (ttyUSB1 after
// ttyUSB0) is the same device; another adapter of the same make is not.
TEST_F(DeviceReopen, AUsbAdapterIsKnownByItsIdentityNotByItsNumber)
{
    std::string link = Link("/dev/zero", "com1");
    Adapter(Rdev("/dev/zero"), "A12345");
    EXPECT_EQ(Reopen(RecordOf(link, "0403:6001 serial A12345 if 00")), IE_HARDWARE);
    EXPECT_TRUE(StartsWith(Why(), "COM1 = " + link + " (QVTRXR_COM1): not a tty")) << Why();

    Adapter(Rdev("/dev/zero"), "B99999");
    EXPECT_EQ(Reopen(RecordOf(link, "0403:6001 serial A12345 if 00")), IE_HARDWARE);
    EXPECT_EQ(Why(), "COM1 = " + link + " (QVTRXR_COM1): not the tty that was set up: USB adapter 0403:6001 serial "
                                        "B99999 if 00, expected 0403:6001 serial A12345 if 00");
}

// Where sysfs names no adapter, the device number decides.
TEST_F(DeviceReopen, WithoutAnIdentityTheDeviceNumberMustBeTheSame)
{
    std::string link = Link("/dev/zero", "com1");
    EXPECT_EQ(Reopen(RecordOf(link, "")), IE_HARDWARE);
    dev_t null = Rdev("/dev/null"), zero = Rdev("/dev/zero");
    EXPECT_EQ(Why(), "COM1 = " + link + " (QVTRXR_COM1): not the tty that was set up: device " +
                         std::to_string(major(zero)) + ":" + std::to_string(minor(zero)) + ", expected " +
                         std::to_string(major(null)) + ":" + std::to_string(minor(null)));

    Link("/dev/null", "com1");
    EXPECT_EQ(Reopen(RecordOf(link, "")), IE_HARDWARE);
    EXPECT_TRUE(StartsWith(Why(), "COM1 = " + link + " (QVTRXR_COM1): not a tty")) << Why();
}

} // namespace
} // namespace qvt::test
