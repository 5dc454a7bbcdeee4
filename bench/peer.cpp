// bench_peer: another program that uses the RXR process's authentication
// service over the bus, as the benchmarks time it.
//
//   bench_peer latency OUT BUS WARM CALLS
//       one program: WARM requests untimed, then CALLS timed, each from
//       its send to the arrival of its answer; OUT receives the lines the
//       other contenders write ("t NANOSECONDS" per request, "value" with
//       the last code, "bad" with the requests not answered with the code
//       of the first one, "cpu BEFORE AFTER", "task TID CPUS" for each of
//       its threads)
//   bench_peer many OUT BUS PEERS CALLS
//       PEERS programs at once (a process and a connection each), CALLS
//       requests each, one after the other; OUT receives "t" for each
//       request, "value", "bad", "cpu" (0 and the programs' sum), the
//       programs' "task" lines, and "wall NANOSECONDS" from the first
//       send to the last answer
//   bench_peer pingpong OUT CALLS [CPU]
//       what any request from another program costs at the least: a
//       datagram to a second process (on processor CPU, when given) and
//       one back, over a socket pair, CALLS times; OUT as for latency
//   bench_peer overload OUT BUS PROGRAMS MILLISECONDS
//       PROGRAMS programs at once (a process each), for MILLISECONDS from
//       their common start: each connects, posts a request, waits for its
//       answer and closes, over and over, and after a busy verdict asks
//       again as the client library does (the kernel's hint, jittered); OUT
//       receives "t" for each request answered in the time (from its
//       connect to its answer), "program ANSWERS" for each program, "late"
//       with the requests not answered within their time limit (30 s),
//       "value", "bad", "cpu" and the programs' "task" lines
//   bench_peer connects OUT BUS COUNT
//       COUNT connections one after the other, each closed as soon as the
//       server's greeting came; OUT as for latency, "t" the connect to the
//       greeting
//
// The request is the one bench_floor exchanges directly ("frame").
#include <kzmclient.h>

#include <fcntl.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <csignal>
#include <set>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <string_view>
#include <stdexcept>
#include <vector>

#include "tasks.h"

