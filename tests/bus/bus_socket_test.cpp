// When the kernel listens, where, with which modes, and what it does about
// a socket file that is already there.
#include "bustest.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using namespace bustest;
namespace fs = std::filesystem;

mode_t ModeOf(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

ino_t InodeOf(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

mode_t CurrentUmask()
{
    mode_t m = umask(0);
    umask(m);
    return m;
}

class BusSocket : public BusTest {};

TEST_F(BusSocket, ListensFromTheFirstRecordToTheLast)
{
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(Stats().listening);

    Publish();
    EXPECT_TRUE(Stats().listening);
    EXPECT_EQ(Stats().path, path);
    EXPECT_TRUE(S_ISSOCK(ModeOf(path)));
    EXPECT_TRUE(TraceHas("BUS listening on " + path));

    // Another record keeps the bus; the last one takes it along.
    ASSERT_EQ(CREATERECORD(Root(), 5, "OTHER", 1, "x", P, 1, "test", 1), KZM_RECORD_OK);
    Unpublish();
    EXPECT_TRUE(Stats().listening);
    EXPECT_TRUE(fs::exists(path));
    ASSERT_EQ(DELETERECORD(Root(), 5, "OTHER", P, 1, "test", 2), KZM_RECORD_OK);
    EXPECT_FALSE(Stats().listening);
    EXPECT_FALSE(fs::exists(path)) << "the socket file goes with the bus";
    EXPECT_TRUE(TraceHas("BUS stopped listening on " + path));
    RawPeer late(path);
    EXPECT_FALSE(late.connected());

    // Findable again, listening again.
    Publish();
    EXPECT_TRUE(Stats().listening);
    RawPeer peer = Connect();
}

TEST_F(BusSocket, DirectoryAndSocketArePrivateWhateverTheUmaskAndTheUmaskStays)
{
    struct sigaction before {};
    sigaction(SIGPIPE, nullptr, &before);
    mode_t saved = CurrentUmask();
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0777}}) {
        SCOPED_TRACE(mask);
        std::string sub = dir + "/made";
        std::string sock = sub + "/bus";
        setenv("QVTKZM_BUS", sock.c_str(), 1);
        umask(mask);
        Publish();
        EXPECT_EQ(CurrentUmask(), mask) << "the umask is the program's";
        umask(saved);
        ASSERT_TRUE(Stats().listening);
        EXPECT_EQ(ModeOf(sub) & 07777, 0700u) << "the kernel made the directory";
        EXPECT_EQ(ModeOf(sock) & 07777, 0600u);
        Unpublish();
        EXPECT_EQ(rmdir(sub.c_str()), 0);
    }
    struct sigaction after {};
    sigaction(SIGPIPE, nullptr, &after);
    EXPECT_EQ(before.sa_handler, after.sa_handler) << "signal dispositions are the program's";
}

