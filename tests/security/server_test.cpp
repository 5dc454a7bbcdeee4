// A bus server that is not the user's own gets nothing: kzmsend and the
// client API refuse it before they send a byte, and say why.  The servers
// are played by a child process that takes another uid (65534) the way an
// attacker on the same machine would set one up; it listens, accepts and
// counts every byte that reaches it.
#include <gtest/gtest.h>

#include <kzmclient.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/environment.h"
#include "support/otheruser.h"
#include "support/paths.h"
#include "support/text.h"

namespace {

namespace bus = kzm::bus;
constexpr uid_t kOther = qvt::test::kNobodyUid;

bool BecomeOther() { return qvt::test::BecomeUser(kOther, qvt::test::kNobodyGid); }

// How the fake server is set up.
enum class Fake {
    OtherUsersDirectory, // another user made the directory first, and listens in it
    OtherUidServer,      // the user's own directory and socket, but the listener runs as another uid
    OtherUsersSocket,    // the user's own directory, a socket that belongs to another user
    OwnServer,           // all the user's own: the control, which must receive what is sent
};

// The fake server in a child process.  Stop() ends it and answers what
// reached it: connections accepted and bytes received.
class FakeServer {
public:
    FakeServer(Fake how, const std::string &dir, const std::string &path)
    {
        int ready[2];
        if (pipe(ready) != 0 || pipe(control_) != 0 || pipe(result_) != 0)
            return;
        child_ = fork();
        if (child_ == 0) {
            close(ready[0]);
            close(control_[1]);
            close(result_[0]);
            char ok = Setup(how, dir, path, listener_) ? 'y' : 'n';
            (void)!write(ready[1], &ok, 1);
            close(ready[1]);
            if (ok == 'y')
                Serve();
            _exit(0);
        }
        close(ready[1]);
        close(control_[0]);
        close(result_[1]);
        char ok = 'n';
        ready_ = read(ready[0], &ok, 1) == 1 && ok == 'y';
        close(ready[0]);
    }
    ~FakeServer() { Stop(); }

    bool ready() const { return ready_; }

    std::pair<int, long> Stop()
    {
        if (child_ <= 0)
            return counts_;
        close(control_[1]);
        char buf[64] = {};
        ssize_t n = read(result_[0], buf, sizeof buf - 1);
        if (n > 0)
            std::sscanf(buf, "%d %ld", &counts_.first, &counts_.second);
        close(result_[0]);
        waitpid(child_, nullptr, 0);
        child_ = -1;
        return counts_;
    }

private:
    static bool Bind(int &fd, const std::string &path)
    {
        fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        return fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }

    static bool Setup(Fake how, const std::string &dir, const std::string &path, int &fd)
    {
        switch (how) {
        case Fake::OtherUsersDirectory:
            // As in /tmp: the place is open to all, the directory is made first.
            return BecomeOther() && mkdir(dir.c_str(), 0755) == 0 && Bind(fd, path) &&
                   chmod(path.c_str(), 0777) == 0 && listen(fd, 8) == 0;
        case Fake::OtherUidServer:
            // Bound by the user, listening as another uid: the credentials the
            // peer sees are the listener's.
            return mkdir(dir.c_str(), 0700) == 0 && Bind(fd, path) && BecomeOther() && listen(fd, 8) == 0;
        case Fake::OtherUsersSocket:
            return mkdir(dir.c_str(), 0700) == 0 && Bind(fd, path) && chown(path.c_str(), kOther, kOther) == 0 &&
                   listen(fd, 8) == 0;
        case Fake::OwnServer:
            return mkdir(dir.c_str(), 0700) == 0 && Bind(fd, path) && listen(fd, 8) == 0;
        }
        return false;
    }

    // Accepts, greets as a kernel does (a client sends nothing before the
    // greeting), and reads until the parent closes the control pipe, and
    // then once more all that is still waiting: a client that sent and left
    // before the stop may not have been read yet.
    void Serve()
    {
        std::vector<pollfd> fds = {{control_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        int connections = 0;
        long bytes = 0;
        for (bool stop = false;;) {
            int ready = poll(fds.data(), fds.size(), stop ? 0 : 20000);
            if (ready <= 0)
                break; // after the stop: nothing more waits
            for (size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].revents == 0)
                    continue;
                if (i == 0) {
                    stop = true;
                    fds[0].fd = -1; // seen once is enough
                } else if (i == 1) {
                    int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c >= 0) {
                        ++connections;
                        fds.push_back({c, POLLIN, 0});
                        // HELLO: version 2, pid 1, payloads of up to 64 KB.
                        const unsigned char hello[] = {0x81, 2, 1, 0, 0, 0, 0, 0, 1, 0};
                        (void)!send(c, hello, sizeof hello, MSG_NOSIGNAL);
                    }
                } else {
                    char buf[70000];
                    ssize_t n = recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
                    if (n > 0)
                        bytes += n;
                    else if (n == 0 || (errno != EAGAIN && errno != ECONNRESET))
                        fds[i].fd = -1; // a reset comes ahead of what was sent: read on
                }
                fds[i].revents = 0;
            }
        }
        char out[64];
        int len = std::snprintf(out, sizeof out, "%d %ld\n", connections, bytes);
        (void)!write(result_[1], out, static_cast<size_t>(len));
    }

    pid_t child_ = -1;
    int   listener_ = -1;
    int   control_[2] = {-1, -1};
    int   result_[2] = {-1, -1};
    bool  ready_ = false;
    std::pair<int, long> counts_{0, 0};
};