namespace {

namespace bus = kzm::bus;
using Clock = std::chrono::steady_clock;

const std::string kFrame = "\x1b~~A}~G0202612221200}~G3K3Y123}~{a request of another program}\x1b~~}";

std::vector<uint8_t> Payload()
{
    std::vector<uint8_t> p(2 + kFrame.size());
    p[0] = static_cast<uint8_t>(kFrame.size());
    p[1] = static_cast<uint8_t>(kFrame.size() >> 8);
    std::copy(kFrame.begin(), kFrame.end(), p.begin() + 2);
    return p;
}

long long CpuNs()
{
    std::ifstream in("/proc/self/schedstat");
    long long ns = 0;
    in >> ns;
    return ns;
}

// One request and its answer; the code, empty when none came.
std::string Request(bus::Client &c, const std::vector<uint8_t> &payload)
{
    c.Post("RXRPIDID", 2003, payload, false);
    for (;;) {
        std::optional<bus::Message> m = c.Receive(10000);
        if (!m)
            return "";
        if (m->type == 2004) {
            std::string code(m->payload.begin(), m->payload.end());
            return code.substr(0, code.find('\0'));
        }
    }
}

struct Results {
    std::vector<long long> ns;
    std::string            value;
    long                   bad = 0;
    std::set<std::string>  tasks; // of the threads that made requests
};

// One program's requests.  With a start pipe, it connects, says so on
// ready, and waits until the start pipe closes before its first request.
void Program(const std::string &path, long warm, long calls, Results &r, int ready = -1, int start = -1)
{
    bus::Client c = bus::Client::Connect({path, std::chrono::seconds(30)});
    if (start >= 0) {
        // The ready pipe is closed once written, so that a program that
        // fails to connect (and holds none) shows as its end to the parent.
        char byte = 1;
        bool fSaid = write(ready, &byte, 1) == 1;
        close(ready);
        if (!fSaid || read(start, &byte, 1) != 0)
            throw std::runtime_error("the start of the programs failed");
    }
    const std::vector<uint8_t> payload = Payload();
    std::string first;
    for (long i = 0; i < warm; ++i)
        first = Request(c, payload);
    std::vector<long long> ns;
    ns.reserve(static_cast<size_t>(calls));
    long bad = 0;
    std::string code;
    for (long i = 0; i < calls; ++i) {
        auto t0 = Clock::now();
        code = Request(c, payload);
        ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
        if (first.empty())
            first = code;
        if (code.empty() || code != first)
            ++bad;
    }
    r.tasks.insert(bench::OwnTaskLine());
    r.ns.insert(r.ns.end(), ns.begin(), ns.end());
    r.value = code;
    r.bad += bad;
}

int Write(const char *out, const Results &r, long long cpu0, long long cpu1, long long wall)
{
    FILE *f = std::fopen(out, "w");
    if (f == nullptr)
        return 1;
    for (long long v : r.ns)
        std::fprintf(f, "t %lld\n", v);
    std::fprintf(f, "value %s\nbad %ld\ncpu %lld %lld\n", r.value.c_str(), r.bad, cpu0, cpu1);
    if (wall >= 0)
        std::fprintf(f, "wall %lld\n", wall);
    for (const std::string &t : r.tasks)
        std::fprintf(f, "%s\n", t.c_str());
    bench::WriteTasks(f);
    std::fclose(f);
    return 0;
}

// A datagram of the request's size to a child that sends it straight back.
int PingPong(const char *out, long calls, int cpu)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
        return 1;
    pid_t child = fork();
    if (child == 0) {
        close(sv[0]); // the end closes when the parent closes its own
        if (cpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            sched_setaffinity(0, sizeof set, &set);
        }
        char buf[256];
        for (;;) {
            ssize_t n = recv(sv[1], buf, sizeof buf, 0);
            if (n <= 0 || send(sv[1], buf, static_cast<size_t>(n), 0) != n)
                _exit(0);
        }
    }
    close(sv[1]);
    std::vector<uint8_t> ping = Payload();
    char buf[256];
    Results r;
    long long cpu0 = CpuNs();
    for (long i = 0; i < calls; ++i) {
        auto t0 = Clock::now();
        if (send(sv[0], ping.data(), ping.size(), 0) != static_cast<ssize_t>(ping.size()) ||
            recv(sv[0], buf, sizeof buf, 0) != static_cast<ssize_t>(ping.size()))
            ++r.bad;
        r.ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
    }
    long long cpu1 = CpuNs();
    close(sv[0]);
    waitpid(child, nullptr, 0);
    return Write(out, r, cpu0, cpu1, -1);
}

