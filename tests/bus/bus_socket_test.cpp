// When the kernel listens, where, with which modes, and what it does about
// a socket file that is already there.
#include "bustest.h"

#include "kzmbuspath.h"

#include <csignal>
#include <cstring>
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

// A socket of our own that listens in dir, bound and listening by hand,
// so that the client can be judged where no kernel would start; -1 when it
// cannot be made.
int ListenAt(const std::string &sock)
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && listen(fd, 4) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// The rule for the bus's directory, as the kernel and the client apply it
// alike: the user's own, and writable by nobody else.  Read and search bits
// of group and others do not matter; the sticky bit does not help.
TEST(BusDirectoryRule, ModesAndOwners)
{
    const uid_t me = 1000, other = 1001;
    struct Row {
        mode_t      mode;
        uid_t       owner;
        const char *refusal; // empty: accepted
    } rows[] = {
        {0700, me, ""},
        {0755, me, ""},
        {0750, me, ""},
        {0711, me, ""},
        {0705, me, ""},
        {0500, me, ""}, // the rule has no say; the kernel wants to create its socket there
        {0770, me, "can be written by group or others (mode 0770)"},
        {0720, me, "can be written by group or others (mode 0720)"},
        {0702, me, "can be written by group or others (mode 0702)"},
        {0777, me, "can be written by group or others (mode 0777)"},
        {01777, me, "can be written by group or others (mode 1777)"},
        {01770, me, "can be written by group or others (mode 1770)"},
        {02770, me, "can be written by group or others (mode 2770)"},
        {0700, other, "belongs to uid 1001, not to this user (uid 1000)"},
        {0755, other, "belongs to uid 1001, not to this user (uid 1000)"},
        {01777, other, "belongs to uid 1001, not to this user (uid 1000)"},
        {0700, 0, "belongs to uid 0, not to this user (uid 1000)"},
    };
    for (const Row &r : rows)
        EXPECT_EQ(kzm::bus::DirectoryRule(S_IFDIR | r.mode, r.owner, me), r.refusal)
            << std::oct << r.mode << std::dec << " owned by " << r.owner;
}

// The same rule on real directories: the kernel listens where it holds and
// says why not where it does not; the client connects where it holds and,
// where it does not, refuses a listening socket before it connects.
TEST_F(BusSocket, TheKernelAndTheClientApplyTheDirectoryRule)
{
    const bool root = geteuid() == 0;
    const std::string me = std::to_string(geteuid());
    struct Row {
        mode_t      mode;
        bool        otherOwner; // chowned to uid 65534 (needs root)
        std::string refusal;    // empty: accepted
    } rows[] = {
        {0700, false, ""},
        {0755, false, ""},
        {0711, false, ""},
        {0770, false, "can be written by group or others (mode 0770)"},
        {0702, false, "can be written by group or others (mode 0702)"},
        {0777, false, "can be written by group or others (mode 0777)"},
        {01777, false, "can be written by group or others (mode 1777)"},
        {0700, true, "belongs to uid 65534, not to this user (uid " + me + ")"},
        {0755, true, "belongs to uid 65534, not to this user (uid " + me + ")"},
    };
    std::string sub = dir + "/sub", sock = sub + "/bus";
    setenv("QVTKZM_BUS", sock.c_str(), 1);
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.mode) + (r.otherOwner ? " of another user" : ""));
        fs::remove_all(sub);
        if (r.otherOwner && !root) {
            std::printf("a directory of another user needs root to be made: skipped\n");
            continue;
        }
        ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
        ASSERT_EQ(chmod(sub.c_str(), r.mode), 0);
        if (r.otherOwner) {
            ASSERT_EQ(chown(sub.c_str(), 65534, 65534), 0);
        }

        KzmTraceClear();
        Publish();
        EXPECT_EQ(Stats().listening, r.refusal.empty());
        if (r.refusal.empty()) {
            EXPECT_EQ(ModeOf(sub) & 07777, r.mode) << "the kernel leaves a good directory as it is";
            EXPECT_NO_THROW(kzm::bus::Client::Connect({sock, std::chrono::seconds(1)}));
            Pump();
        } else {
            EXPECT_TRUE(TraceHas("its directory " + r.refusal + "; this process runs without a bus"));
            EXPECT_FALSE(fs::exists(sock));
        }
        Unpublish();
        if (r.refusal.empty())
            continue;

        // A listener that someone put there: the client never connects.
        int listener = ListenAt(sock);
        ASSERT_GE(listener, 0) << std::strerror(errno);
        try {
            kzm::bus::Client::Connect({sock, std::chrono::seconds(1)});
            ADD_FAILURE() << "the client connected";
        } catch (const kzm::bus::Error &e) {
            EXPECT_EQ(e.code(), kzm::bus::Errc::NoBus);
            EXPECT_NE(std::string(e.what()).find("its directory " + sub + " is refused: it " + r.refusal),
                      std::string::npos)
                << e.what();
        }
        EXPECT_LT(accept(listener, nullptr, nullptr), 0) << "a connection reached the listener";
        close(listener);
        unlink(sock.c_str());
    }
    // The default directory the kernel makes is still 0700.
    fs::remove_all(sub);
    Publish();
    EXPECT_EQ(ModeOf(sub) & 07777, 0700u);
    Unpublish();
}

