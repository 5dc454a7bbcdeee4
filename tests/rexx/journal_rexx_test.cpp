// A procedure run as the service manager runs it, its standard error on
// the journal (JOURNAL_STREAM): its trace reaches the journal through
// libsystemd, each record with its priority and the calls' fields, and
// the level changes while it runs (kzmsend log).  The journal is a socket
// of the test's own at /run/systemd/journal/socket, in a mount namespace
// where /run is a fresh tmpfs: so it needs root, and skips without.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/paths.h"
#include "support/regina.h"

namespace {

using Entry = std::map<std::string, std::string>;

// One datagram of the journal's native protocol: "NAME=value\n" fields,
// or "NAME\n", a 64-bit little-endian length, the value and "\n".
Entry ParseEntry(const std::string &d)
{
    Entry e;
    size_t at = 0;
    while (at < d.size()) {
        size_t nl = d.find('\n', at);
        // A last line without a newline runs to the end of the datagram; at then becomes size + 1
        // and the loop ends.
        if (nl == std::string::npos)
            nl = d.size();
        std::string line = d.substr(at, nl - at);
        auto eq = line.find('=');
        if (eq != std::string::npos) {
            // Split at the first "=", so a value may hold more of them. A field that comes twice
            // keeps its last value, as the entry is a map.
            e[line.substr(0, eq)] = line.substr(eq + 1);
            at = nl + 1;
        } else {
            uint64_t len = 0;
            // The eight length bytes lie at nl + 1 to nl + 8, so the datagram must hold at least
            // nl + 9 bytes. A shorter one ends the parse with the fields found so far.
            if (nl + 9 > d.size())
                break;
            // Copied rather than read through a pointer, because the length can start at any
            // offset and need not be aligned.
            std::memcpy(&len, d.data() + nl + 1, 8);
            e[line] = d.substr(nl + 9, len);
            // Past the length, the value and its closing newline. For "MESSAGE\n", length 3,
            // "a\nb\n": nl is 7, the value starts at 16 and the next field would start at 20, the
            // end of the datagram.
            at = nl + 9 + len + 1;
        }
    }
    return e;
}

bool WriteAll(int fd, const void *p, size_t n)
{
    // write may take only part of the bytes, so the loop moves on by what was taken until nothing
    // is left; an error or a zero count ends it with false.
    const char *c = static_cast<const char *>(p);
    while (n > 0) {
        ssize_t w = write(fd, c, n);
        if (w <= 0)
            return false;
        c += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// What the journal got from one run of the procedure: the entries, in
// order, and what the procedure wrote to its standard error.
struct JournalRun {
    // When this is set, the other fields hold nothing of use, and a test skips before it looks at
    // them.
    std::string        skipped; // why it could not run here
    std::vector<Entry> entries;
    std::string        err;
    // Stays -1 when the child's closing record never arrives, so a run that broke off cannot pass
    // for one that ended with 0.
    int                status = -1;
};

// Whether JOURNAL_STREAM names the procedure's real standard error or some other file.
enum class Stream { OwnStderr, Elsewhere };

// In the child: the namespace, the journal's socket, the procedure.
[[noreturn]] void RunInNamespace(int report, const std::string &proc, const std::vector<std::string> &args,
                                 const std::map<std::string, std::string> &env, Stream stream)
{
    // Reports why the run is impossible as a marker, a length and the text. _exit rather than
    // exit, so that this forked copy of the test program runs no exit handlers and flushes no
    // inherited output a second time.
    auto fail = [&](const char *what) {
        std::string text = std::string(what) + ": " + std::strerror(errno);
        // The two markers, this one and 0xFFFFFFFF, stand where a datagram's length would; they
        // cannot be mistaken for one, as the receive buffer limits a datagram to 65536 bytes.
        uint32_t skip = 0xFFFFFFFEu, len = static_cast<uint32_t>(text.size());
        WriteAll(report, &skip, 4);
        WriteAll(report, &len, 4);
        WriteAll(report, text.data(), text.size());
        _exit(77);
    };
    if (unshare(CLONE_NEWNS) != 0)
        fail("unshare");
    // The new namespace may start with shared mounts, and a mount made in those would spread back
    // to the host. This has to come before the tmpfs, or the machine's own /run could be covered.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        fail("mount --make-rprivate /");
    if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        fail("mount tmpfs /run");
    // The results are not looked at: if a directory is missing, the bind below fails and reports
    // it.
    mkdir("/run/systemd", 0755);
    mkdir("/run/systemd/journal", 0755);
    // Datagrams keep their borders, so one recv gives one entry. Close-on-exec keeps the socket
    // out of the procedure, which has to reach it by its path.
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, "/run/systemd/journal/socket");
    if (sock < 0 || bind(sock, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        fail("the journal's socket");
    int err[2];
    // Close-on-exec on both ends; the copy that dup2 makes as descriptor 2 does not carry the flag
    // and so survives the exec.
    if (pipe2(err, O_CLOEXEC) != 0)
        fail("pipe");
    struct stat st;
    fstat(err[1], &st);
    std::map<std::string, std::string> all = env;
    // JOURNAL_STREAM is "device:inode" of the stream that goes to the journal, which a program
    // compares with its own standard error. The pipe's numbers make them match; adding 1 to the
    // inode makes them differ.
    all["JOURNAL_STREAM"] = stream == Stream::OwnStderr
                                ? std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)
                                : std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
    std::vector<std::string> envs = qvt::test::RexxEnvironment(all);
    std::vector<std::string> argv = {qvt::test::ReginaProgram(), proc};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t g = fork();
    if (g == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(err[1], 2);
        // The pointers lead into the strings of argv and envs, which must stay unchanged until
        // execve; both arrays end with a null pointer, as execve requires.
        std::vector<char *> cargv, cenv;
        for (auto &s : argv)
            cargv.push_back(s.data());
        cargv.push_back(nullptr);
        for (auto &s : envs)
            cenv.push_back(s.data());
        cenv.push_back(nullptr);
        execve(cargv[0], cargv.data(), cenv.data());
        // Reached only when execve fails; 127 then comes back as the run's status.
        _exit(127);
    }
    // While this copy of the write end is open, the pipe never reports its end, even after the
    // procedure is gone.
    close(err[1]);
    std::string errText;
    std::vector<std::string> datagrams;
    bool errOpen = true;
    int wstatus = 0;
    for (bool ended = false;;) {
        // poll passes over a negative descriptor, which takes the error pipe out once it is
        // closed.
        pollfd fds[2] = {{sock, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
        // Waits up to 100 ms while the procedure runs, so that its end is noticed soon; afterwards
        // it only asks what is still queued.
        int n = poll(fds, 2, ended ? 0 : 100);
        // Emptied while the procedure runs, not after: the socket's queue is limited, and a full
        // one could hold up or refuse the sender.
        if (n > 0 && (fds[0].revents & POLLIN)) {
            char buf[65536];
            ssize_t r = recv(sock, buf, sizeof buf, 0);
            if (r > 0)
                datagrams.emplace_back(buf, static_cast<size_t>(r));
            continue;
        }
        // A hang-up alone must lead to the read too: it returns 0 and switches the pipe off.
        // Otherwise poll would return at once each time and the loop would spin.
        if (n > 0 && (fds[1].revents & (POLLIN | POLLHUP))) {
            char buf[4096];
            ssize_t r = read(err[0], buf, sizeof buf);
            if (r > 0)
                errText.append(buf, static_cast<size_t>(r));
            else
                errOpen = false;
            continue;
        }
        // Reached only when nothing was ready. The end is therefore acted on one pass after
        // waitpid saw it, and what was written just before the end is still collected.
        if (ended)
            break;
        ended = waitpid(g, &wstatus, WNOHANG) == g;
    }
    for (const std::string &d : datagrams) {
        uint32_t len = static_cast<uint32_t>(d.size());
        WriteAll(report, &len, 4);
        WriteAll(report, d.data(), d.size());
    }
    // The closing record: marker, exit status, length and the standard error text. A procedure
    // ended by a signal has no exit status and is reported as -1.
    uint32_t mark = 0xFFFFFFFFu, len = static_cast<uint32_t>(errText.size());
    int32_t code = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    WriteAll(report, &mark, 4);
    WriteAll(report, &code, 4);
    WriteAll(report, &len, 4);
    WriteAll(report, errText.data(), errText.size());
    _exit(0);
}

JournalRun RunWithJournal(const std::string &proc, const std::vector<std::string> &args,
                          const std::map<std::string, std::string> &env, Stream stream = Stream::OwnStderr)
{
    JournalRun run;
    if (geteuid() != 0) {
        run.skipped = "needs root: the journal's socket is put in /run in a mount namespace";
        return run;
    }
    int report[2];
    if (pipe(report) != 0) {
        run.skipped = "no pipe";
        return run;
    }
    // The namespace is changed in a child, so the test program keeps its own /run for the tests
    // that follow.
    pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        RunInNamespace(report[1], proc, args, env, stream);
    }
    // The read loop ends only when every write end is closed, this process's own included.
    close(report[1]);
    std::string all;
    char buf[65536];
    // Read to the end before waitpid: a child with more to say than the pipe holds would block in
    // its write while the parent waited for it.
    for (ssize_t r; (r = read(report[0], buf, sizeof buf)) > 0;)
        all.append(buf, static_cast<size_t>(r));
    close(report[0]);
    int wstatus = 0;
    waitpid(child, &wstatus, 0);
    size_t at = 0;
    // Takes the next four bytes of the report and moves on; false at the end, which is what stops
    // the loop below.
    auto u32 = [&](uint32_t &v) {
        if (at + 4 > all.size())
            return false;
        std::memcpy(&v, all.data() + at, 4);
        at += 4;
        return true;
    };
    for (uint32_t len; u32(len);) {
        // The length after the marker is read into len itself, so the text can be cut out with it.
        if (len == 0xFFFFFFFEu && u32(len)) {
            run.skipped = "no journal of the test's own: " + all.substr(at, len);
            return run;
        }
        if (len == 0xFFFFFFFFu) {
            // The status travels as a signed number in four bytes; the cast brings 0xFFFFFFFF back
            // as -1.
            uint32_t code = 0;
            u32(code);
            run.status = static_cast<int32_t>(code);
            u32(len);
            run.err = all.substr(at, len);
            break;
        }
        run.entries.push_back(ParseEntry(all.substr(at, len)));
        at += len;
    }
    return run;
}

class JournalOfAProcedure : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/qvt-journal-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        bus = dir + "/bus";
        proc = dir + "/journal.rexx";
        // The stream is a temporary that is closed at the end of this statement, so the whole
        // procedure is on disk before it is run.
        std::ofstream(proc) << R"(/* journal.rexx BUS: a failure, a refusal, the level raised, the failure again */
parse arg bus
call RxFuncAdd 'InitializeRsdRxApi', 'qvtrxr', 'INITIALIZERSDRXAPI'
call InitializeRsdRxApi
call RSDSetup 'COM1'
address system 'kzmsend --bus' bus 'send --type 7777'
address system 'kzmsend --bus' bus 'log debug'
call RSDSetup 'COM1'
exit 0
)";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::map<std::string, std::string> Env() const
    {
        // The port leads to a file that is not there, so each RSDSetup fails with 15 without a
        // device. PATH lets the procedure's shell commands find kzmsend.
        return {{"QVTKZM_BUS", bus},
                {"QVTRXR_COM1", dir + "/no-such-tty"},
                {"PATH", qvt::test::BinDir() + ":/usr/bin:/bin"}};
    }

    std::string dir, bus, proc;
};

TEST_F(JournalOfAProcedure, GetsEachRecordAtItsPriorityAndTheLevelChangesAsItRuns)
{
    JournalRun run = RunWithJournal(proc, {bus}, Env());
    if (!run.skipped.empty())
        GTEST_SKIP() << run.skipped;
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_FALSE(run.entries.empty()) << run.err;

    // Searches MESSAGE from a given entry on; entries.size() means not found, which is why each
    // result is checked with ASSERT_LT before it is used as an index.
    auto find = [&](const std::string &part, size_t from = 0) {
        for (size_t i = from; i < run.entries.size(); ++i)
            if (run.entries[i]["MESSAGE"].find(part) != std::string::npos)
                return i;
        return run.entries.size();
    };
    // The end of each call, at info, or at warning for a failure, with the
    // call's name and code as fields.
    size_t init = find("InitializeRsdRxApi: code 0");
    ASSERT_LT(init, run.entries.size());
    // Priorities are syslog's numbers as text: 4 is warning, 6 info, 7 debug.
    EXPECT_EQ(run.entries[init]["PRIORITY"], "6");
    EXPECT_EQ(run.entries[init]["QVTKZM_CALL"], "InitializeRsdRxApi");
    EXPECT_EQ(run.entries[init]["QVTKZM_CODE"], "0");
    EXPECT_EQ(run.entries[init]["QVTKZM_PROCESS"], "RXR");
    EXPECT_EQ(run.entries[init]["QVTKZM_MODULE"], "rxrrexx");
    size_t setup = find("RSDSetup: code 15");
    ASSERT_LT(setup, run.entries.size());
    EXPECT_EQ(run.entries[setup]["PRIORITY"], "4");
    EXPECT_EQ(run.entries[setup]["QVTKZM_CALL"], "RSDSetup");
    EXPECT_EQ(run.entries[setup]["QVTKZM_CODE"], "15");
    // Its reason with it, where a journal kept at info shows it.
    EXPECT_NE(run.entries[setup]["QVTKZM_REASON"].find("(QVTRXR_COM1): no such file"), std::string::npos)
        << run.entries[setup]["MESSAGE"];
    // A refusal at the door: a warning.
    size_t refused = find("BUS refused a frame");
    ASSERT_LT(refused, run.entries.size());
    EXPECT_EQ(run.entries[refused]["PRIORITY"], "4");
    // The level raised by the owner: said at info; only from then on the
    // rest of the trace (the reasons of the second set-up) comes too.
    size_t raised = find("the journal's level is now debug");
    ASSERT_LT(raised, run.entries.size());
    EXPECT_EQ(run.entries[raised]["PRIORITY"], "6");
    // The record of the change is the dividing line: no debug entry may come before it, and at
    // least one must come after.
    size_t debugBefore = 0, debugAfter = 0;
    for (size_t i = 0; i < run.entries.size(); ++i)
        if (run.entries[i]["PRIORITY"] == "7")
            ++(i < raised ? debugBefore : debugAfter);
    EXPECT_EQ(debugBefore, 0u);
    EXPECT_GT(debugAfter, 0u);
    // Searched from the change on, so that this is the second set-up and not the first, which has
    // the same text.
    size_t again = find("RSDSetup: code 15", raised);
    ASSERT_LT(again, run.entries.size());
    size_t reason = find("no-such-tty", raised);
    EXPECT_LT(reason, again) << "the reason of the failure, at debug, before its end";
}

TEST_F(JournalOfAProcedure, NothingWhenStandardErrorIsNotTheJournalsStream)
{
    JournalRun run = RunWithJournal(proc, {bus}, Env(), Stream::Elsewhere);
    if (!run.skipped.empty())
        GTEST_SKIP() << run.skipped;
    // The procedure must have run to its end, or an empty journal would prove nothing.
    ASSERT_EQ(run.status, 0) << run.err;
    // The text after << is evaluated only when the check fails, so front() is never called on an
    // empty list.
    EXPECT_TRUE(run.entries.empty()) << run.entries.size() << " entries, the first: "
                                     << run.entries.front()["MESSAGE"];
}

} // namespace
