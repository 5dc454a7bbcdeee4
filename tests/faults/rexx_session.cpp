/*
 * Runs a regina interpreter as a child process, with a pipe on each of its three standard streams,
 * and holds a line-by-line dialogue with it. A request goes out as one line and the next line on
 * standard output is taken as its answer, so requests must follow one another. Standard error is
 * gathered along the way into the text that the exceptions carry. The session ends with "quit",
 * the reaping of the child and its exit code.
 */
#include "rexx_session.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/paths.h"
#include "support/regina.h"

namespace qvt::faults {

using namespace qvt::test;


// The prefix is split at white space into words placed before the interpreter, so no word of it
// can contain a space. A failed exec ends the child with 127.
RexxSession::RexxSession(const std::map<std::string, std::string> &env, const std::string &prefix,
                         const std::string &proc)
{
    int in[2], out[2], err[2];
    // Close-on-exec drops the child's spare copies of all six ends. Were it to keep the write end
    // of its own input, it would never see end of file there; dup2 clears the flag on 0, 1 and 2.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> envs = RexxEnvironment(env);
    std::vector<std::string> argv;
    std::istringstream words(prefix);
    for (std::string w; words >> w;)
        argv.push_back(w);
    argv.push_back(ReginaProgram());
    argv.push_back(proc.empty() ? SourceDir() + "/tests/rexx/procs/driver.rexx" : proc);

    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        std::vector<char *> cargv, cenv;
        for (auto &a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        for (auto &e : envs) cenv.push_back(e.data());
        cenv.push_back(nullptr);
        execvpe(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    // While the parent held out[1] open, reading out_ could not report end of file when regina
    // ends.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    errfd_ = err[0];
    // Process-wide: a write to an ended regina then fails and line() throws, instead of the signal
    // killing the test program.
    signal(SIGPIPE, SIG_IGN);
}

RexxSession::~RexxSession()
{
    if (pid_ > 0)
        finish(10);
    for (int fd : {in_, out_, errfd_})
        if (fd >= 0)
            close(fd);
}

// Never waits: the zero timeout takes only what is there. A hang-up also wakes poll; read then
// gives 0 and errfd_ becomes -1.
void RexxSession::collectErrors()
{
    for (;;) {
        pollfd p{errfd_, POLLIN, 0};
        if (errfd_ < 0 || poll(&p, 1, 0) <= 0)
            return;
        char buf[4096];
        ssize_t n = read(errfd_, buf, sizeof buf);
        if (n <= 0) {
            close(errfd_);
            errfd_ = -1;
            return;
        }
        err_.append(buf, static_cast<size_t>(n));
    }
}

std::string RexxSession::line(const std::string &text, int timeout_s)
{
    std::string msg = text + "\n";
    if (write(in_, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size()))
        throw std::runtime_error("regina does not take input (" + text + "): " + err_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    for (;;) {
        // One read may bring more than a line: from "a => 0\nb", "a => 0" is returned and "b"
        // stays for later.
        auto nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            std::string answer = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return answer;
        }
        collectErrors();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw std::runtime_error("no answer to \"" + text + "\": " + err_);
        pollfd p{out_, POLLIN, 0};
        // Slices of at most 200 ms let standard error be drained meanwhile; a full pipe there
        // would block regina before it answers.
        int n = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
        if (n < 0 && errno != EINTR)
            throw std::runtime_error("poll failed");
        if (n <= 0)
            continue;
        char buf[4096];
        ssize_t r = read(out_, buf, sizeof buf);
        if (r <= 0) {
            collectErrors();
            throw std::runtime_error("regina ended before answering \"" + text + "\": " + err_);
        }
        buffered_.append(buf, static_cast<size_t>(r));
    }
}

// "RSDSetup => 15" gives "15"; an answer without an arrow comes back whole.
std::string RexxSession::call(const std::string &text, int timeout_s)
{
    std::string answer = line(text, timeout_s);
    auto arrow = answer.find(" => ");
    return arrow == std::string::npos ? answer : answer.substr(arrow + 4);
}

// Gives -1 if already finished, killed at the deadline or ended by a signal.
int RexxSession::finish(int timeout_s)
{
    if (pid_ <= 0)
        return -1;
    if (in_ >= 0) {
        (void)!write(in_, "quit\n", 5);
        close(in_);
        in_ = -1;
    }
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    for (;;) {
        collectErrors();
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_)
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            status = -1;
            break;
        }
        usleep(5000);
    }
    // What is left on standard error once it has closed.
    while (errfd_ >= 0) {
        char buf[4096];
        ssize_t n = read(errfd_, buf, sizeof buf);
        if (n <= 0) {
            close(errfd_);
            errfd_ = -1;
            break;
        }
        err_.append(buf, static_cast<size_t>(n));
    }
    pid_ = -1;
    return status == -1 || !WIFEXITED(status) ? -1 : WEXITSTATUS(status);
}

// "VmRSS:  5120 kB" gives 5120, as stol skips the blanks and stops at the unit; -1 if there is no
// such line.
long ResidentKb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string l; std::getline(in, l);)
        if (l.rfind("VmRSS:", 0) == 0)
            return std::stol(l.substr(6));
    return -1;
}

} // namespace qvt::faults
