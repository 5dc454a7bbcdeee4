// One regina process that runs tests/rexx/procs/driver.rexx and takes
// its calls one line at a time, so that a test can change the device (the
// simulator's rules, a hang-up) between two calls of the same interpreter
// process.
#pragma once

#include <map>
#include <string>
#include <sys/types.h>

namespace qvt::faults {

class RexxSession {
public:
    // Starts regina with the library's directory on the loader's path, the
    // sanitizer runtimes preloaded in a sanitizer build, and env added.
    // prefix, when not empty, is a program that runs regina (e.g. valgrind
    // with its options, space-separated).  proc, when not empty, is the
    // procedure to run instead of driver.rexx.
    explicit RexxSession(const std::map<std::string, std::string> &env = {}, const std::string &prefix = "",
                         const std::string &proc = "");
    ~RexxSession(); // sends quit, waits for the end (kills after 10 s)
    RexxSession(const RexxSession &) = delete;
    RexxSession &operator=(const RexxSession &) = delete;

    // Sends one line and returns the answer line; throws std::runtime_error
    // when none comes within timeout_s.
    std::string line(const std::string &text, int timeout_s = 60);
    // The value of a call: the text after " => ", or the whole answer.
    std::string call(const std::string &text, int timeout_s = 60);

    // Ends the procedure and returns its exit status (-1: killed or signalled).
    int finish(int timeout_s = 60);
    pid_t pid() const { return pid_; }
    const std::string &errors() const { return err_; } // standard error so far (after finish: all)

private:
    void collectErrors();

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, errfd_ = -1;
    std::string buffered_, err_;
};

// The resident set of a process in kB (VmRSS of /proc/<pid>/status), -1
// when it cannot be read.
long ResidentKb(pid_t pid);

} // namespace qvt::faults
