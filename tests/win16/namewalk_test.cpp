// The one walk of a name from outside, on a real tree of directories and
// links: where a name leads, which links are followed (the caller's and
// root's, anywhere on the way, whatever led to them), and how a walk that
// stops says why.  Links of another user need root to make (lchown).
#include <gtest/gtest.h>

#include <namewalk.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

class NameWalk : public ::testing::Test {
protected:
    void SetUp() override
    {
        char acDir[] = "/tmp/qvt-walk-XXXXXX";
        ASSERT_NE(mkdtemp(acDir), nullptr);
        root = acDir;
        ASSERT_EQ(mkdir((root + "/d").c_str(), 0755), 0);
        std::ofstream(root + "/d/file") << "text";
        std::ofstream(root + "/other") << "other";
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    void Link(const std::string &target, const std::string &name, uid_t owner = geteuid())
    {
        ASSERT_EQ(symlink(target.c_str(), (root + "/" + name).c_str()), 0) << name;
        if (owner != geteuid()) {
            ASSERT_EQ(lchown((root + "/" + name).c_str(), owner, owner), 0);
        }
    }
    // The inode the walk of name leads to, or -1 with *prWalk saying why.
    ino_t Walk(const std::string &name, NAMEWALK *prWalk)
    {
        int fd = WalkName(name.c_str(), prWalk);
        if (fd < 0)
            return static_cast<ino_t>(-1);
        struct stat st{};
        EXPECT_EQ(fstat(fd, &st), 0);
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_PATH, O_PATH) << "the walk opened something for real";
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        close(fd);
        return st.st_ino;
    }
    ino_t Inode(const std::string &name)
    {
        struct stat st{};
        EXPECT_EQ(stat((root + "/" + name).c_str(), &st), 0) << name;
        return st.st_ino;
    }
    void NeedRoot()
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "a link of another user needs root to make (lchown)";
    }

    std::string root;
};