// PEERS programs, each a process of its own (the RXR process bounds the
// requests of each program, not of each connection), connected first and
// then let go at once; the wall time runs from then to the last answer.
int Many(const char *out, const std::string &path, long peers, long calls)
{
    int ready[2], start[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(start, O_CLOEXEC) != 0)
        return 1;
    std::vector<std::pair<pid_t, int>> children; // and the pipe of its results
    for (long p = 0; p < peers; ++p) {
        int results[2];
        if (pipe2(results, O_CLOEXEC) != 0)
            return 1;
        pid_t child = fork();
        if (child < 0)
            return 1;
        if (child == 0) {
            close(start[1]);
            close(results[0]);
            Results r;
            int status = 0;
            try {
                long long cpu0 = CpuNs();
                Program(path, 0, calls, r, ready[1], start[0]);
                FILE *f = fdopen(results[1], "w");
                for (long long v : r.ns)
                    std::fprintf(f, "t %lld\n", v);
                std::fprintf(f, "value %s\nbad %ld\ncpu %lld\n", r.value.c_str(), r.bad, CpuNs() - cpu0);
                for (const std::string &t : r.tasks)
                    std::fprintf(f, "%s\n", t.c_str());
                status = std::fclose(f) == 0 ? 0 : 1;
            } catch (const std::exception &e) {
                std::fprintf(stderr, "bench_peer: %s\n", e.what());
                status = 1;
            }
            _exit(status);
        }
        close(results[1]);
        children.emplace_back(child, results[0]);
    }
    close(ready[1]);
    close(start[0]);
    char byte;
    long connected = 0;
    while (connected < peers && read(ready[0], &byte, 1) == 1)
        ++connected;
    if (connected != peers) {
        std::fprintf(stderr, "bench_peer: %ld of %ld programs connected\n", connected, peers);
        for (auto &[child, fd] : children) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        return 1;
    }
    auto t0 = Clock::now();
    close(start[1]); // every program starts
    Results all;
    long long cpu = 0;
    for (auto &[child, fd] : children) {
        FILE *f = fdopen(fd, "r");
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            std::string_view l(line);
            l.remove_suffix(l.ends_with('\n') ? 1 : 0);
            if (l.starts_with("t "))
                all.ns.push_back(std::strtoll(line + 2, nullptr, 10));
            else if (l.starts_with("value "))
                all.value = std::string(l.substr(6));
            else if (l.starts_with("bad "))
                all.bad += std::strtol(line + 4, nullptr, 10);
            else if (l.starts_with("cpu "))
                cpu += std::strtoll(line + 4, nullptr, 10);
            else if (l.starts_with("task "))
                all.tasks.insert(std::string(l));
        }
        std::fclose(f);
    }
    long long wall = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    bool failed = connected != peers;
    for (auto &[child, fd] : children) {
        int status = 0;
        failed |= waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    if (failed)
        return 1;
    return Write(out, all, 0, cpu, wall);
}

// One program of the overload: requests until the deadline, a connection
// each.  Answers how many were answered in the time.
long OverloadProgram(const std::string &path, Clock::time_point deadline, Results &r, long &late)
{
    const std::vector<uint8_t> payload = Payload();
    long answered = 0;
    std::string first;
    while (Clock::now() < deadline) {
        const auto t0 = Clock::now();
        std::optional<bus::Message> m;
        try {
            // Post and Receive, as the latency program: the C servers answer
            // a post, not a lookup.
            bus::Client c = bus::Client::Connect({path, std::chrono::seconds(30)});
            c.Post("RXRPIDID", 2003, payload, true);
            while (!m || m->type != 2004) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    t0 + std::chrono::seconds(30) - Clock::now());
                m = c.Receive(static_cast<int>(std::max<int64_t>(left.count(), 0)));
                if (!m)
                    break;
            }
        } catch (const bus::Error &) {
            // busy for the whole time limit, or the connection lost: late
        }
        const auto t1 = Clock::now();
        if (!m) {
            ++late;
            continue;
        }
        std::string code(m->payload.begin(), m->payload.end());
        code = code.substr(0, code.find('\0'));
        if (first.empty())
            first = code;
        if (code != first)
            ++r.bad;
        r.value = code;
        if (t1 > deadline)
            break; // answered after the time: not counted
        r.ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
        ++answered;
    }
    r.tasks.insert(bench::OwnTaskLine());
    return answered;
}

