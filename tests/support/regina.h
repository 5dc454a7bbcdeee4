// Running REXX procedures under the real interpreter, with the library
// built here.
#pragma once

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qvt::test {

struct RexxRun {
    int status = -1;       // exit status, or -1 when it did not end normally
    std::string out;       // standard output
    std::string err;       // standard error
    std::vector<std::string> lines() const; // out split into lines
};

// The environment an interpreter run gets: this process's, the library's
// directory on the loader's path and as Regina's first add-on directory
// (so that a package installed on the machine is never taken instead), the sanitizer runtimes preloaded in a
// sanitizer build, and extra on top; as "NAME=value" strings.
std::vector<std::string> RexxEnvironment(const std::map<std::string, std::string> &extra);

// Runs `regina PROC ARGS...` with stdin text, the library's directory on the
// loader's path, the sanitizer runtimes preloaded in a sanitizer build, and
// the extra environment given.  Kills it after timeout_s seconds.
RexxRun RunRexx(const std::string &proc, const std::string &stdin_text,
                const std::map<std::string, std::string> &env = {},
                const std::vector<std::string> &args = {}, int timeout_s = 120);

// The same under another interpreter (the static `rexx`, say).
RexxRun RunInterpreter(const std::string &program, const std::string &proc,
                       const std::map<std::string, std::string> &env = {}, int timeout_s = 120);

// Runs the line-driven procedure tests/rexx/procs/driver.rexx.
RexxRun RunDriver(const std::vector<std::string> &calls,
                  const std::map<std::string, std::string> &env = {}, int timeout_s = 120);

// The same, run by another user: the child drops root to uid and gid (and
// no other groups, BecomeUser) before it starts the interpreter; it exits
// 126 when it cannot.  Needs root, and a user who reaches DriverNeeds()
// (support/otheruser.h): check that first.
RexxRun RunDriverAs(uid_t uid, gid_t gid, const std::vector<std::string> &calls,
                    const std::map<std::string, std::string> &env = {}, int timeout_s = 120);

} // namespace qvt::test