// What else keeps the kernel from a directory.
TEST_F(BusSocket, ADirectoryThatCannotHoldTheBusIsNotUsed)
{
    std::string sub = dir + "/sub";
    struct Case {
        const char *what;
        std::string bus;
        std::function<bool()> prepare; // false: the case cannot be set up here
        std::string reason;
    } cases[] = {
        {"a symbolic link to a private directory", sub + "/bus",
         [&] { return mkdir((dir + "/real").c_str(), 0700) == 0 && symlink("real", sub.c_str()) == 0; },
         "is not a directory (or is a symbolic link)"},
        {"a directory its owner cannot write", sub + "/bus",
         [&] { return mkdir(sub.c_str(), 0500) == 0 && chmod(sub.c_str(), 0500) == 0; },
         "is not usable by its owner (mode 0500)"},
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

    if (savedXdg)
        setenv("XDG_RUNTIME_DIR", savedXdg->c_str(), 1);
}

// Without XDG_RUNTIME_DIR (cron, a service), never a place in a directory
// that everyone may write, where another user could make the directory
// first: the user's /run/user/UID when it is there, else the home.
TEST_F(BusSocket, WithoutARuntimeDirectoryNoOtherUserCanTakeTheBusFirst)
{
    const char *xdg = std::getenv("XDG_RUNTIME_DIR");
    const char *home = std::getenv("HOME");
    std::optional<std::string> savedXdg = xdg ? std::optional<std::string>(xdg) : std::nullopt;
    std::optional<std::string> savedHome = home ? std::optional<std::string>(home) : std::nullopt;
    unsetenv("QVTKZM_BUS");
    setenv("HOME", dir.c_str(), 1);

    const std::string runtime = "/run/user/" + std::to_string(geteuid());
    struct stat st;
    const bool fRuntime = lstat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                          st.st_uid == geteuid() && (st.st_mode & 022) == 0;
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    std::string shortHost(host, std::strcspn(host, "."));
    const std::string expected = fRuntime ? runtime + "/qvtkzm/bus" : dir + "/.qvtkzm/bus-" + shortHost;
    for (const char *value : {"relative/run", ""}) {
        SCOPED_TRACE(std::string("XDG_RUNTIME_DIR=") + value);
        if (*value != '\0')
            setenv("XDG_RUNTIME_DIR", value, 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        std::optional<std::string> chosen = kzm::bus::DefaultPath();
        ASSERT_TRUE(chosen);
        EXPECT_EQ(*chosen, expected);
    }
    if (!fRuntime) {
        // Made private, in the home, and gone with the bus.
        Publish();
        EXPECT_EQ(Stats().path, expected);
        EXPECT_EQ(ModeOf(dir + "/.qvtkzm") & 07777, 0700u);
        EXPECT_EQ(ModeOf(expected) & 07777, 0600u);
        Unpublish();
        EXPECT_FALSE(fs::exists(expected));
    }

    if (savedXdg)
        setenv("XDG_RUNTIME_DIR", savedXdg->c_str(), 1);
    if (savedHome)
        setenv("HOME", savedHome->c_str(), 1);
    else
        unsetenv("HOME");
}

// A service's bus goes by its name: QVTKZM_BUS=NAME, as kzmsend --bus NAME.
TEST_F(BusSocket, AServicesNameStandsForItsBus)
{
    struct Case {
        const char *given;
        std::string path;
    } cases[] = {
        {"main", "/run/qvtrxr/main/bus"},
        {"rsd-2.east_1", "/run/qvtrxr/rsd-2.east_1/bus"},
        {"/abs/bus", "/abs/bus"},
        {"rel/bus", "rel/bus"},
        {".hidden", ".hidden"},
        {"two words", "two words"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(kzm::bus::ResolveBusName(c.given), c.path);
        setenv("QVTKZM_BUS", c.given, 1);
        EXPECT_EQ(kzm::bus::DefaultPath(), c.path);
    }
    setenv("QVTKZM_BUS", "off", 1);
    EXPECT_EQ(kzm::bus::DefaultPath(), std::nullopt) << "off is not a name";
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
