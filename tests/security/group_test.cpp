// A bus let open to one group (QVTKZM_BUS_GROUP): a program of another
// user in that group is served, through kzmsend's own checks of the
// server; any other user is refused by the kernel, and the refusal names
// its uid in the trace.  Runs as root: the procedure is root's, the other
// programs run as nobody, in a group that the test makes and removes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <grp.h>
#include <map>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <kzmbusproto.h>

#include "rexx_session.h"
#include "support/busfd.h"
#include "support/environment.h"
#include "support/otheruser.h"
#include "support/paths.h"
#include "support/rsdsim_fixture.h"
#include "support/text.h"

namespace {

using qvt::faults::RexxSession;
using qvt::test::kNobodyGid;
using qvt::test::kNobodyUid;

// A system group of the test's own, gone again with the object.
class TestGroup {
public:
    TestGroup()
    {
        name_ = "qvtgrp" + std::to_string(getpid());
        std::string cmd = "groupadd --system " + name_ + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0)
            return;
        if (group *g = getgrnam(name_.c_str()))
            gid_ = g->gr_gid;
    }
    ~TestGroup()
    {
        if (gid_ != 0)
            (void)!std::system(("groupdel " + name_ + " >/dev/null 2>&1").c_str());
    }
    bool made() const { return gid_ != 0; }
    const std::string &name() const { return name_; }
    gid_t gid() const { return gid_; }

private:
    std::string name_;
    gid_t       gid_ = 0;
};

struct ProgramRun {
    int         status = -1;
    std::string out, err;
};