int Overload(const char *out, const std::string &path, long programs, long ms)
{
    int ready[2], start[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(start, O_CLOEXEC) != 0)
        return 1;
    std::vector<std::pair<pid_t, int>> children;
    for (long p = 0; p < programs; ++p) {
        int results[2];
        if (pipe2(results, O_CLOEXEC) != 0)
            return 1;
        pid_t child = fork();
        if (child < 0)
            return 1;
        if (child == 0) {
            close(start[1]);
            close(results[0]);
            int status = 0;
            try {
                char byte = 1;
                bool fSaid = write(ready[1], &byte, 1) == 1;
                close(ready[1]);
                if (!fSaid || read(start[0], &byte, 1) != 0)
                    throw std::runtime_error("the start of the programs failed");
                const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
                Results r;
                long late = 0;
                long answered = OverloadProgram(path, deadline, r, late);
                FILE *f = fdopen(results[1], "w");
                for (long long v : r.ns)
                    std::fprintf(f, "t %lld\n", v);
                std::fprintf(f, "program %ld\nlate %ld\nvalue %s\nbad %ld\n", answered, late,
                             r.value.c_str(), r.bad);
                for (const std::string &t : r.tasks)
                    std::fprintf(f, "%s\n", t.c_str());
                status = std::fclose(f) == 0 ? 0 : 1;
            } catch (const std::exception &e) {
                std::fprintf(stderr, "bench_peer: %s\n", e.what());
                status = 1;
            }
            _exit(status);
        }
        close(results[1]);
        children.emplace_back(child, results[0]);
    }
    close(ready[1]);
    close(start[0]);
    char byte;
    long started = 0;
    while (started < programs && read(ready[0], &byte, 1) == 1)
        ++started;
    close(start[1]); // every program starts
    std::vector<std::string> lines;
    for (auto &[child, fd] : children) {
        FILE *f = fdopen(fd, "r");
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr)
            lines.emplace_back(line);
        std::fclose(f);
    }
    bool failed = started != programs;
    for (auto &[child, fd] : children) {
        int status = 0;
        failed |= waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    if (failed)
        return 1;
    FILE *f = std::fopen(out, "w");
    if (f == nullptr)
        return 1;
    long bad = 0;
    std::string value;
    for (const std::string &l : lines) {
        if (l.starts_with("bad "))
            bad += std::strtol(l.c_str() + 4, nullptr, 10);
        else if (l.starts_with("value "))
            value = l.substr(6, l.size() - 7);
        else
            std::fputs(l.c_str(), f);
    }
    std::fprintf(f, "value %s\nbad %ld\ncpu 0 0\n", value.c_str(), bad);
    bench::WriteTasks(f);
    std::fclose(f);
    return 0;
}

// Connections and nothing else: a connect, the greeting, a close.
int Connects(const char *out, const std::string &path, long count)
{
    Results r;
    long long cpu0 = CpuNs();
    for (long i = 0; i < count; ++i) {
        auto t0 = Clock::now();
        bus::Client c = bus::Client::Connect({path, std::chrono::seconds(30)});
        c.Pid();
        r.ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
    }
    long long cpu1 = CpuNs();
    r.tasks.insert(bench::OwnTaskLine());
    return Write(out, r, cpu0, cpu1, -1);
}

} // namespace

int main(int argc, char **argv)
{
    try {
        std::string_view mode = argc > 1 ? argv[1] : "";
        if (mode == "pingpong" && (argc == 4 || argc == 5))
            return PingPong(argv[2], std::strtol(argv[3], nullptr, 10),
                            argc == 5 ? static_cast<int>(std::strtol(argv[4], nullptr, 10)) : -1);
        if (mode == "connects" && argc == 5)
            return Connects(argv[2], argv[3], std::strtol(argv[4], nullptr, 10));
        if (argc != 6 || (mode != "latency" && mode != "many" && mode != "overload")) {
            std::fprintf(stderr, "usage: bench_peer latency OUT BUS WARM CALLS | many OUT BUS PEERS CALLS"
                                 " | overload OUT BUS PROGRAMS MILLISECONDS | connects OUT BUS COUNT"
                                 " | pingpong OUT CALLS [CPU]\n");
            return 2;
        }
        const std::string path = argv[3];
        long a = std::strtol(argv[4], nullptr, 10), b = std::strtol(argv[5], nullptr, 10);
        Results r;
        if (mode == "latency") {
            long long cpu0 = CpuNs();
            Program(path, a, b, r);
            return Write(argv[2], r, cpu0, CpuNs(), -1);
        }
        if (mode == "overload")
            return Overload(argv[2], path, a, b);
        return Many(argv[2], path, a, b);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_peer: %s\n", e.what());
        return 1;
    }
}