struct KzmsendRun {
    int         status = -1;
    std::string err;
};

// kzmsend with the bus path in QVTKZM_BUS and the input on standard input.
KzmsendRun Kzmsend(const std::vector<std::string> &args, const std::string &busPath, const std::string &input)
{
    std::vector<std::string> argv = {qvt::test::BinDir() + "/kzmsend", "--timeout", "2"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = qvt::test::EnvironmentWith({{"QVTKZM_BUS", busPath}});
    std::vector<char *> cargv, cenv;
    for (auto &a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto &e : env)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);
    int in[2], err[2];
    KzmsendRun run;
    if (pipe(in) != 0 || pipe(err) != 0)
        return run;
    (void)!write(in[1], input.data(), input.size());
    close(in[1]);
    pid_t child = fork();
    if (child == 0) {
        dup2(in[0], 0);
        dup2(err[1], 2);
        execve(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    close(in[0]);
    close(err[1]);
    run.err = qvt::test::ReadToEnd(err[0]);
    int wstatus = 0;
    waitpid(child, &wstatus, 0);
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return run;
}

class UntrustedServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qvt-server-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        // The other user must reach the open place, as everyone reaches /tmp.
        ASSERT_EQ(chmod(root.c_str(), 0711), 0);
        shared = root + "/shared";
        ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
        ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
        QVT_SKIP_UNLESS_REACHABLE_AS(kOther, qvt::test::kNobodyGid,
                                     (std::vector<qvt::test::Reach>{{shared, W_OK | X_OK}}));
    }
    void TearDown() override
    {
        std::error_code ec;
        if (!root.empty())
            std::filesystem::remove_all(root, ec);
    }

    // Every way a secret leaves: kzmsend's three values and a frame, and
    // the client API.  Answers the refusals' messages.
    std::vector<std::string> TryEverything(const std::string &path)
    {
        std::vector<std::string> said;
        const std::string frame = "1b7e7e417d1b7e7e7d";
        for (const auto &args : std::vector<std::vector<std::string>>{
                 {"sesskey", "-"}, {"timestamp", "-"}, {"--wait", "rsdid", "-"}, {"authenticate", "-"}}) {
            KzmsendRun r = Kzmsend(args, path, args.back() == "-" && args[0] == "authenticate" ? frame : "K3Y123\n");
            EXPECT_EQ(r.status, 3) << args[0] << ": " << r.err;
            said.push_back(r.err);
        }
        try {
            bus::Client c = bus::Client::Connect({path, std::chrono::seconds(2)});
            c.Post("RXRPIDID", 2002, std::vector<uint8_t>{'K', '3', 'Y', 0}, false);
            ADD_FAILURE() << "the client API connected";
        } catch (const bus::Error &e) {
            EXPECT_EQ(e.code(), bus::Errc::NoBus);
            said.push_back(e.what());
        }
        return said;
    }

    std::string root, shared;
};

TEST_F(UntrustedServer, InADirectoryAnotherUserMadeGetsNothing)
{
    const std::string dir = shared + "/qvtkzm-0", path = dir + "/bus";
    FakeServer fake(Fake::OtherUsersDirectory, dir, path);
    ASSERT_TRUE(fake.ready());
    for (const std::string &s : TryEverything(path))
        EXPECT_NE(s.find("its directory " + dir + " is refused: it belongs to uid 65534, not to this user (uid 0)"),
                  std::string::npos)
            << s;
    auto [connections, bytes] = fake.Stop();
    EXPECT_EQ(connections, 0);
    EXPECT_EQ(bytes, 0);
}

TEST_F(UntrustedServer, OfAnotherUidInTheUsersOwnDirectoryGetsNothing)
{
    const std::string dir = root + "/own", path = dir + "/bus";
    FakeServer fake(Fake::OtherUidServer, dir, path);
    ASSERT_TRUE(fake.ready());
    for (const std::string &s : TryEverything(path))
        EXPECT_NE(s.find("the server is refused: it runs as uid 65534"), std::string::npos) << s;
    auto [connections, bytes] = fake.Stop();
    EXPECT_EQ(bytes, 0) << "over " << connections << " connections";
}

TEST_F(UntrustedServer, OnASocketOfAnotherUserGetsNothing)
{
    const std::string dir = root + "/own", path = dir + "/bus";
    FakeServer fake(Fake::OtherUsersSocket, dir, path);
    ASSERT_TRUE(fake.ready());
    for (const std::string &s : TryEverything(path))
        EXPECT_NE(s.find("the socket is refused: it belongs to uid 65534, not to this user (uid 0)"),
                  std::string::npos)
            << s;
    auto [connections, bytes] = fake.Stop();
    EXPECT_EQ(connections, 0);
    EXPECT_EQ(bytes, 0);
}

// The same fake as the user's own: what is sent reaches it, so the
// nothing above is the checks' doing.
TEST_F(UntrustedServer, TheUsersOwnServerGetsWhatIsSent)
{
    const std::string dir = root + "/own", path = dir + "/bus";
    FakeServer fake(Fake::OwnServer, dir, path);
    ASSERT_TRUE(fake.ready());
    KzmsendRun r = Kzmsend({"sesskey", "-"}, path, "K3Y123\n");
    // The fake reads and never answers: no verdict, and kzmsend says so.
    EXPECT_EQ(r.status, 5) << r.err;
    auto [connections, bytes] = fake.Stop();
    EXPECT_EQ(connections, 1);
    EXPECT_GT(bytes, 0);
}

} // namespace
