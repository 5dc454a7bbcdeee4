#include "support/otheruser.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <grp.h>
#include <sstream>
#include <sys/wait.h>

#include "support/paths.h"
#include "support/text.h"

namespace qvt::test {

namespace fs = std::filesystem;

bool BecomeUser(uid_t uid, gid_t gid)
{
    return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0;
}

bool BecomeUserIn(uid_t uid, gid_t gid, const std::vector<gid_t> &groups)
{
    return setgroups(groups.size(), groups.data()) == 0 && setresgid(gid, gid, gid) == 0 &&
           setresuid(uid, uid, uid) == 0;
}

namespace {

// What the child found: the first need it could not meet, and the step
// that stopped it.
struct Verdict {
    int32_t need = -1;  // index into the needs; -1: all met
    int32_t step = -1;  // index into that need's directories; -1: the path itself
    int32_t error = 0;  // errno
    int32_t became = 1; // 0: the child could not take the ids
};

// One need as the child checks it: everything built before the fork, so
// that the child only makes system calls.
struct Check {
    std::string              path;
    int                      mode;
    std::vector<std::string> dirs; // the directories on the way, outermost first
};

Check CheckOf(const Reach &r)
{
    Check c{fs::absolute(r.path).lexically_normal().string(), r.mode, {}};
    fs::path p(c.path);
    for (fs::path d = p.parent_path(); !d.empty(); d = d.parent_path()) {
        c.dirs.insert(c.dirs.begin(), d.string());
        if (d == d.root_path())
            break;
    }
    return c;
}

// In the child, with the user's ids.
Verdict Judge(const std::vector<Check> &checks)
{
    Verdict v;
    for (size_t i = 0; i < checks.size(); ++i) {
        if (access(checks[i].path.c_str(), checks[i].mode) == 0)
            continue;
        v.need = static_cast<int32_t>(i);
        v.error = errno;
        // Which directory on the way stops the user, if one does.
        for (size_t d = 0; d < checks[i].dirs.size(); ++d)
            if (access(checks[i].dirs[d].c_str(), X_OK) != 0) {
                v.step = static_cast<int32_t>(d);
                v.error = errno;
                break;
            }
        break;
    }
    return v;
}

Verdict JudgeAs(uid_t uid, gid_t gid, const std::vector<Check> &checks)
{
    Verdict v;
    int out[2];
    if (pipe(out) != 0) {
        v.became = 0;
        v.error = errno;
        return v;
    }
    pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        Verdict w;
        if (!BecomeUser(uid, gid)) {
            w.became = 0;
            w.error = errno;
        } else {
            w = Judge(checks);
        }
        (void)!write(out[1], &w, sizeof w);
        _exit(0);
    }
    close(out[1]);
    std::string text = ReadToEnd(out[0]);
    if (child > 0)
        waitpid(child, nullptr, 0);
    if (text.size() == sizeof v) {
        std::memcpy(&v, text.data(), sizeof v);
    } else {
        v.became = 0;
        v.error = child < 0 ? errno : ECHILD;
    }
    return v;
}

// "read", "read and write", "search" ...: what mode asks of path.
std::string WhatIsAsked(const std::string &path, int mode)
{
    std::error_code ec;
    bool dir = fs::is_directory(path, ec);
    std::vector<std::string> words;
    if (mode & R_OK) words.push_back("read");
    if (mode & W_OK) words.push_back("write");
    if (mode & X_OK) words.push_back(dir ? "search" : "run");
    if (words.empty()) words.push_back("reach");
    std::string s = words[0];
    for (size_t i = 1; i < words.size(); ++i)
        s += (i + 1 == words.size() ? " and " : ", ") + words[i];
    return s;
}

} // namespace

std::string UnreachableAs(uid_t uid, gid_t gid, const std::vector<Reach> &needs)
{
    std::ostringstream why;
    if (geteuid() != 0) {
        why << "running as another user needs root, and this test runs as uid " << geteuid();
        return why.str();
    }
    std::vector<Check> checks;
    for (const Reach &r : needs)
        checks.push_back(CheckOf(r));
    Verdict v = JudgeAs(uid, gid, checks);
    const std::string who = "uid " + std::to_string(uid) + " (gid " + std::to_string(gid) + ")";
    if (!v.became) {
        why << "cannot run as " << who << ": " << std::strerror(v.error);
        return why.str();
    }
    if (v.need < 0)
        return "";
    const Check &c = checks[static_cast<size_t>(v.need)];
    why << "out of reach: " << who << " cannot " << WhatIsAsked(c.path, c.mode) << " " << c.path;
    if (v.step >= 0)
        why << ", as it cannot search " << c.dirs[static_cast<size_t>(v.step)];
    why << " (" << std::strerror(v.error) << ")";
    return why.str();
}

std::vector<Reach> ProcedureNeeds(const std::string &proc)
{
    std::vector<Reach> needs = {{ReginaProgram(), X_OK}, {LibDir(), X_OK}};
    // What the loader may open: the libraries and their links, not the
    // static archives of the tests.
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(LibDir(), ec))
        if (e.path().extension() != ".a")
            needs.push_back({e.path().string(), R_OK});
    std::istringstream preload(SanitizerPreload());
    for (std::string lib; std::getline(preload, lib, ':');)
        if (!lib.empty())
            needs.push_back({lib, R_OK});
    needs.push_back({proc, R_OK});
    return needs;
}

std::string DriverProcedure() { return SourceDir() + "/tests/rexx/procs/driver.rexx"; }

std::vector<Reach> DriverNeeds() { return ProcedureNeeds(DriverProcedure()); }

std::vector<Reach> operator+(std::vector<Reach> a, const std::vector<Reach> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace qvt::test