TEST_F(BusSocket, ADirectoryThatIsNotPrivateIsNotUsed)
{
    std::string sub = dir + "/sub";
    struct Case {
        const char *what;
        std::string bus;
        std::function<bool()> prepare; // false: the case cannot be set up here
        std::string reason;
    } cases[] = {
        {"open to group and others", sub + "/bus",
         [&] { return mkdir(sub.c_str(), 0700) == 0 && chmod(sub.c_str(), 0755) == 0; },
         "is open to group or others (mode 0755)"},
        {"open to the group only", sub + "/bus",
         [&] { return mkdir(sub.c_str(), 0700) == 0 && chmod(sub.c_str(), 0770) == 0; },
         "is open to group or others (mode 0770)"},
        {"another user's", sub + "/bus",
         [&] {
             return geteuid() == 0 && mkdir(sub.c_str(), 0700) == 0 &&
                    chown(sub.c_str(), 65534, 65534) == 0;
         },
         "belongs to uid 65534"},
        {"a symbolic link to a private directory", sub + "/bus",
         [&] { return mkdir((dir + "/real").c_str(), 0700) == 0 && symlink("real", sub.c_str()) == 0; },
         "is not a directory (or is a symbolic link)"},
        {"a directory whose parent is missing", dir + "/no/such/bus", [] { return true; },
         "cannot be created"},
        {"a relative path", "relative/bus", [] { return true; }, "is not an absolute path"},
        {"a path too long for a socket", dir + "/" + std::string(120, 'p'), [] { return true; },
         "is too long for a socket path"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(sub);
        fs::remove_all(dir + "/real");
        if (!c.prepare()) {
            std::printf("case \"%s\" cannot be set up here: skipped\n", c.what);
            continue;
        }
        setenv("QVTKZM_BUS", c.bus.c_str(), 1);
        KzmTraceClear();
        Publish();
        EXPECT_FALSE(Stats().listening);
        EXPECT_FALSE(fs::exists(c.bus));
        EXPECT_EQ(TraceCount("this process runs without a bus"), 1u);
        EXPECT_TRUE(TraceHas(c.reason));
        // Tried once: a further record says nothing more.
        ASSERT_EQ(CREATERECORD(Root(), 5, "OTHER", 1, "x", P, 1, "test", 1), KZM_RECORD_OK);
        EXPECT_EQ(TraceCount("this process runs without a bus"), 1u);
        DELETERECORD(Root(), 5, "OTHER", P, 1, "test", 1);
        Unpublish();
    }
}

TEST_F(BusSocket, OffMeansNoBusAndNothingSaid)
{
    setenv("QVTKZM_BUS", "off", 1);
    Publish();
    EXPECT_FALSE(Stats().listening);
    EXPECT_FALSE(TraceHas("BUS"));
}

TEST_F(BusSocket, WithoutQvtkzmBusTheRuntimeDirectoryHoldsIt)
{
    const char *xdg = std::getenv("XDG_RUNTIME_DIR");
    std::optional<std::string> savedXdg = xdg ? std::optional<std::string>(xdg) : std::nullopt;
    unsetenv("QVTKZM_BUS");

    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    EXPECT_EQ(kzm::bus::DefaultPath(), dir + "/qvtkzm/bus");
    Publish();
    EXPECT_EQ(Stats().path, dir + "/qvtkzm/bus");
    EXPECT_EQ(ModeOf(dir + "/qvtkzm") & 07777, 0700u);
    Unpublish();

    std::string tmpDefault = "/tmp/qvtkzm-" + std::to_string(geteuid()) + "/bus";
    setenv("XDG_RUNTIME_DIR", "relative/run", 1);
    EXPECT_EQ(kzm::bus::DefaultPath(), tmpDefault) << "a relative runtime directory is ignored";
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(kzm::bus::DefaultPath(), tmpDefault);

    if (savedXdg)
        setenv("XDG_RUNTIME_DIR", savedXdg->c_str(), 1);
}

TEST_F(BusSocket, AStaleSocketIsReplaced)
{
    // A socket file whose process is gone: bound, never listening.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    close(fd);
    ASSERT_TRUE(S_ISSOCK(ModeOf(path)));
    EXPECT_FALSE(RawPeer(path).connected()) << "nothing listens there";

    Publish();
    EXPECT_TRUE(Stats().listening);
    EXPECT_FALSE(TraceHas("without a bus"));
    pid self = 0;
    RawPeer peer = Connect(&self);
    EXPECT_NE(self, 0u);
}

TEST_F(BusSocket, AFileThatIsNotASocketIsLeftAlone)
{
    std::ofstream(path) << "someone's data";
    Publish();
    EXPECT_FALSE(Stats().listening);
    EXPECT_TRUE(TraceHas("exists and is not a socket; this process runs without a bus"));
    std::ifstream in(path);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "someone's data");
}

TEST_F(BusSocket, ALiveBusIsNotStolenByASecondKernel)
{
    Publish();
    ino_t ours = InodeOf(path);

    // Another process publishes with the same QVTKZM_BUS: it finds our
    // kernel alive, runs without a bus, says so once, and at its exit
    // leaves our socket where it is.
    int rc = InChild(
        [&] {
            KzmTraceClear();
            procnode *Q = GETEXTPROCNODE();
            Q->gprTraceInfo->fTraceEnabled = 1;
            Q->gprTraceInfo->fServiceTrace = 1;
            CREATERECORD(Root(), 5, "CHILD", 1, "x", Q, 1, "child", 1);
            if (kzm::GetBusStatistics().listening)
                return 1;
            if (TraceCount("this process runs without a bus") != 1 ||
                !TraceHas("is in use by a live kernel"))
                return 2;
            if (InodeOf(path) != ours)
                return 3;
            std::exit(0); // the exit routines run, as in a real program
        },
        [&] { Pump(); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(InodeOf(path), ours);

    // Still serving: a peer is greeted and its message delivered.
    EXPECT_TRUE(Stats().listening);
    pid self = 0;
    RawPeer peer = Connect(&self);
    ASSERT_TRUE(peer.Send(SendFrame(P->nPid, 2000, Bytes(14, 'a'))));
    msgheader *m = Take();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->npSender, self);
    RETMSG(m, P, 1, "test", 1);
}

} // namespace