// A program run as nobody with the groups given, its standard input the
// text; nothing of the test's environment but what a program needs.
ProgramRun AsNobody(const std::vector<gid_t> &groups, const std::vector<std::string> &argv, const std::string &input = "")
{
    std::vector<std::string> env = qvt::test::EnvironmentWith({{"QVTKZM_BUS", ""}});
    int in[2], out[2], err[2];
    ProgramRun r;
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0)
        return r;
    (void)!write(in[1], input.data(), input.size());
    close(in[1]);
    pid_t child = fork();
    if (child == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (!qvt::test::BecomeUserIn(kNobodyUid, kNobodyGid, groups))
            _exit(126);
        std::vector<char *> cargv, cenv;
        for (const auto &a : argv)
            cargv.push_back(const_cast<char *>(a.c_str()));
        cargv.push_back(nullptr);
        for (auto &e : env)
            cenv.push_back(e.data());
        cenv.push_back(nullptr);
        execve(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    r.out = qvt::test::ReadToEnd(out[0]);
    r.err = qvt::test::ReadToEnd(err[0]);
    int status = 0;
    waitpid(child, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

class BusGroup : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: the procedure and the other user's programs take other ids";
        if (!group.made())
            GTEST_SKIP() << "no group could be made (groupadd)";
        char tmpl[] = "/tmp/qvt-group-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        ASSERT_EQ(chmod(root.c_str(), 0711), 0); // everyone reaches the bus's directory, as /run/qvtrxr
        busPath = root + "/bus/bus";
        trace = root + "/trace";
        QVT_SKIP_UNLESS_REACHABLE_AS(kNobodyUid, kNobodyGid,
                                     (std::vector<qvt::test::Reach>{{root, X_OK},
                                                                    {Kzmsend(), X_OK},
                                                                    {qvt::test::LibDir(), X_OK}}));
        sim.start({}, {});
        rexx = std::make_unique<RexxSession>(std::map<std::string, std::string>{
            {"QVTRXR_COM1", sim.devicePath()}, {"QVTKZM_BUS", busPath}, {"QVTKZM_TRACE", trace},
            {"QVTKZM_BUS_GROUP", group.name()}});
        ASSERT_EQ(rexx->call("InitializeRsdRxApi"), "0");
    }
    void TearDown() override
    {
        rexx.reset();
        std::error_code ec;
        if (!root.empty())
            std::filesystem::remove_all(root, ec);
    }

    static std::string Kzmsend() { return qvt::test::BinDir() + "/kzmsend"; }

    TestGroup                    group;
    std::string                  root, busPath, trace;
    qvt::test::RsdSim            sim;
    std::unique_ptr<RexxSession> rexx;
};

TEST_F(BusGroup, AMemberOfTheGroupIsServedAndNobodyElse)
{
    // The directory and the socket are the owner's and open to the group
    // alone: its members reach the socket, others not even the directory.
    struct stat dir {}, sock {};
    ASSERT_EQ(stat((root + "/bus").c_str(), &dir), 0);
    ASSERT_EQ(stat(busPath.c_str(), &sock), 0);
    EXPECT_EQ(dir.st_mode & 07777, 0750u);
    EXPECT_EQ(sock.st_mode & 07777, 0660u);
    EXPECT_EQ(dir.st_gid, group.gid());
    EXPECT_EQ(sock.st_gid, group.gid());

    // A member delivers the time stamp and the key through kzmsend, which
    // takes this bus of another user for the group's; the sign-on then
    // has both.
    EXPECT_EQ(rexx->call("RSDSetup|COM1"), "0");
    ProgramRun stamp = AsNobody({group.gid()}, {Kzmsend(), "--bus", busPath, "timestamp", "-"}, "202612221200\n");
    EXPECT_EQ(stamp.status, 0) << stamp.err;
    ProgramRun key = AsNobody({group.gid()}, {Kzmsend(), "--bus", busPath, "sesskey", "-"}, "K3Y123\n");
    EXPECT_EQ(key.status, 0) << key.err;
    ProgramRun status = AsNobody({group.gid()}, {Kzmsend(), "--bus", busPath, "status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("time stamp"), std::string::npos) << status.out;
    // It uses the service; what the process tells the administrator is
    // not its to change.
    ProgramRun level = AsNobody({group.gid()}, {Kzmsend(), "--bus", busPath, "log", "debug"});
    EXPECT_EQ(level.status, 7) << level.err;
    EXPECT_NE(level.err.find("only the bus's owner sets the level of its log"), std::string::npos) << level.err;
    EXPECT_EQ(rexx->call("RSDSignon|password1").size(), 38u);

    // Another user outside the group: kzmsend refuses the bus before it
    // sends anything, saying why.
    ProgramRun outsider = AsNobody({}, {Kzmsend(), "--bus", busPath, "timestamp", "-"}, "202612221200\n");
    EXPECT_EQ(outsider.status, 3) << outsider.err;
    EXPECT_NE(outsider.err.find("its directory " + root + "/bus is refused: it belongs to uid 0, not to this user "
                                "(uid 65534)"),
              std::string::npos)
        << outsider.err;

    // Opened up on the disk, the kernel refuses it itself: STATUS
    // Forbidden, the close, and the refusal in the trace with its uid.
    ASSERT_EQ(chmod((root + "/bus").c_str(), 0711), 0);
    ASSERT_EQ(chmod(busPath.c_str(), 0666), 0);
    pid_t child = fork();
    if (child == 0) {
        if (!qvt::test::BecomeUserIn(kNobodyUid, kNobodyGid, {}))
            _exit(100);
        int fd = qvt::test::ConnectToBus(busPath);
        if (fd < 0)
            _exit(2);
        uint8_t buf[300];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 8 || buf[0] != kzm::bus::OP_STATUS || buf[5] != 0 ||
            buf[6] != static_cast<uint8_t>(kzm::bus::Status::Forbidden))
            _exit(3);
        _exit(recv(fd, buf, sizeof buf, 0) == 0 ? 0 : 4);
    }
    int wstatus = 0;
    waitpid(child, &wstatus, 0);
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0)
        << "2: no connection, 3: no refusal, 4: not closed (" << wstatus << ")";
    EXPECT_EQ(rexx->finish(), 0) << rexx->errors();
    std::string t = qvt::test::ReadFile(trace);
    EXPECT_NE(t.find("of uid 65534 is not of this user (uid 0) nor in the group " + group.name() + " (gid " +
                     std::to_string(group.gid()) + ")"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("a member of the bus's group"), std::string::npos) << "the member's connection";
}

// A group that does not exist leaves the process without a bus, and says
// so: it is not opened to anyone by mistake, nor quietly kept to its owner.
TEST(BusGroupNamed, NoSuchGroupMeansNoBus)
{
    char tmpl[] = "/tmp/qvt-group-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string root = tmpl;
    RexxSession rexx({{"QVTKZM_BUS", root + "/bus/bus"}, {"QVTKZM_BUS_GROUP", "qvt-no-such-group"},
                      {"QVTKZM_TRACE", root + "/trace"}});
    EXPECT_EQ(rexx.call("InitializeRsdRxApi"), "0");
    EXPECT_EQ(rexx.finish(), 0);
    EXPECT_FALSE(std::filesystem::exists(root + "/bus/bus"));
    EXPECT_NE(rexx.errors().find("QVTKZM_BUS_GROUP=qvt-no-such-group names no group"), std::string::npos)
        << rexx.errors();
    std::filesystem::remove_all(root);
}

} // namespace