// Names that lead somewhere, through the caller's own links of every form.
TEST_F(NameWalk, TheCallersOwnLinksAreFollowedAsTheKernelWould)
{
    Link("d/file", "rel");
    Link(root + "/d/file", "abs");
    Link("rel", "chain");
    Link("d", "dirlink");
    Link("../other", "d/up");
    ASSERT_EQ(chdir(root.c_str()), 0);
    const struct {
        const char *name;  // under root, or relative to it when it starts with "."
        const char *leads; // what stat says it leads to
        uint16_t    links;
    } cases[] = {
        {"/d/file", "d/file", 0},        {"/rel", "d/file", 1},       {"/abs", "d/file", 1},
        {"/chain", "d/file", 2},         {"/dirlink/file", "d/file", 1}, {"/dirlink/", "d", 1},
        {"/d/up", "other", 1},           {"/d/../d/./file", "d/file", 0}, {"./rel", "d/file", 1},
        {"//d//file", "d/file", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = c.name[0] == '.' ? std::string(c.name) : root + c.name;
        NAMEWALK w;
        EXPECT_EQ(Walk(name, &w), Inode(c.leads));
        EXPECT_EQ(w.sEnd, WALK_OK);
        EXPECT_EQ(w.usLinks, c.links);
    }
    ASSERT_EQ(chdir("/"), 0);
}

TEST_F(NameWalk, AWalkThatCannotGoOnSaysWhy)
{
    Link("loop-b", "loop-a");
    Link("loop-a", "loop-b");
    Link("nowhere", "dangling");
    const struct {
        const char *name;
        int16_t     sEnd;
        int         err;
    } cases[] = {
        {"/missing", WALK_FAILED, ENOENT},     {"/d/file/", WALK_FAILED, ENOTDIR},
        {"/d/file/x", WALK_FAILED, ENOTDIR},   {"/dangling", WALK_FAILED, ENOENT},
        {"/loop-a", WALK_TOO_MANY, ELOOP},     {"", WALK_FAILED, ENOENT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = *c.name ? root + c.name : "";
        NAMEWALK w;
        EXPECT_EQ(Walk(name, &w), static_cast<ino_t>(-1));
        EXPECT_EQ(w.sEnd, c.sEnd);
        EXPECT_EQ(w.iErrno, c.err);
    }
}

// The kernel's own bound: 40 links in one walk, not one more.
TEST_F(NameWalk, FortyLinksAreFollowedAndNoMore)
{
    Link("d/file", "l0");
    for (int i = 1; i <= WALK_LINKS_MAX; ++i)
        Link("l" + std::to_string(i - 1), "l" + std::to_string(i));
    NAMEWALK w;
    EXPECT_EQ(Walk(root + "/l" + std::to_string(WALK_LINKS_MAX - 1), &w), Inode("d/file"));
    EXPECT_EQ(w.usLinks, WALK_LINKS_MAX);
    EXPECT_EQ(Walk(root + "/l" + std::to_string(WALK_LINKS_MAX), &w), static_cast<ino_t>(-1));
    EXPECT_EQ(w.sEnd, WALK_TOO_MANY);
}

// Another user's link is followed nowhere: in a sticky directory that
// others can write, in that user's own directory, and where one of the
// caller's own links leads through it.  The walk names the link as it
// reached it, and its owner.
TEST_F(NameWalk, ALinkOfAnotherUserIsNotFollowedWhereverItStands)
{
    NeedRoot();
    ASSERT_EQ(mkdir((root + "/shared").c_str(), 0755), 0);
    ASSERT_EQ(chmod((root + "/shared").c_str(), 01777), 0);
    ASSERT_EQ(mkdir((root + "/theirs").c_str(), 0755), 0);
    ASSERT_EQ(chown((root + "/theirs").c_str(), kNobody, kNobody), 0);
    Link("../d/file", "shared/planted", kNobody);
    Link("../d/file", "theirs/doc", kNobody);
    Link("../d", "theirs/dir", kNobody);
    Link("theirs/doc", "mine"); // the caller's link through the other's
    Link("../d/file", "shared/own"); // the caller's own, in the shared directory
    const struct {
        const char *name;
        const char *link; // the link refused, "" for none
    } cases[] = {
        {"/shared/planted", "/shared/planted"},
        {"/theirs/doc", "/theirs/doc"},
        {"/theirs/dir/file", "/theirs/dir"},
        {"/mine", "/theirs/doc"},
        {"/shared/own", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        NAMEWALK w;
        ino_t ino = Walk(root + c.name, &w);
        if (*c.link == '\0') {
            EXPECT_EQ(ino, Inode("d/file"));
            continue;
        }
        EXPECT_EQ(ino, static_cast<ino_t>(-1));
        EXPECT_EQ(w.sEnd, WALK_FOREIGN_LINK);
        EXPECT_EQ(std::string(w.szLink), root + c.link);
        EXPECT_EQ(w.uidLink, kNobody);
    }
}

// Root's links are trusted by every caller: root made them.  Run as
// another user, a link of root's is followed and one of a third user's
// is not.
TEST_F(NameWalk, RootsLinksAreFollowedForEveryUser)
{
    NeedRoot();
    Link("d/file", "roots", 0);
    Link("d/file", "thirds", 1);
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    pid_t child = fork();
    if (child == 0) {
        if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0)
            _exit(10);
        NAMEWALK w;
        int fd = WalkName((root + "/roots").c_str(), &w);
        if (fd < 0)
            _exit(11);
        if (WalkName((root + "/thirds").c_str(), &w) >= 0 || w.sEnd != WALK_FOREIGN_LINK || w.uidLink != 1)
            _exit(12);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no ids, 11: root's link refused, 12: a third user's followed";
}

// The last link followed, by which a later walk tells a link made anew
// from the one it found before.
TEST_F(NameWalk, TheLastLinkIsTheOneThatNamedTheEnd)
{
    Link("d/file", "inner");
    Link("inner", "outer");
    NAMEWALK w;
    ASSERT_NE(Walk(root + "/outer", &w), static_cast<ino_t>(-1));
    struct stat st{};
    ASSERT_EQ(lstat((root + "/inner").c_str(), &st), 0);
    EXPECT_EQ(w.inoLastLink, st.st_ino);
    EXPECT_EQ(w.devLastLink, st.st_dev);
    EXPECT_EQ(w.llLastLinkChangeNs, int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec);

    // Pointed elsewhere, it is another link.
    ASSERT_EQ(symlink("other", (root + "/inner.new").c_str()), 0);
    ASSERT_EQ(rename((root + "/inner.new").c_str(), (root + "/inner").c_str()), 0);
    NAMEWALK again;
    ASSERT_NE(Walk(root + "/outer", &again), static_cast<ino_t>(-1));
    EXPECT_NE(again.inoLastLink, w.inoLastLink);

    ASSERT_NE(Walk(root + "/d/file", &w), static_cast<ino_t>(-1));
    EXPECT_EQ(w.inoLastLink, 0u);
    EXPECT_EQ(w.usLinks, 0u);
}

TEST_F(NameWalk, WhatTheWalkFoundOpensForRealByItsDescriptorAlone)
{
    Link("d/file", "rel");
    NAMEWALK w;
    int fdPath = WalkName((root + "/rel").c_str(), &w);
    ASSERT_GE(fdPath, 0);
    // The name now leads elsewhere; the descriptor still designates the file.
    ASSERT_EQ(unlink((root + "/rel").c_str()), 0);
    Link("other", "rel");
    int fd = OpenWalked(fdPath, O_RDONLY);
    ASSERT_GE(fd, 0);
    char ac[8] = {};
    EXPECT_EQ(read(fd, ac, sizeof ac), 4);
    EXPECT_STREQ(ac, "text");
    close(fd);
    close(fdPath);

    char acUser[64];
    WalkUserText(0, acUser, sizeof acUser);
    EXPECT_STREQ(acUser, "root (0)");
    WalkUserText(kNobody, acUser, 6);
    EXPECT_EQ(std::string(acUser).size(), 5u) << "cut to the room given";
}

} // namespace
