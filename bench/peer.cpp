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
//
// The request is the one bench_floor exchanges directly ("frame").
#include <kzmclient.h>

#include <fcntl.h>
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

} // namespace

int main(int argc, char **argv)
{
    try {
        std::string_view mode = argc > 1 ? argv[1] : "";
        if (mode == "pingpong" && (argc == 4 || argc == 5))
            return PingPong(argv[2], std::strtol(argv[3], nullptr, 10),
                            argc == 5 ? static_cast<int>(std::strtol(argv[4], nullptr, 10)) : -1);
        if (argc != 6 || (mode != "latency" && mode != "many")) {
            std::fprintf(stderr, "usage: bench_peer latency OUT BUS WARM CALLS | many OUT BUS PEERS CALLS"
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
        return Many(argv[2], path, a, b);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_peer: %s\n", e.what());
        return 1;
    }
}
