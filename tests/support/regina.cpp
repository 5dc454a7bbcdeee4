/*
 * Runs a REXX interpreter as a child process with its standard streams on pipes, and collects its
 * output, error text and exit status. The public runners all end in Run, which forks, feeds the
 * whole input, then polls both outputs until they close or time runs out. The child's environment
 * comes from RexxEnvironment, and the driver runners turn their calls into one input line each.
 */
#include "support/regina.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "support/environment.h"
#include "support/otheruser.h"
#include "support/paths.h"

namespace qvt::test {

std::vector<std::string> RexxRun::lines() const
{
    std::vector<std::string> v;
    std::istringstream in(out);
    // A final newline adds no empty entry, but blank lines within the text count: "a\n\nb\n" gives
    // three.
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

std::vector<std::string> RexxEnvironment(const std::map<std::string, std::string> &extra)
{
    std::map<std::string, std::string> env;
    env["LD_LIBRARY_PATH"] = LibDir();
    env["REGINA_ADDON_DIR"] = LibDir();
    if (!SanitizerPreload().empty()) {
        env["LD_PRELOAD"] = SanitizerPreload();
        // The interpreter's own allocations are not ours to judge here;
        // the library's are, in the unit tests and under valgrind.
        env["ASAN_OPTIONS"] = "detect_leaks=0";
        // A finding ends the run, so that it shows in the status and not only in the error text.
        env["UBSAN_OPTIONS"] = "halt_on_error=1:print_stacktrace=1";
        // The interpreter's own signal handlers are not ours either.
        env["TSAN_OPTIONS"] = "report_signal_unsafe=0:second_deadlock_stack=1";
    }
    // Assigned last, so a caller's value replaces any of the above, LD_PRELOAD included.
    for (const auto &[k, v] : extra)
        env[k] = v;
    return EnvironmentWith(env);
}

namespace {

// inChild runs in the child before the interpreter starts; false ends the
// child with 126.
RexxRun Run(const std::string &program, const std::string &proc, const std::string &stdin_text,
            const std::map<std::string, std::string> &env, const std::vector<std::string> &args, int timeout_s,
            const std::function<bool()> &inChild)
{
    RexxRun run;
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0)
        return run;
    std::vector<std::string> envs = RexxEnvironment(env);
    std::vector<std::string> argv = {program, proc};
    argv.insert(argv.end(), args.begin(), args.end());

    pid_t child = fork();
    if (child == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // in[1] left open in the child would keep its own standard input from ever ending.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            close(fd);
        // Runs after the fork and before execve, so a change of user touches the child alone.
        if (inChild && !inChild())
            _exit(126);
        std::vector<char *> cargv, cenv;
        for (auto &a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        for (auto &e : envs) cenv.push_back(e.data());
        cenv.push_back(nullptr);
        execve(cargv[0], cargv.data(), cenv.data());
        // Reached only when execve fails; 127 keeps this apart from the 126 of a refused inChild.
        _exit(127);
    }
    // The parent's copies of the write ends must go, or the reads below would never see end of
    // file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // An interpreter that exits before reading all its input then makes write fail, which ends the
    // loop, instead of killing the test process. The setting stays for the whole process.
    signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    while (written < stdin_text.size()) {
        ssize_t w = write(in[1], stdin_text.data() + written, stdin_text.size() - written);
        if (w <= 0) break;
        written += static_cast<size_t>(w);
    }
    close(in[1]);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_count = 2;
    while (open_count > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()).count();
        // The time counts from the end of the input. Output read so far is kept, and the kill
        // leaves status at -1.
        if (left <= 0) {
            kill(child, SIGKILL);
            break;
        }
        if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            // A pipe whose writers are gone can report POLLHUP without POLLIN; it must still be
            // read, so that the end of file closes it. poll itself passes over an entry whose fd
            // is -1.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            ssize_t r = read(fds[i].fd, buf, sizeof buf);
            if (r <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            } else {
                (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(r));
            }
        }
    }
    for (auto &f : fds)
        if (f.fd >= 0) close(f.fd);
    int status = 0;
    waitpid(child, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string DriverInput(const std::vector<std::string> &calls)
{
    std::string text;
    for (const auto &c : calls)
        text += c + "\n";
    return text;
}

} // namespace

RexxRun RunRexx(const std::string &proc, const std::string &stdin_text,
                const std::map<std::string, std::string> &env,
                const std::vector<std::string> &args, int timeout_s)
{
    return Run(ReginaProgram(), proc, stdin_text, env, args, timeout_s, nullptr);
}

RexxRun RunInterpreter(const std::string &program, const std::string &proc,
                       const std::map<std::string, std::string> &env, int timeout_s)
{
    return Run(program, proc, "", env, {}, timeout_s, nullptr);
}

RexxRun RunDriver(const std::vector<std::string> &calls,
                  const std::map<std::string, std::string> &env, int timeout_s)
{
    return RunRexx(DriverProcedure(), DriverInput(calls), env, {}, timeout_s);
}

RexxRun RunDriverAs(uid_t uid, gid_t gid, const std::vector<std::string> &calls,
                    const std::map<std::string, std::string> &env, int timeout_s)
{
    return Run(ReginaProgram(), DriverProcedure(), DriverInput(calls), env, {}, timeout_s,
               [uid, gid] { return BecomeUser(uid, gid); });
}

} // namespace qvt::test
