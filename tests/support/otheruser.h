// Running something as another user, and knowing first that the user can
// reach what it needs.  A clone in a private directory (mktemp -d, or a
// home made by adduser: mode 0700) keeps every other user out of the
// build and the procedures in it; a test that runs something as such a
// user then has nothing to test, and skips, naming the path out of reach.
#pragma once

#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace qvt::test {

// The user a test runs things as: nobody, dropped from root.
constexpr uid_t kNobodyUid = 65534;
constexpr gid_t kNobodyGid = 65534;

// A path and what the other user must be allowed to do with it, in
// access(2)'s terms: R_OK, W_OK, X_OK, or'ed (F_OK: only reach it).
struct Reach {
    std::string path;
    int         mode;
};

// Drops this process, a child of the test, to uid and gid with no other
// groups; false when it cannot.  Real, effective and saved ids all go, so
// nothing can be taken back.
bool BecomeUser(uid_t uid, gid_t gid);

// The same with exactly the supplementary groups given: a member of those
// groups, as the user database would make it at login.
bool BecomeUserIn(uid_t uid, gid_t gid, const std::vector<gid_t> &groups);

// Empty when this process can run things as uid:gid (it runs as root) and
// that user may do with every path what it asks; else why not, naming the
// first path out of reach and the directory on its way that stops the
// user.  The kernel decides: a child takes the user's ids and asks
// access(2), so modes, ACLs and mounts all count as they will in the test.
std::string UnreachableAs(uid_t uid, gid_t gid, const std::vector<Reach> &needs);

// What a REXX procedure run by another user needs: the interpreter, the
// libraries the build made, the sanitizer runtimes a sanitizer build
// preloads, and the procedure itself.
std::vector<Reach> ProcedureNeeds(const std::string &proc);

// The line-driven procedure tests/rexx/procs/driver.rexx, and the same
// for it.
std::string DriverProcedure();
std::vector<Reach> DriverNeeds();

// Joins lists of needs.
std::vector<Reach> operator+(std::vector<Reach> a, const std::vector<Reach> &b);

} // namespace qvt::test

// Skips the test unless it can run things as uid:gid and that user reaches
// every path as asked.  In a test's body or its fixture's SetUp.
#define QVT_SKIP_UNLESS_REACHABLE_AS(uid, gid, needs)                                   \
    do {                                                                                \
        if (std::string qvtWhy_ = ::qvt::test::UnreachableAs((uid), (gid), (needs));   \
            !qvtWhy_.empty())                                                           \
            GTEST_SKIP() << qvtWhy_;                                                    \
    } while (0)
